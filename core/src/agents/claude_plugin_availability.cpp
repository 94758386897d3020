// Whether Claude loads a plugin: its user settings (`enabledPlugins`, `syncClaudeAiPlugins`) and
// the manifest's `defaultEnabled`, decided in a fixed order. This system never edits them.
#include "agents/agents_internal.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/core/agents/agent_files.hpp"
#include "kestrom/core/agents/claude.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// These strings are the decision's state and are compared again in skills_dir_plugin_availability,
// so both places must use the same constants.
constexpr std::string_view kEnabledPlugin = "enabledPlugin";
constexpr std::string_view kDisabled = "disabled";
constexpr std::string_view kUnknown = "unknown";

// Keeps a missing member apart from one of the wrong type: Absent lets the default apply, while
// NotBoolean makes the decision "unknown".
JsonFlag flag_of(const Value* value) {
  if (value == nullptr) return JsonFlag::Absent;
  if (!value->is_bool()) return JsonFlag::NotBoolean;
  return value->as_bool() ? JsonFlag::True : JsonFlag::False;
}

ClaudePluginDecision unknown(std::string detail) {
  return {std::string(kUnknown), std::move(detail), false};
}

}  // namespace

// Never fails. Problems are recorded in the result, and claude_plugin_availability decides which
// of them matters for a given plugin.
ClaudePluginSettings claude_plugin_settings_read(const Value& settings) {
  ClaudePluginSettings out;
  if (!settings.is_object()) {
    out.error = std::string(texts::kClaudeSettingsNotObject);
    return out;
  }
  out.sync_web_plugins = flag_of(settings.find("syncClaudeAiPlugins"));
  if (const Value* enabled = settings.find("enabledPlugins")) {
    if (!enabled->is_object()) {
      out.enabled_plugins_not_object = true;
    } else {
      for (const auto& member : enabled->as_object()) {
        // A value that is not a boolean is kept as NotBoolean instead of dropped, so only the
        // plugin with that key becomes "unknown" and the others keep their answers.
        out.enabled_plugins[member.name] = flag_of(&member.value);
      }
    }
  }
  return out;
}

std::string claude_plugin_key(const ClaudePlugin& plugin) {
  return plugin.name + (plugin.kind == ClaudePluginKind::SkillsDir ? "@skills-dir" : "@synced");
}

// The order of the checks decides which reason is reported, so moving one changes results.
// Unusable settings come first, then the rules for synced plugins, then the manifest, and last
// enabledPlugins over the manifest's default.
ClaudePluginDecision claude_plugin_availability(const ClaudePlugin& plugin, std::string_view key,
                                                const ClaudePluginSettings& settings) {
  const std::string_view web = product::kClaudeWebHost;
  if (settings.error) return unknown(std::string(texts::kClaudeSettingsUnparsed));
  const bool synced = plugin.kind != ClaudePluginKind::SkillsDir;
  if (synced) {
    // An absent sync flag passes both checks and is treated like true; only an explicit false
    // disables synced plugins.
    if (settings.sync_web_plugins == JsonFlag::NotBoolean) {
      return unknown(std::string(texts::kClaudeSyncNotBoolean));
    }
    if (settings.sync_web_plugins == JsonFlag::False) {
      return {std::string(kDisabled), texts::claude_synced_disabled(web), false};
    }
    if (plugin.multiple_accounts) return unknown(texts::claude_multiple_accounts(web));
    if (plugin.manifest_error)
      return unknown(texts::claude_manifest_invalid(*plugin.manifest_error));
    // An organisation's requirement wins over the person's own enabledPlugins.
    if (plugin.kind == ClaudePluginKind::Required) {
      // Returning here means a required plugin stays enabled even when enabledPlugins is malformed
      // or holds false for its key. A false sync flag or a broken manifest has already been
      // answered above.
      return {std::string(kEnabledPlugin), texts::claude_required_plugin(web), true};
    }
  } else if (plugin.manifest_error) {
    return unknown(texts::claude_manifest_invalid(*plugin.manifest_error));
  }
  if (settings.enabled_plugins_not_object) {
    return unknown(std::string(texts::kClaudeEnabledPluginsNotObject));
  }
  // The manifest's default holds until an entry for this key overrides it. Default true with
  // "notes@synced": false gives "disabled"; with no such entry it gives "enabledPlugin".
  bool answer = plugin.default_enabled;
  if (const auto found = settings.enabled_plugins.find(std::string(key));
      found != settings.enabled_plugins.end()) {
    if (found->second == JsonFlag::NotBoolean) {
      return unknown(texts::claude_enabled_entry_not_boolean(key));
    }
    answer = found->second == JsonFlag::True;
  }
  std::string detail = synced ? texts::claude_synced_plugin_detail(web)
                              : std::string(texts::kClaudeSkillsDirPluginDetail);
  return {std::string(answer ? kEnabledPlugin : kDisabled), std::move(detail), answer};
}

// Reads the settings and the manifest afresh for one folder and returns the state as "on", "off"
// or "unknown", with a text built from the plugin key. The decision's own detail is not part of
// the result.
std::pair<std::string, std::string> skills_dir_plugin_availability(const fs::path& home,
                                                                   const fs::path& entry_folder) {
  ClaudePluginSettings settings;
  const fs::path settings_path = detail::home_join(home, agents_texts::kClaudeSettings);
  // The size is checked before the file is read.
  auto bytes = detail::file_read_capped(settings_path, kAgentSettingsMaxBytes);
  if (!bytes) {
    // A missing settings file is no error: the default settings stay and the manifest's default
    // decides. For any other failure it is the presence of the error, not its text, that makes the
    // state "unknown".
    if (detail::file_too_large(bytes.error())) {
      settings.error = std::string(texts::kClaudeSettingsTooLarge);
    } else if (!bytes.error().is_not_found()) {
      settings.error = bytes.error().message();
    }
  } else if (auto value = contracts::json::value_from_json(*bytes); !value) {
    settings.error = value.error().display();
  } else {
    settings = claude_plugin_settings_read(*value);
  }
  ClaudePlugin plugin;
  plugin.kind = ClaudePluginKind::SkillsDir;
  auto manifest = plugin_manifest_read(entry_folder / ".claude-plugin/plugin.json");
  if (manifest) {
    plugin.name = manifest->name;
    plugin.default_enabled = manifest->default_enabled;
  } else {
    // Without a readable manifest the folder name stands in for the plugin name, so the returned
    // text still has a key to show. The recorded error makes the decision "unknown".
    plugin.manifest_error = manifest.error();
    plugin.name = entry_folder.filename().string();
  }
  const std::string key = claude_plugin_key(plugin);
  const ClaudePluginDecision decision = claude_plugin_availability(plugin, key, settings);
  // Translates the decision's wording into that of a switch; anything that is neither disabled nor
  // enabled stays "unknown".
  std::string state = decision.state == kDisabled        ? "off"
                      : decision.state == kEnabledPlugin ? "on"
                                                         : std::string(kUnknown);
  return {std::move(state), texts::claude_skills_dir_plugin_probe(key)};
}

}  // namespace kestrom::core
