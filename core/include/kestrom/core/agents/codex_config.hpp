// The Codex config.toml operations live in the agents facade; the journal reaches their editor
// through this header.
#pragma once

#include <memory>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"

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

}  // namespace kestrom::core
