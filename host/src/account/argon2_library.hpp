// libargon2, opened at the first key derivation instead of being linked. The program links
// libsodium's static archive, which carries Argon2 functions of its own under the same names as
// libargon2's: both archives in one static link define them twice. Opened, libargon2 keeps its
// own, and only the commands that unlock a vault load it.
#pragma once

#include <argon2.h>

#include "kestrom/contracts/result.hpp"
#include "kestrom/host/account/credential_store.hpp"

namespace kestrom::host {

// The functions of libargon2 the vault calls, resolved together.
struct Argon2Api {
  decltype(&argon2id_ctx) id_ctx = nullptr;
  decltype(&argon2_error_message) error_message = nullptr;
};

// libargon2's table, opened and resolved once per process at the first call (safe from any
// thread); a failure (a store that Failed, with one line) is kept too, so every derivation
// reports the same line.
Result<const Argon2Api*, CredentialStoreState> argon2_api();

}  // namespace kestrom::host
