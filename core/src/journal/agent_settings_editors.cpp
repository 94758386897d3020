#include <atomic>

#include "kestrom/core/journal.hpp"

namespace kestrom::core {

namespace {
std::atomic<const CodexConfigEditor*> installed{nullptr};
}  // namespace

void set_codex_config_editor(const CodexConfigEditor* editor) { installed.store(editor); }

const CodexConfigEditor* codex_config_editor() { return installed.load(); }

}  // namespace kestrom::core
