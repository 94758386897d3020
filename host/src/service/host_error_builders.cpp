/*
 * Builds the host's errors by pairing a code with a fixed or formatted message, and reads two
 * small JSON values, an expected account and a token status. The credential store errors take
 * their wording from one function of the store's state, while the code depends on the operation
 * and, for two of them, on whether the store is locked. Nothing here keeps state between calls.
 */
#include "service/host_error_builders.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/json/record.hpp"
#include "service/sync_texts.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = sync_texts;
using contracts::json::Value;

namespace {

bool store_locked(const CredentialStoreState& state) {
  return state.kind == CredentialStoreState::Kind::Locked;
}

HostError state_error(std::string_view code, const CredentialStoreState& state) {
  return host_error_owned_message(std::string(code), credential_store_state_message(state));
}

}  // namespace

HostError host_error_with_reason(HostError error, std::string_view reason) {
  return host_error_with_detail(std::move(error), "reason", Value::string(std::string(reason)));
}

// fmt::runtime turns off the compile-time check of the format text, so a placeholder there has to
// be called "error"; an unknown name would throw when the message is built.
HostError folder_import_refused_error(const contracts::BundleError& error) {
  return host_error_owned_message(
      std::string(service_texts::kInvalidInput),
      fmt::format(fmt::runtime(texts::kFolderImportRefused),
                  fmt::arg("error", contracts::bundle_error_message(error))));
}

// Only the locked kind asks for a sign-in; the other kinds become "unsupported". The state is not
// tested for being a failure, so call this once the store is known to be unusable.
HostError credential_store_state_error(const CredentialStoreState& state) {
  return state_error(store_locked(state) ? texts::kSignInRequiredCode : texts::kUnsupportedCode,
                     state);
}

// Differs from credential_store_state_error only in the code for a store that is not locked, which
// here blames the input.
HostError vault_unlock_error(const CredentialStoreState& state) {
  return state_error(
      store_locked(state) ? texts::kSignInRequiredCode : service_texts::kInvalidInput, state);
}

HostError secure_storage_error(const CredentialStoreState& state) {
  return state_error(texts::kSecureStorageCode, state);
}

HostError github_token_removal_error(const CredentialStoreState& state) {
  return host_error_owned_message(
      std::string(texts::kSecureStorageCode),
      fmt::format(fmt::runtime(texts::kGithubTokenNotRemoved),
                  fmt::arg("state", credential_store_state_message(state))));
}

HostError expected_account_invalid_error() {
  return host_error(service_texts::kInvalidInput, texts::kInvalidExpectedAccount);
}

// The parser's own error is dropped, so a malformed account gets the same fixed message whatever
// was wrong with it.
Result<contracts::Account, HostError> expected_account_parse(const Value& value) {
  auto account = contracts::json::from_value<contracts::Account>(value);
  if (!account) return unexpected(expected_account_invalid_error());
  return std::move(*account);
}

// A failed status read, a value that is not an object and a missing "stored" all count as not
// stored, so false does not prove that there is no token.
bool github_token_stored(const Result<Value, HostError>& status) {
  if (!status || !status->is_object()) return false;
  const Value* stored = status->find("stored");
  return stored != nullptr && *stored == Value::boolean(true);
}

}  // namespace kestrom::host
