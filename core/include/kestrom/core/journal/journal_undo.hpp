// Undoing file journals: the steps of a journal are taken back last first, each only when what is
// on disk is still exactly what the step left. A tree that changed since is moved aside into the
// journal's kept folder; anything else that changed stops the undo with recovery required, and
// nothing that differs from what the journal left is ever overwritten or removed.
#pragma once

#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal/journal.hpp"
#include "kestrom/core/journal/journal_record.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// Undoes the journal of a failed change and returns the error to report: the change's error
// (with the kept items appended), or RecoveryRequired when the undo stopped.
LibraryError journal_abort(EngineState& engine, Journal&& journal,
                           const LibraryError& change_error);

// Undoes every stored journal, oldest first: one line "{title} ({id}) undone" per journal. Refuses
// (Busy) while a journal is still open in this process.
Result<std::vector<std::string>, LibraryError> journals_undo_all(EngineState& engine);

// Undoes one journal from its stored document (or the given one when none is stored).
Result<std::vector<Kept>, LibraryError> journal_replay(EngineState& engine,
                                                       const JournalRecord& record);

// Finishes the moves of kept items that are not done yet, then stores the record.
Result<void, LibraryError> journal_kept_moves_finish(EngineState& engine, JournalRecord& record);

// Finishes a keep-current resolution of the refused step and clears `refused` and `resolving`.
Result<void, LibraryError> journal_resolution_finish(EngineState& engine, JournalRecord& record);

// Puts the step back, records `blocking` as refused, and returns the refusal.
LibraryError journal_undo_refuse(EngineState& engine, JournalRecord& record, Step step,
                                 const std::filesystem::path& blocking);

// "; what it had created was kept in {to} (was {from}), ..." or "" when nothing was kept.
std::string journal_kept_suffix(const std::vector<Kept>& kept);

}  // namespace kestrom::core
