// The agents' own folders as other areas ask for them: the Codex settings file, the folders the
// agent-roots report shows, and the one reader of the plugin-cache layout.
#include <string>
#include <vector>

#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/core/agents.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
using Path = std::filesystem::path;

namespace {

constexpr AgentHomeFolder kReportedHomeFolders[] = {{texts::kClaude, texts::kClaudeMarker},
                                                    {texts::kCodex, texts::kCodexMarker}};

// The folders that hold skills an agent brings itself: its plugin caches and Codex's system
// skills.
constexpr std::string_view kBuiltinFolders[] = {texts::kCodexPluginCache, texts::kClaudePluginCache,
                                                texts::kClaudePluginsSynced, texts::kCodexSystem};

}  // namespace

Path codex_config_file(const Path& home) { return detail::home_join(home, texts::kCodexConfig); }
Path codex_home_folder(const Path& home) { return detail::home_join(home, texts::kCodexMarker); }

std::span<const AgentHomeFolder> agent_home_folders_reported() { return kReportedHomeFolders; }

std::optional<PluginCacheOrigin> plugin_cache_origin(const Path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.string());
  // The agent folder, "plugins", "cache", the marketplace and the plugin must all be there; the
  // version folder is optional, so a plugin's own folder has an origin too.
  for (std::size_t i = 0; i + 5 <= parts.size(); ++i) {
    const bool claude = parts[i] == texts::kClaudeMarker;
    if (!claude && parts[i] != texts::kCodexMarker) continue;
    const Path cache = Path(parts[i]) / parts[i + 1] / parts[i + 2];
    if (cache.generic_string() != (claude ? texts::kClaudePluginCache : texts::kCodexPluginCache)) {
      continue;
    }
    PluginCacheOrigin origin{
        std::string(claude ? texts::kClaude : texts::kCodex), parts[i + 3], parts[i + 4], {}};
    if (i + 5 < parts.size()) origin.version = parts[i + 5];
    return origin;
  }
  return std::nullopt;
}

bool is_builtin_skill_folder(const Path& path) {
  std::string text = path.string();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  for (std::string_view folder : kBuiltinFolders) {
    // The folder as whole components: "/" before it, and "/" or the end of the path after it.
    for (std::size_t at = text.find(folder, 1); at != std::string::npos;
         at = text.find(folder, at + 1)) {
      const std::size_t after = at + folder.size();
      if (text[at - 1] == '/' && (after == text.size() || text[after] == '/')) return true;
    }
  }
  return false;
}

}  // namespace kestrom::core
