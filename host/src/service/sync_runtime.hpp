// The personal sync the host runs for the signed-in account: one sync context per host, which
// every personal-sync arm works through, one request at a time under the engine lock.
#pragma once

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/host/host_error.hpp"
#include "service/engine_handlers.hpp"

namespace kestrom::host {

// The host's sync context for an arm of a personal-sync method; the host's error when no
// account is signed in or the context cannot be made ready.
Result<core::SyncContext*, HostError> sync_context_for_arm(ArmContext& context);

}  // namespace kestrom::host
