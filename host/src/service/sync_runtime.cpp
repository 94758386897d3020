// Stands until the host keeps a sync context of its own: every personal-sync arm answers that
// no account is signed in.
#include "service/sync_runtime.hpp"

namespace kestrom::host {

Result<core::SyncContext*, HostError> sync_context_for_arm(ArmContext&) {
  return unexpected(host_error("sign_in_required", "sign in to sync: kestrom auth login"));
}

}  // namespace kestrom::host
