// Undoing file journals, last step first. Each step's undo looks at the disk first and acts only
// on what is still exactly what the journal left; see journal.cpp for the durability order.
#include <algorithm>
#include <mutex>
#include <set>

#include "journal/engine_access.hpp"
#include "journal/identity.hpp"
#include "journal/journal_internal.hpp"
#include "journal/record.hpp"
#include "journal/texts.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/journal/files.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace fs = std::filesystem;
namespace texts = journal_texts;
using detail::entry_remove_any;
using detail::journal_error_from_platform;
using detail::journal_path_display;
using detail::journal_store;
using platform::EntryKind;
using platform::PlatformError;

namespace {

// Ids of the journals whose undo behind journal_abort a disk refused in this process, which the
// next change finishes (journals_waiting_for_room_finish; the folder's marker file tells a later
// process the same); whichever replay settles one takes its id away.
struct UndosWaitingForRoom {
  std::mutex mutex;
  std::set<std::string, std::less<>> ids;
};

UndosWaitingForRoom& undos_waiting_for_room() {
  static UndosWaitingForRoom registry;
  return registry;
}

void undo_waiting_for_room_add(const std::string& id) {
  auto& registry = undos_waiting_for_room();
  std::lock_guard lock(registry.mutex);
  registry.ids.insert(id);
}

void undo_waiting_for_room_remove(std::string_view id) {
  auto& registry = undos_waiting_for_room();
  std::lock_guard lock(registry.mutex);
  if (auto found = registry.ids.find(id); found != registry.ids.end()) registry.ids.erase(found);
}

bool undo_waiting_for_room_has(std::string_view id) {
  auto& registry = undos_waiting_for_room();
  std::lock_guard lock(registry.mutex);
  return registry.ids.find(id) != registry.ids.end();
}

// A failed file operation of the undo, under one of the undo's contexts.
auto failure_in(std::string_view context) {
  return
      [context](const PlatformError& error) { return journal_error_from_platform(context, error); };
}

// The undo of one journal: its record, its folder, and the engine it runs on.
struct Undo {
  EngineState& engine;
  JournalRecord& record;
  fs::path folder;
};

// What a step's undo decided, when it did not fail.
enum class Outcome { Done, Refused };

struct StepResult {
  Outcome outcome = Outcome::Done;
  fs::path blocking;  // for Refused
};

using UndoResult = Result<StepResult, LibraryError>;

StepResult done() { return {}; }
StepResult refuse(fs::path path) { return {Outcome::Refused, std::move(path)}; }

// What is at a path, without following it; none when absent.
using Details = std::optional<platform::PathEntryDetails>;

Result<Details, PlatformError> details_of(const fs::path& path) {
  return platform::path_entry_details(path.native());
}

bool is_link(const Details& d) { return d && d->symbolic_link; }
bool is_real_folder(const Details& d) { return d && d->kind == EntryKind::Directory; }

// "reads as target": the link's stored target equals the recorded one, component by component.
bool reads_as(const fs::path& link, const fs::path& target) {
  auto stored = platform::path_link_target(link.native());
  return stored && fs::path(*stored) == target;
}

// The content digest of the path: none when absent, "present but not a file" as a sentinel.
struct Digest {
  bool present = false;
  bool regular = false;
  std::string sha;
};

Result<Digest, PlatformError> content_digest(const fs::path& path) {
  KESTROM_TRY_ASSIGN(auto details, details_of(path));
  if (!details) return Digest{};
  if (details->kind != EntryKind::File) return Digest{true, false, {}};
  auto sha = platform::path_file_sha256(path.native(), detail::kJournalReadLimit);
  if (!sha) {
    if (sha.error().is_not_found()) return Digest{};
    return unexpected(std::move(sha).error());
  }
  return Digest{true, true, std::move(*sha)};
}

bool digest_is(const Digest& d, const std::optional<std::string>& sha) {
  return d.present && d.regular && sha && d.sha == *sha;
}

Result<void, LibraryError> restore_backup(const Undo& undo, const fs::path& path,
                                          const std::string& backup, const std::string& old_sha,
                                          detail::FileModeChoice mode) {
  KESTROM_TRY_ASSIGN(auto read, platform::path_read_file_limited((undo.folder / backup).native(),
                                                                 detail::kJournalReadLimit)
                                    .transform_error(failure_in(texts::kJournalBackup)));
  if (contracts::sha256_hex(read.bytes) != old_sha) {
    return unexpected(LibraryError::recovery_required(
        texts::backup_damaged(journal_path_display(path), journal_path_display(undo.folder))));
  }
  return detail::file_write_atomic_with_mode(path, read.bytes, mode);
}

// The permission bits a restored file gets: a removed file's own, where the step recorded them.
template <typename S>
detail::FileModeChoice restored_mode(const S& s) {
  if constexpr (std::is_same_v<S, step::RemoveFile>) {
    return detail::FileModeChoice{s.permissions};
  } else {
    return detail::FileModeChoice{};
  }
}

UndoResult undo_step(Undo&, const step::CreateDir& s) {
  KESTROM_TRY_ASSIGN(auto details, details_of(s.path).transform_error(failure_in(texts::kUndo)));
  if (!is_real_folder(details)) return done();
  // A write killed inside this folder leaves a temporary of the journal's own; it is no reason to
  // keep a folder the journal made. What someone put there since stays, with its folder.
  if (!detail::journal_temporaries_clear_reporting_empty(s.path)) {
    KESTROM_TRY(platform::path_list_dir(s.path.native()).transform_error(failure_in(texts::kUndo)));
    return done();
  }
  KESTROM_TRY(platform::path_remove_dir(s.path.native()).transform_error(failure_in(texts::kUndo)));
  return done();
}

Result<void, LibraryError> keep_aside(Undo& undo, const fs::path& path) {
  fs::path to = undo.folder / std::string(texts::kKeptFolder) / contracts::new_random_id();
  undo.record.kept.push_back(Kept{path, to, false});
  // (7) Recorded before it moves: an interrupted move is finished by the next run.
  KESTROM_TRY(journal_store_document(undo.engine, undo.record));
  return journal_kept_moves_finish(undo.engine, undo.record);
}

UndoResult undo_step(Undo& undo, const step::NewTree& s) {
  if (!platform::path_exists(s.path.native())) return done();
  KESTROM_TRY_ASSIGN(auto now,
                     detail::tree_fingerprint(s.path).transform_error(failure_in(texts::kUndo)));
  if (s.fingerprint && *s.fingerprint == now) {
    KESTROM_TRY(entry_remove_any(s.path).transform_error(failure_in(texts::kUndo)));
    return done();
  }
  // Unfinished or changed since: never deleted, only moved aside.
  KESTROM_TRY(keep_aside(undo, s.path));
  return done();
}

UndoResult undo_step(Undo&, const step::Rename& s) {
  bool from_present = platform::path_exists(s.from.native());
  bool to_present = platform::path_exists(s.to.native());
  if (to_present && !from_present) {
    if (s.identity) {
      // Only the entry this step moved goes back; another one that took its place stays.
      auto same = detail::entry_identity_matches(s.to, *s.identity);
      if (!same) {
        return unexpected(LibraryError::internal(
            texts::context_failure(texts::kUndoRename, same.error().message())));
      }
      if (!*same) return refuse(s.to);
    }
    KESTROM_TRY(platform::path_move_entry(s.to.native(), s.from.native())
                    .transform_error(failure_in(texts::kUndoRename)));
    return done();
  }
  if (from_present && !to_present) return done();
  if (from_present && to_present) {
    // A rename that was refused because its destination was taken left both in place: the entry
    // it would have moved is still at `from`, so there is nothing to take back.
    if (s.identity) {
      auto still_there = detail::entry_identity_matches(s.from, *s.identity);
      if (still_there && *still_there) {
        auto moved = detail::entry_identity_matches(s.to, *s.identity);
        if (moved && !*moved) return done();
      }
    }
    return refuse(s.from);
  }
  return refuse(s.to);
}

UndoResult undo_step(Undo& undo, const step::WriteFile& s) {
  KESTROM_TRY_ASSIGN(auto d, content_digest(s.path).transform_error(failure_in(texts::kUndo)));
  if (digest_is(d, s.new_sha)) {
    if (!s.backup || !s.old_sha) {
      KESTROM_TRY(
          platform::path_remove_file(s.path.native()).transform_error(failure_in(texts::kUndo)));
      return done();
    }
    KESTROM_TRY(restore_backup(undo, s.path, *s.backup, *s.old_sha, restored_mode(s)));
    return done();
  }
  if (d.present) {
    if (digest_is(d, s.old_sha)) return done();
    return refuse(s.path);
  }
  if (!s.old_sha) return done();
  return refuse(s.path);
}

UndoResult undo_step(Undo& undo, const step::RemoveFile& s) {
  KESTROM_TRY_ASSIGN(auto d, content_digest(s.path).transform_error(failure_in(texts::kUndo)));
  if (!d.present) {
    KESTROM_TRY(restore_backup(undo, s.path, s.backup, s.old_sha, restored_mode(s)));
    return done();
  }
  if (digest_is(d, s.old_sha)) return done();
  return refuse(s.path);
}

UndoResult undo_step(Undo&, const step::RemoveDir& s) {
  KESTROM_TRY_ASSIGN(auto details, details_of(s.path).transform_error(failure_in(texts::kUndo)));
  if (!details) {
    KESTROM_TRY(
        platform::path_create_dir(s.path.native()).transform_error(failure_in(texts::kUndo)));
    return done();
  }
  if (is_real_folder(details)) return done();
  return refuse(s.path);
}

UndoResult undo_step(Undo&, const step::MakeLink& s) {
  if (reads_as(s.link, s.target)) {
    KESTROM_TRY(detail::link_remove(s.link).transform_error(failure_in(texts::kUndo)));
    return done();
  }
  if (!platform::path_exists(s.link.native())) return done();
  return refuse(s.link);
}

UndoResult undo_step(Undo&, const step::RemoveLink& s) {
  if (reads_as(s.link, s.target)) return done();
  if (platform::path_exists(s.link.native())) return refuse(s.link);
  KESTROM_TRY(platform::path_make_link(s.target.native(), s.link.native())
                  .transform_error(failure_in(texts::kUndo)));
  return done();
}

UndoResult undo_step(Undo&, const step::MakeOwnedLink& s) {
  KESTROM_TRY_ASSIGN(auto details,
                     details_of(s.link).transform_error(failure_in(texts::kUndoGroupLink)));
  if (!details) return done();
  bool ours = false;
  if (s.identity) {
    auto same = detail::entry_identity_matches(s.link, *s.identity);
    ours = same && *same;
  } else {
    ours = is_link(details);
  }
  if (ours && reads_as(s.link, s.target)) {
    KESTROM_TRY(detail::link_remove(s.link).transform_error(failure_in(texts::kUndo)));
    return done();
  }
  return refuse(s.link);
}

UndoResult undo_step(Undo&, const step::SplitAlias& s) {
  KESTROM_TRY_ASSIGN(auto details, details_of(s.dir).transform_error(failure_in(texts::kUndo)));
  auto relink = [&]() -> UndoResult {
    KESTROM_TRY(platform::path_make_link(s.target.native(), s.dir.native())
                    .transform_error(failure_in(texts::kUndo)));
    return done();
  };
  if (!details) return relink();
  if (is_link(details)) return reads_as(s.dir, s.target) ? done() : refuse(s.dir);
  if (!is_real_folder(details)) return refuse(s.dir);
  KESTROM_TRY_ASSIGN(
      auto entries,
      platform::path_list_dir(s.dir.native()).transform_error(failure_in(texts::kUndo)));
  for (const auto& entry : entries) {
    auto inner = details_of(s.dir / entry.name);
    if (!inner || !is_link(*inner)) return refuse(s.dir);
  }
  for (const auto& entry : entries) {
    KESTROM_TRY(detail::link_remove(s.dir / entry.name).transform_error(failure_in(texts::kUndo)));
  }
  KESTROM_TRY(platform::path_remove_dir(s.dir.native()).transform_error(failure_in(texts::kUndo)));
  return relink();
}

// The undo statements and the shortened document commit together, or neither does.
UndoResult undo_step(Undo& undo, const step::Db& s) {
  KESTROM_TRY_ASSIGN(auto document, journal_record_to_json(undo.record));
  StateStore& store = journal_store(undo.engine);
  KESTROM_TRY_ASSIGN(auto tx, store.begin(TransactionMode::Deferred));
  if (auto ran = detail::journal_sql_run(store, s.undo); !ran) {
    tx.rollback();
    return unexpected(std::move(ran).error());
  }
  if (auto updated = store.execute(texts::kUpdateDocumentInTransaction,
                                   {SqlValue(undo.record.id), SqlValue(std::move(document))});
      !updated) {
    tx.rollback();
    return unexpected(std::move(updated).error());
  }
  if (store.changes() == 0) {
    tx.rollback();
    return unexpected(LibraryError::internal(texts::row_gone(undo.record.id)));
  }
  KESTROM_TRY(tx.commit());
  return done();
}

// Codex settings steps: the entry goes back to `before` only while the file still shows `after`.
// A file the step created and that holds nothing else goes again, rather than staying empty.
enum class ConfigMade { Existed, ByStep };

template <typename Read, typename Write>
UndoResult undo_setting(const fs::path& config, std::optional<bool> before,
                        std::optional<bool> after, ConfigMade made, Read read, Write write) {
  std::string content;
  if (auto bytes = platform::path_read_file_limited(config.native(), detail::kJournalReadLimit);
      bytes) {
    content = std::move(bytes->bytes);
  } else if (!bytes.error().is_not_found()) {
    return unexpected(journal_error_from_platform(texts::kUndoConfig, bytes.error()));
  }
  auto now = read(content);
  if (!now) return refuse(config);
  if (*now == before) return done();
  if (*now != after) return refuse(config);
  auto edited = write(content);
  if (!edited) return refuse(config);
  if (made == ConfigMade::ByStep && edited->empty()) {
    KESTROM_TRY(platform::path_remove_file(config.native())
                    .transform_error(failure_in(texts::kUndoConfig)));
    return done();
  }
  KESTROM_TRY(detail::file_write_atomic(config, *edited));
  return done();
}

UndoResult undo_step(Undo&, const step::CodexPlugin& s) {
  return undo_setting(
      s.config, s.before, s.after, ConfigMade::Existed,
      [&](const std::string& t) { return codex_config_editor()->plugin_state_read(t, s.selector); },
      [&](const std::string& t) {
        return codex_config_editor()->plugin_state_write(t, s.selector, s.before);
      });
}

UndoResult undo_step(Undo&, const step::CodexEntry& s) {
  return undo_setting(
      s.config, s.before, s.after, s.created ? ConfigMade::ByStep : ConfigMade::Existed,
      [&](const std::string& t) {
        return codex_config_editor()->skill_entry_state_read(t, s.home, s.skill);
      },
      [&](const std::string& t) {
        return codex_config_editor()->config_apply_edit(t, s.home, s.skill, s.before);
      });
}

// Moves `from` to `to` by copying when a rename cannot (another volume, say).
Result<void, PlatformError> copy_into_place(const fs::path& from, const fs::path& to,
                                            const fs::path& partial) {
  KESTROM_TRY(entry_remove_any(partial));
  KESTROM_TRY(detail::tree_copy_preserving_links(from, partial));
  KESTROM_TRY(platform::path_move_entry(partial.native(), to.native()));
  return entry_remove_any(from);
}

Result<void, PlatformError> kept_move(const Kept& item) {
  fs::path partial = detail::partial_sibling_path(item.to);
  bool from_present = platform::path_exists(item.from.native());
  bool to_present = platform::path_exists(item.to.native());
  if (!from_present) return {};
  if (!to_present) {
    fs::path parent = item.to.parent_path();
    KESTROM_TRY(platform::path_create_dirs((parent.empty() ? item.to : parent).native()));
    if (platform::path_move_entry(item.from.native(), item.to.native())) return {};
    return copy_into_place(item.from, item.to, partial);
  }
  KESTROM_TRY_ASSIGN(auto a, detail::tree_fingerprint(item.from));
  KESTROM_TRY_ASSIGN(auto b, detail::tree_fingerprint(item.to));
  if (a == b) return entry_remove_any(item.from);
  KESTROM_TRY(entry_remove_any(item.to));
  return copy_into_place(item.from, item.to, partial);
}

// Removes the journal's temporaries from every touched folder; failures are ignored.
void remove_temporaries(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders)
    (void)detail::journal_temporaries_clear_reporting_empty(folder);
}

// A journal folder that no stored journal names: a change killed inside journal_begin (an empty
// folder) or journal_complete (backups of files the finished change replaced). A folder holding
// the kept items of a finished undo is the person's and stays. Otherwise everything but the
// journal's temporaries is kept, as the kept items of an undo are: a backup cannot be proved to
// equal any file on disk once the document that named its path is gone.
void settle_unnamed_journal_folder(const fs::path& folder) {
  auto entries = platform::path_list_dir(folder.native());
  if (!entries) return;
  const fs::path kept_folder = folder / std::string(texts::kKeptFolder);
  std::vector<Kept> kept;
  bool has_kept = false;
  for (const auto& entry : *entries) {
    if (entry.name == texts::kKeptFile) return;
    has_kept = has_kept || entry.name == texts::kKeptFolder;
  }
  if (has_kept) {
    // An undo stopped after its row went and before its listing was written (as an older
    // version did): what it kept stays, its temporaries go.
    for (const auto& entry : *entries) {
      if (texts::is_temporary_name(entry.name)) (void)entry_remove_any(folder / entry.name);
    }
    return;
  }
  for (const auto& entry : *entries) {
    const fs::path from = folder / entry.name;
    if (texts::is_temporary_name(entry.name)) {
      (void)entry_remove_any(from);
      continue;
    }
    Kept item{from, kept_folder / entry.name, false};
    if (!kept_move(item)) return;  // left for the next recovery; nothing is lost
    item.done = true;
    kept.push_back(std::move(item));
  }
  if (kept.empty()) {
    (void)entry_remove_any(folder);
    return;
  }
  auto listing = detail::kept_list_to_pretty_json(kept);
  (void)detail::file_write_atomic(folder / std::string(texts::kKeptFile),
                                  listing ? *listing : std::string());
}

}  // namespace

namespace detail {

LibraryError journal_undo_refuse(EngineState& engine, JournalRecord& record, Step step,
                                 const fs::path& blocking) {
  record.steps.push_back(std::move(step));
  record.refused = blocking;
  if (auto stored = journal_store_document(engine, record); !stored) return stored.error();
  std::string shown = journal_path_display(blocking);
  return LibraryError::recovery_required(texts::changed_after(
      shown, record.title, record.id, shell_quote(record.id), shell_quote(shown),
      journal_path_display(journal_folder_path(engine, record.id))));
}

std::string journal_kept_suffix(const std::vector<Kept>& kept) {
  if (kept.empty()) return {};
  std::string joined;
  for (const auto& item : kept) {
    if (!joined.empty()) joined += texts::kept_items_separator();
    joined += texts::kept_item(journal_path_display(item.to), journal_path_display(item.from));
  }
  return texts::kept_suffix(joined);
}

}  // namespace detail

Result<void, LibraryError> journal_kept_moves_finish(EngineState& engine, JournalRecord& record) {
  bool changed = false;
  for (auto& item : record.kept) {
    if (item.done) continue;
    KESTROM_TRY(kept_move(item).transform_error(failure_in(texts::kKeep)));
    (void)entry_remove_any(detail::partial_sibling_path(item.to));
    item.done = true;
    changed = true;
  }
  if (!changed) return {};
  return journal_store_document(engine, record);
}

Result<void, LibraryError> journal_resolution_finish(EngineState& engine, JournalRecord& record) {
  KESTROM_TRY(journal_kept_moves_finish(engine, record));
  if (record.steps.empty()) {
    return unexpected(LibraryError::internal(std::string(texts::kRefusedStep)));
  }
  Undo undo{engine, record, journal_folder_path(engine, record.id)};
  auto settle = [&](const auto& s) -> Result<bool, LibraryError> {
    using T = std::decay_t<decltype(s)>;
    if constexpr (std::is_same_v<T, step::CreateDir> || std::is_same_v<T, step::NewTree> ||
                  std::is_same_v<T, step::Db>) {
      return false;  // stays for the next undo
    } else if constexpr (std::is_same_v<T, step::Rename>) {
      return !platform::path_exists(s.to.native());
    } else if constexpr (std::is_same_v<T, step::WriteFile> ||
                         std::is_same_v<T, step::RemoveFile>) {
      std::optional<std::string> backup(s.backup);
      std::optional<std::string> old_sha(s.old_sha);
      if (!backup || !old_sha) return true;
      KESTROM_TRY_ASSIGN(auto d, content_digest(s.path).transform_error(failure_in(texts::kKeep)));
      if (digest_is(d, old_sha)) return true;
      KESTROM_TRY(restore_backup(undo, s.path, *backup, *old_sha, restored_mode(s)));
      return true;
    } else {
      return true;
    }
  };
  KESTROM_TRY_ASSIGN(bool take_off, std::visit(settle, record.steps.back()));
  if (take_off) record.steps.pop_back();
  record.refused.reset();
  record.resolving.reset();
  return journal_store_document(engine, record);
}

Result<std::vector<Kept>, LibraryError> journal_replay(EngineState& engine,
                                                       const JournalRecord& given) {
  fs::path folder = journal_folder_path(engine, given.id);
  KESTROM_TRY_ASSIGN(auto stored, journals_list(engine));
  // The stored document is the one to trust: it lists every step that may have begun.
  JournalRecord record = given;
  for (auto& candidate : stored) {
    if (candidate.id == given.id) {
      record = std::move(candidate);
      break;
    }
  }
  // (7) The touched folders are stored before the first step is undone, so an undo killed part
  // way still finds the temporaries of steps it had already taken off.
  std::vector<fs::path> touched = detail::journal_touched_folders(record);
  if (record.touched != touched && !record.steps.empty()) {
    record.touched = touched;
    KESTROM_TRY(journal_store_document(engine, record));
  }
  KESTROM_TRY(journal_kept_moves_finish(engine, record));
  if (record.resolving) KESTROM_TRY(journal_resolution_finish(engine, record));
  Undo undo{engine, record, folder};
  while (!record.steps.empty()) {
    Step last = std::move(record.steps.back());
    record.steps.pop_back();
    bool is_db = std::holds_alternative<step::Db>(last);
    KESTROM_TRY_ASSIGN(auto result,
                       std::visit([&](const auto& s) { return undo_step(undo, s); }, last));
    if (result.outcome == Outcome::Refused) {
      return unexpected(
          detail::journal_undo_refuse(engine, record, std::move(last), result.blocking));
    }
    // (7) Stored without the step once it is undone; the Db step's transaction stored it already.
    if (!is_db) KESTROM_TRY(journal_store_document(engine, record));
  }
  // (7) Every temporary is gone before the row: afterwards nothing names these folders.
  remove_temporaries(touched);
  // (7) The kept items' listing, while the row still names the folder: a stop in here (a
  // temporary of the listing left) replays this tidy again. Its failures change nothing.
  if (!record.kept.empty()) {
    if (auto entries = platform::path_list_dir(folder.native()); entries) {
      for (const auto& entry : *entries) {
        if (entry.name != texts::kKeptFolder) (void)entry_remove_any(folder / entry.name);
      }
    }
    auto listing = detail::kept_list_to_pretty_json(record.kept);
    (void)detail::file_write_atomic(folder / std::string(texts::kKeptFile),
                                    listing ? *listing : std::string());
  }
  KESTROM_TRY(journal_store(engine).execute(texts::kDeleteJournal, {SqlValue(record.id)}));
  undo_waiting_for_room_remove(record.id);
  // Settled. What follows only tidies the journal folder; its failures change nothing.
  if (record.kept.empty()) (void)entry_remove_any(folder);
  return record.kept;
}

LibraryError journal_abort(EngineState& engine, Journal&& journal,
                           const LibraryError& change_error) {
  Journal open = std::move(journal);
  auto undone = journal_replay(engine, open.record);
  if (!undone && undone.error().storage_refusal()) {
    // A disk that refuses the undo's writes (the state's disk full, most often the very refusal
    // that ended the change) will take them once the person frees it: the next change in this
    // process finishes this undo before it begins, so the person is told what to free, not to run
    // a recovery.
    undo_waiting_for_room_add(open.record.id);
    // Best effort, for a process started since: an empty file takes no room a full disk lacks
    // more often than a row does.
    (void)platform::path_write_new_file(
        (open.folder / std::string(texts::kUndoWaitsForRoomFile)).native(), "", 0600);
    return change_error.storage_refusal() ? change_error : undone.error();
  }
  if (!undone) {
    return LibraryError::recovery_required(
        texts::undo_stopped(change_error.display(), undone.error().display()));
  }
  if (undone->empty()) return change_error;
  return detail::library_error_append(change_error, detail::journal_kept_suffix(*undone));
}

namespace detail {

Result<void, LibraryError> journals_waiting_for_room_finish(EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto stored, journals_list(engine));
  for (const auto& record : stored) {
    if (journal_open_in_process(record.id)) continue;
    const fs::path marker =
        journal_folder_path(engine, record.id) / std::string(texts::kUndoWaitsForRoomFile);
    if (!undo_waiting_for_room_has(record.id) && !platform::path_exists(marker.native())) {
      continue;
    }
    KESTROM_TRY(journal_replay(engine, record));
  }
  return {};
}

}  // namespace detail

Result<std::vector<std::string>, LibraryError> journals_undo_all(EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto stored, journals_list(engine));
  // A change still running here owns its journal; undoing it under the change would race it.
  for (const auto& record : stored) {
    if (detail::journal_open_in_process(record.id)) {
      return unexpected(LibraryError::busy(std::string(texts::kStillRunning)));
    }
  }
  std::vector<std::string> lines;
  for (const auto& record : stored) {
    KESTROM_TRY_ASSIGN(auto kept, journal_replay(engine, record));
    lines.push_back(texts::undone_line(record.title, record.id) +
                    detail::journal_kept_suffix(kept));
  }
  // Every stored journal is settled now, so a folder no row names is a leftover.
  detail::journal_folders_unnamed_settle(engine);
  return lines;
}

namespace detail {

void journal_folders_unnamed_settle(EngineState& engine) {
  const fs::path journals = journal_folders_path(engine);
  auto folders = platform::path_list_dir(journals.native());
  if (!folders) return;
  for (const auto& entry : *folders) {
    if (entry.kind != EntryKind::Directory || journal_open_in_process(entry.name)) continue;
    settle_unnamed_journal_folder(journals / entry.name);
  }
}

}  // namespace detail

}  // namespace kestrom::core
