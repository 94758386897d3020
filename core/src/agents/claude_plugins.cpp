// Claude plugin manifests and the plugin index: synced plugins under .claude/plugins/synced and
// skills-directory plugins inside .claude/skills, with the skill folders each one brings.
#include <algorithm>

#include "agents/agents_internal.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents/agent_files.hpp"
#include "kestrom/core/agents/claude.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// Builds one index of Claude plugins and their skill folders from two places under the home
// folder. claude_plugin_index_build walks both and hands each plugin it finds to
// claude_plugin_register, which gathers the skill folders and ties them to the plugin's position
// in the index. Synced plugins go through synced_plugin_read first, which reads the manifest and
// settles whether the plugin is required. A manifest that fails to read does not drop its plugin:
// the error text is kept with it and its skills are looked up by the default rules. The walk order
// matters, since a skill folder belongs to the first plugin that registers it.
constexpr std::string_view kManifestRelative = ".claude-plugin/plugin.json";
constexpr std::string_view kSkillsFolder = "skills";

// Expects a name already trimmed. Validity is checked first because the loop decodes without an
// error path; utf8_decode_at moves `at` on, so the loop has no step of its own. "my-tool" passes,
// "my tool" and "a/b" do not.
bool plugin_name_valid(std::string_view name) {
  if (name.empty() || !contracts::is_valid_utf8(name)) return false;
  for (std::size_t at = 0; at < name.size();) {
    const char32_t cp = contracts::utf8_decode_at(name, at);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp == U' ' || cp == U'/' || cp == U':' || cp == U'@' || cp == U'\\') return false;
  }
  return true;
}

bool starts_with_dot(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Folders kept in the order found, each once.
void ordered_insert(std::vector<fs::path>& set, const fs::path& path) {
  // A linear search over a vector rather than a set, because the order kept here becomes the order
  // of index.skills.
  if (std::none_of(set.begin(), set.end(),
                   [&](const fs::path& p) { return path_components_equal(p, path); })) {
    set.push_back(path);
  }
}

// One level: each folder inside `folder` that lies within root and holds SKILL.md.
void plugin_skills_scan(const fs::path& folder, const fs::path& root, std::vector<fs::path>& set) {
  for (const platform::ListEntry& entry : detail::folder_entries_sorted(folder)) {
    if (starts_with_dot(entry.name)) continue;
    const fs::path child = folder / entry.name;
    if (!platform::path_is_folder_following(child.native())) continue;
    // The canonical path is both tested against root and stored, so an entry that leads out of the
    // plugin is dropped and two entries with one canonical path count once.
    const fs::path canonical = canonicalize_lenient(child);
    if (!detail::path_within(canonical, root)) continue;
    if (platform::path_is_file_following((canonical / kSkillMd).native()))
      ordered_insert(set, canonical);
  }
}

// The folder a manifest skills entry names, or none for an entry that is ignored.
std::optional<fs::path> manifest_entry_folder(const fs::path& root, std::string entry) {
  if (entry.empty()) return std::nullopt;
  // Backslashes are turned first so that every later test sees one spelling: ".\skills\a" is read
  // as "./skills/a". An entry without the leading "./", such as "skills/a", is ignored.
  std::replace(entry.begin(), entry.end(), '\\', '/');
  if (entry == "." || entry == "./") return root;
  if (!entry.starts_with("./")) return std::nullopt;
  const fs::path relative(entry.substr(2));
  // Cutting "./" can leave a rooted path: ".//x" becomes "/x", and joining that to root would
  // replace root altogether.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) {
    return std::nullopt;
  }
  // Only a whole ".." component is refused, so "./a..b" passes. This is a check of the text alone;
  // the caller still tests the canonical path against root.
  for (const fs::path& part : relative) {
    if (part == "..") return std::nullopt;
  }
  return root / relative;
}

// Expects plugin.folder to be canonical, since canonical skill paths are tested against it, while
// listed_folder is the path as the walk met it. An absent skills_list and an empty one differ:
// only an absent one lets a SKILL.md in the plugin's root count as a skill.
void claude_plugin_register(ClaudePluginIndex& index, ClaudePlugin plugin,
                            const fs::path& listed_folder,
                            const std::optional<std::vector<std::string>>& skills_list) {
  // A copy, because the plugin is moved into the index before root is last used.
  const fs::path root = plugin.folder;
  std::vector<fs::path> set;
  bool has_skills_folder = false;
  if (platform::path_is_folder_following((root / kSkillsFolder).native())) {
    // Set even when the folder turns out to lie outside root, so such a plugin does not fall back
    // to its root SKILL.md either.
    has_skills_folder = true;
    const fs::path skills = canonicalize_lenient(root / kSkillsFolder);
    if (detail::path_within(skills, root)) plugin_skills_scan(skills, root, set);
  }
  if (!skills_list) {
    if (!has_skills_folder && platform::path_is_file_following((root / kSkillMd).native()))
      set.push_back(root);
  } else {
    // Listed folders add to what the skills folder gave; they do not replace it.
    for (const std::string& entry : *skills_list) {
      const auto named = manifest_entry_folder(root, entry);
      if (!named || !platform::path_is_folder_following(named->native())) continue;
      const fs::path canonical = canonicalize_lenient(*named);
      if (!detail::path_within(canonical, root)) continue;
      // An entry may name a skill or a folder of skills. "./extra" gives extra itself when it
      // holds SKILL.md, otherwise those of its direct subfolders that do.
      if (platform::path_is_file_following((canonical / kSkillMd).native())) {
        ordered_insert(set, canonical);
      } else {
        plugin_skills_scan(canonical, root, set);
      }
    }
  }
  // Taken before the push, so it is the index of the plugin being added. skill_plugins refers to
  // plugins by this number, so plugins must not be reordered or erased afterwards.
  const std::size_t position = index.plugins.size();
  index.plugins.push_back(std::move(plugin));
  for (const fs::path& skill : set) {
    // The first plugin that registers a skill folder keeps it.
    if (index.skill_plugins.contains(skill)) continue;
    index.skill_plugins.emplace(skill, position);
    // Carries the skill over to the listed path: with root /p, skill /p/skills/a and listed folder
    // /l, the result is /l/skills/a. The root itself yields ".", which is left out so that no "/."
    // is appended.
    const fs::path relative = skill.lexically_relative(root);
    const bool is_root = relative.empty() || relative == ".";
    index.skills.push_back({skill, is_root ? listed_folder : listed_folder / relative});
  }
}

// The folder's own .meta.json decides alone when it exists: if it cannot be read or does not say
// "required", manifest.json is not asked. The first is found by folder name, the second is
// searched by plugin name, and the two spell the preference key differently.
bool required_by_metadata(const fs::path& parent, std::string_view folder_name,
                          std::string_view plugin_name) {
  const fs::path meta = parent / (std::string(folder_name) + ".meta.json");
  if (platform::path_is_file_following(meta.native())) {
    auto value = plugin_json_read(meta);
    const Value* preference = value ? value->find("installation_preference") : nullptr;
    return preference != nullptr && preference->is_string() &&
           preference->as_string() == "required";
  }
  const fs::path manifest = parent / "manifest.json";
  if (!platform::path_is_file_following(manifest.native())) return false;
  auto value = plugin_json_read(manifest);
  const Value* plugins = value ? value->find("plugins") : nullptr;
  if (plugins == nullptr || !plugins->is_array()) return false;
  return std::any_of(plugins->as_array().begin(), plugins->as_array().end(), [&](const Value& p) {
    const Value* name = p.find("name");
    const Value* preference = p.find("installationPreference");
    return name != nullptr && name->is_string() && name->as_string() == plugin_name &&
           preference != nullptr && preference->is_string() &&
           preference->as_string() == "required";
  });
}

void synced_plugin_read(ClaudePluginIndex& index, const fs::path& parent, const std::string& name,
                        bool multiple_accounts) {
  const fs::path listed = parent / name;
  ClaudePlugin plugin;
  plugin.folder = canonicalize_lenient(listed);
  plugin.multiple_accounts = multiple_accounts;
  // The name used when there is no manifest or it fails to read; a manifest that reads well
  // replaces it.
  plugin.name = synced_plugin_name(name);
  std::optional<std::vector<std::string>> skills;
  if (platform::path_is_file_following((plugin.folder / kManifestRelative).native())) {
    auto manifest = plugin_manifest_read(plugin.folder / kManifestRelative);
    if (manifest) {
      plugin.name = manifest->name;
      plugin.version = manifest->version;
      plugin.default_enabled = manifest->default_enabled;
      skills = manifest->skills;
    } else {
      plugin.manifest_error = manifest.error();
    }
  }
  // Must follow the manifest read, because the lookup in manifest.json uses the final plugin name.
  plugin.kind = required_by_metadata(parent, name, plugin.name) ? ClaudePluginKind::Required
                                                                : ClaudePluginKind::Synced;
  claude_plugin_register(index, std::move(plugin), listed, skills);
}

}  // namespace

Result<Value, std::string> plugin_json_read(const fs::path& path) {
  // The size is checked before the first byte is read.
  auto bytes = detail::file_read_capped(path, kPluginJsonMaxBytes);
  if (!bytes) {
    if (detail::file_too_large(bytes.error())) {
      return unexpected(std::string(texts::kPluginManifestTooLarge));
    }
    return unexpected(texts::plugin_file_unreadable(contracts::utf8_lossy(path.native()),
                                                    detail::io_error_text(bytes.error())));
  }
  // Any JSON value is accepted here, not just an object; plugin_manifest_read makes that check
  // itself.
  auto value = contracts::json::value_from_json(*bytes);
  if (!value) return unexpected(texts::plugin_file_invalid_json(value.error().display()));
  return std::move(*value);
}

// Only the name is required. The first fault ends the read with its text, so a caller never gets a
// partly filled manifest.
Result<PluginManifest, std::string> plugin_manifest_read(const fs::path& manifest_path) {
  KESTROM_TRY_ASSIGN(const Value manifest, plugin_json_read(manifest_path));
  if (!manifest.is_object()) return unexpected(std::string(texts::kPluginManifestNotObject));
  PluginManifest out;
  const Value* name = manifest.find("name");
  if (name == nullptr || !name->is_string() ||
      !plugin_name_valid(detail::trim_unicode_space(name->as_string()))) {
    return unexpected(std::string(texts::kPluginManifestName));
  }
  out.name = std::string(detail::trim_unicode_space(name->as_string()));
  // A null version counts as absent, and a blank one leaves the version unset. A null
  // defaultEnabled or skills is refused instead.
  if (const Value* version = manifest.find("version"); version != nullptr && !version->is_null()) {
    if (!version->is_string()) return unexpected(std::string(texts::kPluginManifestVersion));
    const std::string_view trimmed = detail::trim_unicode_space(version->as_string());
    if (!trimmed.empty()) out.version = std::string(trimmed);
  }
  if (const Value* enabled = manifest.find("defaultEnabled")) {
    if (!enabled->is_bool()) return unexpected(std::string(texts::kPluginManifestDefaultEnabled));
    out.default_enabled = enabled->as_bool();
  }
  // A single string becomes a list of one, and an empty array stays a present but empty list,
  // which claude_plugin_register treats differently from no list. Entries are kept as written;
  // manifest_entry_folder judges them later.
  if (const Value* skills = manifest.find("skills")) {
    if (skills->is_string()) {
      out.skills = std::vector<std::string>{std::string(skills->as_string())};
    } else if (skills->is_array()) {
      std::vector<std::string> list;
      for (const Value& element : skills->as_array()) {
        if (!element.is_string()) {
          return unexpected(std::string(texts::kPluginManifestSkillsEntries));
        }
        list.emplace_back(element.as_string());
      }
      out.skills = std::move(list);
    } else {
      return unexpected(std::string(texts::kPluginManifestSkills));
    }
  }
  return out;
}

// Strips one trailing "~g" and digits: "tool~g12" gives "tool", and "a~g1~g2" gives "a~g1".
// "tool~g" and "tool~gx" stay whole, as does "~g3", which would otherwise leave an empty name.
std::string synced_plugin_name(std::string_view folder_name) {
  const std::size_t marker = folder_name.rfind("~g");
  if (marker == std::string_view::npos || marker == 0) return std::string(folder_name);
  const std::string_view digits = folder_name.substr(marker + 2);
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  return all_digits ? std::string(folder_name.substr(0, marker)) : std::string(folder_name);
}

// Any one of the three marks is enough. The index build relies on this to tell a plugin folder
// from an account folder that holds plugins.
bool plugin_candidate(const fs::path& folder) {
  return platform::path_is_file_following((folder / kManifestRelative).native()) ||
         platform::path_is_folder_following((folder / kSkillsFolder).native()) ||
         platform::path_is_file_following((folder / kSkillMd).native());
}

// Stricter than plugin_candidate: a manifest is required, so an ordinary skill folder holding just
// SKILL.md is not taken for a plugin.
bool is_plugin_folder(const fs::path& path) {
  if (!platform::path_is_folder_following(path.native())) return false;
  // Asked of every skill of a listing: the manifest's path as text, with no path object made.
  return platform::path_is_file_following(path_text_join(path.native(), kManifestRelative));
}

// Expects `skill` to be resolved already, as it is compared with the resolved skills folder. Only
// the first component below that folder is tested: for kit/skills/a/SKILL.md that is kit.
bool in_claude_plugin_folder(const fs::path& claude_skills, const fs::path& skill) {
  auto canonical = platform::path_resolve(claude_skills.native());
  if (!canonical) return false;
  const fs::path skills_folder(*canonical);
  if (!detail::path_within(skill, skills_folder)) return false;
  const fs::path relative = skill.lexically_relative(skills_folder);
  // The skills folder itself gives ".", which names no plugin.
  if (relative.empty() || *relative.begin() == ".") return false;
  return is_plugin_folder(skills_folder / *relative.begin());
}

// Folders in `excluded` are compared with canonical paths, so they should be canonical too. A
// missing plugins or skills folder adds nothing and is no error.
ClaudePluginIndex claude_plugin_index_build(const fs::path& home,
                                            const std::vector<fs::path>& excluded) {
  ClaudePluginIndex index;
  const fs::path synced = detail::home_join(home, agents_texts::kClaudePluginsSynced);
  if (platform::path_is_folder_following(synced.native())) {
    // The split is finished before any plugin is read, because each account's plugins need to know
    // whether there is more than one account folder.
    std::vector<std::string> direct, accounts;
    for (const platform::ListEntry& entry : detail::folder_entries_sorted(synced)) {
      if (starts_with_dot(entry.name) ||
          !platform::path_is_folder_following((synced / entry.name).native())) {
        continue;
      }
      (plugin_candidate(synced / entry.name) ? direct : accounts).push_back(entry.name);
    }
    // Plugins directly under the synced folder come before those of accounts, and so win a skill
    // folder that both reach.
    for (const std::string& name : direct) synced_plugin_read(index, synced, name, false);
    for (const std::string& account : accounts) {
      const fs::path folder = synced / account;
      for (const platform::ListEntry& entry : detail::folder_entries_sorted(folder)) {
        if (starts_with_dot(entry.name)) continue;
        const fs::path listed = folder / entry.name;
        if (!platform::path_is_folder_following(listed.native()) || !plugin_candidate(listed))
          continue;
        synced_plugin_read(index, folder, entry.name, accounts.size() > 1);
      }
    }
  }
  const fs::path skills = detail::home_join(home, agents_texts::kClaudeSkills);
  if (platform::path_is_folder_following(skills.native())) {
    for (const platform::ListEntry& entry : detail::folder_entries_sorted(skills)) {
      if (starts_with_dot(entry.name)) continue;
      const fs::path listed = skills / entry.name;
      if (!is_plugin_folder(listed)) continue;
      const fs::path canonical = canonicalize_lenient(listed);
      // The library's own skills, linked into Claude's folder, are not plugins.
      if (std::any_of(excluded.begin(), excluded.end(),
                      [&](const fs::path& e) { return detail::path_within(canonical, e); })) {
        continue;
      }
      ClaudePlugin plugin;
      plugin.folder = canonical;
      plugin.kind = ClaudePluginKind::SkillsDir;
      plugin.name = entry.name;
      std::optional<std::vector<std::string>> list;
      auto manifest = plugin_manifest_read(canonical / kManifestRelative);
      if (manifest) {
        plugin.name = manifest->name;
        plugin.version = manifest->version;
        plugin.default_enabled = manifest->default_enabled;
        list = manifest->skills;
      } else {
        // The plugin stays in the index under its folder name, with the reason its manifest was
        // refused.
        plugin.manifest_error = manifest.error();
      }
      // Holds the path as listed, not the canonical one, and includes plugins whose manifest
      // failed.
      index.skills_dir_folders.insert(listed);
      claude_plugin_register(index, std::move(plugin), listed, list);
    }
  }
  return index;
}

}  // namespace kestrom::core
