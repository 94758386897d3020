#include <string>
#include <vector>

#include "kestrom/core/library/root_records.hpp"
#include "kestrom/core/library/skill_records.hpp"
#include "library/common.hpp"

namespace kestrom::core {

std::string root_status_text(const RootStatus& status) {
  switch (status.kind) {
    case RootStatus::Kind::Ok:
      return "ok";
    case RootStatus::Kind::Missing:
      return "missing";
    case RootStatus::Kind::Replaced:
      return "replaced";
    case RootStatus::Kind::Unsupported:
      return "unsupported: " + status.refusal;
  }
  return "ok";
}

bool paths_overlap(std::string_view a, std::string_view b) {
  auto ca = manage_detail::path_components(a);
  auto cb = manage_detail::path_components(b);
  const auto& shorter = ca.size() <= cb.size() ? ca : cb;
  const auto& longer = ca.size() <= cb.size() ? cb : ca;
  for (std::size_t i = 0; i < shorter.size(); ++i) {
    if (shorter[i] != longer[i]) return false;
  }
  return true;
}

std::string_view flag_source_text(FlagSource source) {
  switch (source) {
    case FlagSource::Disk:
      return "disk";
    case FlagSource::Identity:
      return "identity";
    case FlagSource::Path:
      return "path";
    case FlagSource::Default:
      return "default";
  }
  return "default";
}

std::string skill_scan_state_text(const SkillScanState& state) {
  using K = SkillScanState::Kind;
  switch (state.kind) {
    case K::Present:
      return "present";
    case K::Modified:
      return "modified";
    case K::RenamedFrom:
      return "renamed from " + state.old_name;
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
