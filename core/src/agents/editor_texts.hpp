// Fixed texts of the agents' file readers and editors (Codex, Claude plugins, Antigravity, Pi).
// Each message is one whole sentence, put together here from named arguments.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::agent_editor_texts {

// ---- Codex config.toml ----------------------------------------------------------------------
inline constexpr std::string_view kCodexCompactSkills =
    "this Codex config uses a compact skills table; change the availability in Codex settings "
    "(it is not rewritten)";
inline constexpr std::string_view kCodexUnexpectedSkills = "unexpected skills key";
inline constexpr std::string_view kCodexUnexpectedSkillsConfig = "unexpected skills.config";
inline constexpr std::string_view kCodexEntriesMalformed =
    "Codex skill entries need a path and a Boolean enabled setting";
inline constexpr std::string_view kCodexUnexpectedPlugins =
    "this Codex config has an unexpected plugins key";
inline constexpr std::string_view kCodexUnexpectedPluginEntry =
    "this Codex config has an unexpected plugin entry";
inline constexpr std::string_view kCodexProbeDetail =
    "Codex shared-directory discovery and user configuration. Restart Codex; project trust, "
    "profiles and managed policy can override this setting.";
inline constexpr std::string_view kCodexConfigNotUtf8 = "the file is not valid UTF-8 text";
// Keys and names of the file.
inline constexpr std::string_view kCodexConfigFile = ".codex/config.toml";
inline constexpr std::string_view kSkillsKey = "skills";
inline constexpr std::string_view kConfigKey = "config";
inline constexpr std::string_view kPathKey = "path";
inline constexpr std::string_view kEnabledKey = "enabled";
inline constexpr std::string_view kPluginsKey = "plugins";

// "config.toml: {error}": the file cannot be read, or does not parse.
std::string codex_config_failure(std::string_view error);
// "config.toml after edit: {error}": an edit produced text that does not parse.
std::string codex_config_after_edit(std::string_view error);
// "non-Unicode path {path}".
std::string non_unicode_path(std::string_view shown);

// ---- Claude plugin manifests ----------------------------------------------------------------
inline constexpr std::string_view kPluginManifestTooLarge =
    "plugin manifest exceeds supported size";
inline constexpr std::string_view kPluginManifestNotObject = "plugin manifest is not a JSON object";
inline constexpr std::string_view kPluginManifestName = "plugin manifest is missing a valid name";
inline constexpr std::string_view kPluginManifestVersion =
    "plugin manifest version must be a string";
inline constexpr std::string_view kPluginManifestDefaultEnabled =
    "plugin manifest defaultEnabled must be a boolean";
inline constexpr std::string_view kPluginManifestSkillsEntries =
    "plugin manifest skills entries must be strings";
inline constexpr std::string_view kPluginManifestSkills =
    "plugin manifest skills must be a string or array of strings";
// "cannot read {path}: {error}".
std::string plugin_file_unreadable(std::string_view path, std::string_view error);
// "invalid JSON: {error}".
std::string plugin_file_invalid_json(std::string_view error);

// ---- Antigravity skills.json ----------------------------------------------------------------
inline constexpr std::string_view kAntigravityInherited =
    "Antigravity uses an inherited skills.json manifest. Manage this choice in Antigravity.";
inline constexpr std::string_view kAntigravityInheritsArray =
    "Antigravity skills.json inherits must be an array";
inline constexpr std::string_view kAntigravityEntriesArray =
    "Antigravity skills.json entries must be an array";
inline constexpr std::string_view kAntigravityEntriesObjects =
    "Antigravity skills.json entries must be objects";
inline constexpr std::string_view kAntigravityEntryPath =
    "Antigravity skills.json entry path must be a non-empty string";
inline constexpr std::string_view kAntigravityScanSize =
    "Antigravity skill discovery exceeds the supported scan size.";
// "Antigravity skills.json {name} must be an array".
std::string antigravity_list_not_array(std::string_view name);
// "Antigravity skills.json {name} entries must be strings".
std::string antigravity_list_entries(std::string_view name);
// "cannot read Antigravity skills folder: {error}".
std::string antigravity_folder_unreadable(std::string_view error);

// ---- Pi ---------------------------------------------------------------------------------------
inline constexpr std::string_view kPiSkillsEntries = "Pi skills entries must be strings";
inline constexpr std::string_view kPiSkillsArray = "Pi skills settings must be an array";
// "cannot read a Pi skill: {error}".
std::string pi_skill_unreadable(std::string_view error);
// "The Pi package {name} lists its skills with patterns. Check them in Pi."
std::string pi_package_patterns(std::string_view name);
// "{name} · Pi package".
std::string pi_package_label(std::string_view name);

// ---- discovery ----------------------------------------------------------------------------
inline constexpr std::string_view kNoDescriptionYet = "No description yet";

}  // namespace kestrom::core::agent_editor_texts
