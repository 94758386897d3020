/*
 * Decides whether each file of a skill counts as executable and notes where that answer came from.
 * One variant takes the flag read with the file; the other looks the file up in recorded rows, by
 * identity first and by path only where the caller allows it. Both return one flag per input file
 * in input order, so a caller can pair results with files by index.
 */
#include "kestrom/core/library/executable_flags.hpp"

#include <optional>

#include "kestrom/platform/identity.hpp"

namespace kestrom::core::detail {

std::vector<ResolvedFlag> executable_flags_resolve(const std::vector<platform::SkillFile>& files,
                                                   const std::vector<SkillFileRecord>&,
                                                   PathMatches) {
  std::vector<ResolvedFlag> out;
  out.reserve(files.size());
  for (const auto& file : files) out.push_back({file.executable, FlagSource::Disk});
  return out;
}

std::vector<ResolvedFlag> executable_flags_from_records(
    const std::vector<platform::SkillFile>& files, const std::vector<SkillFileRecord>& recorded,
    PathMatches path_matches) {
  // Parse each recorded identity once; a text that does not parse ("-") matches nothing.
  std::vector<std::optional<platform::FileIdentity>> parsed;
  // Kept index for index with recorded, since the loop below reads parsed[i] and recorded[i]
  // together.
  parsed.reserve(recorded.size());
  for (const auto& row : recorded) parsed.push_back(platform::file_identity_parse(row.identity));

  std::vector<ResolvedFlag> out;
  out.reserve(files.size());
  for (const auto& file : files) {
    std::optional<ResolvedFlag> flag;
    for (std::size_t i = 0; i < recorded.size() && !flag; ++i) {
      if (parsed[i] && platform::file_identity_equal(*parsed[i], file.identity)) {
        flag = ResolvedFlag{recorded[i].executable, FlagSource::Identity};
      }
    }
    // Identity is tried over all rows first: a file renamed from a.sh to b.sh takes the flag of
    // a.sh, even if another row is recorded as b.sh.
    if (!flag && path_matches == PathMatches::Allowed) {
      for (const auto& row : recorded) {
        if (row.path == file.path) {
          flag = ResolvedFlag{row.executable, FlagSource::Path};
          break;
        }
      }
    }
    out.push_back(flag.value_or(ResolvedFlag{false, FlagSource::Default}));
  }
  return out;
}

}  // namespace kestrom::core::detail
