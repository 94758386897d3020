// Every fixed text of the agent integrations: the agent table's constants, the keys of the
// agents' files, and the messages of the availability rules, the
// file readers and editors, repository-synced skills and update previews. Each message is one
// whole sentence put together here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrom/core/agents/names.hpp"

namespace kestrom::core::agents_texts {

// ---- messages ------------------------------------------------------------------------------
inline constexpr std::string_view kSharedLibraryChanged =
    "the shared library folder changed while it was read; try again";
inline constexpr std::string_view kNoValidLinkName = "this skill has no valid link name";
inline constexpr std::string_view kRepairLinkedSettings =
    "repair the linked agent settings file before changing availability";
inline constexpr std::string_view kSettingsTooLarge = "agent settings exceed the supported size";
inline constexpr std::string_view kSettingsNotJson =
    "agent settings must be a valid JSON object; no settings were changed";
inline constexpr std::string_view kSettingsNotObject = "agent settings must be a JSON object";
inline constexpr std::string_view kSettingsChanged =
    "agent settings changed; refresh and try again";
inline constexpr std::string_view kSettingsNoParent = "agent settings have no parent";

// ---- availability and switches -------------------------------------------------------------
inline constexpr std::string_view kUnmanagedDetail =
    "Independent or managed installation. Move a personal copy into the shared library to control "
    "it here.";
inline constexpr std::string_view kInactiveDetail =
    "This skill is inactive on this computer. Activate it to make it available to your agents.";
inline constexpr std::string_view kPiDetail =
    "Pi local skill directories and exact inclusion/exclusion. Reload Pi after changes. Project "
    "trust, session flags and custom agent directories can override this setting.";
inline constexpr std::string_view kPiPackageDetail =
    "Pi package settings. Choose which of a package's skills load with pi config, then reload Pi.";
inline constexpr std::string_view kPiPackageStatus =
    "Installed by Pi from a package in its settings. Pi replaces these files when the package "
    "updates.";
inline constexpr std::string_view kPiUnavailable = "Pi discovery is unavailable for this skill.";
inline constexpr std::string_view kIndependentClaudeFolder =
    "an independent Claude folder occupies this location; nothing was removed";
inline constexpr std::string_view kClaudeSameName =
    "Another skill has this name. Claude overrides use names; manage this choice in Claude to "
    "avoid changing another copy.";
inline constexpr std::string_view kClaudeLinkDetail =
    "Claude discovery link and skillOverrides in this scope. Restart Claude after changes; other "
    "session policies can still override them.";
inline constexpr std::string_view kClaudeSwitchTitle = "Claude skill availability";
inline constexpr std::string_view kCodexSwitchTitle = "Codex skill availability";
inline constexpr std::string_view kPiSwitchTitle = "Pi skill availability";
inline constexpr std::string_view kClaudeLabel = "Claude";
inline constexpr std::string_view kAntigravityName = "Antigravity";
inline constexpr std::string_view kPiPackageLabelSuffix = " · Pi package";

// ---- Antigravity decisions -----------------------------------------------------------------
inline constexpr std::string_view kAntigravitySameName =
    "Another skill has this name in Antigravity's folders. Manage this choice in Antigravity or "
    "rename one.";
inline constexpr std::string_view kAntigravityExcluded =
    "Excluded in ~/.gemini/config/skills.json. Change that manifest to manage this skill here.";
inline constexpr std::string_view kAntigravityExcludedButCli =
    "Excluded in ~/.gemini/config/skills.json, but still reached by Antigravity CLI folders. "
    "Manage this choice in Antigravity.";
inline constexpr std::string_view kAntigravityIncluded =
    "Antigravity includes this folder from ~/.gemini/config/skills.json. Remove that entry to "
    "switch individual skills here.";
inline constexpr std::string_view kAntigravityLink =
    "Antigravity discovery link in ~/.gemini/config/skills. Changes apply on your next message in "
    "the App; run /skills reload in the CLI.";
inline constexpr std::string_view kAntigravityTooDeep =
    "Antigravity scans one folder deep inside ~/.gemini/config/skills. Move this skill to the top "
    "of the shared library or list it in skills.json.";
inline constexpr std::string_view kAntigravityCliOnly =
    "Antigravity CLI reads this skill from ~/.gemini/antigravity-cli/skills or ~/.gemini/skills, "
    "which the Antigravity App does not read. Manage it there or link it in "
    "~/.gemini/config/skills.";
inline constexpr std::string_view kAntigravityUnavailable =
    "Antigravity discovery is unavailable for this skill.";

// ---- per-skill agent choices ---------------------------------------------------------------
inline constexpr std::string_view kChoicesInvalid = "recorded agent choices are invalid";
inline constexpr std::string_view kUnsupportedAgent = "unsupported agent";

// ---- moves inside the shared library -------------------------------------------------------
inline constexpr std::string_view kDestinationOutsideLibrary =
    "the destination is outside the shared library";
inline constexpr std::string_view kPiMoveUnknown =
    "Pi discovery uses patterns or ignore rules; resolve that availability before moving or "
    "renaming this skill";

// "cannot read agent settings: {error}"
std::string settings_read_failed(std::string_view error);
// "cannot reread agent settings: {error}"
std::string settings_reread_failed(std::string_view error);
// The file repeats a key: rewriting it would drop one of the values.
std::string settings_repeat_key(std::string_view key);
// The file holds an integer beyond the 64-bit ranges: this system would not keep its meaning.
std::string settings_wide_integer(std::string_view number);
// "{name} reads ~/.agents/skills directly. Move or remove the skill to stop {name} from
// discovering it."
std::string folder_only_detail(std::string_view name);
// "{name} reads ~/.agents/skills directly and does not support per-skill toggles here."
std::string reads_shared_folder_only(std::string_view name);
// "{agent} skill availability"
std::string agent_switch_title(std::string_view agent);
// "an independent {agent} folder occupies this location; nothing was removed"
std::string independent_agent_folder(std::string_view agent);
// "{name} is not set up on this computer."
std::string agent_not_set_up(std::string_view name);
// "{name} has a custom or ambiguous setting for this skill; change it individually instead of in
// bulk."
std::string custom_agent_setting(std::string_view name);

// ==== the agents' file readers and editors ==================================================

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
inline constexpr std::string_view kSkillsKey = "skills";
inline constexpr std::string_view kConfigKey = "config";
inline constexpr std::string_view kPathKey = "path";
inline constexpr std::string_view kNameKey = "name";
inline constexpr std::string_view kEnabledKey = "enabled";
inline constexpr std::string_view kPluginsKey = "plugins";

// "config.toml: {error}": the file cannot be read, or does not parse.
std::string codex_config_failure(std::string_view error);

// The Codex configuration's journaled write and its backups.
inline constexpr std::string_view kConfigBackupsFolder = "config-backups";
inline constexpr std::size_t kConfigBackupsKept = 50;
inline constexpr std::string_view kCodexConfigChanged =
    "the Codex configuration changed while it was being saved; try again";
// "{config} links to {target}, which is not a file in an existing folder; repair the link first"
std::string codex_config_link_unusable(std::string_view config, std::string_view target);
// "{:016}-{uuid}.toml": ordering the names orders the backups by age.
std::string config_backup_name(std::int64_t now_millis, std::string_view uuid);
// "{path}: {error}"
std::string codex_config_path_error(std::string_view path, std::string_view error);
// A write of Codex's settings or of their backup that the disk holding `folder` refused: the
// settings stay as they were, and the sentence says what lets the command run again.
std::string codex_config_disk_full(std::string_view folder);
std::string codex_config_disk_read_only(std::string_view folder);
// "config.toml line {line}, column {column}: {error}": the text does not parse there.
std::string codex_config_unparsed(std::size_t line, std::size_t column, std::string_view error);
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

// ---- Claude skill overrides and plugin availability -----------------------------------------
inline constexpr std::string_view kSkillOverridesKey = "skillOverrides";
inline constexpr std::string_view kOverrideOn = "on";
inline constexpr std::string_view kOverrideOff = "off";
inline constexpr std::string_view kOverrideNameOnly = "name-only";
inline constexpr std::string_view kOverrideUserInvocableOnly = "user-invocable-only";
inline constexpr std::string_view kClaudeOverridesNotObject =
    "Claude skillOverrides is not an object";
inline constexpr std::string_view kClaudeOverrideUnrecognized =
    "unrecognized Claude skill override";
inline constexpr std::string_view kClaudeOverridesInvalid = "invalid Claude overrides";
inline constexpr std::string_view kClaudeOverrideDestinationDiffers =
    "the destination name already has a different Claude override";
inline constexpr std::string_view kClaudeSettingsNotObject = "Claude settings is not a JSON object";
inline constexpr std::string_view kClaudeSettingsTooLarge =
    "Claude settings exceeds supported size";
inline constexpr std::string_view kClaudeSettingsUnparsed =
    "Claude's user settings could not be parsed. Verify plugin availability in Claude.";
inline constexpr std::string_view kClaudeSyncNotBoolean =
    "Claude's syncClaudeAiPlugins setting is not a boolean. Verify plugin availability in Claude.";
inline constexpr std::string_view kClaudeEnabledPluginsNotObject =
    "Claude's enabledPlugins setting is not an object. Verify plugin availability in Claude.";
inline constexpr std::string_view kClaudeSkillsDirPluginDetail =
    "Loaded as a Claude skills-directory plugin. Compared with enabledPlugins and the plugin "
    "manifest's defaultEnabled; skillOverrides does not apply. Project and administrator "
    "overrides may differ.";
// "Synced {web} plugins are disabled by syncClaudeAiPlugins in Claude's user settings."
std::string claude_synced_disabled(std::string_view web);
// "Multiple synced account folders exist under ... the active {web} account is not identified."
std::string claude_multiple_accounts(std::string_view web);
// "Claude plugin manifest could not be validated ({error}). Verify in Claude."
std::string claude_manifest_invalid(std::string_view error);
// "Synced from {web} and required by your organization. ..."
std::string claude_required_plugin(std::string_view web);
// "Claude's enabledPlugins entry for {key} is not a boolean. ..."
std::string claude_enabled_entry_not_boolean(std::string_view key);
// "Synced from {web}. Compared with syncClaudeAiPlugins, enabledPlugins and ..."
std::string claude_synced_plugin_detail(std::string_view web);
// "This skill contains .claude-plugin/plugin.json, so Claude loads it as plugin {key} ..."
std::string claude_skills_dir_plugin_probe(std::string_view key);
// "{name} · Claude / {provider}"
std::string claude_plugin_label(std::string_view name, std::string_view provider);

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
inline constexpr std::string_view kPiFileUrl =
    "Pi file-URL sources need verification in Pi; use ordinary local paths to manage them here.";
inline constexpr std::string_view kPiNoFolder = "Pi settings have no folder";
inline constexpr std::string_view kPiScanSizeOrDepth =
    "Pi skill discovery exceeds the supported scan size or depth.";
inline constexpr std::string_view kPiScanSize =
    "Pi skill discovery exceeds the supported scan size.";
inline constexpr std::string_view kPiNotFileOrFolder =
    "Pi skill source is not a file or directory.";
inline constexpr std::string_view kPiCycle = "Pi skill sources contain a directory-link cycle.";
inline constexpr std::string_view kPiIgnoreRules =
    "Pi discovery has ignore rules. Verify this skill in Pi before changing availability here.";
inline constexpr std::string_view kPiSkillTooLarge = "Pi skill exceeds the supported size.";
inline constexpr std::string_view kPiInvalidFrontMatter =
    "A Pi skill source has invalid frontmatter; verify its discovery in Pi.";
inline constexpr std::string_view kPiNotDiscovered =
    "Pi does not discover this skill through the configured local directories.";
inline constexpr std::string_view kPiOtherSameName =
    "Pi discovers another skill with this name. Choose the intended copy in Pi.";
inline constexpr std::string_view kPiPackagePatterns =
    "Pi chooses this package's skills with patterns. Check it in Pi.";
inline constexpr std::string_view kPiReadsOtherFirst =
    "Pi reads another skill with this name first. Check it in Pi.";
// "cannot inspect a Pi skill source: {error}".
std::string pi_source_uninspectable(std::string_view error);
// "Pi also reads this skill from the package {name}. Check it in Pi."
std::string pi_also_in_package(std::string_view name);
// "cannot read a Pi skill: {error}".
std::string pi_skill_unreadable(std::string_view error);
// "The Pi package {name} lists its skills with patterns. Check them in Pi."
std::string pi_package_patterns(std::string_view name);
// "{name} · Pi package".
std::string pi_package_label(std::string_view name);

// ---- the availability report -------------------------------------------------------------------
inline constexpr std::string_view kLocalSkillDetail =
    "Detected in local skill folders. Agent session, project trust and administrator policy can "
    "affect loading.";
inline constexpr std::string_view kMultipleCachedVersions =
    "Multiple cached versions exist; the active version is not identified.";
inline constexpr std::string_view kCodexCacheNoRecord =
    "Present in the Codex cache with no explicit user enablement record.";
inline constexpr std::string_view kClaudeRegistryDetail =
    "Compared with Claude's installed-plugin registry and enabledPlugins settings. Project and "
    "administrator overrides may differ.";
// "Plugin is {enabled|disabled} in user config.toml."
std::string codex_plugin_config_detail(bool enabled);
// "Claude configuration: {error}", "Claude plugin registry: {error}", "Codex configuration: ...".
std::string claude_configuration_warning(std::string_view error);
std::string claude_registry_warning(std::string_view error);
std::string codex_configuration_warning(std::string_view error);

// ---- discovery ----------------------------------------------------------------------------
inline constexpr std::string_view kNoDescriptionYet = "No description yet";

// ==== repository-synced skills and update previews =========================================

// ---- repository-synced skills --------------------------------------------------------------
inline constexpr std::string_view kGitHubProvider = "github";
inline constexpr std::string_view kGitHubLabel = "GitHub";
inline constexpr std::string_view kItsRepositoryLabel = "its repository";

// "This skill is synced from {label}. Change it there, or move it to Kestrom on {site}."
std::string synced_skill_refused(std::string_view label, std::string_view site);
// "{name} is synced from {label}, so the change made on this computer wasn't sent."
std::string synced_skill_conflict(std::string_view name, std::string_view label);

// ---- update preview entries ----------------------------------------------------------------
inline constexpr std::string_view kRemovedUpstream = "Removed upstream";
inline constexpr std::string_view kNewUpstreamFile = "New upstream file";
inline constexpr std::string_view kBothCopiesChanged = "Both copies changed";
inline constexpr std::string_view kRenamedUpstream = "Renamed upstream";
inline constexpr std::string_view kUpdatedUpstream = "Updated upstream";

// ---- repository notices --------------------------------------------------------------------
inline constexpr std::string_view kOutcomeRefused = "refused";
inline constexpr std::string_view kOutcomeNextSync = "nextSync";
inline constexpr std::string_view kCodeForbidden = "forbidden";
inline constexpr std::string_view kCodeAuthorityChanged = "authority_changed";
inline constexpr std::string_view kGroupRefusedChange =
    "You can't change this group's skills right now, so nothing was changed on this computer.";

// "Your change to {change} couldn't be set aside, so nothing was changed on this computer."
std::string change_not_set_aside(std::string_view change);
// "Your change to {change} was set aside, and this computer will use {source}'s version the
// next time it syncs."
std::string change_was_set_aside(std::string_view change, std::string_view source);
// "Your change to {change} will be set aside, and this computer will use {source}'s version,
// the next time it syncs."
std::string change_will_be_set_aside(std::string_view change, std::string_view source);

}  // namespace kestrom::core::agents_texts
