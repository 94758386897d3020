// libsecret, opened at the first use of the Secret Service instead of being linked. Linked into
// the program it would be loaded by every command at start, with GLib, GIO and libgcrypt behind
// it, for the few that touch a stored credential.
#pragma once

#include <libsecret/secret.h>

#include <string>

#include "kestrom/contracts/result.hpp"
#include "kestrom/host/account/records.hpp"

namespace kestrom::host {

// The functions of libsecret (and of the GLib it loads) the Secret Service store calls.
struct SecretApi {
  decltype(&g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_dbus_error_quark) dbus_error_quark = nullptr;
  decltype(&secret_error_get_quark) secret_error_quark = nullptr;
  decltype(&secret_service_get_sync) service_get_sync = nullptr;
  decltype(&secret_password_lookup_binary_sync) lookup_binary_sync = nullptr;
  decltype(&secret_password_store_binary_sync) store_binary_sync = nullptr;
  decltype(&secret_password_clear_sync) clear_sync = nullptr;
  decltype(&secret_value_new) value_new = nullptr;
  decltype(&secret_value_get) value_get = nullptr;
  decltype(&secret_value_unref) value_unref = nullptr;
};

// libsecret's table, opened and resolved once per process at the first call (safe from any
// thread); the failure, the same on every call, is Absent with the library or function missing.
Result<const SecretApi*, CredentialStoreState> secret_api();

// Whether a session bus can be reached is asked of GLib once for the host's life: a probe finds
// no bus the same way each time while the environment that names the bus stays, and a signed-out
// snapshot asks several times. A sign-in forgets the answer, so a bus started since is found.
void secret_service_no_bus_forget();

}  // namespace kestrom::host
