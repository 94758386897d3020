// The editors the journal's undo uses for the agents' settings files: the agents' own, unless a
// test put another in its place, so no program has to remember to install them.
#include <atomic>

#include "kestrom/core/agents/codex_config.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core {

namespace {
std::atomic<const CodexConfigEditor*> replacement{nullptr};
}  // namespace

void set_codex_config_editor(const CodexConfigEditor* editor) { replacement.store(editor); }

const CodexConfigEditor* codex_config_editor() {
  const CodexConfigEditor* replaced = replacement.load();
  return replaced != nullptr ? replaced : &codex_config_builtin_editor();
}

}  // namespace kestrom::core
