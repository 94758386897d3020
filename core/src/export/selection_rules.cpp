// The export's selection rules: the folders it stays out of and the order of its commits.
#include <algorithm>
#include <limits>
#include <tuple>

#include "export/texts.hpp"
#include "kestrom/core/export.hpp"

namespace kestrom::core {

namespace texts = export_texts;

// An entry counts only when both its local record and its local folder are set. Paths come out in
// entry order, repeats included.
std::vector<std::filesystem::path> export_excluded_folders(
    std::span<const ExportSkillEntry> entries) {
  std::vector<std::filesystem::path> out;
  for (const ExportSkillEntry& entry : entries) {
    if (entry.local_record && entry.local_folder) {
      out.push_back(entry.local_folder->base / entry.local_folder->relative);
    }
  }
  return out;
}

// Sorts in place by time, then folder bytes, then sequence; entries equal in all three keep their
// given order. Times 70, none, 50 become 50, 70, none.
void export_history_order(std::vector<ExportHistoryEntry>& entries) {
  // An entry without a time sorts as the latest possible one: after every entry with a time.
  const auto key = [](const ExportHistoryEntry& e) {
    return std::tuple(e.time.value_or(std::numeric_limits<std::int64_t>::max()),
                      std::string_view(e.folder), e.sequence);
  };
  std::stable_sort(
      entries.begin(), entries.end(),
      [&](const ExportHistoryEntry& a, const ExportHistoryEntry& b) { return key(a) < key(b); });
}

std::string export_commit_message(const ExportHistoryEntry& entry) {
  return texts::commit_message(entry.name, entry.skill_id, entry.revision_id, entry.bundle_hash);
}

// The fallback applies to the commit's date only: export_history_order never sees `export_time`
// and places untimed entries by its own rule.
std::int64_t export_commit_time(const ExportHistoryEntry& entry, std::int64_t export_time) {
  return entry.time.value_or(export_time);
}

// Flattens the folders in map order, keeping each folder's files in their given order; a folder
// with no files adds nothing.
std::vector<ExportTreeEntry> history_tree_entries(
    const std::map<std::string, std::vector<ExportTreeEntry>>& folders) {
  std::vector<ExportTreeEntry> out;
  for (const auto& [folder, files] : folders) {
    for (const ExportTreeEntry& file : files) {
      out.push_back(
          ExportTreeEntry{texts::history_tree_path(folder, file.path), file.object_id, file.mode});
    }
  }
  return out;
}

// The map key supplies the path, and the entry's own `path` is ignored. A key holding nullopt is
// left out of the tree.
std::vector<ExportTreeEntry> current_tree_entries(
    const std::map<std::string, std::optional<ExportTreeEntry>>& current) {
  std::vector<ExportTreeEntry> out;
  for (const auto& [path, file] : current) {
    if (file) out.push_back(ExportTreeEntry{path, file->object_id, file->mode});
  }
  return out;
}

}  // namespace kestrom::core
