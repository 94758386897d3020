// The host errors that the router's account, vault, installation and link methods share, and the
// two readers of auth.logout: each builder gives a whole error of source "host", not retryable.
#pragma once

#include <string_view>

#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/host/account/records.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::host {

// The error with the detail "reason" set to the text.
HostError host_error_with_reason(HostError error, std::string_view reason);

// "invalid_input" "this folder cannot be imported: " and the bundle's refusal.
HostError folder_import_refused_error(const contracts::BundleError& error);
// "sign_in_required" for a locked store, else "unsupported"; the state's text.
HostError credential_store_state_error(const CredentialStoreState& state);
// "sign_in_required" for a locked store, else "invalid_input"; the state's text.
HostError vault_unlock_error(const CredentialStoreState& state);
// "secure_storage" with the state's text.
HostError secure_storage_error(const CredentialStoreState& state);
// "secure_storage": the sign-in went, the stored GitHub token stayed.
HostError github_token_removal_error(const CredentialStoreState& state);
// "invalid_input" "invalid expected account".
HostError expected_account_invalid_error();

// `expectedAccount` as the stored account identity record {"accountID","deviceID"}.
Result<contracts::Account, HostError> expected_account_parse(const contracts::json::Value& value);
// Whether the GitHub token status says a token is stored; false also when the status failed.
bool github_token_stored(const Result<contracts::json::Value, HostError>& status);

}  // namespace kestrom::host
