// Every fixed text of the agent integrations: the agent table's constants, the places under the
// home folder, and the messages. Each message is one whole sentence put together here.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::core::agents_texts {

// ---- agent ids -----------------------------------------------------------------------------
inline constexpr std::string_view kClaude = "claude";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kPi = "pi";
inline constexpr std::string_view kAntigravity = "antigravity";
inline constexpr std::string_view kCursor = "cursor";
inline constexpr std::string_view kOpenCode = "opencode";
inline constexpr std::string_view kGrok = "grok";

// ---- places under home ---------------------------------------------------------------------
inline constexpr std::string_view kSharedLibrary = ".agents/skills";
inline constexpr std::string_view kPersonalStore = ".kestrom/skills";
inline constexpr std::string_view kSharedLibraryLabel = "Shared library";
inline constexpr std::string_view kAgentsRowLabel = "Agents";

inline constexpr std::string_view kClaudeMarker = ".claude";
inline constexpr std::string_view kClaudeSkills = ".claude/skills";
inline constexpr std::string_view kClaudePluginCache = ".claude/plugins/cache";
inline constexpr std::string_view kClaudePluginsSynced = ".claude/plugins/synced";
inline constexpr std::string_view kClaudeSettings = ".claude/settings.json";
inline constexpr std::string_view kClaudeInstalledPlugins =
    ".claude/plugins/installed_plugins.json";
inline constexpr std::string_view kClaudeSkillsLabel = "Claude skills";
inline constexpr std::string_view kClaudePluginCacheLabel = "Claude plugin cache";

inline constexpr std::string_view kCodexMarker = ".codex";
inline constexpr std::string_view kCodexSkills = ".codex/skills";
inline constexpr std::string_view kCodexSystem = ".codex/skills/.system";
inline constexpr std::string_view kCodexPluginCache = ".codex/plugins/cache";
inline constexpr std::string_view kCodexConfig = ".codex/config.toml";
inline constexpr std::string_view kCodexSkillsLabel = "Codex skills";
inline constexpr std::string_view kCodexSystemLabel = "Codex system";

inline constexpr std::string_view kPiMarker = ".pi/agent";
inline constexpr std::string_view kPiSkills = ".pi/agent/skills";
inline constexpr std::string_view kPiSettings = ".pi/agent/settings.json";
inline constexpr std::string_view kPiSkillsLabel = "Pi skills";

inline constexpr std::string_view kAntigravitySkills = ".gemini/config/skills";
inline constexpr std::string_view kAntigravityCliSkills = ".gemini/antigravity-cli/skills";
inline constexpr std::string_view kGeminiSkills = ".gemini/skills";
inline constexpr std::string_view kAntigravityIdeSkills = ".gemini/antigravity/skills";
inline constexpr std::string_view kAntigravityManifest = ".gemini/config/skills.json";
inline constexpr std::string_view kAntigravitySkillsLabel = "Antigravity skills";
inline constexpr std::string_view kAntigravityCliSkillsLabel = "Antigravity CLI skills";
inline constexpr std::string_view kGeminiSkillsLabel = "Gemini skills";
inline constexpr std::string_view kAntigravityIdeSkillsLabel = "Antigravity IDE skills";
// The folders whose presence means Antigravity is set up, tried in this order.
inline constexpr std::string_view kAntigravityMarkers[] = {
    ".gemini/config", ".gemini/antigravity", ".gemini/antigravity-cli", ".gemini/skills"};

// ---- skill source kinds --------------------------------------------------------------------
inline constexpr std::string_view kKindNone = "none";
inline constexpr std::string_view kKindBuiltin = "builtin";
inline constexpr std::string_view kKindPlugin = "plugin";

// ---- availability states -------------------------------------------------------------------
inline constexpr std::string_view kStateOn = "on";
inline constexpr std::string_view kStateOff = "off";
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateNotConfigured = "not_configured";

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
inline constexpr std::string_view kMoveIntoSharedLibrary =
    "move this skill into the shared library first";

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

}  // namespace kestrom::core::agents_texts
