// The agents' names that other areas use as they are: the agent ids, the places under the home
// folder with their labels, the skill source kinds and the availability states. Only the agents
// area names an agent's folders and files; these are its names, read from here by every area.
#pragma once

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

}  // namespace kestrom::core::agents_texts
