// Small selection rules of skill management: journal paths and sweeps, folder clashes and links.
#include <algorithm>
#include <variant>

#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/setup_rules.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/replace.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;

namespace {

using Path = std::filesystem::path;

// Component order, so two spellings of one folder ("a//b", "a/b/") count once.
bool component_less(const Path& a, const Path& b) {
  // Whole components are compared, not the joined text: "a/b" sorts before "a.b" because "a" is
  // less than "a.b", although '.' comes before '/' as a character.
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const Path& x, const Path& y) { return x.native() < y.native(); });
}

// A trailing slash shows up as an empty last component, so the parent of "a/b/" would be "a/b".
// Rebuilt as "a/b", its parent is "a". A ".." is kept, since dropping it would name another
// folder.
Path without_empty_components(const Path& path) {
  Path out;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") out /= part;
  }
  return out;
}

// The journal's temporaries and those of a replaced file (platform::path_replace_file_atomically).
bool temporary_name(std::string_view name) {
  if (platform::replace_temporary_name_matches(name, platform::kFileReplaceTag)) return true;
  // The length test keeps prefix and suffix from sharing characters: a name shorter than both
  // together could otherwise pass both checks.
  return name.size() >= texts::kTemporaryPrefix.size() + texts::kTemporarySuffix.size() &&
         name.starts_with(texts::kTemporaryPrefix) && name.ends_with(texts::kTemporarySuffix);
}

}  // namespace

// Lists the paths in step order with duplicates kept; journal_sweep_folders turns such a list into
// distinct parent folders.
std::vector<Path> journal_touched_paths(const JournalRecord& record) {
  std::vector<Path> out;
  for (const Step& step : record.steps) {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          // A step type that no branch names adds nothing and still compiles, so a new step that
          // touches a path has to be added here.
          if constexpr (std::is_same_v<S, step::CreateDir> || std::is_same_v<S, step::NewTree> ||
                        std::is_same_v<S, step::WriteFile> || std::is_same_v<S, step::RemoveFile> ||
                        std::is_same_v<S, step::RemoveDir>) {
            out.push_back(s.path);
          } else if constexpr (std::is_same_v<S, step::Rename>) {
            // Both ends count, as they may lie in different folders.
            out.push_back(s.from);
            out.push_back(s.to);
          } else if constexpr (std::is_same_v<S, step::CodexPlugin> ||
                               std::is_same_v<S, step::CodexEntry>) {
            out.push_back(s.config);
          } else if constexpr (std::is_same_v<S, step::MakeLink> ||
                               std::is_same_v<S, step::RemoveLink> ||
                               std::is_same_v<S, step::MakeOwnedLink>) {
            // The link's own path is taken, not the path it points to.
            out.push_back(s.link);
          } else if constexpr (std::is_same_v<S, step::SplitAlias>) {
            out.push_back(s.dir);
          }
          // A database step names no path.
        },
        step);
  }
  return out;
}

// Reduces paths to their distinct parent folders: "/l/a", "/l//b" and "/l/c/" together give just
// "/l".
std::vector<Path> journal_sweep_folders(std::span<const Path> paths) {
  std::vector<Path> out;
  for (const Path& path : paths) {
    const Path clean = without_empty_components(path);
    // For "/" the parent is "/" again, and for "x" it is empty.
    const Path parent = clean.parent_path();
    // A root or a bare name has no parent folder to sweep.
    if (parent.empty() || parent == clean) continue;
    out.push_back(parent);
  }
  // std::unique drops only neighbours, so equal folders must first be sorted next to each other.
  std::sort(out.begin(), out.end(), component_less);
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Path& a, const Path& b) { return path_components_equal(a, b); }),
            out.end());
  return out;
}

// Looks only at direct entries and does not descend. It is best effort: a folder that can't be
// listed is skipped and a failed removal is ignored, so one bad folder doesn't stop the rest.
void swept_folders_clean(std::span<const Path> folders) {
  for (const Path& folder : folders) {
    auto entries = platform::path_list_dir(folder.native());
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (!temporary_name(entry.name)) continue;
      (void)platform::path_remove_file((folder / entry.name).native());
    }
  }
}

// Collects the compare key of every folder a file path runs through, but not of the file itself:
// "a/b/c.md" gives the keys of "a" and "a/b", and "c.md" gives none.
std::set<std::string> folder_prefix_keys(std::span<const std::string> paths) {
  std::set<std::string> out;
  for (const std::string& path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      out.insert(name_compare_key(std::string_view(path).substr(0, slash)));
    }
  }
  return out;
}

// Finds a tested path that `other` uses as a folder: "docs" against "docs/a.md" returns "docs". It
// checks one direction only; a file in `other` that `tested` uses as a folder needs a second call
// with the arguments swapped.
std::optional<std::string> file_folder_clash(std::span<const std::string> tested,
                                             std::span<const std::string> other) {
  const std::set<std::string> folders = folder_prefix_keys(other);
  std::vector<std::string> ordered(tested.begin(), tested.end());
  // Sorting makes the reported clash the same whatever order the input came in. The path is
  // returned as spelled, not as its key.
  std::sort(ordered.begin(), ordered.end());
  for (const std::string& path : ordered) {
    if (folders.contains(name_compare_key(path))) return path;
  }
  return std::nullopt;
}

// Pairs each link with its target in candidate order. A candidate whose target can't be read is
// left out without an error.
std::vector<std::pair<Path, Path>> removal_links(std::span<const Path> candidates) {
  std::vector<std::pair<Path, Path>> out;
  for (const Path& candidate : candidates) {
    auto target = platform::path_link_target(candidate.native());
    if (target) out.emplace_back(candidate, Path(*target));
  }
  return out;
}

std::set<std::string> found_skill_names(std::span<const FoundSkillFolder> found) {
  std::set<std::string> out;
  for (const auto& skill : found) out.insert(skill.relative);
  return out;
}

}  // namespace kestrom::core

namespace kestrom::core {

// The link test comes first, so a candidate that is the real skill folder itself is not counted.
std::vector<contracts::AgentLink> skill_folder_links(
    std::span<const std::filesystem::path> candidates, const std::filesystem::path& skill_folder) {
  std::vector<contracts::AgentLink> out;
  for (const auto& candidate : candidates) {
    // Looked at without following it: only a link that resolves to the skill folder counts.
    if (!platform::path_is_link(candidate.native()) || !link_resolves_to(candidate, skill_folder))
      continue;
    out.push_back(link_object_witness(candidate, skill_folder));
  }
  return out;
}

// The result can be shorter than `documents`, so positions in the two must not be matched up.
std::vector<contracts::RemovedSkill> removed_skills_read(std::span<const std::string> documents) {
  std::vector<contracts::RemovedSkill> out;
  for (const std::string& document : documents) {
    // One damaged row must never hide the other removed skills.
    if (auto removed = contracts::removed_skill_from_json(document)) {
      out.push_back(std::move(*removed));
    }
  }
  return out;
}

std::vector<contracts::SetupAction> claude_link_actions(
    std::span<const FoundSkillFolder> found, const std::set<std::string>& claude_off,
    const std::filesystem::path& claude_folder) {
  std::vector<contracts::SetupAction> out;
  for (const auto& skill : found) {
    // Matched by the relative name, the same text that forms the link path in the next step.
    if (claude_off.contains(skill.relative)) continue;
    out.push_back(contracts::SetupLink{claude_folder / skill.relative, skill.folder});
  }
  return out;
}

// The pointers refer into `findings`, which must outlive the result. Findings keep their own
// order, not that of `chosen`; an id chosen twice adds nothing more, and an unknown id is ignored.
std::vector<const contracts::SetupFinding*> chosen_findings(
    std::span<const contracts::SetupFinding> findings, std::span<const std::string> chosen) {
  std::vector<const contracts::SetupFinding*> out;
  for (const auto& finding : findings) {
    if (std::find(chosen.begin(), chosen.end(), finding.id) != chosen.end())
      out.push_back(&finding);
  }
  return out;
}

}  // namespace kestrom::core
