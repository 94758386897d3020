// The agents' files a listing's probes read, read on a helper thread while the listing walks the
// skill folders: what each reads depends on home alone, so it can be read before the walk's
// records exist. Each probe takes its part once; an empty part is read by the probe itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents/claude.hpp"
#include "kestrom/core/agents/codex_config.hpp"
#include "kestrom/core/agents/pi.hpp"
#include "kestrom/core/agents/skill_md_reader.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

struct AgentFilesReadAhead {
  std::optional<ClaudeSettingsReading> claude;
  std::optional<CodexConfigDocument> codex;
  // Read whether or not a listed folder turns out to need it; the probe drops it when none does.
  std::optional<Result<PiDiscovery, LibraryError>> pi;
  // The skill files Pi's discovery read, for the listing to take instead of reading them again.
  SkillMdBytesReads skill_md_reads;
};

// Claude's settings and Pi's discovery, as the probes would read them, into the parts of `into`,
// with the skill files the discovery read. Codex's config.toml is left to the listing's thread,
// which reads it after the plugin settings: there its text, its parse and the resolutions of the
// skill files it names are answered from that thread's memories.
// Whether Pi's discovery keeps what it read of the skill files, for a listing that takes them.
enum class SkillMdReadsKept : std::uint8_t { Off, On };
void agent_files_read_ahead(const std::filesystem::path& home, AgentFilesReadAhead& into,
                            SkillMdReadsKept kept);

}  // namespace kestrom::core
