#include "kestrom/core/journal/journal_undo.hpp"

#include <algorithm>

#include "journal/engine_access.hpp"
#include "journal/identity.hpp"
#include "journal/messages.hpp"
#include "journal/path_ops.hpp"
#include "journal/text.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal/agent_settings_editors.hpp"
#include "kestrom/core/journal/journal_files.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {

namespace fs = std::filesystem;
namespace jfs = journal_fs;
namespace text = journal_text;

namespace {

constexpr std::string_view kDeleteJournal = "DELETE FROM file_journals WHERE journal_id = ?1";
constexpr std::string_view kUpdateDocumentInTransaction =
    "UPDATE file_journals SET document = ?2 WHERE journal_id = ?1";
constexpr std::string_view kKeptFolder = "kept";
constexpr std::string_view kKeptFile = "kept.json";

LibraryError context_error(std::string_view context, const IoError& error) {
  return io_error_context(context, error);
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

// "reads as target": the link's stored target equals the recorded one, component by component.
bool reads_as(const fs::path& link, const fs::path& target) {
  auto stored = jfs::read_link(link);
  return stored && fs::path(*stored) == target;
}

// The content digest of the path: none when absent, "present but not a file" as a sentinel.
struct Digest {
  bool present = false;
  bool regular = false;
  std::string sha;
};

Result<Digest, IoError> content_digest(const fs::path& path) {
  auto info = jfs::entry_info(path);
  if (!info) return unexpected(info.error());
  if (info->type == jfs::EntryType::Missing) return Digest{};
  if (info->type != jfs::EntryType::File) return Digest{true, false, {}};
  auto sha = jfs::sha256_regular_file(path);
  if (!sha) {
    if (sha.error().not_found()) return Digest{};
    return unexpected(sha.error());
  }
  return Digest{true, true, std::move(*sha)};
}

bool digest_is(const Digest& d, const std::optional<std::string>& sha) {
  return d.present && d.regular && sha && d.sha == *sha;
}

Result<void, LibraryError> restore_backup(const Undo& undo, const fs::path& path,
                                          const std::string& backup, const std::string& old_sha) {
  auto bytes = jfs::read_regular_file(undo.folder / backup);
  if (!bytes) return unexpected(context_error(text::kJournalBackup, bytes.error()));
  if (contracts::sha256_hex(*bytes) != old_sha) {
    return unexpected(LibraryError::recovery_required(
        text::backup_damaged(path_display(path), path_display(undo.folder))));
  }
  return file_write_atomic(path, *bytes);
}

UndoResult undo_step(Undo&, const step::CreateDir& s) {
  auto info = jfs::entry_info(s.path);
  if (!info) return unexpected(context_error(text::kUndo, info.error()));
  if (info->type != jfs::EntryType::Directory) return done();
  auto names = jfs::list_names(s.path);
  if (!names) return unexpected(context_error(text::kUndo, names.error()));
  if (!names->empty()) return done();  // what someone put there since stays, with its folder
  if (auto removed = jfs::remove_empty_dir(s.path); !removed) {
    return unexpected(context_error(text::kUndo, removed.error()));
  }
  return done();
}

Result<void, LibraryError> keep_aside(Undo& undo, const fs::path& path) {
  fs::path to = undo.folder / std::string(kKeptFolder) / contracts::new_random_id();
  undo.record.kept.push_back(Kept{path, to, false});
  if (auto stored = journal_store_document(undo.engine, undo.record); !stored) return stored;
  return journal_kept_moves_finish(undo.engine, undo.record);
}

UndoResult undo_step(Undo& undo, const step::NewTree& s) {
  if (!path_entry_exists(s.path)) return done();
  auto now = tree_fingerprint(s.path);
  if (!now) return unexpected(context_error(text::kUndo, now.error()));
  if (s.fingerprint && *s.fingerprint == *now) {
    if (auto removed = entry_remove_any(s.path); !removed) {
      return unexpected(context_error(text::kUndo, removed.error()));
    }
    return done();
  }
  // Unfinished or changed since: never deleted, only moved aside.
  if (auto kept = keep_aside(undo, s.path); !kept) return unexpected(std::move(kept).error());
  return done();
}

UndoResult undo_step(Undo&, const step::Rename& s) {
  bool from_present = path_entry_exists(s.from);
  bool to_present = path_entry_exists(s.to);
  if (to_present && !from_present) {
    if (s.identity) {
      // Only the entry this step moved goes back; another one that took its place stays.
      auto same = entry_identity_matches(s.to, *s.identity);
      if (!same)
        return unexpected(
            LibraryError::internal(text::with_context(text::kUndoRename, same.error().message())));
      if (!*same) return refuse(s.to);
    }
    if (auto renamed = jfs::rename_noreplace(s.to, s.from); !renamed) {
      return unexpected(context_error(text::kUndoRename, renamed.error()));
    }
    return done();
  }
  if (from_present && !to_present) return done();
  if (from_present && to_present) {
    // A rename that was refused because its destination was taken left both in place: the entry
    // it would have moved is still at `from`, so there is nothing to take back.
    if (s.identity) {
      auto still_there = entry_identity_matches(s.from, *s.identity);
      if (still_there && *still_there) {
        auto moved = entry_identity_matches(s.to, *s.identity);
        if (moved && !*moved) return done();
      }
    }
    return refuse(s.from);
  }
  return refuse(s.to);
}

UndoResult undo_step(Undo& undo, const step::WriteFile& s) {
  auto d = content_digest(s.path);
  if (!d) return unexpected(context_error(text::kUndo, d.error()));
  if (digest_is(*d, s.new_sha)) {
    if (!s.backup || !s.old_sha) {
      if (auto removed = jfs::remove_file(s.path); !removed) {
        return unexpected(context_error(text::kUndo, removed.error()));
      }
      return done();
    }
    if (auto restored = restore_backup(undo, s.path, *s.backup, *s.old_sha); !restored) {
      return unexpected(std::move(restored).error());
    }
    return done();
  }
  if (d->present) {
    if (digest_is(*d, s.old_sha)) return done();
    return refuse(s.path);
  }
  if (!s.old_sha) return done();
  return refuse(s.path);
}

UndoResult undo_step(Undo& undo, const step::RemoveFile& s) {
  auto d = content_digest(s.path);
  if (!d) return unexpected(context_error(text::kUndo, d.error()));
  if (!d->present) {
    if (auto restored = restore_backup(undo, s.path, s.backup, s.old_sha); !restored) {
      return unexpected(std::move(restored).error());
    }
    return done();
  }
  if (digest_is(*d, s.old_sha)) return done();
  return refuse(s.path);
}

UndoResult undo_step(Undo&, const step::RemoveDir& s) {
  auto info = jfs::entry_info(s.path);
  if (!info) return unexpected(context_error(text::kUndo, info.error()));
  if (info->type == jfs::EntryType::Missing) {
    if (auto made = jfs::make_dir(s.path); !made) {
      return unexpected(context_error(text::kUndo, made.error()));
    }
    return done();
  }
  if (info->type == jfs::EntryType::Directory) return done();
  return refuse(s.path);
}

UndoResult undo_step(Undo&, const step::MakeLink& s) {
  if (reads_as(s.link, s.target)) {
    if (auto removed = link_remove(s.link); !removed) {
      return unexpected(context_error(text::kUndo, removed.error()));
    }
    return done();
  }
  if (!path_entry_exists(s.link)) return done();
  return refuse(s.link);
}

UndoResult undo_step(Undo&, const step::RemoveLink& s) {
  if (reads_as(s.link, s.target)) return done();
  if (path_entry_exists(s.link)) return refuse(s.link);
  if (auto made = jfs::make_symlink(s.target.native(), s.link); !made) {
    return unexpected(context_error(text::kUndo, made.error()));
  }
  return done();
}

UndoResult undo_step(Undo&, const step::MakeOwnedLink& s) {
  auto info = jfs::entry_info(s.link);
  if (!info) return unexpected(context_error(text::kUndoGroupLink, info.error()));
  if (info->type == jfs::EntryType::Missing) return done();
  bool ours = false;
  if (s.identity) {
    auto same = entry_identity_matches(s.link, *s.identity);
    ours = same && *same;
  } else {
    ours = info->type == jfs::EntryType::Link;
  }
  if (ours && reads_as(s.link, s.target)) {
    if (auto removed = link_remove(s.link); !removed) {
      return unexpected(context_error(text::kUndo, removed.error()));
    }
    return done();
  }
  return refuse(s.link);
}

UndoResult undo_step(Undo&, const step::SplitAlias& s) {
  auto info = jfs::entry_info(s.dir);
  if (!info) return unexpected(context_error(text::kUndo, info.error()));
  auto relink = [&]() -> UndoResult {
    if (auto made = jfs::make_symlink(s.target.native(), s.dir); !made) {
      return unexpected(context_error(text::kUndo, made.error()));
    }
    return done();
  };
  switch (info->type) {
    case jfs::EntryType::Missing:
      return relink();
    case jfs::EntryType::Link:
      return reads_as(s.dir, s.target) ? done() : refuse(s.dir);
    case jfs::EntryType::Directory:
      break;
    default:
      return refuse(s.dir);
  }
  auto names = jfs::list_names(s.dir);
  if (!names) return unexpected(context_error(text::kUndo, names.error()));
  for (const auto& name : *names) {
    auto entry = jfs::entry_info(s.dir / name);
    if (!entry || entry->type != jfs::EntryType::Link) return refuse(s.dir);
  }
  for (const auto& name : *names) {
    if (auto removed = link_remove(s.dir / name); !removed) {
      return unexpected(context_error(text::kUndo, removed.error()));
    }
  }
  if (auto removed = jfs::remove_empty_dir(s.dir); !removed) {
    return unexpected(context_error(text::kUndo, removed.error()));
  }
  return relink();
}

// The undo statements and the shortened document commit together, or neither does.
UndoResult undo_step(Undo& undo, const step::Db& s) {
  auto document = journal_record_to_json(undo.record);
  if (!document) return unexpected(std::move(document).error());
  StateStore& store = journal_store(undo.engine);
  auto tx = store.begin(TransactionMode::Deferred);
  if (!tx) return unexpected(std::move(tx).error());
  if (auto ran = journal_sql_run(store, s.undo); !ran) {
    tx->rollback();
    return unexpected(std::move(ran).error());
  }
  if (auto updated = store.execute(kUpdateDocumentInTransaction,
                                   {SqlValue(undo.record.id), SqlValue(std::move(*document))});
      !updated) {
    tx->rollback();
    return unexpected(std::move(updated).error());
  }
  if (store.changes() == 0) {
    tx->rollback();
    return unexpected(LibraryError::internal(text::row_gone(undo.record.id)));
  }
  if (auto committed = tx->commit(); !committed) return unexpected(std::move(committed).error());
  return done();
}

// Codex settings steps: the entry goes back to `before` only while the file still shows `after`.
template <typename Read, typename Write>
UndoResult undo_setting(const fs::path& config, std::optional<bool> before,
                        std::optional<bool> after, Read read, Write write) {
  std::string content;
  if (auto bytes = jfs::read_regular_file(config); bytes) {
    content = std::move(*bytes);
  } else if (!bytes.error().not_found()) {
    return unexpected(context_error(text::kUndoConfig, bytes.error()));
  }
  if (codex_config_editor() == nullptr) {
    return unexpected(LibraryError::internal(std::string(text::kNoCodexEditor)));
  }
  auto now = read(content);
  if (!now) return refuse(config);
  if (*now == before) return done();
  if (*now != after) return refuse(config);
  auto edited = write(content);
  if (!edited) return refuse(config);
  if (auto written = file_write_atomic(config, *edited); !written) {
    return unexpected(std::move(written).error());
  }
  return done();
}

UndoResult undo_step(Undo&, const step::CodexPlugin& s) {
  return undo_setting(
      s.config, s.before, s.after,
      [&](const std::string& t) { return codex_config_editor()->plugin_state_read(t, s.selector); },
      [&](const std::string& t) {
        return codex_config_editor()->plugin_state_write(t, s.selector, s.before);
      });
}

UndoResult undo_step(Undo&, const step::CodexEntry& s) {
  return undo_setting(
      s.config, s.before, s.after,
      [&](const std::string& t) {
        return codex_config_editor()->skill_entry_state_read(t, s.home, s.skill);
      },
      [&](const std::string& t) {
        return codex_config_editor()->config_apply_edit(t, s.home, s.skill, s.before);
      });
}

// The parent folders of every path the steps name, each once, in step order.
std::vector<fs::path> touched_folders(const JournalRecord& record) {
  std::vector<fs::path> folders;
  for (const auto& path : journal_paths(record)) {
    fs::path parent = path.parent_path();
    if (parent.empty()) continue;
    if (std::find(folders.begin(), folders.end(), parent) == folders.end()) {
      folders.push_back(std::move(parent));
    }
  }
  return folders;
}

bool is_temporary_name(std::string_view name) {
  return name.size() > 13 && name.substr(0, 9) == ".kestrom-" &&
         name.substr(name.size() - 4) == ".tmp";
}

void remove_temporaries(const std::vector<fs::path>& folders) {
  for (const auto& folder : folders) {
    auto names = jfs::list_names(folder);
    if (!names) continue;
    for (const auto& name : *names) {
      if (is_temporary_name(name)) (void)entry_remove_any(folder / name);
    }
  }
}

// Moves `from` to `to` by copying when a rename cannot (another volume, say).
Result<void, IoError> copy_into_place(const fs::path& from, const fs::path& to,
                                      const fs::path& partial) {
  if (auto cleared = entry_remove_any(partial); !cleared) return cleared;
  if (auto copied = tree_copy_preserving_links(from, partial); !copied) return copied;
  if (auto renamed = jfs::rename_noreplace(partial, to); !renamed) return renamed;
  return entry_remove_any(from);
}

Result<void, IoError> kept_move(const Kept& item) {
  fs::path partial = partial_sibling_path(item.to);
  bool from_present = path_entry_exists(item.from);
  bool to_present = path_entry_exists(item.to);
  if (!from_present) return {};
  if (!to_present) {
    fs::path parent = item.to.parent_path();
    if (auto made = jfs::make_dir_all(parent.empty() ? item.to : parent); !made) return made;
    if (jfs::rename_noreplace(item.from, item.to)) return {};
    return copy_into_place(item.from, item.to, partial);
  }
  auto a = tree_fingerprint(item.from);
  if (!a) return unexpected(a.error());
  auto b = tree_fingerprint(item.to);
  if (!b) return unexpected(b.error());
  if (*a == *b) return entry_remove_any(item.from);
  if (auto cleared = entry_remove_any(item.to); !cleared) return cleared;
  return copy_into_place(item.from, item.to, partial);
}

}  // namespace

LibraryError journal_undo_refuse(EngineState& engine, JournalRecord& record, Step step,
                                 const fs::path& blocking) {
  record.steps.push_back(std::move(step));
  record.refused = blocking;
  if (auto stored = journal_store_document(engine, record); !stored) return stored.error();
  std::string shown = path_display(blocking);
  return LibraryError::recovery_required(text::changed_after(
      shown, record.title, record.id, shell_quote(record.id), shell_quote(shown),
      path_display(journal_folder_path(engine, record.id))));
}

Result<void, LibraryError> journal_kept_moves_finish(EngineState& engine, JournalRecord& record) {
  bool changed = false;
  for (auto& item : record.kept) {
    if (item.done) continue;
    if (auto moved = kept_move(item); !moved) {
      return unexpected(context_error(text::kKeep, moved.error()));
    }
    (void)entry_remove_any(partial_sibling_path(item.to));
    item.done = true;
    changed = true;
  }
  if (!changed) return {};
  return journal_store_document(engine, record);
}

Result<void, LibraryError> journal_resolution_finish(EngineState& engine, JournalRecord& record) {
  if (auto moved = journal_kept_moves_finish(engine, record); !moved) return moved;
  if (record.steps.empty()) {
    return unexpected(LibraryError::internal(std::string(text::kRefusedStep)));
  }
  Undo undo{engine, record, journal_folder_path(engine, record.id)};
  auto settle = [&](const auto& s) -> Result<bool, LibraryError> {
    using T = std::decay_t<decltype(s)>;
    if constexpr (std::is_same_v<T, step::CreateDir> || std::is_same_v<T, step::NewTree> ||
                  std::is_same_v<T, step::Db>) {
      return false;  // stays for the next undo
    } else if constexpr (std::is_same_v<T, step::Rename>) {
      return !path_entry_exists(s.to);
    } else if constexpr (std::is_same_v<T, step::WriteFile> ||
                         std::is_same_v<T, step::RemoveFile>) {
      std::optional<std::string> backup(s.backup);
      std::optional<std::string> old_sha(s.old_sha);
      if (!backup || !old_sha) return true;
      auto d = content_digest(s.path);
      if (!d) return unexpected(context_error(text::kKeep, d.error()));
      if (digest_is(*d, old_sha)) return true;
      if (auto restored = restore_backup(undo, s.path, *backup, *old_sha); !restored) {
        return unexpected(std::move(restored).error());
      }
      return true;
    } else {
      return true;
    }
  };
  auto take_off = std::visit(settle, record.steps.back());
  if (!take_off) return unexpected(std::move(take_off).error());
  if (*take_off) record.steps.pop_back();
  record.refused.reset();
  record.resolving.reset();
  return journal_store_document(engine, record);
}

std::string journal_kept_suffix(const std::vector<Kept>& kept) {
  if (kept.empty()) return {};
  std::string joined;
  for (const auto& item : kept) {
    if (!joined.empty()) joined += ", ";
    joined += text::kept_item(path_display(item.to), path_display(item.from));
  }
  return std::string(text::kKeptIntro) + joined;
}

Result<std::vector<Kept>, LibraryError> journal_replay(EngineState& engine,
                                                       const JournalRecord& given) {
  fs::path folder = journal_folder_path(engine, given.id);
  auto stored = journals_list(engine);
  if (!stored) return unexpected(std::move(stored).error());
  // The stored document is the one to trust: it lists every step that may have begun.
  JournalRecord record = given;
  for (auto& candidate : *stored) {
    if (candidate.id == given.id) {
      record = std::move(candidate);
      break;
    }
  }
  std::vector<fs::path> touched = touched_folders(record);
  if (auto moved = journal_kept_moves_finish(engine, record); !moved) {
    return unexpected(std::move(moved).error());
  }
  if (record.resolving) {
    if (auto resolved = journal_resolution_finish(engine, record); !resolved) {
      return unexpected(std::move(resolved).error());
    }
  }
  Undo undo{engine, record, folder};
  while (!record.steps.empty()) {
    Step last = std::move(record.steps.back());
    record.steps.pop_back();
    bool is_db = std::holds_alternative<step::Db>(last);
    auto result = std::visit([&](const auto& s) { return undo_step(undo, s); }, last);
    if (!result) return unexpected(std::move(result).error());
    if (result->outcome == Outcome::Refused) {
      return unexpected(journal_undo_refuse(engine, record, std::move(last), result->blocking));
    }
    if (!is_db) {
      if (auto saved = journal_store_document(engine, record); !saved) {
        return unexpected(std::move(saved).error());
      }
    }
  }
  remove_temporaries(touched);
  if (auto deleted = journal_store(engine).execute(kDeleteJournal, {SqlValue(record.id)});
      !deleted) {
    return unexpected(std::move(deleted).error());
  }
  // Settled. What follows only tidies the journal folder; its failures change nothing.
  if (!record.kept.empty()) {
    if (auto names = jfs::list_names(folder); names) {
      for (const auto& name : *names) {
        if (name != kKeptFolder) (void)entry_remove_any(folder / name);
      }
    }
    auto listing = kept_list_to_pretty_json(record.kept);
    (void)file_write_atomic(folder / std::string(kKeptFile), listing ? *listing : std::string());
  } else {
    (void)jfs::remove_tree(folder);
  }
  return record.kept;
}

LibraryError journal_abort(EngineState& engine, Journal&& journal,
                           const LibraryError& change_error) {
  Journal open = std::move(journal);
  auto undone = journal_replay(engine, open.record);
  if (!undone) {
    return LibraryError::recovery_required(
        text::undo_stopped(change_error.display(), undone.error().display()));
  }
  if (undone->empty()) return change_error;
  return library_error_append(change_error, journal_kept_suffix(*undone));
}

Result<std::vector<std::string>, LibraryError> journals_undo_all(EngineState& engine) {
  auto stored = journals_list(engine);
  if (!stored) return unexpected(std::move(stored).error());
  // A change still running here owns its journal; undoing it under the change would race it.
  for (const auto& record : *stored) {
    if (journal_open_in_process(record.id)) {
      return unexpected(LibraryError::busy(std::string(text::kStillRunning)));
    }
  }
  std::vector<std::string> lines;
  for (const auto& record : *stored) {
    auto kept = journal_replay(engine, record);
    if (!kept) return unexpected(std::move(kept).error());
    lines.push_back(text::undone_line(record.title, record.id) + journal_kept_suffix(*kept));
  }
  return lines;
}

}  // namespace kestrom::core
