#include "kestrom/core/journal/journal_steps.hpp"

#include "journal/engine_access.hpp"
#include "journal/identity.hpp"
#include "journal/messages.hpp"
#include "journal/path_ops.hpp"
#include "journal/text.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal/journal_files.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {

namespace fs = std::filesystem;
namespace jfs = journal_fs;
namespace text = journal_text;

namespace {

constexpr std::string_view kUpdateDocumentInTransaction =
    "UPDATE file_journals SET document = ?2 WHERE journal_id = ?1";

LibraryError path_error(const fs::path& path, const IoError& error) {
  return LibraryError::internal(text::with_context(path_display(path), error.text));
}

// Reads the present content of a file; none when nothing is there.
Result<std::optional<std::string>, LibraryError> present_content(const fs::path& path) {
  auto bytes = jfs::read_regular_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().not_found()) return std::optional<std::string>();
  return unexpected(path_error(path, bytes.error()));
}

}  // namespace

std::string journal_backup_name(const JournalRecord& record) {
  return "file-" + std::to_string(record.steps.size());
}

Result<void, LibraryError> journal_create_dir(EngineState& engine, Journal& journal,
                                              const fs::path& folder) {
  std::vector<fs::path> missing;
  fs::path current = folder;
  for (;;) {
    auto info = jfs::entry_info(current);
    if (!info) return unexpected(path_error(current, info.error()));
    // A broken link counts as present: it is never replaced by a folder.
    if (info->type != jfs::EntryType::Missing) break;
    missing.push_back(current);
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto stored = journal_push_step(engine, journal, step::CreateDir{*it}); !stored) {
      return stored;
    }
    if (auto made = jfs::make_dir(*it); !made) return unexpected(path_error(*it, made.error()));
  }
  return {};
}

Result<void, LibraryError> journal_write_file(EngineState& engine, Journal& journal,
                                              const fs::path& path, std::string_view bytes) {
  auto previous = present_content(path);
  if (!previous) return unexpected(std::move(previous).error());
  step::WriteFile record_step{path, std::nullopt, std::nullopt, contracts::sha256_hex(bytes)};
  if (*previous) {
    std::string backup = journal_backup_name(journal.record);
    if (auto saved = file_write_atomic(journal.folder / backup, **previous); !saved) return saved;
    record_step.backup = std::move(backup);
    record_step.old_sha = contracts::sha256_hex(**previous);
  }
  if (auto stored = journal_push_step(engine, journal, std::move(record_step)); !stored) {
    return stored;
  }
  return file_write_atomic(path, bytes);
}

Result<void, LibraryError> journal_remove_file(EngineState& engine, Journal& journal,
                                               const fs::path& path) {
  auto content = jfs::read_regular_file(path);
  if (!content) return unexpected(path_error(path, content.error()));
  std::string backup = journal_backup_name(journal.record);
  if (auto saved = file_write_atomic(journal.folder / backup, *content); !saved) return saved;
  step::RemoveFile record_step{path, backup, contracts::sha256_hex(*content), std::nullopt};
  if (auto stored = journal_push_step(engine, journal, std::move(record_step)); !stored) {
    return stored;
  }
  if (auto removed = jfs::remove_file(path); !removed) {
    return unexpected(path_error(path, removed.error()));
  }
  return {};
}

Result<void, LibraryError> journal_remove_link(EngineState& engine, Journal& journal,
                                               const fs::path& link) {
  auto target = jfs::read_link(link);
  if (!target) return unexpected(path_error(link, target.error()));
  if (auto stored = journal_push_step(engine, journal, step::RemoveLink{link, fs::path(*target)});
      !stored) {
    return stored;
  }
  if (auto removed = link_remove(link); !removed) {
    return unexpected(path_error(link, removed.error()));
  }
  return {};
}

Result<void, LibraryError> journal_rename(EngineState& engine, Journal& journal,
                                          const fs::path& from, const fs::path& to) {
  // The identity lets the undo prove that what it moves back is what this step moved. An entry
  // that cannot be identified is still moved; its undo then falls back to presence alone.
  std::optional<std::string> identity;
  if (auto read = entry_identity_text(from); read) identity = std::move(*read);
  if (auto stored = journal_push_step(engine, journal, step::Rename{from, to, identity}); !stored) {
    return stored;
  }
  auto renamed = jfs::rename_noreplace(from, to);
  if (renamed) return {};
  const IoError& error = renamed.error();
  if (error.code == EEXIST || error.code == ENOTEMPTY) {
    return unexpected(LibraryError::name_taken(text::name_taken(path_display(to))));
  }
  if (error.code == EXDEV) {
    return unexpected(LibraryError::unsupported(
        text::cross_volume(path_display(from), path_display(to), error.text)));
  }
  return unexpected(
      LibraryError::internal(text::move_failed(path_display(from), path_display(to), error.text)));
}

namespace {

Result<void, LibraryError> create_link_parents(EngineState& engine, Journal& journal,
                                               const fs::path& link) {
  fs::path parent = link.parent_path();
  if (parent.empty()) return {};
  return journal_create_dir(engine, journal, parent);
}

}  // namespace

Result<void, LibraryError> journal_make_link(EngineState& engine, Journal& journal,
                                             const fs::path& target, const fs::path& link) {
  if (auto parents = create_link_parents(engine, journal, link); !parents) return parents;
  fs::path stored_target = strip_verbatim_prefix(target);
  if (auto stored = journal_push_step(engine, journal, step::MakeLink{link, stored_target});
      !stored) {
    return stored;
  }
  if (auto made = jfs::make_symlink(stored_target.native(), link); !made) {
    return unexpected(
        LibraryError::unsupported(text::with_context(path_display(link), made.error().text)));
  }
  return {};
}

Result<void, LibraryError> journal_make_owned_link(EngineState& engine, Journal& journal,
                                                   const fs::path& target, const fs::path& link) {
  if (auto parents = create_link_parents(engine, journal, link); !parents) return parents;
  fs::path stored_target = strip_verbatim_prefix(target);
  if (auto stored = journal_push_step(engine, journal,
                                      step::MakeOwnedLink{link, stored_target, std::nullopt});
      !stored) {
    return stored;
  }
  if (auto made = jfs::make_symlink(stored_target.native(), link); !made) {
    // No link was made, so the step must not make a later undo look for one.
    journal.record.steps.pop_back();
    if (auto stored = journal_store_document(engine, journal.record); !stored) return stored;
    return unexpected(
        LibraryError::unsupported(text::with_context(path_display(link), made.error().text)));
  }
  auto identity = entry_identity_text(link);
  if (!identity) return unexpected(std::move(identity).error());
  if (!*identity) return unexpected(LibraryError::conflict(std::string(text::kNewLinkDisappeared)));
  if (!journal.record.steps.empty()) {
    if (auto* last = std::get_if<step::MakeOwnedLink>(&journal.record.steps.back());
        last != nullptr && last->link == link) {
      last->identity = std::move(*identity);
    }
  }
  return journal_store_document(engine, journal.record);
}

Result<void, LibraryError> journal_split_alias(EngineState& engine, Journal& journal,
                                               const fs::path& dir) {
  auto target = jfs::read_link(dir);
  if (!target) return unexpected(path_error(dir, target.error()));
  std::error_code ec;
  fs::path resolved = fs::canonical(dir, ec);
  if (ec) return unexpected(LibraryError::input(std::string(text::kBrokenParentLink)));
  auto names = jfs::list_names(resolved);
  if (!names) {
    return unexpected(
        LibraryError::internal(text::with_context(text::kAliasContext, names.error().text)));
  }
  if (auto stored = journal_push_step(engine, journal, step::SplitAlias{dir, fs::path(*target)});
      !stored) {
    return stored;
  }
  if (auto removed = link_remove(dir); !removed) {
    return unexpected(
        LibraryError::internal(text::with_context(text::kAliasContext, removed.error().text)));
  }
  if (auto made = jfs::make_dir(dir); !made) {
    return unexpected(io_error_context(text::kAliasContext, made.error()));
  }
  for (const auto& name : *names) {
    fs::path entry_target = strip_verbatim_prefix(resolved / name);
    if (auto linked = jfs::make_symlink(entry_target.native(), dir / name); !linked) {
      return unexpected(LibraryError::unsupported(linked.error().text));
    }
  }
  return {};
}

Result<void, LibraryError> journal_db_step(EngineState& engine, Journal& journal,
                                           const std::vector<Sql>& forward, std::vector<Sql> undo) {
  JournalRecord next = journal.record;
  next.steps.push_back(step::Db{std::move(undo)});
  auto document = journal_record_to_json(next);
  if (!document) return unexpected(std::move(document).error());
  StateStore& store = journal_store(engine);
  auto tx = store.begin(TransactionMode::Deferred);
  if (!tx) return unexpected(std::move(tx).error());
  if (auto ran = journal_sql_run(store, forward); !ran) {
    tx->rollback();
    return ran;
  }
  if (auto updated = store.execute(kUpdateDocumentInTransaction,
                                   {SqlValue(next.id), SqlValue(std::move(*document))});
      !updated) {
    tx->rollback();
    return updated;
  }
  if (store.changes() == 0) {
    // The journal's row is gone: the change may not land without its undo.
    tx->rollback();
    return unexpected(LibraryError::internal(text::row_gone(next.id)));
  }
  if (auto committed = tx->commit(); !committed) return committed;
  journal.record = std::move(next);
  return {};
}

Result<void, LibraryError> journal_new_tree_begin(EngineState& engine, Journal& journal,
                                                  const fs::path& path) {
  return journal_push_step(engine, journal, step::NewTree{path, std::nullopt});
}

Result<void, LibraryError> journal_new_tree_finish(EngineState& engine, Journal& journal,
                                                   const fs::path& path) {
  auto fingerprint = tree_fingerprint(path);
  if (!fingerprint) return unexpected(io_error_context(text::kStagingContext, fingerprint.error()));
  if (journal.record.steps.empty()) return {};
  auto* last = std::get_if<step::NewTree>(&journal.record.steps.back());
  if (last == nullptr || last->path != path) return {};
  last->fingerprint = std::move(*fingerprint);
  return journal_store_document(engine, journal.record);
}

Result<void, LibraryError> journal_remove_dir(EngineState& engine, Journal& journal,
                                              const fs::path& path) {
  if (auto stored = journal_push_step(engine, journal, step::RemoveDir{path, std::nullopt});
      !stored) {
    return stored;
  }
  if (auto removed = jfs::remove_empty_dir(path); !removed) {
    return unexpected(path_error(path, removed.error()));
  }
  return {};
}

Result<void, LibraryError> journal_codex_entry_write(EngineState& engine, Journal& journal,
                                                     const fs::path& config, const fs::path& home,
                                                     const fs::path& skill,
                                                     std::optional<bool> before,
                                                     std::optional<bool> after,
                                                     std::string_view new_text) {
  // A config.toml that is a link is written where the link leads, and the step names that file.
  fs::path file = config;
  if (auto info = jfs::entry_info(config); info && info->type == jfs::EntryType::Link) {
    std::error_code ec;
    fs::path resolved = fs::canonical(config, ec);
    if (ec) {
      return unexpected(LibraryError::internal(
          text::with_context(path_display(config), io_error_from_code(ec.value()).text)));
    }
    file = std::move(resolved);
  }
  if (auto stored =
          journal_push_step(engine, journal, step::CodexEntry{file, home, skill, before, after});
      !stored) {
    return stored;
  }
  return file_write_atomic(file, new_text);
}

}  // namespace kestrom::core
