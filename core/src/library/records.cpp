/*
 * Turns the library's status and source values into texts and short codes, and decides whether two
 * paths overlap. The text functions are plain switches over an enum and touch neither the store
 * nor the disk. After each switch stands a fallback return, because a C++ enum can hold a value
 * outside its named cases.
 */
#include <string>
#include <vector>

#include "kestrom/core/library.hpp"
#include "library/common.hpp"
#include "library/texts.hpp"

namespace kestrom::core {

std::string root_status_text(const RootStatus& status) {
  switch (status.kind) {
    case RootStatus::Kind::Ok:
      return std::string(library_texts::kRootStatusOk);
    case RootStatus::Kind::Missing:
      return std::string(library_texts::kRootStatusMissing);
    case RootStatus::Kind::Replaced:
      return std::string(library_texts::kRootStatusReplaced);
    case RootStatus::Kind::Unsupported:
      // Only this status carries its own reason, so its text is built for each call.
      return library_texts::root_status_unsupported(status.refusal);
  }
  return std::string(library_texts::kRootStatusOk);
}

// Two paths overlap when they are equal or one contains the other; the order of the arguments does
// not matter. Comparing whole components keeps "/lib/a" and "/lib/ab" apart, where a comparison of
// text prefixes would join them.
bool paths_overlap(std::string_view a, std::string_view b) {
  auto ca = detail::library_path_components(a);
  auto cb = detail::library_path_components(b);
  const auto& shorter = ca.size() <= cb.size() ? ca : cb;
  const auto& longer = ca.size() <= cb.size() ? cb : ca;
  // Reaching the end means the shorter path is a leading part of the longer one, as "/lib" is of
  // "/lib/a".
  for (std::size_t i = 0; i < shorter.size(); ++i) {
    if (shorter[i] != longer[i]) return false;
  }
  return true;
}

std::string_view flag_source_text(FlagSource source) {
  switch (source) {
    case FlagSource::Disk:
      return library_texts::kFlagSourceDisk;
    case FlagSource::Identity:
      return library_texts::kFlagSourceIdentity;
    case FlagSource::Path:
      return library_texts::kFlagSourcePath;
    case FlagSource::Default:
      return library_texts::kFlagSourceDefault;
  }
  return library_texts::kFlagSourceDefault;
}

std::string skill_scan_state_text(const SkillScanState& state) {
  using K = SkillScanState::Kind;
  switch (state.kind) {
    case K::Present:
      return std::string(library_texts::kScanPresent);
    case K::Modified:
      return std::string(library_texts::kScanModified);
    case K::RenamedFrom:
      return library_texts::scan_renamed_from(state.old_name);
    case K::Renamed:
      return std::string(library_texts::kScanRenamed);
    case K::Replaced:
      return std::string(library_texts::kScanReplaced);
    case K::NeedsRebind:
      return std::string(library_texts::kScanNeedsRebind);
    case K::Missing:
      return std::string(library_texts::kScanMissing);
    case K::Unadopted:
      return std::string(library_texts::kScanUnadopted);
  }
  return std::string(library_texts::kScanPresent);
}

// Gives fixed codes where skill_scan_state_text gives sentences for people.
std::string_view skill_scan_state_code(SkillScanState::Kind kind) {
  using K = SkillScanState::Kind;
  switch (kind) {
    case K::Present:
      return "present";
    case K::Modified:
      return "modified";
    // Both kinds of rename share one code; the old name appears only in the text form.
    case K::RenamedFrom:
    case K::Renamed:
      return "renamed";
    case K::Replaced:
      return "replaced";
    case K::NeedsRebind:
      return "needs_rebind";
    case K::Missing:
      return "missing";
    case K::Unadopted:
      return "unadopted";
  }
  return "present";
}

}  // namespace kestrom::core
