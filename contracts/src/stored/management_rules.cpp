/*
 * Decides what to tell the user about synced versions and pending operations, from records passed
 * in and without changing them. For a group skill, carrying_write_state_find first reduces the
 * follow state to where a write stands and how it ended; group_synced_version_notice then combines
 * that with the folder's hash to pick one notice. The other functions find a skill's display name
 * and recognise blocked reasons that count as settled.
 */
#include "kestrom/contracts/stored/management_rules.hpp"

#include <array>

#include <fmt/format.h>

#include "stored/texts.hpp"

namespace kestrom::contracts {
namespace {

struct SettledPair {
  std::string_view blocked;
  // None: any kind.
  std::optional<OperationKind> kind;
};

// A reason counts only together with its kind: "revision_removed" matches a Restore but not a
// Content operation, while "copied_for_fresh_start" matches whatever the kind.
constexpr std::array kSettledPairs{
    SettledPair{"superseded_by_merge", OperationKind::Content},
    SettledPair{"revision_removed", OperationKind::Restore},
    SettledPair{"copied_for_fresh_start", std::nullopt},
    SettledPair{"set_aside_for_fresh_start", std::nullopt},
    SettledPair{"automatic_discard_refused", OperationKind::Discard},
    SettledPair{"conflict_discarded_by_user", OperationKind::Content},
    SettledPair{"accepted_revision_verified", OperationKind::Content},
};

// The form is picked at run time, hence fmt::runtime, which gives up the compile-time check. A
// form may leave out either argument, but a placeholder other than name or source makes fmt throw.
std::string notice_text(std::string_view form, std::string_view name, std::string_view source) {
  return fmt::format(fmt::runtime(form), fmt::arg("name", name), fmt::arg("source", source));
}

SyncedVersionNotice refused_notice(std::string_view name, std::optional<std::string> code,
                                   std::optional<std::string> operation_id) {
  // Worked out before the code is moved into the notice below. Without a code this is false, and
  // the general refusal text with the skill's name is used.
  const bool access = code && (*code == "forbidden" || *code == "authority_changed");
  return SyncedVersionNotice{
      .kind = SyncedVersionNoticeKind::Refused,
      .message = access ? std::string(stored_texts::kNoticeRefusedAccess)
                        : notice_text(stored_texts::kNoticeRefused, name, {}),
      .operation_id = std::move(operation_id),
      .failure_code = std::move(code),
  };
}

}  // namespace

// The first source that has a name wins: the operation's own metadata, then the cloud record, then
// the local folder of the mapping. The operation may be null, and its metadata is used even when
// there is no skill id.
std::optional<std::string> skill_display_name_lookup(const Partition& partition,
                                                     const std::optional<std::string>& skill_id,
                                                     const PendingOperation* operation) {
  if (operation != nullptr && operation->metadata) return operation->metadata->display_name;
  if (!skill_id) return std::nullopt;
  if (auto cloud = partition.cloud.find(*skill_id); cloud != partition.cloud.end()) {
    return cloud->second.metadata.display_name;
  }
  // A mapping without a folder ends the search: it has no name of its own.
  if (auto mapping = partition.mappings.find(*skill_id); mapping != partition.mappings.end()) {
    if (mapping->second.local) return mapping->second.local->name;
  }
  return std::nullopt;
}

bool retained_reason_kind(const PendingOperation& operation) {
  // An uncertain operation is refused even when its blocked reason is in the table.
  if (operation.uncertain || !operation.blocked) return false;
  for (const SettledPair& pair : kSettledPairs) {
    if (*operation.blocked == pair.blocked && (!pair.kind || *pair.kind == operation.kind)) {
      return true;
    }
  }
  return false;
}

// The queue is searched before the settled list, so a write found in both is reported as queued.
// Without an id, or with one found in neither, the default state is returned.
CarryingWriteState carrying_write_state_find(const FollowState& follows,
                                             const std::optional<std::string>& write_id) {
  if (!write_id) return {};
  for (const GroupWrite& write : follows.queue) {
    if (write.id == *write_id) {
      return {.where = CarryingWriteState::Where::Queued, .blocked = write.blocked.has_value()};
    }
  }
  // Walked from the back, so when an id occurs more than once the last entry decides. A missing
  // outcome becomes an empty string.
  for (auto it = follows.settled.rbegin(); it != follows.settled.rend(); ++it) {
    if (it->id == *write_id) {
      return {.where = CarryingWriteState::Where::Settled, .outcome = it->outcome.value_or("")};
    }
  }
  return {};
}

std::string_view synced_version_notice_kind_text(SyncedVersionNoticeKind kind) {
  switch (kind) {
    case SyncedVersionNoticeKind::AlreadySetAside:
      return "alreadySetAside";
    case SyncedVersionNoticeKind::Used:
      return "used";
    case SyncedVersionNoticeKind::NextSync:
      return "nextSync";
    case SyncedVersionNoticeKind::ChangedAgain:
      return "changedAgain";
    case SyncedVersionNoticeKind::Refused:
      // Refused leaves the switch for the return at the end, which also answers for a value
      // outside the enum.
      break;
  }
  return "refused";
}

// The branches run in order and the first that fits decides. A skill without a link, or with one
// of another kind than "github", is described with the repository wording.
SyncedVersionNotice group_synced_version_notice(const GroupSkill& skill,
                                                const std::optional<std::string>& folder_hash,
                                                const SetAsideResult& request,
                                                const CarryingWriteState& write) {
  using Where = CarryingWriteState::Where;
  const std::string& name = skill.latest.metadata.display_name;
  const std::string_view source = skill.latest.link && skill.latest.link->kind == "github"
                                      ? stored_texts::kSourceGitHub
                                      : stored_texts::kSourceRepository;
  const bool settled = write.where == Where::Settled;
  const bool absent = write.where == Where::Absent;

  // These three outcomes are caught here, ahead of the final refusal, so they read as already set
  // aside rather than as a failure.
  if (settled && (write.outcome == "revision_expired" || write.outcome == "base_mismatch" ||
                  write.outcome == "not_found")) {
    return {.kind = SyncedVersionNoticeKind::AlreadySetAside,
            .message =
                notice_text(stored_texts::kNoticeAlreadySetAside, name, stored_texts::kSourceGroup),
            .operation_id = request.write_id};
  }
  // No write was found and the request had no replaceable hash, so the notice carries no operation
  // id.
  if (absent && !request.had_replaceable_hash) {
    return {.kind = SyncedVersionNoticeKind::AlreadySetAside,
            .message = notice_text(stored_texts::kNoticeAlreadySetAside, name,
                                   stored_texts::kSourceGroup)};
  }
  // An absent write gets this far only if the request had a replaceable hash; it is then judged by
  // the folder, just like a completed one.
  if ((settled && write.outcome == "completed") || absent) {
    // What the folder holds now decides; no hash taken counts as changed again.
    if (folder_hash && *folder_hash == skill.latest.bundle_hash) {
      return {.kind = SyncedVersionNoticeKind::Used,
              .message = notice_text(stored_texts::kNoticeUsed, name, source),
              .operation_id = request.write_id};
    }
    // Tested after the latest hash, so if both hashes are equal the notice is Used, not NextSync.
    if (folder_hash && skill.replaceable_hash && *folder_hash == *skill.replaceable_hash) {
      return {.kind = SyncedVersionNoticeKind::NextSync,
              .message = notice_text(stored_texts::kNoticeNextSync, name, source),
              .operation_id = request.write_id};
    }
    return {.kind = SyncedVersionNoticeKind::ChangedAgain,
            .message = notice_text(stored_texts::kNoticeChangedAgain, name, source),
            .operation_id = request.write_id};
  }
  if (write.where == Where::Queued) {
    if (!write.blocked) {
      return {.kind = SyncedVersionNoticeKind::NextSync,
              .message = notice_text(stored_texts::kNoticeWillSetAside, name, source),
              .operation_id = request.write_id};
    }
    // The write state records only that a queued write is blocked, not why, so no failure code is
    // given.
    return refused_notice(name, std::nullopt, request.write_id);
  }
  // A write settled with some other outcome passes it on as the failure code: "forbidden" gives
  // the access text, and an empty outcome gives the general one with an empty code.
  return refused_notice(name, write.outcome, request.write_id);
}

}  // namespace kestrom::contracts
