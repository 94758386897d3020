// The interactive road of `kestrom sync conflicts`: the person picks one conflict, sees what
// happened, may compare the versions file by file, and chooses what to keep. One run decides at
// most one conflict. Before every request that changes something or reads file contents, the
// account, the device and the engine must still be those the review began with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

// [session, account.account.accountId, account.deviceId] of a status snapshot (null for a
// missing value); two are the same when equal as JSON.
struct ConflictIdentity {
  contracts::json::Value identity;
  contracts::json::Value snapshot;
};

Result<CommandOutput, core::LibraryError> run_sync_conflicts(
    HostClient& client, const std::optional<std::string>& skill_id);

Result<ConflictIdentity, core::LibraryError> conflict_identity_fetch(HostClient& client);
// Review-stale "The account or engine changed. Review conflicts again." when the identity moved.
Result<void, core::LibraryError> conflict_identity_check(HostClient& client,
                                                         const contracts::json::Value& identity);
// The member's text when it is a non-empty string, else Unsupported "The host omitted {key} from
// the conflict review.".
Result<std::string, core::LibraryError> require_review_text(const contracts::json::Value& reply,
                                                            std::string_view key);

// "Compare versions": the changed files, then each chosen file in every version, 4096 bytes at a
// time. Returning sends the person back to the chooser's menu.
Result<void, core::LibraryError> compare_conflict_files(HostClient& client,
                                                        const contracts::json::Value& identity,
                                                        const contracts::json::Value& review);

// Some finding's `id` is "shared-missing".
bool has_shared_missing_finding(const contracts::json::Value::Array& findings);

}  // namespace kestrom::cli
