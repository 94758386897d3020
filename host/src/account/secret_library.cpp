/*
 * Opens libsecret at run time and fills a table of function pointers from it, so callers reach the
 * Secret Service through that table. The table is built in one go: the library is opened, each
 * function is looked up by name, and one name not found is enough to refuse the whole table. The
 * outcome, table or failure, is kept in a function-local static that later calls read.
 */
#include "account/secret_library.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "account/texts.hpp"
#include "kestrom/platform/shared_library.hpp"

namespace kestrom::host {

namespace {

// Without the library there is no Secret Service in this session, as without a session bus.
CredentialStoreState absent(std::string detail) {
  return CredentialStoreState{CredentialStoreState::Kind::Absent, std::move(detail)};
}

Result<SecretApi, CredentialStoreState> secret_api_load(const std::string& soname) {
  auto library = platform::SharedLibrary::open(soname);
  if (!library) {
    return unexpected(absent(fmt::format(fmt::runtime(account_texts::kSecretLibraryMissing),
                                         fmt::arg("reason", library.error()))));
  }
  SecretApi api;
  const char* missing = nullptr;
  // The library's own dependencies (GLib, GIO) are searched too.
  const auto load = [&](auto& slot, const char* name) {
    // decltype(slot) is a reference here, so it is stripped to give the pointer type the cast
    // needs. Only the first name not found is kept for the message: with value_new and value_get
    // both missing, it names secret_value_new.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>((*library)->symbol(name));
    if (slot == nullptr && missing == nullptr) missing = name;
  };
  load(api.bus_get_sync, "g_bus_get_sync");
  load(api.object_unref, "g_object_unref");
  load(api.error_free, "g_error_free");
  load(api.dbus_error_quark, "g_dbus_error_quark");
  load(api.secret_error_quark, "secret_error_get_quark");
  load(api.service_get_sync, "secret_service_get_sync");
  load(api.lookup_binary_sync, "secret_password_lookup_binary_sync");
  load(api.store_binary_sync, "secret_password_store_binary_sync");
  load(api.clear_sync, "secret_password_clear_sync");
  load(api.value_new, "secret_value_new");
  load(api.value_get, "secret_value_get");
  load(api.value_unref, "secret_value_unref");
  if (missing != nullptr) {
    return unexpected(
        absent(fmt::format(fmt::runtime(account_texts::kSecretLibraryIncomplete),
                           fmt::arg("library", soname), fmt::arg("symbol", missing))));
  }
  return api;
}

}  // namespace

Result<const SecretApi*, CredentialStoreState> secret_api() {
  static const Result<SecretApi, CredentialStoreState> loaded =
      secret_api_load(KESTROM_LIBSECRET_SONAME);
  if (!loaded) return unexpected(loaded.error());
  return &*loaded;
}

}  // namespace kestrom::host
