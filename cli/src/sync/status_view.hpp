// The status view of personal sync (`kestrom status`, `sync status`, `sync once`), its skill rows,
// and the shared rules about queued items and failure codes that every sync view agrees on.
//
// Snapshots are read leniently: a missing key, or a value of another type, counts as absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

struct HostClient;
struct ReplyWithHeldLists;

// Whether a queued item waits for the person (true) or is an automatic outcome (false).
bool retained_item_needs_review(const contracts::json::Value& item);
// The person's sentence for a sync failure code, by exact match; none for other codes.
std::optional<std::string_view> failure_code_text(std::string_view code);
// The failure text of a skill row: its own code's, else that of the first content item queued
// for it whose blocked code has one.
std::optional<std::string_view> first_failure_text(const contracts::json::Value& failure_code,
                                                   const contracts::json::Value::Array& pending,
                                                   const contracts::json::Value& row);
// Some non-"ack" item of pending, then retained, for the row's skill needs review.
bool has_blocked_item_for_skill(const contracts::json::Value::Array& pending,
                                const contracts::json::Value::Array& retained,
                                const contracts::json::Value& row);
// The running total plus the skills of one followed group that keep syncing.
std::uint64_t group_follow_summary_view(std::uint64_t total, const contracts::json::Value& group);
std::uint64_t count_group_skills_syncing(const contracts::json::Value& groups);

bool skill_needs_attention(const contracts::json::Value::Array& pending,
                           const contracts::json::Value::Array& retained,
                           const contracts::json::Value& row);
bool removed_revision_blocks_restore(const contracts::json::Value::Array& retained,
                                     const contracts::json::Value& row);
bool pending_item_blocks_deleted_skill(const contracts::json::Value& item,
                                       const contracts::json::Value& skill_id);
std::string deleted_skill_choice_lines(const contracts::json::Value& row,
                                       const contracts::json::Value& item,
                                       const contracts::json::Value::Array& cloud,
                                       bool deleted_in_account);

// Which rows the view lists: those that need the person, or every row of this computer.
enum class StatusRows : std::uint8_t { NeedingAttention, All };
enum class StatusDetail : std::uint8_t { Plain, Verbose };

// The whole view of one snapshot, every line ending in a line feed; the skills of followed groups
// that keep syncing are the snapshot's `groupSkillsSyncing`.
std::string render_status_snapshot(const contracts::json::Value& snapshot, StatusDetail detail,
                                   StatusRows rows);
// The same view with that count given beside the snapshot.
std::string render_status_snapshot_with_group_skills(const contracts::json::Value& snapshot,
                                                     std::uint64_t group_skills_syncing,
                                                     StatusDetail detail, StatusRows rows);
// The same view with the account's skills (the snapshot's `sync.cloud`) given by `cloud_read`,
// called once, only if the view needs them.
using CloudListRead = std::function<const contracts::json::Value::Array&()>;
std::string render_status_snapshot_reading_cloud(const contracts::json::Value& snapshot,
                                                 std::uint64_t group_skills_syncing,
                                                 StatusDetail detail, StatusRows rows,
                                                 const CloudListRead& cloud_read);
// The member of a status snapshot asked with the flag of the same name, which holds what
// `groups.follows` answers (null when the host refused it).
inline constexpr std::string_view kGroupFollowsMember = "groupFollows";
// Takes the followed groups from the snapshot, else asks the host for them (a failure counts as
// none), then renders the snapshot.
std::string run_status(HostClient& client, const contracts::json::Value& snapshot,
                       StatusDetail detail, StatusRows rows);
// `run_status` of a snapshot whose lists may still be held: they are read only if the view needs
// them.
Result<std::string, core::LibraryError> run_status_reading_held(HostClient& client,
                                                                ReplyWithHeldLists& snapshot,
                                                                StatusDetail detail,
                                                                StatusRows rows);

// The failure of a command that needs an account: the unreadable sign-in's reason when the
// account's vault is locked and it is not signed in, else `message`.
core::LibraryError require_signed_in(const contracts::json::Value& account,
                                     std::string_view message);

}  // namespace kestrom::cli
