// What the journal's own files share beyond the facade: the open-journal registry, the folders,
// the refusal of an undo and the kept items' suffix.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

// True while a Journal of this id is open in this process.
bool journal_open_in_process(std::string_view id);

// `library/journals` inside the engine state directory: the parent of every journal folder.
std::filesystem::path journal_folders_path(const EngineState& engine);

// Settles every journal folder that no stored journal names and no journal of this process has
// open: an empty one goes, backups are kept as an undo keeps its items. Only for a caller that
// knows every stored journal is settled.
void journal_folders_unnamed_settle(EngineState& engine);

// "file-" and the number of steps recorded before the step that names the backup.
std::string journal_backup_name(const JournalRecord& record);

// Puts the step back, records `blocking` as refused, and returns the refusal.
LibraryError journal_undo_refuse(EngineState& engine, JournalRecord& record, Step step,
                                 const std::filesystem::path& blocking);

// Undoes again, last step first, each journal whose undo behind journal_abort a disk refused
// (full or read-only; known in this process, or by the marker file in its folder), now that a new
// change is about to begin: the first failure (the disk still refusing) is returned and the
// journal waits on. A change killed midway waits for the recovery run, as before.
Result<void, LibraryError> journals_waiting_for_room_finish(EngineState& engine);

// "; what it had created was kept in {to} (was {from}), ..." or "" when nothing was kept.
std::string journal_kept_suffix(const std::vector<Kept>& kept);

}  // namespace kestrom::core::detail
