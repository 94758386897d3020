// A seam for the crash tests: called right after a step's document is stored and before the step
// acts, so a test can end the process in exactly that window.
#pragma once

#include <functional>

#include "kestrom/core/journal/journal_record.hpp"

namespace kestrom::core {

using JournalStoredHook = std::function<void(const JournalRecord&)>;

void journal_set_stored_hook(JournalStoredHook hook);

}  // namespace kestrom::core
