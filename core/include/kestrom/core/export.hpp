// Export: the synced library with its history written into an empty or new folder (one folder
// per skill, its earlier versions, queued changes and editor saves, and the index
// kestrom-export.json), optionally as a git repository with one commit per revision; and the
// rules by which the export picks the folders it must stay out of and orders its commits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/export_index.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// Whether an export also writes its history as a git repository.
enum class ExportGit { Without, With };

// Writes the synced library into `target` (an absolute path to an empty or new folder): signed
// in, the account's skills with the history the account lists; signed out, every stored
// partition's skills with what this computer holds. The folder appears under its name complete
// or not at all: the export is written beside it and moved into place at the end, and a failure
// removes what it wrote (and the folder, when the export made it). Refuses while install
// operations or an interrupted sync apply need recovery, before anything is written.
Result<contracts::ExportReport, SyncError> export_library(SyncContext& context,
                                                          std::string_view target, ExportGit git);

// ---- export selection rules ------------------------------------------------------------------

// Where a collected skill lies on this computer: a base folder and the part below it.
struct ExportFolderParts {
  std::filesystem::path base;
  std::filesystem::path relative;
  friend bool operator==(const ExportFolderParts&, const ExportFolderParts&) = default;
};

// One collected skill of an export.
struct ExportSkillEntry {
  std::string skill_id;
  // The local id of its record on this computer, when it has one.
  std::optional<std::string> local_record;
  std::optional<ExportFolderParts> local_folder;
  friend bool operator==(const ExportSkillEntry&, const ExportSkillEntry&) = default;
};

// One file of a git tree: its path (or name inside a skill folder), blob id and mode.
struct ExportTreeEntry {
  std::string path;
  std::string object_id;
  std::uint32_t mode = 0100644;
  friend bool operator==(const ExportTreeEntry&, const ExportTreeEntry&) = default;
};

// One revision of the export's history.
struct ExportHistoryEntry {
  std::optional<std::int64_t> time;  // the commit time, Unix seconds
  std::string folder;                // the skill's folder in the repository
  std::string skill_id;
  std::string name;
  std::string revision_id;
  std::string bundle_hash;
  std::vector<ExportTreeEntry> files;  // path is the file's name inside the folder
  std::uint64_t sequence = 0;
  friend bool operator==(const ExportHistoryEntry&, const ExportHistoryEntry&) = default;
};

// The joined folder of every entry that carries both its local record and its folder parts.
std::vector<std::filesystem::path> export_excluded_folders(
    std::span<const ExportSkillEntry> entries);

// Stable sort by time (none last), then folder bytes, then sequence number.
void export_history_order(std::vector<ExportHistoryEntry>& entries);

// "{name}: revision {R}\n\nSkill: {S}\nRevision: {R}\nBundle: {H}\n"
std::string export_commit_message(const ExportHistoryEntry& entry);
// The entry's time, or the export's when it has none.
std::int64_t export_commit_time(const ExportHistoryEntry& entry, std::int64_t export_time);

// "skills/{folder}/{name}" per file, folders in key order, files in list order.
std::vector<ExportTreeEntry> history_tree_entries(
    const std::map<std::string, std::vector<ExportTreeEntry>>& folders);

// Every present entry of the current state, in key order.
std::vector<ExportTreeEntry> current_tree_entries(
    const std::map<std::string, std::optional<ExportTreeEntry>>& current);

}  // namespace kestrom::core
