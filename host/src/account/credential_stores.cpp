// The credential stores. The Secret Service store keeps the payload as a binary secret of one
// item, found by the schema "dev.kestrom.Credential" and its "target" attribute; libsecret holds
// secret values in its own non-pageable memory and clears them when they are freed, and every
// copy made here is a SecretBytes, zeroed before its memory goes back.
#include "kestrom/host/account/credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <string.h>

#include <array>
#include <mutex>
#include <optional>

#include "account/secret_library.hpp"
#include "account/texts.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/process.hpp"

namespace kestrom::host {

namespace texts = account_texts;

namespace {

using StoreKind = CredentialStoreState::Kind;

Unexpected<CredentialStoreState> store_failure(StoreKind kind, std::string detail) {
  return unexpected(CredentialStoreState{kind, std::move(detail)});
}

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      texts::kSecretSchema.data(),
      SECRET_SCHEMA_NONE,
      {{texts::kSecretAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Frees a GError on every path.
struct ErrorSlot {
  explicit ErrorSlot(const SecretApi& api) : api(api) {}
  const SecretApi& api;
  GError* error = nullptr;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error != nullptr) api.error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : ""; }
};

// The variables GLib finds the session bus by: the early check reads them, and an answer of no
// bus holds while they stay.
constexpr const char* kBusAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
constexpr const char* kDisplayVariable = "DISPLAY";
constexpr std::array kBusEnvironment = {kBusAddressVariable, kRuntimeDirVariable, kDisplayVariable};

std::string bus_environment_key() {
  std::string key;
  for (const char* name : kBusEnvironment) {
    const auto value = platform::environment_variable(name);
    // Unset and empty differ; NUL separates, as no variable's value holds one.
    key += value ? "=" + *value : "-";
    key += '\0';
  }
  return key;
}

// The last answer of no session bus, with the environment it was found in.
struct NoBusAnswer {
  std::string environment;
  std::string detail;
};

std::mutex& no_bus_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<NoBusAnswer>& no_bus_answer() {
  static std::optional<NoBusAnswer> answer;
  return answer;
}

bool variable_set(std::string_view name) {
  const auto value = platform::environment_variable(name);
  return value && !value->empty();
}

// Whether GLib could find a session bus at all: the address it is given, the runtime folder's
// "bus", or a launch through the X11 display, the only places it looks. With none of them the
// answer is known without loading libsecret and GLib, which cost a host's start about as much as
// the rest of it before it listens.
bool session_bus_named() {
  if (variable_set(kBusAddressVariable) || variable_set(kDisplayVariable)) return true;
  // Without XDG_RUNTIME_DIR GLib looks in a folder of its own choosing: it is left to look.
  const auto runtime = platform::environment_variable(kRuntimeDirVariable);
  return !runtime || runtime->empty() || platform::path_exists(*runtime + "/bus");
}

// Whether a session bus and a Secret Service on it can be reached; Absent otherwise. Without a
// bus GLib would try to launch one through X11, which a headless host must not do.
// The library that cannot be opened counts the same: no Secret Service in this session.
Result<const SecretApi*, CredentialStoreState> secret_service_reachable() {
  if (!session_bus_named()) {
    return store_failure(StoreKind::Absent,
                         fmt::format(fmt::runtime(texts::kNoSessionBus),
                                     fmt::arg("detail", texts::kNoSessionBusNamed)));
  }
  KESTROM_TRY_ASSIGN(const SecretApi* opened, secret_api());
  const SecretApi& api = *opened;
  std::string environment = bus_environment_key();
  {
    const std::lock_guard guard(no_bus_lock());
    if (const auto& known = no_bus_answer(); known && known->environment == environment) {
      return store_failure(StoreKind::Absent, known->detail);
    }
  }
  ErrorSlot bus_error(api);
  GDBusConnection* bus = api.bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error.error);
  if (bus == nullptr) {
    std::string detail =
        fmt::format(fmt::runtime(texts::kNoSessionBus), fmt::arg("detail", bus_error.text()));
    const std::lock_guard guard(no_bus_lock());
    no_bus_answer() = NoBusAnswer{std::move(environment), detail};
    return store_failure(StoreKind::Absent, std::move(detail));
  }
  api.object_unref(bus);
  ErrorSlot service_error(api);
  SecretService* service = api.service_get_sync(SECRET_SERVICE_NONE, nullptr, &service_error.error);
  if (service == nullptr) {
    return store_failure(StoreKind::Absent, fmt::format(fmt::runtime(texts::kNoSecretService),
                                                        fmt::arg("detail", service_error.text())));
  }
  api.object_unref(service);
  return &api;
}

Unexpected<CredentialStoreState> secret_service_failure(std::string_view operation,
                                                        const ErrorSlot& slot) {
  const bool locked = slot.error != nullptr &&
                      slot.error->domain == slot.api.secret_error_quark() &&
                      slot.error->code == SECRET_ERROR_IS_LOCKED;
  const bool unknown_service = slot.error != nullptr &&
                               slot.error->domain == slot.api.dbus_error_quark() &&
                               slot.error->code == G_DBUS_ERROR_SERVICE_UNKNOWN;
  if (unknown_service) {
    return store_failure(StoreKind::Absent, fmt::format(fmt::runtime(texts::kNoSecretService),
                                                        fmt::arg("detail", slot.text())));
  }
  return store_failure(
      locked ? StoreKind::Locked : StoreKind::Failed,
      fmt::format(fmt::runtime(texts::kSecretServiceFailed), fmt::arg("operation", operation),
                  fmt::arg("detail", slot.text())));
}

Unexpected<CredentialStoreState> no_passphrase() {
  return store_failure(StoreKind::Unavailable, std::string(texts::kNoPassphrase));
}

Unexpected<CredentialStoreState> record_too_large() {
  return store_failure(StoreKind::Failed, std::string(texts::kRecordTooLarge));
}

}  // namespace

void secret_service_no_bus_forget() {
  const std::lock_guard guard(no_bus_lock());
  no_bus_answer().reset();
}

// ---- SecretBytes -------------------------------------------------------------------------------

void secret_text_wipe(std::string& text) {
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

SecretBytes::SecretBytes(std::string_view bytes) {
  // Reserved first, so no smaller buffer with a part of the secret is ever freed unzeroed.
  bytes_.reserve(bytes.size());
  bytes_.assign(bytes);
}

SecretBytes SecretBytes::adopt(std::string&& bytes) {
  SecretBytes out;
  out.bytes_.swap(bytes);
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept { bytes_.swap(other.bytes_); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_.swap(other.bytes_);
  }
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() { secret_text_wipe(bytes_); }

std::string credential_target_name(std::string_view scope) {
  return fmt::format("{}{}", texts::kTargetPrefix, scope);
}

std::string github_token_target_name(std::string_view scope) {
  return fmt::format("{}{}{}", texts::kTargetPrefix, scope, texts::kGithubTargetSuffix);
}

HostError host_error_secure_storage(const CredentialStoreState& state) {
  return host_error_owned_message(std::string(texts::kSecureStorageCode),
                                  fmt::format(fmt::runtime(texts::kSecureStorageMessage),
                                              credential_store_state_message(state)));
}

// ---- the Secret Service ------------------------------------------------------------------------

Result<std::optional<SecretBytes>, CredentialStoreState> SecretServiceCredentialStore::load() {
  KESTROM_TRY_ASSIGN(const SecretApi* api, secret_service_reachable());
  ErrorSlot slot(*api);
  SecretValue* value =
      api->lookup_binary_sync(credential_schema(), nullptr, &slot.error,
                              texts::kSecretAttribute.data(), target_.c_str(), nullptr);
  if (slot.error != nullptr) return secret_service_failure("read", slot);
  if (value == nullptr) return std::optional<SecretBytes>{};
  gsize length = 0;
  const gchar* data = api->value_get(value, &length);
  SecretBytes bytes(std::string_view(data != nullptr ? data : "", data != nullptr ? length : 0));
  api->value_unref(value);
  return std::optional<SecretBytes>(std::move(bytes));
}

Result<void, CredentialStoreState> SecretServiceCredentialStore::save(std::string_view payload) {
  if (payload.size() > kPlatformRecordLimit) return record_too_large();
  KESTROM_TRY_ASSIGN(const SecretApi* api, secret_service_reachable());
  SecretValue* value = api->value_new(payload.data(), static_cast<gssize>(payload.size()),
                                      texts::kSecretContentType.data());
  const std::string label =
      fmt::format(fmt::runtime(texts::kSecretLabel), fmt::arg("target", target_));
  ErrorSlot slot(*api);
  const gboolean stored = api->store_binary_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &slot.error,
      texts::kSecretAttribute.data(), target_.c_str(), nullptr);
  api->value_unref(value);
  if (!stored) return secret_service_failure("write", slot);
  return {};
}

Result<void, CredentialStoreState> SecretServiceCredentialStore::delete_record() {
  KESTROM_TRY_ASSIGN(const SecretApi* api, secret_service_reachable());
  ErrorSlot slot(*api);
  api->clear_sync(credential_schema(), nullptr, &slot.error, texts::kSecretAttribute.data(),
                  target_.c_str(), nullptr);
  // Nothing to clear is not an error: the call then reports no error and removes nothing.
  if (slot.error != nullptr) return secret_service_failure("delete", slot);
  return {};
}

std::string_view SecretServiceCredentialStore::backend_name() const {
  return texts::kSecretServiceName;
}

Result<void, CredentialStoreState> SecretServiceCredentialStore::set_passphrase(std::string_view,
                                                                                PassphraseUse) {
  return no_passphrase();
}

// ---- the store that keeps nothing --------------------------------------------------------------

Result<std::optional<SecretBytes>, CredentialStoreState> UnavailableCredentialStore::load() {
  return std::optional<SecretBytes>{};
}

Result<void, CredentialStoreState> UnavailableCredentialStore::save(std::string_view) {
  return store_failure(StoreKind::Unavailable, std::string(texts::kNoStoreInBuild));
}

std::string_view UnavailableCredentialStore::backend_name() const {
  return texts::kUnavailableName;
}

Result<void, CredentialStoreState> UnavailableCredentialStore::set_passphrase(std::string_view,
                                                                              PassphraseUse) {
  return no_passphrase();
}

// ---- the in-memory store -----------------------------------------------------------------------

Result<std::optional<SecretBytes>, CredentialStoreState> MemoryCredentialStore::load() {
  std::lock_guard lock(mutex_);
  if (load_failure_) return unexpected(*load_failure_);
  if (!payload_) return std::optional<SecretBytes>{};
  return std::optional<SecretBytes>(SecretBytes(payload_->view()));
}

Result<void, CredentialStoreState> MemoryCredentialStore::save(std::string_view payload) {
  if (payload.size() > kPlatformRecordLimit) return record_too_large();
  std::lock_guard lock(mutex_);
  if (save_failure_) {
    if (save_failure_after_ == 0) {
      CredentialStoreState failure = std::move(*save_failure_);
      save_failure_.reset();
      return unexpected(std::move(failure));
    }
    --save_failure_after_;
  }
  payload_ = SecretBytes(payload);
  ++saves_;
  return {};
}

Result<void, CredentialStoreState> MemoryCredentialStore::delete_record() {
  std::lock_guard lock(mutex_);
  if (delete_failure_) return unexpected(*delete_failure_);
  payload_.reset();
  return {};
}

std::string_view MemoryCredentialStore::backend_name() const { return texts::kMemoryName; }

Result<void, CredentialStoreState> MemoryCredentialStore::set_passphrase(std::string_view,
                                                                         PassphraseUse) {
  return no_passphrase();
}

void MemoryCredentialStore::load_failure_set(std::optional<CredentialStoreState> failure) {
  std::lock_guard lock(mutex_);
  load_failure_ = std::move(failure);
}

void MemoryCredentialStore::save_failure_set(CredentialStoreState failure, int successes) {
  std::lock_guard lock(mutex_);
  save_failure_ = std::move(failure);
  save_failure_after_ = successes;
}

void MemoryCredentialStore::delete_failure_set(std::optional<CredentialStoreState> failure) {
  std::lock_guard lock(mutex_);
  delete_failure_ = std::move(failure);
}

std::optional<std::string> MemoryCredentialStore::stored_copy() const {
  std::lock_guard lock(mutex_);
  if (!payload_) return std::nullopt;
  return std::string(payload_->view());
}

int MemoryCredentialStore::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

}  // namespace kestrom::host
