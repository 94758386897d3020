// The records that scans, adoptions, rebinds and flag changes of skills return.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom::core {

// Where a file's executable flag came from when a skill folder was read.
enum class FlagSource { Disk, Identity, Path, Default };

// "disk", "identity", "path" or "default".
std::string_view flag_source_text(FlagSource source);

struct ResolvedFlag {
  bool executable = false;
  FlagSource source = FlagSource::Default;
  friend bool operator==(const ResolvedFlag&, const ResolvedFlag&) = default;
};

struct SkillFileView {
  std::string path;
  bool executable = false;
  FlagSource source = FlagSource::Default;
  friend bool operator==(const SkillFileView&, const SkillFileView&) = default;
};

struct SkillScanState {
  enum class Kind {
    Present,
    Modified,
    RenamedFrom,
    Renamed,
    Replaced,
    NeedsRebind,
    Missing,
    Unadopted
  };
  Kind kind = Kind::Present;
  std::string old_name;  // for RenamedFrom only

  static SkillScanState of(Kind kind) { return {kind, {}}; }
  static SkillScanState renamed_from(std::string old_name) {
    return {Kind::RenamedFrom, std::move(old_name)};
  }
  friend bool operator==(const SkillScanState&, const SkillScanState&) = default;
};

// "present", "modified", "renamed from {old}", "renamed", "replaced", "needs_rebind",
// "missing" or "unadopted", as clients show it.
std::string skill_scan_state_text(const SkillScanState& state);

// One skill folder as a scan, an adoption or a rebind reports it.
struct SkillScanEntry {
  std::string name;
  std::vector<SkillFileView> files;  // in path order; empty when nothing was read
  std::optional<std::string> local_id;
  std::optional<std::string> bundle_hash;           // of the present content, when read
  std::optional<std::string> recorded_bundle_hash;  // the row's
  std::optional<std::string> note;                  // "not portable: ..." when unreadable
  SkillScanState state;

  friend bool operator==(const SkillScanEntry&, const SkillScanEntry&) = default;
};

struct ExecutableChange {
  std::string bundle_hash_before;
  std::string bundle_hash_after;
  friend bool operator==(const ExecutableChange&, const ExecutableChange&) = default;
};

}  // namespace kestrom::core
