// Fixed texts of repository-synced skills and of upstream update previews. Each message is one
// whole sentence put together here.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::agents_texts {

// ---- repository-synced skills --------------------------------------------------------------
inline constexpr std::string_view kGitHubProvider = "github";
inline constexpr std::string_view kGitHubLabel = "GitHub";
inline constexpr std::string_view kItsRepositoryLabel = "its repository";

// "This skill is synced from {label}. Change it there, or move it to Kestrom on {site}."
std::string synced_skill_refused(std::string_view label, std::string_view site);
// "{name} is synced from {label}, so the change made on this computer wasn't sent."
std::string synced_skill_conflict(std::string_view name, std::string_view label);

// ---- update preview entries ----------------------------------------------------------------
inline constexpr std::string_view kRemovedUpstream = "Removed upstream";
inline constexpr std::string_view kNewUpstreamFile = "New upstream file";
inline constexpr std::string_view kBothCopiesChanged = "Both copies changed";
inline constexpr std::string_view kRenamedUpstream = "Renamed upstream";
inline constexpr std::string_view kUpdatedUpstream = "Updated upstream";

// ---- repository notices --------------------------------------------------------------------
inline constexpr std::string_view kOutcomeRefused = "refused";
inline constexpr std::string_view kOutcomeNextSync = "nextSync";
inline constexpr std::string_view kCodeForbidden = "forbidden";
inline constexpr std::string_view kCodeAuthorityChanged = "authority_changed";
inline constexpr std::string_view kGroupRefusedChange =
    "You can't change this group's skills right now, so nothing was changed on this computer.";

// "Your change to {change} couldn't be set aside, so nothing was changed on this computer."
std::string change_not_set_aside(std::string_view change);
// "Your change to {change} was set aside, and this computer will use {source}'s version the
// next time it syncs."
std::string change_was_set_aside(std::string_view change, std::string_view source);
// "Your change to {change} will be set aside, and this computer will use {source}'s version,
// the next time it syncs."
std::string change_will_be_set_aside(std::string_view change, std::string_view source);

}  // namespace kestrom::core::agents_texts
