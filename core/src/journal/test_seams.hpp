// A seam for the crash tests: called right after a document is stored (a step before it acts, or
// an undo's progress), and right after a change's last database step committed with the
// journal's end (the record then ends in that Db step), so a test can end the process in exactly
// that window.
#pragma once

#include <functional>

#include "kestrom/core/journal.hpp"

namespace kestrom::core::detail {

using JournalStoredHook = std::function<void(const JournalRecord&)>;

void journal_set_stored_hook(JournalStoredHook hook);
// Calls the hook, when one is set, for a document just stored by another path than
// journal_store_document (a database step commits its document with its statements).
void journal_stored_notify(const JournalRecord& record);

}  // namespace kestrom::core::detail
