// File journals: every library change that touches more than one path stores a journal document
// before its first change and each step before the step acts, so that an interrupted change can
// be undone later, last step first, touching only what is still exactly as the change left it.
// While any journal (or install operation) is unsettled, no new change starts.
//
// Calling order of one change: journal_begin; the step operations below, each of which stores its
// step before it acts; then journal_complete, or journal_abort with the first failure (its result
// is what the change returns). Recovery undoes whatever a dead process left: journals_undo_all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrom/contracts/json/error.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;
class StateStore;

// Every file read of the journals, and of what keeps a journal's current state, stops here: skill
// files, settings files and backups are small, and a read must never fill memory because
// someone put something huge at a path.
inline constexpr std::uint64_t kJournalReadLimit = 268'435'456;

// ---- the document --------------------------------------------------------------------------

// One statement of a database step: numbered parameters ?1, ?2, ... bound from `params` in order.
struct Sql {
  std::string statement;
  std::vector<contracts::json::Value> params;

  friend bool operator==(const Sql&, const Sql&) = default;
};

// Builds an Sql from its statement and its parameter values in parameter order.
Sql journal_sql_new(std::string statement, std::vector<contracts::json::Value> params = {});

namespace step {

// A folder that did not exist and that the step creates.
struct CreateDir {
  std::filesystem::path path;
  friend bool operator==(const CreateDir&, const CreateDir&) = default;
};

// A tree created where nothing was; `fingerprint` is set once the tree is complete.
struct NewTree {
  std::filesystem::path path;
  std::optional<std::string> fingerprint;
  friend bool operator==(const NewTree&, const NewTree&) = default;
};

// An entry moved from `from` to `to`. `identity` is the moved entry's identity witness text, read
// before the move, so that an undo moves back only that same entry (absent in older documents).
struct Rename {
  std::filesystem::path from;
  std::filesystem::path to;
  std::optional<std::string> identity;
  friend bool operator==(const Rename&, const Rename&) = default;
};

// A file written; `backup` and `old_sha` are absent when no file was there before.
struct WriteFile {
  std::filesystem::path path;
  std::optional<std::string> backup;
  std::optional<std::string> old_sha;
  std::string new_sha;
  friend bool operator==(const WriteFile&, const WriteFile&) = default;
};

// An entry of the `plugins` table of a Codex config.toml switched from `before` to `after`.
struct CodexPlugin {
  std::filesystem::path config;
  std::string selector;
  std::optional<bool> before;
  std::optional<bool> after;
  friend bool operator==(const CodexPlugin&, const CodexPlugin&) = default;
};

// A file removed after its bytes were copied to `backup` in the journal folder. `permissions` are
// the removed file's permission bits, given back by the undo (absent in older documents, whose
// undo restores the file with the default mode).
struct RemoveFile {
  std::filesystem::path path;
  std::string backup;
  std::string old_sha;
  std::optional<std::uint32_t> mode;  // always absent when this system writes it
  std::optional<std::uint32_t> permissions;
  friend bool operator==(const RemoveFile&, const RemoveFile&) = default;
};

// An empty folder removed.
struct RemoveDir {
  std::filesystem::path path;
  std::optional<std::uint32_t> mode;  // always absent when this system writes it
  friend bool operator==(const RemoveDir&, const RemoveDir&) = default;
};

// A directory link made at `link`, holding `target`.
struct MakeLink {
  std::filesystem::path link;
  std::filesystem::path target;
  friend bool operator==(const MakeLink&, const MakeLink&) = default;
};

// A link removed that held `target`.
struct RemoveLink {
  std::filesystem::path link;
  std::filesystem::path target;
  friend bool operator==(const RemoveLink&, const RemoveLink&) = default;
};

// A link the system owns; `identity` is the link entry's identity text once it exists.
struct MakeOwnedLink {
  std::filesystem::path link;
  std::filesystem::path target;
  std::optional<std::string> identity;
  friend bool operator==(const MakeOwnedLink&, const MakeOwnedLink&) = default;
};

// A folder link at `dir` replaced by a real folder of links to the entries of `target`.
struct SplitAlias {
  std::filesystem::path dir;
  std::filesystem::path target;
  friend bool operator==(const SplitAlias&, const SplitAlias&) = default;
};

// A database change; `undo` takes it back, run in order.
struct Db {
  std::vector<Sql> undo;
  friend bool operator==(const Db&, const Db&) = default;
};

// A skill's `skills.config` entry of a Codex config.toml switched from `before` to `after`;
// `created` when the step made the file (its undo removes a file left holding nothing).
struct CodexEntry {
  std::filesystem::path config;
  std::filesystem::path home;
  std::filesystem::path skill;
  std::optional<bool> before;
  std::optional<bool> after;
  bool created = false;
  friend bool operator==(const CodexEntry&, const CodexEntry&) = default;
};

}  // namespace step

// The thirteen kinds, in the order of their tags.
using Step =
    std::variant<step::CreateDir, step::NewTree, step::Rename, step::WriteFile, step::CodexPlugin,
                 step::RemoveFile, step::RemoveDir, step::MakeLink, step::RemoveLink,
                 step::MakeOwnedLink, step::SplitAlias, step::Db, step::CodexEntry>;

// An item that an undo moved aside into the journal's kept folder instead of removing it.
struct Kept {
  std::filesystem::path from;
  std::filesystem::path to;
  bool done = false;
  friend bool operator==(const Kept&, const Kept&) = default;
};

struct JournalRecord {
  std::string id;
  std::string title;
  std::vector<Step> steps;
  std::vector<Kept> kept;
  std::optional<std::filesystem::path> refused;
  std::optional<std::filesystem::path> resolving;
  // The folders the steps touched, stored once an undo begins and kept until the journal is
  // settled: an undo killed part way leaves temporaries in folders whose steps it already took
  // off, and the next undo must still find them. Left out of the document while empty.
  std::vector<std::filesystem::path> touched;
  friend bool operator==(const JournalRecord&, const JournalRecord&) = default;
};

// Compact JSON of the document, keys in their declared order. Fails (Internal "path contains
// invalid UTF-8 characters") only for a path that is not valid UTF-8.
Result<std::string, LibraryError> journal_record_to_json(const JournalRecord& record);

// Reads a stored document; unknown keys are skipped, "step" may stand anywhere in a step.
Result<JournalRecord, contracts::json::ReadError> journal_record_from_json(std::string_view text);

// The paths a journal's steps name for their folders, in step order (repeats kept): the `path`
// of CreateDir, NewTree, WriteFile, RemoveFile and RemoveDir; `from` and `to` of Rename; the
// `link` of MakeLink, RemoveLink and MakeOwnedLink; the `dir` of SplitAlias; the `config` of the
// Codex steps; none for Db.
std::vector<std::filesystem::path> journal_paths(const JournalRecord& record);

// ---- link targets --------------------------------------------------------------------------

// Drops a "\\?\" prefix before a drive path shorter than 248 characters; other paths come back
// unchanged. Link targets are recorded and compared in this form.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// ---- lifecycle -----------------------------------------------------------------------------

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

// `library/journals/<id>` inside the engine state directory.
std::filesystem::path journal_folder_path(const EngineState& engine, std::string_view id);

// RecoveryRequired while a journal is stored or an install operation is unsettled.
Result<void, LibraryError> journals_require_settled(EngineState& engine);
Result<void, LibraryError> journals_require_settled(StateStore& store);

// Checks the guard, makes the journal folder and stores an empty document.
Result<Journal, LibraryError> journal_begin(EngineState& engine, std::string_view title);

// Appends the step and stores the whole document; the step stays appended either way.
Result<void, LibraryError> journal_push_step(EngineState& engine, Journal& journal, Step step);
// Appends every step and stores the document once: for a change of many parts that acts only
// after all of them are stored.
Result<void, LibraryError> journal_push_steps(EngineState& engine, Journal& journal,
                                              std::vector<Step> steps);

// Replaces the stored document of the record's journal. Fails when the journal's row is gone, so
// that no step runs without being journaled.
Result<void, LibraryError> journal_store_document(EngineState& engine, const JournalRecord& record);

// The change succeeded: the row goes, then the folder (a folder that stays is ignored).
Result<void, LibraryError> journal_complete(EngineState& engine, Journal&& journal);

// Every stored document, oldest first.
Result<std::vector<JournalRecord>, LibraryError> journals_list(EngineState& engine);

// ---- steps ---------------------------------------------------------------------------------

// One CreateDir per missing folder, outermost first, each recorded before it is made.
Result<void, LibraryError> journal_create_dir(EngineState& engine, Journal& journal,
                                              const std::filesystem::path& folder);

// Backs up the present content (when there is one), records WriteFile, writes the bytes.
Result<void, LibraryError> journal_write_file(EngineState& engine, Journal& journal,
                                              const std::filesystem::path& path,
                                              std::string_view bytes);

// Backs up the file, records RemoveFile with its permission bits, removes it.
Result<void, LibraryError> journal_remove_file(EngineState& engine, Journal& journal,
                                               const std::filesystem::path& path);

// Reads the link's target, records RemoveLink, removes the link.
Result<void, LibraryError> journal_remove_link(EngineState& engine, Journal& journal,
                                               const std::filesystem::path& link);

// Records Rename (with the moved entry's identity) and renames without ever replacing what
// stands at `to`: NameTaken "{to} already exists; choose a different name".
Result<void, LibraryError> journal_rename(EngineState& engine, Journal& journal,
                                          const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// An entry to move from `from` to `to`.
struct EntryRename {
  std::filesystem::path from;
  std::filesystem::path to;
};
// Asked after the rename at that index took place; its failure ends the renames.
using EntryRenamedCheck = std::function<Result<void, LibraryError>(std::size_t)>;
// journal_rename for many entries with one store of the journal: every Rename stored first, then
// the entries moved in order, each followed by `renamed_check` when given. The first failure
// ends it; the entries not yet moved are still at their `from`.
Result<void, LibraryError> journal_renames(EngineState& engine, Journal& journal,
                                           std::span<const EntryRename> renames,
                                           const EntryRenamedCheck& renamed_check = {});

// Creates the link's missing parents, records MakeLink, makes the directory link.
Result<void, LibraryError> journal_make_link(EngineState& engine, Journal& journal,
                                             const std::filesystem::path& target,
                                             const std::filesystem::path& link);

// As journal_make_link with MakeOwnedLink; records the new link's identity once it exists, and
// takes the step out again when the link could not be made.
Result<void, LibraryError> journal_make_owned_link(EngineState& engine, Journal& journal,
                                                   const std::filesystem::path& target,
                                                   const std::filesystem::path& link);

// A link the system is to own: `link` made, holding `target`.
struct OwnedLinkWanted {
  std::filesystem::path target;
  std::filesystem::path link;
};

// When journal_make_owned_links stores the identities of the links it made.
enum class OwnedLinkIdentities {
  // In a store of their own once the last link is made.
  StoredNow,
  // With the journal's next store (the caller's next step, or none when the journal completes
  // next): until then a stored undo treats the links as after a stop before that store.
  StoredWithNextStore,
};

// journal_make_owned_link for many links with two stores of the document in all (one with
// StoredWithNextStore), where one at a time stores it twice per link: every link's missing
// parents, then every MakeOwnedLink stored before the first link is made, then the links, each
// folder's in order and the folders side by side, then their identities. A link that cannot be
// made stops its folder's links: its step and those of every link not made are taken out again.
Result<void, LibraryError> journal_make_owned_links(
    EngineState& engine, Journal& journal, std::span<const OwnedLinkWanted> links,
    OwnedLinkIdentities identities = OwnedLinkIdentities::StoredNow);

// Replaces the folder link at `dir` by a real folder of links to the entries it pointed at.
Result<void, LibraryError> journal_split_alias(EngineState& engine, Journal& journal,
                                               const std::filesystem::path& dir);

// Runs `forward` and stores the document with Db(`undo`) in one transaction.
Result<void, LibraryError> journal_db_step(EngineState& engine, Journal& journal,
                                           const std::vector<Sql>& forward, std::vector<Sql> undo);

// The change's last step, in place of journal_db_step then journal_complete: runs `forward` and
// deletes the row in one transaction, then removes the folder. Once it succeeded the change is
// settled and nothing of the journal is stored or undone again; when it fails nothing of it is
// stored, and the journal goes to journal_abort as after any failed step.
Result<void, LibraryError> journal_complete_with_db_step(EngineState& engine, Journal& journal,
                                                         const std::vector<Sql>& forward);

// Records NewTree without a fingerprint; the caller then creates and fills the tree.
Result<void, LibraryError> journal_new_tree_begin(EngineState& engine, Journal& journal,
                                                  const std::filesystem::path& path);
// Records the finished tree's fingerprint in its NewTree step (when that is still the last).
Result<void, LibraryError> journal_new_tree_finish(EngineState& engine, Journal& journal,
                                                   const std::filesystem::path& path);

// Records RemoveDir, then removes the empty folder.
Result<void, LibraryError> journal_remove_dir(EngineState& engine, Journal& journal,
                                              const std::filesystem::path& path);

// ---- undo ----------------------------------------------------------------------------------

// Undoes the journal of a failed change and returns the error to report: the change's error
// (with the kept items appended), or RecoveryRequired when the undo stopped.
LibraryError journal_abort(EngineState& engine, Journal&& journal,
                           const LibraryError& change_error);

// Undoes every stored journal, oldest first: one line "{title} ({id}) undone" per journal; then
// clears the journal folders that no stored journal names (a change killed while it began or
// completed), keeping every backup they hold. Refuses (Busy) while a journal is still open in
// this process.
Result<std::vector<std::string>, LibraryError> journals_undo_all(EngineState& engine);

// Undoes one journal from its stored document (or the given one when none is stored).
Result<std::vector<Kept>, LibraryError> journal_replay(EngineState& engine,
                                                       const JournalRecord& record);

// Finishes the moves of kept items that are not done yet, then stores the record.
Result<void, LibraryError> journal_kept_moves_finish(EngineState& engine, JournalRecord& record);

// Finishes a keep-current resolution of the refused step and clears `refused` and `resolving`.
Result<void, LibraryError> journal_resolution_finish(EngineState& engine, JournalRecord& record);

// ---- the Codex settings editors the undo of Codex steps needs ------------------------------

// The agent integrations supply them, and the journal uses theirs from the start.
class CodexConfigEditor {
 public:
  virtual ~CodexConfigEditor() = default;

  // The enabled setting of the `plugins` entry named `plugin`: true, false or absent.
  virtual Result<std::optional<bool>, LibraryError> plugin_state_read(
      std::string_view text, std::string_view plugin) const = 0;
  // The text with that entry set, or taken out for absent.
  virtual Result<std::string, LibraryError> plugin_state_write(
      std::string_view text, std::string_view plugin, std::optional<bool> setting) const = 0;
  // The enabled setting of the skill's `skills.config` entry, read against `home`.
  virtual Result<std::optional<bool>, LibraryError> skill_entry_state_read(
      std::string_view text, const std::filesystem::path& home,
      const std::filesystem::path& skill) const = 0;
  // The text with the skill's `skills.config` entry set, or taken out for absent.
  virtual Result<std::string, LibraryError> config_apply_edit(
      std::string_view text, const std::filesystem::path& home, const std::filesystem::path& skill,
      std::optional<bool> setting) const = 0;
};

// Puts another editor in the place of the agents' own for the whole process (tests give a fake);
// null puts the agents' own back. The object must outlive every journal undo that may run.
void set_codex_config_editor(const CodexConfigEditor* editor);
// The editor in use: the replacement when there is one, else the agents' own; never null.
const CodexConfigEditor* codex_config_editor();

}  // namespace kestrom::core
