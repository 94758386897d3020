// Antigravity's manifest and discovery state. The manifest is never written; every folder
// Antigravity reads is scanned one level deep under one budget per load.
#include <algorithm>

#include "agents/agents_internal.hpp"
#include "agents/antigravity.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/agent_files.hpp"
#include "kestrom/core/agents/skill_md_reader.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// Checks the manifest's inherits, exclude and entries in full before it looks for skills, so a
// malformed manifest is refused before any skill folder is listed. Each skill found carries the
// path it was listed under and its canonical folder, and the loaded state groups skills by name,
// by canonical folder and by where they were found. skill_scope_selects decides which folders an
// entry admits and expects canonical ones, as the loader passes. The first failure ends the load
// with no partial state. The path helpers at the end work on text alone.
constexpr std::string_view kManifestFolder = ".gemini/config";

// Brings a list item to the form that antigravity_listed compares with: " .\tools\lint/ " becomes
// "tools/lint". One leading "./" is removed, after the backslashes are turned, so ".\" counts too.
// The result can be empty, as for "./".
std::string normalised_item(std::string_view raw) {
  std::string text(detail::trim_unicode_space(raw));
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() >= 2 && text.starts_with("./")) text.erase(0, 2);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// listed keeps the spelling under which the folder was reached, links included; canonical is the
// folder behind it. Two links to one skill give two records with the same canonical path.
struct FoundSkill {
  fs::path listed;
  fs::path canonical;
  std::string name;
};

// The name Antigravity shows for a folder holding SKILL.md: its front matter's, else the folder's.
std::optional<std::string> antigravity_skill_name(const fs::path& folder) {
  const fs::path skill_md = folder / kSkillMd;
  if (!platform::path_is_file_following(skill_md.native())) return std::nullopt;
  // A SKILL.md that is over the cap, unreadable or without front matter still makes the folder a
  // skill; it then goes by the folder's name.
  if (auto bytes = detail::file_read_capped(skill_md, kAgentSettingsMaxBytes)) {
    if (auto front = detail::skill_md_front_matter(contracts::utf8_lossy(*bytes))) {
      return front->name;
    }
  }
  const std::string own = folder.filename().string();
  if (own.empty()) return std::nullopt;
  return own;
}

// Appends to found and takes what it listed off the caller's budget, so consecutive calls draw on
// the same allowance. A folder that is not there is no error and costs nothing.
Result<void, LibraryError> antigravity_folder_scan(const fs::path& folder, std::size_t& budget,
                                                   std::vector<FoundSkill>& found) {
  if (!platform::path_is_folder_following(folder.native())) return {};
  auto resolved = platform::path_resolve(folder.native());
  if (!resolved) {
    return unexpected(
        unsupported(texts::antigravity_folder_unreadable(detail::io_error_text(resolved.error()))));
  }
  // One entry past the budget tells "too many" from "exactly enough".
  auto listed = platform::path_list_dir_limited(*resolved, budget + 1);
  if (!listed) {
    return unexpected(
        unsupported(texts::antigravity_folder_unreadable(detail::io_error_text(listed.error()))));
  }
  if (listed->size() > budget) {
    return unexpected(unsupported(std::string(texts::kAntigravityScanSize)));
  }
  // The charge comes before the filters below, so hidden names and plain files use up budget too.
  // With a budget of 3, three entries pass and leave 0; after that an empty folder still passes,
  // while one entry more is refused.
  budget -= listed->size();
  for (const platform::ListEntry& entry : *listed) {
    if (entry.name.starts_with('.')) continue;
    // Joined to the folder as given, not to the resolved one that was listed, so that listed shows
    // the path the person knows.
    const fs::path child = folder / entry.name;
    if (!platform::path_is_folder_following(child.native())) continue;
    const fs::path canonical = canonicalize_lenient(child);
    if (auto name = antigravity_skill_name(canonical)) found.push_back({child, canonical, *name});
  }
  return {};
}

// A missing key and an empty array give the same empty list. That suits exclude, but not
// include_only, where the two differ. The error text uses name, so an entry's list can be told
// from the manifest's own.
Result<std::vector<std::string>, LibraryError> optional_list(const Value& object,
                                                             std::string_view key,
                                                             std::string_view name) {
  const Value* value = object.find(key);
  if (value == nullptr) return std::vector<std::string>{};
  if (!value->is_array()) return unexpected(unsupported(texts::antigravity_list_not_array(name)));
  return antigravity_string_list_read(*value, name);
}

// Empty parts and "." are skipped, so "lint/" still counts as one component, while "tools/lint"
// counts as two.
bool component_count_is_one(const fs::path& relative) {
  std::size_t count = 0;
  for (const fs::path& part : relative) {
    if (!part.empty() && part != ".") ++count;
  }
  return count == 1;
}

SkillScope scope_of(const AntigravityEntry& entry) {
  return {entry.path, entry.exclude, entry.include_only};
}

}  // namespace

// The caller must have checked that the value is an array. Order and duplicates are kept, and each
// item is normalised here, so later comparisons can be exact.
Result<std::vector<std::string>, LibraryError> antigravity_string_list_read(const Value& array,
                                                                            std::string_view name) {
  std::vector<std::string> out;
  for (const Value& element : array.as_array()) {
    // The first non-string stops the read; nothing of the list is returned.
    if (!element.is_string()) return unexpected(unsupported(texts::antigravity_list_entries(name)));
    out.push_back(normalised_item(element.as_string()));
  }
  return out;
}

LibraryError antigravity_entries_type_error() {
  return unsupported(std::string(texts::kAntigravityEntriesObjects));
}

LibraryError antigravity_entry_path_error() {
  return unsupported(std::string(texts::kAntigravityEntryPath));
}

// Compares whole strings. A bare name matches a direct child alone: the item "lint" matches the
// relative path "lint" but not "tools/lint", which has to be listed with its full relative path.
bool antigravity_listed(const std::vector<std::string>& list, std::string_view relative,
                        std::string_view name) {
  const bool single = relative.find('/') == std::string_view::npos;
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) {
    return item == relative || (single && item == name);
  });
}

bool antigravity_present(const fs::path& home) {
  return std::any_of(
      std::begin(agents_texts::kAntigravityMarkers), std::end(agents_texts::kAntigravityMarkers),
      [&](std::string_view marker) {
        return platform::path_is_folder_following(detail::home_join(home, marker).native());
      });
}

// folder must already be canonical, since the root alone is resolved here. A child link that leads
// out of the root therefore fails the test below it and is not selected.
bool skill_scope_selects(const SkillScope& scope, const fs::path& folder) {
  const fs::path root = canonicalize_lenient(scope.folder);
  // The entry may itself be a skill folder. It has no path relative to the root, so its own folder
  // name stands in for both the relative path and the name.
  if (path_components_equal(folder, root) &&
      platform::path_is_file_following((root / kSkillMd).native())) {
    const std::string name = folder.filename().string();
    if (antigravity_listed(scope.exclude, name, name)) return false;
    if (!scope.include_only) return true;
    return antigravity_listed(*scope.include_only, name, name);
  }
  if (!path_starts_with(folder, root) || path_components_equal(folder, root)) return false;
  const fs::path relative = folder.lexically_relative(root);
  std::string relative_text = contracts::utf8_lossy(relative.native());
  std::replace(relative_text.begin(), relative_text.end(), '\\', '/');
  const std::string name = folder.filename().string();
  // Exclusion is tested first and wins over an include list that names the same folder.
  if (antigravity_listed(scope.exclude, relative_text, name)) return false;
  // Without an include list just the direct children count; with one, deeper folders can be named.
  // Under a root "/r", the skill "/r/tools/lint" is refused by default and selected by the item
  // "tools/lint".
  if (!scope.include_only) return component_count_is_one(relative);
  return antigravity_listed(*scope.include_only, relative_text, name);
}

Result<AntigravityState, LibraryError> antigravity_state_load(const fs::path& home) {
  KESTROM_TRY_ASSIGN(
      const AgentSettingsFile manifest,
      agent_settings_read(detail::home_join(home, agents_texts::kAntigravityManifest)));
  const Value& settings = manifest.settings;
  AntigravityState state;
  if (const Value* inherits = settings.find("inherits")) {
    if (!inherits->is_array()) {
      return unexpected(unsupported(std::string(texts::kAntigravityInheritsArray)));
    }
    // An empty inherits array changes nothing and is accepted; one with items refuses the whole
    // load.
    if (!inherits->as_array().empty()) {
      return unexpected(unsupported(std::string(texts::kAntigravityInherited)));
    }
  }
  KESTROM_TRY_ASSIGN(state.exclude, optional_list(settings, "exclude", "exclude"));
  const fs::path manifest_folder = detail::home_join(home, kManifestFolder);
  if (const Value* entries = settings.find("entries")) {
    if (!entries->is_array()) {
      return unexpected(unsupported(std::string(texts::kAntigravityEntriesArray)));
    }
    for (const Value& element : entries->as_array()) {
      if (!element.is_object()) return unexpected(antigravity_entries_type_error());
      const Value* path = element.find("path");
      if (path == nullptr || !path->is_string() ||
          detail::trim_unicode_space(path->as_string()).empty()) {
        return unexpected(antigravity_entry_path_error());
      }
      AntigravityEntry entry;
      // People write their own folders as "~/...", as in Codex's entries: that is the home
      // folder, not a folder named "~" below the manifest's.
      const std::string text(path->as_string());
      const fs::path written(text);
      if (text.starts_with("~/")) {
        entry.path = home / fs::path(std::string_view(text).substr(2));
      } else {
        entry.path = written.is_absolute() ? written : manifest_folder / written;
      }
      // Read apart from optional_list because absence has a meaning: no include_only admits the
      // direct children, while an empty array is a present list that selects nothing.
      if (const Value* include = element.find("include_only")) {
        if (!include->is_array()) {
          return unexpected(unsupported(texts::antigravity_list_not_array("include_only")));
        }
        KESTROM_TRY_ASSIGN(entry.include_only,
                           antigravity_string_list_read(*include, "include_only"));
      }
      KESTROM_TRY_ASSIGN(entry.exclude, optional_list(element, "exclude", "entry.exclude"));
      state.entries.push_back(std::move(entry));
    }
  }

  // One counter runs through every scan below and on into the entries, so the limit holds for the
  // sum of the folders and not for each of them.
  std::size_t budget = kAntigravityScanBudget;
  std::vector<FoundSkill> config, cli, ide, from_entries;
  KESTROM_TRY(antigravity_folder_scan(detail::home_join(home, agents_texts::kAntigravitySkills),
                                      budget, config));
  KESTROM_TRY(antigravity_folder_scan(detail::home_join(home, agents_texts::kAntigravityCliSkills),
                                      budget, cli));
  KESTROM_TRY(
      antigravity_folder_scan(detail::home_join(home, agents_texts::kGeminiSkills), budget, cli));
  KESTROM_TRY(antigravity_folder_scan(detail::home_join(home, agents_texts::kAntigravityIdeSkills),
                                      budget, ide));
  for (const AntigravityEntry& entry : state.entries) {
    if (!platform::path_is_folder_following(entry.path.native())) continue;
    const SkillScope scope = scope_of(entry);
    // An entry takes one of three ways: it is a skill itself, its children are scanned, or the
    // listed items are looked up one by one. The first way spends no budget.
    if (platform::path_is_file_following((entry.path / kSkillMd).native())) {
      const fs::path canonical = canonicalize_lenient(entry.path);
      auto name = antigravity_skill_name(canonical);
      if (name && skill_scope_selects(scope, canonical)) {
        from_entries.push_back({entry.path, canonical, *name});
      }
    } else if (!entry.include_only) {
      std::vector<FoundSkill> scanned;
      KESTROM_TRY(antigravity_folder_scan(entry.path, budget, scanned));
      for (FoundSkill& skill : scanned) {
        if (skill_scope_selects(scope, skill.canonical)) from_entries.push_back(std::move(skill));
      }
    } else {
      for (const std::string& item : *entry.include_only) {
        if (budget == 0) return unexpected(unsupported(std::string(texts::kAntigravityScanSize)));
        // Each item costs one, whether or not it exists, so a long include list is bounded like a
        // scan.
        --budget;
        const fs::path candidate = entry.path / item;
        const fs::path canonical = canonicalize_lenient(candidate);
        auto name = antigravity_skill_name(canonical);
        // The canonical folder is tested against the scope again, so an item such as "../other"
        // that resolves outside the entry's folder is dropped although the list names it.
        if (name && skill_scope_selects(scope, canonical)) {
          from_entries.push_back({candidate, canonical, *name});
        }
      }
    }
  }

  // Several links in the config folder can lead to one skill, so each canonical folder keeps all
  // the paths it was listed under.
  for (const FoundSkill& skill : config)
    state.config_links[skill.canonical].push_back(skill.listed);
  for (const FoundSkill& skill : cli) state.cli_paths.insert(skill.canonical);
  for (const auto* group : {&config, &cli, &ide, &from_entries}) {
    // Canonical folders go in as a set: a skill reached through two folders counts once, and a
    // name with two paths stands for two different folders.
    for (const FoundSkill& skill : *group) state.by_name[skill.name].insert(skill.canonical);
  }
  return state;
}

// Resolves "." and ".." in the text without asking the disk, so links are not followed. With the
// base "/h/c", "../a/./b" gives "/h/a/b". A form like "~name" is taken as relative to the base.
fs::path config_path_expand(std::string_view text, const fs::path& base, const fs::path& home) {
  fs::path joined;
  if (text == "~") {
    joined = home;
  } else if (text.starts_with("~/")) {
    joined = home / fs::path(text.substr(2));
  } else if (fs::path(text).is_absolute()) {
    joined = fs::path(text);
  } else {
    joined = base / fs::path(text);
  }
  fs::path out;
  // Names are held apart from the root, so ".." can remove a name but not the root: "/../x" gives
  // "/x". Surplus ".." parts are dropped.
  std::vector<fs::path> names;
  for (const fs::path& part : joined) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    if (part.has_root_name() || part.has_root_directory() || part == "/") {
      out /= part;
      continue;
    }
    names.push_back(part);
  }
  for (const fs::path& name : names) out /= name;
  return out;
}

std::string path_display_text(const fs::path& path) {
  std::string text = contracts::utf8_lossy(path.native());
  // The longer prefix has to be tested first, since the shorter one matches it too.
  // "\\?\UNC\server\share" loses 8 characters and becomes "//server/share"; "\\?\C:\x" loses 4 and
  // becomes "C:/x".
  if (text.starts_with("\\\\?\\UNC\\")) {
    text = "//" + text.substr(8);
  } else if (text.starts_with("\\\\?\\")) {
    text.erase(0, 4);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Unlike path_display_text this keeps a long-path prefix and just turns its slashes: "\\?\C:\x"
// becomes "//?/C:/x".
std::string path_slash_text(const fs::path& path) {
  std::string text = contracts::utf8_lossy(path.native());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace kestrom::core
