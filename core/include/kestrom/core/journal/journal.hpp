// File journals: every library change that touches more than one path stores a journal document
// before its first change and each step before the step acts, so that an interrupted change can
// be undone later. While any journal (or install operation) is unsettled, no new change starts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal/journal_record.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;
class StateStore;

// The open journal of a running change: its document and its folder. While one exists, this
// process counts its journal as running, and recovery leaves it alone.
class Journal {
 public:
  Journal(JournalRecord record, std::filesystem::path folder);
  ~Journal();
  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&& other) noexcept;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  JournalRecord record;
  std::filesystem::path folder;

 private:
  std::string registered_;  // the id this object counts as running; empty once moved from
};

// True while a Journal of this id is open in this process.
bool journal_open_in_process(std::string_view id);

// `library/journals/<id>` inside the engine state directory.
std::filesystem::path journal_folder_path(const EngineState& engine, std::string_view id);

// RecoveryRequired while a journal is stored or an install operation is unsettled.
Result<void, LibraryError> journals_require_settled(EngineState& engine);
Result<void, LibraryError> journals_require_settled(StateStore& store);

// Checks the guard, makes the journal folder and stores an empty document.
Result<Journal, LibraryError> journal_begin(EngineState& engine, std::string_view title);

// Appends the step and stores the whole document; the step stays appended either way.
Result<void, LibraryError> journal_push_step(EngineState& engine, Journal& journal, Step step);

// Replaces the stored document of the record's journal. Fails when the journal's row is gone, so
// that no step runs without being journaled.
Result<void, LibraryError> journal_store_document(EngineState& engine, const JournalRecord& record);

// The change succeeded: the row goes, then the folder (a folder that stays is ignored).
Result<void, LibraryError> journal_complete(EngineState& engine, Journal&& journal);

// Every stored document, oldest first.
Result<std::vector<JournalRecord>, LibraryError> journals_list(EngineState& engine);

}  // namespace kestrom::core
