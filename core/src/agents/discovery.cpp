// Discovery of the skills agents load from folders the system does not manage.
#include "agents/discovery.hpp"

#include <algorithm>

#include "agents/agents_internal.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents/agent_files.hpp"
#include "kestrom/core/agents/skill_md_reader.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/resolution_memo.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

constexpr std::uint64_t kManifestMaxBytes = 1'048'576;

// Gives nothing when the path cannot be resolved, so a caller stops there instead of comparing
// against a path whose links were not followed.
std::optional<fs::path> resolved_strictly(const fs::path& path) {
  auto resolved = platform::path_resolve(path.native());
  if (!resolved) return std::nullopt;
  return fs::path(*resolved);
}

// The listing of the plugin cache and the check of a single folder both use this filter, so they
// agree on which names count: "1.2.0" passes, "1.2.0.bak" and "plugin-install-7" do not.
bool cache_name_passes(const std::string& name) {
  return !name.starts_with('.') && !name.starts_with("plugin-install-") &&
         !name.starts_with("plugin-backup-") && !name.ends_with(".tmp") && !name.ends_with(".bak");
}

// One level: folders directly inside `folder` (within root) that hold SKILL.md.
void one_level_scan(const fs::path& folder, const fs::path& root, std::set<fs::path>& out) {
  // `root` has to be resolved already, because the resolved children are compared with it. A
  // SKILL.md directly in `folder` is not looked for here; the caller tests that first where it
  // matters.
  if (!platform::path_is_folder_following(folder.native())) return;
  for (const platform::ListEntry& entry : detail::folder_entries_sorted(folder)) {
    if (entry.name.starts_with('.')) continue;
    const fs::path child = folder / entry.name;
    if (!platform::path_is_folder_following(child.native())) continue;
    // The check against `root` is made on the resolved path, so a link that leads out of the root
    // is dropped. Two links to one folder end as a single element of the set.
    const fs::path resolved = canonicalize_lenient(child);
    if (detail::path_within(resolved, root) &&
        platform::path_is_file_following((resolved / kSkillMd).native())) {
      out.insert(resolved);
    }
  }
}

// Depth-first. `folder` stays the path as it was reached, links included, and is what `left_out`
// is compared with; the resolved path serves for the visited set and for reading.
void walk(const std::vector<fs::path>& left_out, const SkillSource& source, const fs::path& folder,
          std::size_t depth, DiscoveredSkills& inventory, std::unordered_set<std::string>& walked) {
  if (std::any_of(left_out.begin(), left_out.end(),
                  [&](const fs::path& p) { return path_components_equal(p, folder); })) {
    return;
  }
  // Every folder of every root passes here: its resolved path stays text, and a path object is
  // made only for a skill folder found.
  auto resolved = platform::path_resolve(folder.native());
  // The source folder has depth 0, so a folder at exactly kSkillSourceDepth is still examined and
  // its subfolders are refused. The refusal comes before the insert below, so a folder that is too
  // deep by one route is not marked as walked and can still be taken by a shorter one.
  if (!resolved || depth > kSkillSourceDepth) return;
  // Ends cycles made by links. A folder reached again with the same set is passed over whole,
  // whether or not it was a skill.
  if (!walked.insert(*resolved).second) return;
  const std::string skill_md = path_text_join(*resolved, kSkillMd);
  if (platform::path_is_file_following(skill_md)) {
    if (DiscoveredSkillEntry* entry = inventory.discovered_skill_record(
            fs::path(std::move(*resolved)), folder, source.kind)) {
      entry->agents_add(source.agents);
      entry->label_add(source.label);
    }
    return;  // never into a skill folder
  }
  auto listed = platform::path_list_dir(*resolved);
  if (!listed) return;
  for (const platform::ListEntry& entry : *listed) {
    if (entry.name.starts_with('.') && source.kind != SkillSourceKind::Builtin) continue;
    // Joined to the unresolved folder, so that the path recorded for a skill is the one that leads
    // to it from the source, not where its links end.
    const fs::path child = folder / entry.name;
    if (platform::path_is_folder_following(child.native())) {
      walk(left_out, source, child, depth + 1, inventory, walked);
    }
  }
}

}  // namespace

// `inventory` and `walked` belong to the caller and grow with each call; a folder walked for one
// source is skipped for the next one that is given the same set.
void skill_source_walk(const std::vector<fs::path>& left_out, const SkillSource& source,
                       DiscoveredSkills& inventory, std::unordered_set<std::string>& walked) {
  walk(left_out, source, source.folder, 0, inventory, walked);
}

// Answers by path whether a walk of the source would come to `folder`, without listing anything.
// It repeats the walk's rules on depth, hidden names and skill folders, so a change to those in
// walk() belongs here too. `folder` must be resolved, since it is compared with the resolved root.
bool skill_source_reaches(const SkillSource& source, const fs::path& folder) {
  const auto root = resolved_strictly(source.folder);
  if (!root || !path_starts_with(folder, *root) ||
      !platform::path_is_folder_following(root->native())) {
    return false;
  }
  std::vector<fs::path> below;
  // For the root itself the relative path is ".", which is dropped here: `below` stays empty and
  // the answer is true.
  for (const fs::path& part : folder.lexically_relative(*root)) {
    if (!part.empty() && part != ".") below.push_back(part);
  }
  if (below.size() > kSkillSourceDepth) return false;
  fs::path current = *root;
  for (const fs::path& part : below) {
    // Tested before the next part is added, so only the folders above the target count. For a/b
    // the root and a must hold no SKILL.md, while the one in a/b itself does not matter.
    if (platform::path_is_file_following((current / kSkillMd).native())) return false;
    if (part.string().starts_with('.') && source.kind != SkillSourceKind::Builtin) return false;
    current /= part;
  }
  return true;
}

Result<DiscoveredSkillSummary, LibraryError> skill_description_summary(const fs::path& skill_md) {
  KESTROM_TRY_ASSIGN(DiscoveredSkillSummary out, skill_description_summary_of_bytes(skill_md));
  out.modified = skill_md_modified(skill_md);
  return out;
}

// Resolved first, because the entry details describe a link itself and not the file it leads to.
// The result is 0 when the file cannot be resolved or examined, and a negative time is raised to
// 0.
std::int64_t skill_md_modified(const fs::path& skill_md) {
  if (auto resolved = platform::path_resolve(skill_md.native())) {
    if (auto details = platform::path_entry_details(*resolved); details && *details) {
      return std::max<std::int64_t>(0, (*details)->modified_ms);
    }
  }
  return 0;
}

Result<DiscoveredSkillSummary, LibraryError> skill_description_summary_of_bytes(
    const fs::path& skill_md) {
  KESTROM_TRY_ASSIGN(const std::string bytes, detail::file_read_capped(skill_md, kSkillMdMaxBytes)
                                                  .transform_error(library_error_from_platform));
  // The hash is taken from the raw bytes, before the lossy UTF-8 conversion can replace invalid
  // sequences, so files that differ only in such bytes still get different hashes.
  SkillMdBytesRead read{contracts::sha256_hex(bytes), std::nullopt};
  if (auto front = detail::skill_md_front_matter(contracts::utf8_lossy(bytes))) {
    read.front = std::move(*front);
  }
  return skill_description_summary_of_read(skill_md, std::move(read));
}

// Works only on what was already read and leaves `modified` unset. Without front matter the folder
// gives the name: review/SKILL.md becomes "review".
DiscoveredSkillSummary skill_description_summary_of_read(const fs::path& skill_md,
                                                         SkillMdBytesRead read) {
  DiscoveredSkillSummary out;
  out.sha256 = std::move(read.sha256);
  if (read.front) {
    out.name = std::move(read.front->name);
    out.description = std::move(read.front->description);
  } else {
    out.name = skill_md.parent_path().filename().string();
    out.description = std::string(texts::kNoDescriptionYet);
  }
  return out;
}

bool skill_description_summary_remembered(const fs::path& skill_md) {
  return platform::file_read_remembered(skill_md.native(), kSkillMdMaxBytes);
}

std::span<const std::string_view> skill_plugin_manifest_folders() {
  static constexpr std::string_view kFolders[] = {".claude-plugin", ".codex-plugin"};
  return kFolders;
}

// The first manifest that exists decides, even if it turns out unreadable or malformed; later
// candidates are not tried then. No value and an empty list differ for plugin_skill_folders:
// without a value it looks in the default places, while "skills": [] means the plugin has none.
std::optional<std::vector<std::string>> plugin_manifest_skills(const fs::path& plugin) {
  for (const std::string_view candidate :
       {".codex-plugin/plugin.json", ".claude-plugin/plugin.json", "plugin.json"}) {
    const fs::path manifest = plugin / candidate;
    if (!platform::path_is_file_following(manifest.native())) continue;
    // The size is checked before reading: an oversized manifest counts as absent.
    auto bytes = detail::file_read_capped(manifest, kManifestMaxBytes);
    if (!bytes) return std::nullopt;
    auto value = contracts::json::value_from_json(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    const Value* skills = value->find("skills");
    if (skills == nullptr) return std::nullopt;
    if (skills->is_string()) return std::vector<std::string>{std::string(skills->as_string())};
    if (!skills->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const Value& element : skills->as_array()) {
      // Elements that are not strings are skipped without rejecting the rest: ["a", 3] gives just
      // "a".
      if (element.is_string()) out.emplace_back(element.as_string());
    }
    return out;
  }
  return std::nullopt;
}

// `root` must be resolved, as the folders found are resolved and kept only when they lie within
// it. The set makes the result sorted and free of duplicates.
std::vector<fs::path> plugin_skill_folders(const fs::path& root,
                                           const std::optional<std::vector<std::string>>& entries) {
  std::set<fs::path> out;
  if (entries) {
    for (const std::string& raw : *entries) {
      std::string entry(detail::trim_unicode_space(raw));
      if (entry.empty()) continue;
      // Done before the "./" prefix is tested, so ".\skills\review" becomes "./skills/review" and
      // then "skills/review".
      std::replace(entry.begin(), entry.end(), '\\', '/');
      fs::path candidate;
      if (entry == "./" || entry == ".") {
        candidate = root;
      } else {
        if (entry.starts_with("./")) entry.erase(0, 2);
        const fs::path relative(entry);
        if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
          continue;
        }
        // Any ".." is refused by its text alone, even where it would stay inside the root. Links
        // that lead outside are caught later, once the candidate is resolved.
        if (std::any_of(relative.begin(), relative.end(),
                        [](const fs::path& part) { return part == ".."; })) {
          continue;
        }
        candidate = root / relative;
      }
      if (!platform::path_is_folder_following(candidate.native())) continue;
      const fs::path resolved = canonicalize_lenient(candidate);
      if (!detail::path_within(resolved, root)) continue;
      // An entry may name a skill folder or a folder that holds skill folders; only the second is
      // searched, one level down.
      if (platform::path_is_file_following((resolved / kSkillMd).native())) {
        out.insert(resolved);
      } else {
        one_level_scan(resolved, root, out);
      }
    }
    return {out.begin(), out.end()};
  }
  // A skills folder takes precedence: once it exists, a SKILL.md in the root is not considered,
  // even if the scan finds nothing.
  if (platform::path_is_folder_following((root / "skills").native())) {
    const fs::path skills = canonicalize_lenient(root / "skills");
    if (detail::path_within(skills, root)) one_level_scan(skills, root, out);
  } else if (platform::path_is_file_following((root / kSkillMd).native())) {
    out.insert(root);
  }
  return {out.begin(), out.end()};
}

std::vector<CodexPluginSkill> codex_plugin_skills_list(const fs::path& home) {
  std::vector<CodexPluginSkill> out;
  const fs::path cache = detail::home_join(home, agents_texts::kCodexPluginCache);
  if (!platform::path_is_folder_following(cache.native())) return out;
  // Applied three times, for marketplace, plugin and plugin root. The paths it returns are
  // unresolved, which the found path below relies on.
  auto level = [](const fs::path& folder) {
    std::vector<fs::path> kept;
    for (const platform::ListEntry& entry : detail::folder_entries_sorted(folder)) {
      if (cache_name_passes(entry.name) &&
          platform::path_is_folder_following((folder / entry.name).native())) {
        kept.push_back(folder / entry.name);
      }
    }
    return kept;
  };
  for (const fs::path& marketplace : level(cache)) {
    for (const fs::path& plugin : level(marketplace)) {
      for (const fs::path& root : level(plugin)) {
        const fs::path resolved = canonicalize_lenient(root);
        for (const fs::path& skill :
             plugin_skill_folders(resolved, plugin_manifest_skills(resolved))) {
          // The first plugin in listing order keeps a skill reached through several versions.
          if (std::any_of(out.begin(), out.end(), [&](const CodexPluginSkill& s) {
                return path_components_equal(s.folder, skill);
              })) {
            continue;
          }
          const fs::path relative = skill.lexically_relative(resolved);
          // The resolved skill is mapped back onto the root as listed. If root links to /x/1.0,
          // the skill /x/1.0/skills/a is found at root/skills/a, and a skill that is the root
          // itself at root.
          const fs::path found = !path_starts_with(skill, resolved)    ? skill
                                 : relative.empty() || relative == "." ? root
                                                                       : root / relative;
          out.push_back({skill, found});
        }
      }
    }
  }
  return out;
}

// Checks one folder without listing the whole cache: the first three names below the cache give
// the plugin root, and only that root's skills are gathered. `folder` must be resolved, as the
// cache is.
bool codex_plugin_skill_check(const fs::path& home, const fs::path& folder) {
  const fs::path cache =
      canonicalize_lenient(detail::home_join(home, agents_texts::kCodexPluginCache));
  if (!path_starts_with(folder, cache)) return false;
  std::vector<fs::path> names;
  for (const fs::path& part : folder.lexically_relative(cache)) {
    if (!part.empty() && part != ".") names.push_back(part);
  }
  // Exactly three names is the plugin root itself, which is valid when the root is the skill.
  if (names.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    if (names[i] == ".." || !cache_name_passes(names[i].string())) return false;
  }
  const fs::path root = cache / names[0] / names[1] / names[2];
  if (!platform::path_is_folder_following(root.native())) return false;
  const fs::path resolved = canonicalize_lenient(root);
  const auto skills = plugin_skill_folders(resolved, plugin_manifest_skills(resolved));
  return std::any_of(skills.begin(), skills.end(),
                     [&](const fs::path& s) { return path_components_equal(s, folder); });
}

}  // namespace kestrom::core
