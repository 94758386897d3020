// libargon2, opened at the first key derivation of the passphrase vault instead of being linked:
// its static archive cannot share a program with libsodium's (both hold Argon2's reference code
// under the same global names), and linked shared it would be mapped by every command at start.
#pragma once

#include <argon2.h>

#include "kestrom/contracts/result.hpp"
#include "kestrom/host/account/records.hpp"

namespace kestrom::host {

struct Argon2Api {
  decltype(&argon2id_ctx) id_ctx = nullptr;
  decltype(&argon2_error_message) error_message = nullptr;
};

// libargon2's table, opened once per process at the first call (safe from any thread); the
// failure, the same on every call, is the store state Failed naming what is missing.
Result<const Argon2Api*, CredentialStoreState> argon2_api();

}  // namespace kestrom::host
