// The Codex config.toml operations live in the agents facade; the journal reaches their editor
// through this header.
#pragma once

#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core {

// The editors of the agents facade as the journal's Codex settings editor, for the undo of Codex
// steps: the journal uses it unless another was put in its place.
const CodexConfigEditor& codex_config_builtin_editor();

}  // namespace kestrom::core
