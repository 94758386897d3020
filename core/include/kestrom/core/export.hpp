// Export: the rules by which the export picks the folders it must stay out of and turns the
// collected history of the skills into git commits, one commit per history entry in a fixed
// order, then one commit of the current state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrom::core {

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
