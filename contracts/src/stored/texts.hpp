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

// A record holding a path whose bytes are not UTF-8 is never written.
inline constexpr std::string_view kPathNotUtf8 = "path contains invalid UTF-8 characters";

// What each planned setup step shows the person. The arrow is U+2192 with a blank either side.
inline constexpr std::string_view kSetupDirectory = "Create folder: {path}";
inline constexpr std::string_view kSetupLink = "Link {link} \u2192 {target}";
inline constexpr std::string_view kSetupUnlink = "Remove link only: {link}";
inline constexpr std::string_view kSetupMove = "Move {from} \u2192 {to}";
inline constexpr std::string_view kSetupAvailability = "Keep {folder} available to {agents}";
inline constexpr std::string_view kAgentsBoth = "Claude and Codex";
inline constexpr std::string_view kAgentsClaude = "Claude";
inline constexpr std::string_view kAgentsCodex = "Codex";
inline constexpr std::string_view kAgentsNone = "no agent";

// The notices of "use the synced version" for a group skill. {name}: the skill's display name;
// {source}: "GitHub", "its repository" or "the group".
inline constexpr std::string_view kNoticeAlreadySetAside =
    "The change to {name} was already set aside in {source}, so nothing was changed on this "
    "computer.";
inline constexpr std::string_view kNoticeUsed =
    "{name} now uses {source}'s version on this computer.";
inline constexpr std::string_view kNoticeNextSync =
    "Your change to {name} was set aside, and this computer will use {source}'s version the next "
    "time it syncs.";
inline constexpr std::string_view kNoticeChangedAgain =
    "{name} changed again on this computer, so {source}'s version wasn't used and your files are "
    "as you left them.";
inline constexpr std::string_view kNoticeWillSetAside =
    "Your change to {name} will be set aside, and this computer will use {source}'s version, the "
    "next time it syncs.";
inline constexpr std::string_view kNoticeRefusedAccess =
    "You can't change this group's skills right now, so nothing was changed on this computer.";
inline constexpr std::string_view kNoticeRefused =
    "Your change to {name} couldn't be set aside, so nothing was changed on this computer.";
inline constexpr std::string_view kSourceGitHub = "GitHub";
inline constexpr std::string_view kSourceRepository = "its repository";
inline constexpr std::string_view kSourceGroup = "the group";

}  // namespace kestrom::contracts::stored_texts
