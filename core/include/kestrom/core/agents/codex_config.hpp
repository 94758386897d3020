// Codex's config.toml as the agents read it for many skills at once, and the editor the journal's
// undo uses; the operations on its text live in the agents facade.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// The editors of the agents facade as the journal's Codex settings editor, for the undo of Codex
// steps: the journal uses it unless another was put in its place.
const CodexConfigEditor& codex_config_builtin_editor();

// While it lives, each config.toml text parsed on this thread is parsed once: a listing reads
// the document for the plugin settings, for the skill entries and for the probe. The parse is
// looked up by the whole text, so an edited file is parsed again. Scopes nest; an inner one
// shares the outer one's memory.
class CodexParseMemo {
 public:
  CodexParseMemo();
  ~CodexParseMemo();
  CodexParseMemo(const CodexParseMemo&) = delete;
  CodexParseMemo& operator=(const CodexParseMemo&) = delete;

  // What the scope has parsed, taken out of it and freed with the value given (a listing hands
  // it to its helper thread, since freeing a large document takes a while); the scope stays
  // open and parses again any text asked of it later.
  std::shared_ptr<void> parses_taken();

  struct Memory;

 private:
  std::unique_ptr<Memory> owned_;  // empty in a nested scope
};

// config.toml read and parsed once for many skills (a listing, a run of switches): the answers
// are those of codex_availability_probe and codex_config_switch_check against the file as read.
class CodexConfigDocument {
 public:
  static CodexConfigDocument read(const std::filesystem::path& home);
  CodexConfigDocument(CodexConfigDocument&&) noexcept;
  ~CodexConfigDocument();

  Result<AgentAvailability, LibraryError> probe(const std::filesystem::path& skill) const;
  Result<void, LibraryError> switch_check(const std::filesystem::path& skill,
                                          CodexEntryState to) const;

 private:
  struct Parsed;
  // `text` none: no file.
  CodexConfigDocument(const std::filesystem::path& home, std::optional<std::string> text);
  friend Result<CodexConfigEdit, LibraryError> codex_config_apply_switches(
      std::string_view text, const std::filesystem::path& home,
      std::span<const CodexSkillSwitch> switches);

  std::optional<LibraryError> failure_;  // of the read or the parse
  std::unique_ptr<Parsed> parsed_;
};

}  // namespace kestrom::core
