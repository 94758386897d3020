#include "library/roots_internal.hpp"

#include "kestrom/core/library/executable_flags.hpp"

namespace kestrom::core::manage_internal {

Result<std::vector<SkillFileRecord>, LibraryError> skill_file_records(StateStore& store,
                                                                      std::string_view local_id) {
  auto rows =
      store.query_rows("SELECT path, identity, executable FROM skill_files WHERE local_id = ?1",
                       {SqlValue(local_id)});
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<SkillFileRecord> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto path = row.text(0);
    auto identity = row.text(1);
    auto executable = row.integer(2);
    if (!path) return unexpected(std::move(path).error());
    if (!identity) return unexpected(std::move(identity).error());
    if (!executable) return unexpected(std::move(executable).error());
    out.push_back({std::move(*path), std::move(*identity), *executable != 0});
  }
  return out;
}

std::vector<bool> resolve_flags(const std::vector<platform::SkillFile>& files,
                                const std::vector<SkillFileRecord>& records,
                                bool allow_path_matches, std::vector<SkillFileView>* views) {
  auto resolved = executable_flags_resolve(files, records, allow_path_matches);
  std::vector<bool> flags;
  flags.reserve(resolved.size());
  if (views) views->clear();
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    flags.push_back(resolved[i].executable);
    if (views) views->push_back({files[i].path, resolved[i].executable, resolved[i].source});
  }
  return flags;
}

}  // namespace kestrom::core::manage_internal
