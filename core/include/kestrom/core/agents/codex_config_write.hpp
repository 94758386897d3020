// The one writer of Codex's config.toml: each switch of a skill's entry as steps of the caller's
// open journal, with a private copy of the previous file. Every product path that changes the
// file comes here; the journal's undo edits it back through the agents' editor.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;

// The file a write of home's config.toml changes: config.toml itself, or the file its link
// leads to. A link is written where it leads even when that file is not made yet (people keep
// config.toml in a dotfiles repository), as long as it leads into an existing folder; a link
// that cannot be read, leads to a folder, a special entry or a further link, or into a folder
// that is not there, is Unsupported "{config} links to {target}, which is not a file in an
// existing folder; repair the link first". The missing folders of a config.toml that is no
// link are made as steps of the journal.
Result<std::filesystem::path, LibraryError> codex_config_file_to_write(
    EngineState& engine, Journal& journal, const std::filesystem::path& home);

// Busy "the Codex configuration changed while it was being saved; try again" unless the file
// (missing: empty) still holds `expected`.
Result<void, LibraryError> codex_config_unchanged_check(const std::filesystem::path& file,
                                                        std::string_view expected);

// Sets the skill's entry (the path of its SKILL.md) in home's .codex/config.toml to `wanted` as
// steps of the caller's open journal, which it neither completes nor aborts: on, off, or absent
// (its entries taken out, putting back a recorded state). A non-empty previous file is first
// copied to <state>/library/config-backups ("{:016}-{uuid}.toml", the 50 newest kept). Nothing
// is written when the file already says what is wanted (no entry counts as on).
Result<void, LibraryError> codex_config_write_with_backup(EngineState& engine, Journal& journal,
                                                          const std::filesystem::path& home,
                                                          const std::filesystem::path& skill,
                                                          CodexEntryState wanted);

// The switches of many skills in one rewrite of the file, as steps of the caller's open journal:
// one backup, one codexEntry step per skill whose entry changes (stored together before the
// file changes), one replacement. Each step undoes its own skill's entry, the last first.
Result<void, LibraryError> codex_config_write_many_with_backup(
    EngineState& engine, Journal& journal, const std::filesystem::path& home,
    std::span<const CodexSkillSwitch> switches);

}  // namespace kestrom::core
