// Every fixed text of the file journals. Each message is one whole sentence, put together here
// from named arguments; callers pass the parts and never glue fragments themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestrom/core/journal/shared_texts.hpp"

namespace kestrom::core::journal_texts {

// ---- fixed sentences -----------------------------------------------------------------------
inline constexpr std::string_view kRecoveryFirst =
    "an interrupted library change needs recovery first (kestrom library recovery run / "
    "recovery.run)";
inline constexpr std::string_view kStillRunning =
    "a library change is still running in this process; run recovery after it has finished";
inline constexpr std::string_view kRefusedStep = "refused step";
inline constexpr std::string_view kNewLinkDisappeared = "new agent link disappeared";
inline constexpr std::string_view kBrokenParentLink =
    "repair the broken parent link before changing availability";
inline constexpr std::string_view kNoParentFolder = "no parent folder";
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";
inline constexpr std::string_view kDbStepReturnedRow = "a database step statement returned a row";

// ---- contexts of "{context}: {error}" ------------------------------------------------------
inline constexpr std::string_view kJournalContext = "journal";
inline constexpr std::string_view kStagingContext = "staging";
inline constexpr std::string_view kAliasContext = "alias";
inline constexpr std::string_view kUndo = "undo";
inline constexpr std::string_view kUndoRename = "undo rename";
inline constexpr std::string_view kUndoConfig = "undo config";
inline constexpr std::string_view kUndoGroupLink = "undo group link";
inline constexpr std::string_view kKeep = "keep";
inline constexpr std::string_view kJournalBackup = "journal backup";

// ---- names of the journal's own files ------------------------------------------------------
inline constexpr std::string_view kLibraryFolder = "library";
inline constexpr std::string_view kJournalsFolder = "journals";
inline constexpr std::string_view kKeptFolder = "kept";
inline constexpr std::string_view kKeptFile = "kept.json";
// Left in a journal's folder when its undo behind a failed change stopped because the disk refused
// it, so that the next change finishes that undo even in a process started since; a temporary's
// name, so any settling of the folder removes it.
inline constexpr std::string_view kUndoWaitsForRoomFile = ".kestrom-undo-waits-for-room.tmp";
inline constexpr std::string_view kTemporaryPrefix = ".kestrom-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";
inline constexpr std::string_view kPartialSuffix = ".partial";
inline constexpr std::string_view kBackupPrefix = "file-";

// ---- statements of the journals' table -------------------------------------------------
inline constexpr std::string_view kCountJournals = "SELECT COUNT(*) FROM file_journals";
inline constexpr std::string_view kInsertJournal =
    "INSERT INTO file_journals (journal_id, title, document, created_at) VALUES (?1, ?2, ?3, ?4)";
// Skips the write when the text has not changed.
inline constexpr std::string_view kUpdateDocument =
    "UPDATE file_journals SET document = ?2 WHERE journal_id = ?1 AND document <> ?2";
// Inside a database step's transaction, where the document always changes.
inline constexpr std::string_view kUpdateDocumentInTransaction =
    "UPDATE file_journals SET document = ?2 WHERE journal_id = ?1";
inline constexpr std::string_view kJournalExists =
    "SELECT EXISTS (SELECT 1 FROM file_journals WHERE journal_id = ?1)";
inline constexpr std::string_view kDeleteJournal =
    "DELETE FROM file_journals WHERE journal_id = ?1";
inline constexpr std::string_view kListDocuments =
    "SELECT document FROM file_journals ORDER BY created_at";

// ---- the text form of tree_fingerprint -----------------------------------------------------
inline constexpr std::string_view kFingerprintMissing = "missing";
inline constexpr std::string_view kFingerprintLink = "link:";
inline constexpr std::string_view kFingerprintFile = "file:";
inline constexpr std::string_view kFingerprintDir = "dir:";
inline constexpr std::string_view kFingerprintNameSeparator = ":";
inline constexpr std::string_view kFingerprintLineEnd = "\n";

// ---- sentences with parts ------------------------------------------------------------------

// "{context}: {error}": a failed file operation, named by its context or its path.
std::string context_failure(std::string_view context, std::string_view error);
// A step of a change that the disk holding `folder` refused: the change is undone (or finished
// undoing by the next one), and the sentence says what lets it run again.
std::string change_disk_full(std::string_view folder);
std::string change_disk_read_only(std::string_view folder);
// The journal's row went away under a running change: nothing more may run unjournaled.
std::string row_gone(std::string_view id);
std::string name_taken(std::string_view destination);
std::string cross_volume(std::string_view from, std::string_view to, std::string_view error);
std::string move_failed(std::string_view from, std::string_view to, std::string_view error);
// "; what it had created was kept in {items}", the items already joined by kept_items_joined.
std::string kept_suffix(std::string_view items);
// "{to} (was {from})" for each item, joined with ", ".
std::string kept_item(std::string_view to, std::string_view from);
std::string kept_items_separator();
std::string undone_line(std::string_view title, std::string_view id);
std::string undo_stopped(std::string_view change_error, std::string_view undo_error);
std::string backup_damaged(std::string_view path, std::string_view folder);
// The command's arguments come quoted as shell words, so a pasted command cannot run anything a
// folder name holds.
std::string changed_after(std::string_view path, std::string_view title, std::string_view id,
                          std::string_view quoted_id, std::string_view quoted_path,
                          std::string_view folder);
// A tree deeper than a walk of the journal goes.
std::string tree_too_deep(std::string_view path);
// "file-" and the step's index: the name of a backup in the journal folder.
std::string backup_name(std::size_t step_index);
// ".kestrom-" and a unique id and ".tmp": the temporary sibling of an atomic write.
std::string temporary_name(std::string_view unique);
// The name with ".partial" appended: where a kept item is copied before it is renamed.
std::string partial_name(std::string_view name);

// True for a name of the form of temporary_name, the journal's own temporaries, and for the
// temporary of a file replaced through the platform (platform::kFileReplaceTag).
bool is_temporary_name(std::string_view name);

}  // namespace kestrom::core::journal_texts
