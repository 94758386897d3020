// The fixed texts of the stored records and their checks.
#pragma once

#include <string_view>

namespace kestrom::contracts::stored_texts {

// Checks of records received from the service: one short message per record kind.
inline constexpr std::string_view kFollowRecord = "follow record";
inline constexpr std::string_view kFollowSummaryIncomplete = "follow summary is not complete";
inline constexpr std::string_view kFollowSummary = "follow summary";
inline constexpr std::string_view kGroupHeadListTooLarge = "group head list exceeds 1 MiB";
inline constexpr std::string_view kGroupHeadList = "group head list";
// {skill_id}: the head's id as received.
inline constexpr std::string_view kGroupHead = "group head {skill_id}";
inline constexpr std::string_view kGroupRevision = "group revision";
inline constexpr std::string_view kSkillTransfer = "skill transfer";

// {id}: the write's id.
inline constexpr std::string_view kGroupWriteUnreadable = "queued group write {id} cannot be read";
inline constexpr std::string_view kHubHistoryMinimumInvalid = "invalid local Hub history minimum";

// What a group skill shows after a refused save, by refusal code.
inline constexpr std::string_view kRefusedForbidden =
    "Only the group's editors can change it from this device; your changes stay here.";
inline constexpr std::string_view kRefusedNotFound =
    "The group or skill is no longer available to you; your changes stay here.";
inline constexpr std::string_view kRefusedContentRemoved =
    "This version was removed for good, so it wasn't sent.";
inline constexpr std::string_view kRefusedAuthorityChanged =
    "Your access to this group changed; your changes stay on this computer.";
inline constexpr std::string_view kRefusedOther =
    "The change was refused; it stays on this computer.";
// {program}: the command-line program; {id}: the write's id.
inline constexpr std::string_view kWriteUnverified =
    "Could not verify this change. Your files are kept. Stop retrying and keep the request with: "
    "{program} groups retain {id}";
inline constexpr std::string_view kWriteRetained =
    "Retry stopped. Your files and earlier request are kept here. A later edit can sync as a new "
    "change.";

}  // namespace kestrom::contracts::stored_texts
