// The step operations of a file journal. Each records its Step in the journal's stored document
// and only then acts, so an undo always knows what may have happened.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal/journal.hpp"
#include "kestrom/core/journal/journal_record.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

// "file-" and the number of steps recorded before the step that names the backup.
std::string journal_backup_name(const JournalRecord& record);

// One CreateDir per missing folder, outermost first, each recorded before it is made.
Result<void, LibraryError> journal_create_dir(EngineState& engine, Journal& journal,
                                              const std::filesystem::path& folder);

// Backs up the present content (when there is one), records WriteFile, writes the bytes.
Result<void, LibraryError> journal_write_file(EngineState& engine, Journal& journal,
                                              const std::filesystem::path& path,
                                              std::string_view bytes);

// Backs up the file, records RemoveFile, removes it.
Result<void, LibraryError> journal_remove_file(EngineState& engine, Journal& journal,
                                               const std::filesystem::path& path);

// Reads the link's target, records RemoveLink, removes the link.
Result<void, LibraryError> journal_remove_link(EngineState& engine, Journal& journal,
                                               const std::filesystem::path& link);
inline Result<void, LibraryError> journal_remove_entry(EngineState& engine, Journal& journal,
                                                       const std::filesystem::path& link) {
  return journal_remove_link(engine, journal, link);
}

// Records Rename (with the moved entry's identity) and renames without ever replacing what
// stands at `to`: NameTaken "{to} already exists; choose a different name".
Result<void, LibraryError> journal_rename(EngineState& engine, Journal& journal,
                                          const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// Creates the link's missing parents, records MakeLink, makes the directory link.
Result<void, LibraryError> journal_make_link(EngineState& engine, Journal& journal,
                                             const std::filesystem::path& target,
                                             const std::filesystem::path& link);

// As journal_make_link with MakeOwnedLink; records the new link's identity once it exists, and
// takes the step out again when the link could not be made.
Result<void, LibraryError> journal_make_owned_link(EngineState& engine, Journal& journal,
                                                   const std::filesystem::path& target,
                                                   const std::filesystem::path& link);

// Replaces the folder link at `dir` by a real folder of links to the entries it pointed at.
Result<void, LibraryError> journal_split_alias(EngineState& engine, Journal& journal,
                                               const std::filesystem::path& dir);

// Runs `forward` and stores the document with Db(`undo`) in one transaction.
Result<void, LibraryError> journal_db_step(EngineState& engine, Journal& journal,
                                           const std::vector<Sql>& forward, std::vector<Sql> undo);

// Records NewTree without a fingerprint; the caller then creates and fills the tree.
Result<void, LibraryError> journal_new_tree_begin(EngineState& engine, Journal& journal,
                                                  const std::filesystem::path& path);
// Records the finished tree's fingerprint in its NewTree step (when that is still the last).
Result<void, LibraryError> journal_new_tree_finish(EngineState& engine, Journal& journal,
                                                   const std::filesystem::path& path);

// Records RemoveDir, then removes the empty folder.
Result<void, LibraryError> journal_remove_dir(EngineState& engine, Journal& journal,
                                              const std::filesystem::path& path);

// Records CodexEntry with the entry's setting before and after, then writes `new_text` to the
// configuration file (a link to it is resolved first).
Result<void, LibraryError> journal_codex_entry_write(
    EngineState& engine, Journal& journal, const std::filesystem::path& config,
    const std::filesystem::path& home, const std::filesystem::path& skill,
    std::optional<bool> before, std::optional<bool> after, std::string_view new_text);

}  // namespace kestrom::core
