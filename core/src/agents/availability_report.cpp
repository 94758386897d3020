// The availability report of plugin and local skills for the inventory, and the same-name index.
#include "kestrom/core/agents/availability_report.hpp"

#include <algorithm>

#include "agents/agents_internal.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/agents/agent_files.hpp"
#include "kestrom/core/agents/codex_config.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// The text of a Claude JSON file; none when it is missing or cannot be read.
std::optional<std::string> claude_file_text(const fs::path& path) {
  // Every read failure folds into none, including a file over the size cap. The caller then leaves
  // the matching part of its state at the defaults.
  auto bytes = detail::file_read_capped(path, kAgentSettingsMaxBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Where an entry's SKILL.md lies in an agent's plugin cache. A skill is only reported as a
// plugin's when a folder lies between the plugin folder and the file (the version folder).
std::optional<PluginCacheOrigin> cached_plugin_of(const fs::path& skill_md) {
  // An origin returned from here always has a version, which is why the callers dereference it
  // without a check of their own.
  auto origin = plugin_cache_origin(skill_md);
  if (!origin || !origin->version) return std::nullopt;
  return origin;
}

}  // namespace

// The three files are read independently: a failure in one leaves its part of the state at the
// defaults and the others are still read. A Claude settings file that does not parse is also
// recorded in state.claude.error, which later turns every decision of claude_plugin_availability
// into "unknown".
AgentPluginState agent_plugin_state_read(const fs::path& home, std::vector<std::string>& warnings) {
  AgentPluginState state;
  if (auto text = claude_file_text(detail::home_join(home, agents_texts::kClaudeSettings))) {
    if (auto value = contracts::json::value_from_json(*text); !value) {
      state.claude.error = value.error().display();
      warnings.push_back(texts::claude_configuration_warning(value.error().display()));
    } else {
      state.claude = claude_plugin_settings_read(*value);
    }
  }
  if (auto text =
          claude_file_text(detail::home_join(home, agents_texts::kClaudeInstalledPlugins))) {
    if (auto value = contracts::json::value_from_json(*text); !value) {
      warnings.push_back(texts::claude_registry_warning(value.error().display()));
    } else if (const Value* plugins = value->find("plugins"); plugins && plugins->is_object()) {
      for (const auto& member : plugins->as_object()) {
        // The key is created before the array check, so a malformed member leaves an empty path
        // list. plugin_skill_availability_apply treats that like a missing key and reports
        // "cached".
        std::vector<fs::path>& paths = state.claude_registry[member.name];
        if (!member.value.is_array()) continue;
        for (const Value& item : member.value.as_array()) {
          const Value* install = item.find("installPath");
          if (install != nullptr && install->is_string()) paths.emplace_back(install->as_string());
        }
      }
    }
  }
  // There are three outcomes: an error gives a warning, a success without text gives neither
  // warning nor entries, and only a success with text is parsed.
  auto config = codex_config_text_read(detail::home_join(home, agents_texts::kCodexConfig));
  if (!config) {
    warnings.push_back(texts::codex_configuration_warning(config.error().display()));
  } else if (*config) {
    auto entries = codex_skill_entries_collect(**config);
    auto plugins = codex_plugins_collect(**config);
    // Both collections must succeed before either is used. If only the skill entries fail, the
    // plugins are dropped too, so the state never holds half of a Codex config. When both fail,
    // the warning shows the error of the entries.
    if (!entries || !plugins) {
      warnings.push_back(texts::codex_configuration_warning(
          (!entries ? entries.error() : plugins.error()).display()));
    } else {
      state.codex_plugins = std::move(*plugins);
      for (const CodexSkillEntry& entry : *entries) {
        // Only an entry whose flag compares equal to false counts as switched off; any other is
        // skipped.
        if (entry.enabled != false) continue;
        // One entry per skill in a config that switched many off: each is joined as text.
        state.codex_off_paths.push_back(
            platform::path_resolved_or_given(codex_entry_named_path(home, entry.path)));
      }
    }
  }
  return state;
}

// False means the folder belongs to no indexed plugin and the entry is untouched. True means
// plugin, agents, state and detail are all set, so the caller must not go on to its other rules.
bool claude_plugin_index_apply(const ClaudePluginIndex& index, AvailabilityEntry& entry,
                               const ClaudePluginSettings& settings) {
  const auto found =
      std::find_if(index.skill_plugins.begin(), index.skill_plugins.end(),
                   [&](const auto& s) { return path_components_equal(s.first, entry.folder); });
  if (found == index.skill_plugins.end()) return false;
  // The index stores a position in its own plugins list, used here without a bounds check, so both
  // lists must come from the same build.
  const ClaudePlugin& plugin = index.plugins[found->second];
  // Every kind other than SkillsDir counts as synced, Required included. A plugin named "notes"
  // gets the key "notes@skills-dir" or "notes@synced", following the same split in
  // claude_plugin_key.
  const std::string provider = plugin.kind == ClaudePluginKind::SkillsDir ? "skills-dir" : "synced";
  const std::string key = claude_plugin_key(plugin);
  const std::string label = texts::claude_plugin_label(plugin.name, provider);
  Value description = Value::object();
  description.set("agent", Value::string("claude"));
  description.set("id", Value::string(key));
  description.set("label", Value::string(label));
  description.set("name", Value::string(plugin.name));
  description.set("provider", Value::string(provider));
  // The member is set even for a plugin without a version, so the description always has the same
  // keys.
  description.set("version", plugin.version ? Value::string(*plugin.version) : Value());
  entry.plugin = std::move(description);
  entry.browsing_sources = {label};
  const ClaudePluginDecision decision = claude_plugin_availability(plugin, key, settings);
  // The set may already name Claude from an earlier step, so it is corrected in both directions.
  // An "unknown" decision carries enabled = false and therefore removes Claude as well.
  if (decision.enabled) {
    entry.agents.insert("claude");
  } else {
    entry.agents.erase("claude");
  }
  entry.availability = decision.state;
  entry.status_detail = decision.detail;
  return true;
}

// The rules run in a fixed order and the first that applies ends the work: the Claude plugin
// index, then a local skill outside any plugin cache, then the Codex cache, then the Claude
// registry. The list of all entries serves only to count the cached versions of a Codex plugin.
void plugin_skill_availability_apply(const AgentPluginState& state, AvailabilityEntry& entry,
                                     const std::vector<AvailabilityEntry>& all,
                                     const ClaudePluginIndex& index) {
  if (claude_plugin_index_apply(index, entry, state.claude)) return;
  const auto location = cached_plugin_of(entry.skill_md);
  if (!location) {
    // A Codex entry may name either the SKILL.md file or the folder around it, so both forms are
    // compared.
    const bool codex_off = std::any_of(
        state.codex_off_paths.begin(), state.codex_off_paths.end(), [&](const fs::path& p) {
          return path_components_equal(p, entry.skill_md) || path_components_equal(p, entry.folder);
        });
    if (codex_off) entry.agents.erase("codex");
    // Runs after the Codex removal on purpose. With agents {codex} and a matching off path the set
    // becomes empty and the skill is "disabled"; with {claude, codex} Claude remains and it stays
    // "available".
    entry.availability = entry.agents.empty() ? "disabled" : "available";
    entry.status_detail = std::string(texts::kLocalSkillDetail);
    return;
  }
  Value description = Value::object();
  description.set("agent", Value::string(location->agent));
  description.set("marketplace", Value::string(location->cache_group));
  description.set("name", Value::string(location->plugin));
  description.set("version", Value::string(*location->version));
  entry.plugin = std::move(description);
  // For plugin "lint" in cache group "team" this gives "lint@team", the form used to look up the
  // Codex plugins, the Claude registry and enabledPlugins alike.
  const std::string key = location->plugin + "@" + location->cache_group;
  if (location->agent == "codex") {
    // A set, so that several skills of one version count once. Three skills under 1.0 give size 1
    // and the config decides; one more under 1.1 gives size 2, and the state becomes "unknown"
    // because the config key names no version.
    std::set<std::string> versions;
    for (const AvailabilityEntry& other : all) {
      const auto at = cached_plugin_of(other.skill_md);
      if (at && at->agent == "codex" && at->cache_group == location->cache_group &&
          at->plugin == location->plugin) {
        versions.insert(*at->version);
      }
    }
    if (versions.size() >= 2) {
      entry.availability = "unknown";
      entry.status_detail = std::string(texts::kMultipleCachedVersions);
      return;
    }
    const auto setting = state.codex_plugins.find(key);
    // A plugin recorded without an on or off value is handled like one with no record, so the
    // dereference in the next branch is always valid.
    if (setting == state.codex_plugins.end() || !setting->second) {
      entry.availability = "unknown";
      entry.status_detail = std::string(texts::kCodexCacheNoRecord);
    } else if (*setting->second) {
      entry.availability = "configuredPlugin";
      entry.agents.insert("codex");
      entry.status_detail = texts::codex_plugin_config_detail(true);
    } else {
      entry.availability = "disabled";
      entry.status_detail = texts::codex_plugin_config_detail(false);
    }
    return;
  }
  // Every cached agent other than "codex" arrives here and is judged by Claude's registry.
  const auto registry = state.claude_registry.find(key);
  // A named empty list, so that both arms of the conditional are lvalues: the reference binds
  // without copying the registry's vector and stays valid to the end of the function.
  const std::vector<fs::path> none;
  const std::vector<fs::path>& installs =
      registry != state.claude_registry.end() ? registry->second : none;
  // With install path /c/lint/1.0, the file /c/lint/1.0/skills/a/SKILL.md is installed, while the
  // copy under /c/lint/0.9 is not and ends as "older". Only the install path is resolved here;
  // entry.skill_md is compared as it stands.
  const bool installed = std::any_of(installs.begin(), installs.end(), [&](const fs::path& p) {
    return path_starts_with(entry.skill_md, platform::path_resolved_or_given(p.native()));
  });
  if (installed) {
    const auto flag = state.claude.enabled_plugins.find(key);
    const JsonFlag value =
        flag == state.claude.enabled_plugins.end() ? JsonFlag::Absent : flag->second;
    // An absent flag and one that is not a boolean both end as "unknown"; no default is assumed
    // for a plugin from the cache.
    entry.availability = value == JsonFlag::True    ? "enabledPlugin"
                         : value == JsonFlag::False ? "disabled"
                                                    : "unknown";
    if (value == JsonFlag::True) entry.agents.insert("claude");
  } else {
    // The registry names another copy as the installed one, or none at all.
    entry.availability = installs.empty() ? "cached" : "older";
  }
  entry.status_detail = std::string(texts::kClaudeRegistryDetail);
}

// Inactive skills and those managed as "plugin" or "builtin" are left out, so they never make
// another skill's name count as taken.
void same_name_index_add(SameNameIndex& index, const std::string& name, const std::string& folder,
                         std::string_view managed, bool active) {
  if (!active || managed == "plugin" || managed == "builtin") return;
  index.folders[name].push_back(folder);
}

SameNameIndex same_name_index_build(const std::vector<AvailabilityEntry>& entries) {
  SameNameIndex index;
  for (const AvailabilityEntry& entry : entries) {
    same_name_index_add(index, entry.name, entry.folder, entry.managed, entry.active);
  }
  return index;
}

bool same_name_elsewhere(const SameNameIndex& index, const AvailabilityEntry& entry) {
  return same_name_elsewhere(index, entry.name, entry.folder);
}

// The folder asked about never counts against itself, even if it was added twice. With "x" in
// folders A and B, asking for A gives true because of B; with only A listed it gives false.
bool same_name_elsewhere(const SameNameIndex& index, const std::string& name,
                         const fs::path& folder) {
  const auto found = index.folders.find(name);
  if (found == index.folders.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(),
                     [&](const std::string& f) { return !path_components_equal(f, folder); });
}

}  // namespace kestrom::core
