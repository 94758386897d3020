// The step operations: each records its step in the stored document and only then acts.
#include <algorithm>
#include <map>
#include <set>

#include "journal/engine_access.hpp"
#include "journal/identity.hpp"
#include "journal/journal_internal.hpp"
#include "journal/test_seams.hpp"
#include "journal/texts.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/journal/files.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

namespace fs = std::filesystem;
namespace texts = journal_texts;
using detail::journal_error_from_platform;
using detail::journal_path_display;
using detail::journal_platform_error_text;
using detail::journal_store;
using platform::PlatformError;

namespace {

// Internal "{path}: {error}": a failed operation named by its path.
auto failure_at(const fs::path& path) {
  return [shown = journal_path_display(path)](const PlatformError& error) {
    return journal_error_from_platform(shown, error);
  };
}

// The present content of a file and its permission bits; none when nothing is there.
struct PresentFile {
  std::string bytes;
};

Result<std::optional<PresentFile>, LibraryError> present_content(const fs::path& path) {
  auto read = platform::path_read_file_limited(path.native(), detail::kJournalReadLimit);
  if (read) return std::optional<PresentFile>(PresentFile{std::move(read->bytes)});
  if (read.error().is_not_found()) return std::optional<PresentFile>();
  return unexpected(failure_at(path)(read.error()));
}

}  // namespace

namespace detail {

std::string journal_backup_name(const JournalRecord& record) {
  return texts::backup_name(record.steps.size());
}

}  // namespace detail

Result<void, LibraryError> journal_create_dir(EngineState& engine, Journal& journal,
                                              const fs::path& folder) {
  std::vector<fs::path> missing;
  fs::path current = folder;
  for (;;) {
    KESTROM_TRY_ASSIGN(
        auto details,
        platform::path_entry_details(current.native()).transform_error(failure_at(current)));
    // A broken link counts as present: it is never replaced by a folder.
    if (details) break;
    missing.push_back(current);
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = std::move(parent);
  }
  // A folder made inside the engine's own state (its removed and history areas) is the user's
  // alone, as everything there is; one in the person's folders gets the usual mode.
  const std::string& state = engine.path().native();
  const auto inside_state = [&state](const fs::path& made) {
    return made.native().size() > state.size() && made.native().starts_with(state) &&
           made.native()[state.size()] == '/';
  };
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    KESTROM_TRY(journal_push_step(engine, journal, step::CreateDir{*it}));
    KESTROM_TRY(platform::path_create_dir(it->native()).transform_error(failure_at(*it)));
    if (inside_state(*it)) {
      KESTROM_TRY(platform::path_set_mode(it->native(), 0700).transform_error(failure_at(*it)));
    }
  }
  return {};
}

Result<void, LibraryError> journal_write_file(EngineState& engine, Journal& journal,
                                              const fs::path& path, std::string_view bytes) {
  KESTROM_TRY_ASSIGN(auto previous, present_content(path));
  step::WriteFile record_step{path, std::nullopt, std::nullopt, contracts::sha256_hex(bytes)};
  if (previous) {
    std::string backup = detail::journal_backup_name(journal.record);
    // (2) The backup is durable before the step that names it is stored.
    KESTROM_TRY(detail::file_write_atomic(journal.folder / backup, previous->bytes));
    record_step.backup = std::move(backup);
    record_step.old_sha = contracts::sha256_hex(previous->bytes);
  }
  KESTROM_TRY(journal_push_step(engine, journal, std::move(record_step)));
  return detail::file_write_atomic(path, bytes);
}

Result<void, LibraryError> journal_remove_file(EngineState& engine, Journal& journal,
                                               const fs::path& path) {
  KESTROM_TRY_ASSIGN(auto details,
                     platform::path_entry_details(path.native()).transform_error(failure_at(path)));
  KESTROM_TRY_ASSIGN(auto content,
                     platform::path_read_file_limited(path.native(), detail::kJournalReadLimit)
                         .transform_error(failure_at(path)));
  std::string backup = detail::journal_backup_name(journal.record);
  // (2) The backup is durable before the step that names it is stored.
  KESTROM_TRY(detail::file_write_atomic(journal.folder / backup, content.bytes));
  step::RemoveFile record_step{path, backup, contracts::sha256_hex(content.bytes), std::nullopt,
                               std::nullopt};
  // The undo gives the file back its own permission bits (a private file stays private).
  if (details) record_step.permissions = details->mode;
  KESTROM_TRY(journal_push_step(engine, journal, std::move(record_step)));
  return platform::path_remove_file(path.native()).transform_error(failure_at(path));
}

Result<void, LibraryError> journal_remove_link(EngineState& engine, Journal& journal,
                                               const fs::path& link) {
  KESTROM_TRY_ASSIGN(auto target,
                     platform::path_link_target(link.native()).transform_error(failure_at(link)));
  KESTROM_TRY(journal_push_step(engine, journal, step::RemoveLink{link, fs::path(target)}));
  return detail::link_remove(link).transform_error(failure_at(link));
}

namespace {

// The identity lets the undo prove that what it moves back is what this step moved. An entry
// that cannot be identified is still moved; its undo then falls back to presence alone.
step::Rename rename_step(const fs::path& from, const fs::path& to) {
  std::optional<std::string> identity;
  if (auto read = detail::entry_identity_text(from); read) identity = std::move(*read);
  return step::Rename{from, to, identity};
}

Result<void, LibraryError> entry_rename(const fs::path& from, const fs::path& to) {
  auto renamed = platform::path_move_entry(from.native(), to.native());
  if (renamed) return {};
  const platform::Cause& cause = renamed.error().cause();
  const std::string error = journal_platform_error_text(renamed.error());
  if (cause.is_name_taken()) {
    return unexpected(LibraryError::name_taken(texts::name_taken(journal_path_display(to))));
  }
  if (cause.is_cross_volume()) {
    return unexpected(LibraryError::unsupported(
        texts::cross_volume(journal_path_display(from), journal_path_display(to), error)));
  }
  return unexpected(LibraryError::internal(
      texts::move_failed(journal_path_display(from), journal_path_display(to), error)));
}

}  // namespace

Result<void, LibraryError> journal_rename(EngineState& engine, Journal& journal,
                                          const fs::path& from, const fs::path& to) {
  KESTROM_TRY(journal_push_step(engine, journal, rename_step(from, to)));
  return entry_rename(from, to);
}

Result<void, LibraryError> journal_renames(EngineState& engine, Journal& journal,
                                           std::span<const EntryRename> renames,
                                           const EntryRenamedCheck& renamed_check) {
  if (renames.empty()) return {};
  std::vector<Step> steps;
  steps.reserve(renames.size());
  for (const EntryRename& rename : renames) steps.push_back(rename_step(rename.from, rename.to));
  // (3) Every step stored before the first entry moves, in one store: a stop between two renames
  // leaves the later entries at their `from`, which their undo takes as nothing done.
  KESTROM_TRY(journal_push_steps(engine, journal, std::move(steps)));
  for (std::size_t i = 0; i < renames.size(); ++i) {
    KESTROM_TRY(entry_rename(renames[i].from, renames[i].to));
    if (renamed_check) KESTROM_TRY(renamed_check(i));
  }
  return {};
}

namespace {

Result<void, LibraryError> create_link_parents(EngineState& engine, Journal& journal,
                                               const fs::path& link) {
  fs::path parent = link.parent_path();
  if (parent.empty()) return {};
  return journal_create_dir(engine, journal, parent);
}

// The agents' folders whose links are made at once; a connection's links mostly go into two.
constexpr std::size_t kLinkFoldersAtOnce = 2;

LibraryError link_not_made(const fs::path& link, const PlatformError& error) {
  return LibraryError::unsupported(
      texts::context_failure(journal_path_display(link), journal_platform_error_text(error)));
}

}  // namespace

Result<void, LibraryError> journal_make_link(EngineState& engine, Journal& journal,
                                             const fs::path& target, const fs::path& link) {
  KESTROM_TRY(create_link_parents(engine, journal, link));
  fs::path stored_target = detail::strip_verbatim_prefix(target);
  KESTROM_TRY(journal_push_step(engine, journal, step::MakeLink{link, stored_target}));
  if (auto made = platform::path_make_link(stored_target.native(), link.native()); !made) {
    return unexpected(link_not_made(link, made.error()));
  }
  return {};
}

Result<void, LibraryError> journal_make_owned_link(EngineState& engine, Journal& journal,
                                                   const fs::path& target, const fs::path& link) {
  KESTROM_TRY(create_link_parents(engine, journal, link));
  fs::path stored_target = detail::strip_verbatim_prefix(target);
  KESTROM_TRY(
      journal_push_step(engine, journal, step::MakeOwnedLink{link, stored_target, std::nullopt}));
  if (auto made = platform::path_make_link(stored_target.native(), link.native()); !made) {
    // No link was made, so the step must not make a later undo look for one.
    journal.record.steps.pop_back();
    KESTROM_TRY(journal_store_document(engine, journal.record));
    return unexpected(link_not_made(link, made.error()));
  }
  KESTROM_TRY_ASSIGN(auto identity, detail::entry_identity_text(link));
  if (!identity) return unexpected(LibraryError::conflict(std::string(texts::kNewLinkDisappeared)));
  if (!journal.record.steps.empty()) {
    if (auto* last = std::get_if<step::MakeOwnedLink>(&journal.record.steps.back());
        last != nullptr && last->link == link) {
      last->identity = std::move(*identity);
    }
  }
  return journal_store_document(engine, journal.record);
}

Result<void, LibraryError> journal_make_owned_links(EngineState& engine, Journal& journal,
                                                    std::span<const OwnedLinkWanted> links,
                                                    OwnedLinkIdentities identities) {
  if (links.empty()) return {};
  // Each folder's parents once: the links mostly share a few agents' folders.
  std::set<fs::path> parents;
  for (const OwnedLinkWanted& wanted : links) {
    if (!parents.insert(wanted.link.parent_path()).second) continue;
    KESTROM_TRY(create_link_parents(engine, journal, wanted.link));
  }
  // (3) Every step stored before the first link is made: an undo finds each link or nothing, and
  // one without its identity yet is removed only while it is a link holding its target, as after
  // a stop between a single link's two stores.
  const std::size_t first = journal.record.steps.size();
  std::vector<Step> steps;
  steps.reserve(links.size());
  for (const OwnedLinkWanted& wanted : links) {
    steps.push_back(step::MakeOwnedLink{wanted.link, detail::strip_verbatim_prefix(wanted.target),
                                        std::nullopt});
  }
  KESTROM_TRY(journal_push_steps(engine, journal, std::move(steps)));
  // The links of one folder in their order on one thread, the folders side by side: a folder's
  // new entries take its own lock, so two agents' folders fill at once where one thread waited
  // for each entry in turn.
  std::vector<std::vector<std::size_t>> folders;
  {
    std::map<fs::path, std::size_t> folder_of;
    for (std::size_t i = 0; i < links.size(); ++i) {
      const auto [found, fresh] =
          folder_of.try_emplace(links[i].link.parent_path(), folders.size());
      if (fresh) folders.emplace_back();
      folders[found->second].push_back(i);
    }
  }
  struct Outcome {
    bool made = false;
    std::optional<LibraryError> failure;
  };
  std::vector<Outcome> outcomes(links.size());
  const auto folder_links_make = [&](std::size_t f) {
    detail::EntryIdentityTexts texts_of;
    for (const std::size_t i : folders[f]) {
      auto& made = std::get<step::MakeOwnedLink>(journal.record.steps[first + i]);
      if (auto linked = platform::path_make_link(made.target.native(), made.link.native());
          !linked) {
        outcomes[i].failure = link_not_made(links[i].link, linked.error());
        return;
      }
      outcomes[i].made = true;
      auto identity = texts_of.identity_text(made.link);
      if (!identity) {
        outcomes[i].failure = std::move(identity).error();
        return;
      }
      if (!*identity) {
        outcomes[i].failure = LibraryError::conflict(std::string(texts::kNewLinkDisappeared));
        return;
      }
      made.identity = std::move(**identity);
    }
  };
  {
    platform::WorkerPool pool(std::min<std::size_t>(folders.size(), kLinkFoldersAtOnce) - 1);
    pool.run_each(folders.size(), folder_links_make, platform::WorkKind::Waits);
  }
  const auto failed = std::find_if(outcomes.begin(), outcomes.end(),
                                   [](const Outcome& outcome) { return outcome.failure; });
  if (failed != outcomes.end()) {
    // The links never made: no later undo may look for them.
    std::size_t kept = first;
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (!outcomes[i].made) continue;
      if (kept != first + i)
        journal.record.steps[kept] = std::move(journal.record.steps[first + i]);
      ++kept;
    }
    journal.record.steps.resize(kept);
    KESTROM_TRY(journal_store_document(engine, journal.record));
    return unexpected(std::move(*failed->failure));
  }
  // A stop before the identities are stored leaves the document of (3), whose undo removes each
  // link only while it is a link holding its target: the same whether their store is this one or
  // the caller's next, so a caller that stores the document next spares this one.
  if (identities == OwnedLinkIdentities::StoredWithNextStore) return {};
  return journal_store_document(engine, journal.record);
}

Result<void, LibraryError> journal_split_alias(EngineState& engine, Journal& journal,
                                               const fs::path& dir) {
  KESTROM_TRY_ASSIGN(auto target,
                     platform::path_link_target(dir.native()).transform_error(failure_at(dir)));
  auto resolved = platform::path_resolve(dir.native());
  if (!resolved) return unexpected(LibraryError::input(std::string(texts::kBrokenParentLink)));
  auto alias_failure = [](const PlatformError& e) {
    return journal_error_from_platform(texts::kAliasContext, e);
  };
  KESTROM_TRY_ASSIGN(auto entries,
                     platform::path_list_dir(*resolved).transform_error(alias_failure));
  KESTROM_TRY(journal_push_step(engine, journal, step::SplitAlias{dir, fs::path(target)}));
  KESTROM_TRY(detail::link_remove(dir).transform_error(alias_failure));
  KESTROM_TRY(platform::path_create_dir(dir.native()).transform_error(alias_failure));
  for (const auto& entry : entries) {
    fs::path entry_target = detail::strip_verbatim_prefix(fs::path(*resolved) / entry.name);
    if (auto linked = platform::path_make_link(entry_target.native(), (dir / entry.name).native());
        !linked) {
      return unexpected(LibraryError::unsupported(journal_platform_error_text(linked.error())));
    }
  }
  return {};
}

Result<void, LibraryError> journal_db_step(EngineState& engine, Journal& journal,
                                           const std::vector<Sql>& forward, std::vector<Sql> undo) {
  // The step joins the record for its document, and leaves it again unless the transaction
  // commits: an undo must never run the undo of statements that did not land. Appended in place,
  // where a copy of the record copied every step of a change of hundreds of links.
  journal.record.steps.push_back(step::Db{std::move(undo)});
  const auto not_stored = [&](LibraryError error) {
    journal.record.steps.pop_back();
    return unexpected(std::move(error));
  };
  auto document = journal_record_to_json(journal.record);
  if (!document) return not_stored(std::move(document).error());
  StateStore& store = journal_store(engine);
  // (4) The statements and the document commit together, or neither does.
  auto tx = store.begin(TransactionMode::Deferred);
  if (!tx) return not_stored(std::move(tx).error());
  if (auto ran = detail::journal_sql_run(store, forward); !ran) {
    tx->rollback();
    return not_stored(std::move(ran).error());
  }
  if (auto updated = store.execute(texts::kUpdateDocumentInTransaction,
                                   {SqlValue(journal.record.id), SqlValue(std::move(*document))});
      !updated) {
    tx->rollback();
    return not_stored(std::move(updated).error());
  }
  if (store.changes() == 0) {
    // The journal's row is gone: the change may not land without its undo.
    tx->rollback();
    return not_stored(LibraryError::internal(texts::row_gone(journal.record.id)));
  }
  if (auto committed = tx->commit(); !committed) return not_stored(std::move(committed).error());
  detail::journal_stored_notify(journal.record);
  return {};
}

Result<void, LibraryError> journal_complete_with_db_step(EngineState& engine, Journal& journal,
                                                         const std::vector<Sql>& forward) {
  StateStore& store = journal_store(engine);
  // (4) and (6) in one commit: the statements land with the row's deletion, so the change is
  // settled the moment they land, and until then the stored document undoes every step before.
  KESTROM_TRY(
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        KESTROM_TRY(detail::journal_sql_run(store, forward));
        KESTROM_TRY(store.execute(texts::kDeleteJournal, {SqlValue(journal.record.id)}));
        // The journal's row is gone: the change may not land without its undo.
        if (store.changes() == 0) {
          return unexpected(LibraryError::internal(texts::row_gone(journal.record.id)));
        }
        return {};
      }));
  // The crash tests' seam sees the change as its database step ended it.
  journal.record.steps.push_back(step::Db{});
  detail::journal_stored_notify(journal.record);
  // A folder that cannot be removed only wastes space; recovery clears a leftover.
  (void)detail::entry_remove_any(journal.folder);
  return {};
}

Result<void, LibraryError> journal_new_tree_begin(EngineState& engine, Journal& journal,
                                                  const fs::path& path) {
  return journal_push_step(engine, journal, step::NewTree{path, std::nullopt});
}

Result<void, LibraryError> journal_new_tree_finish(EngineState& engine, Journal& journal,
                                                   const fs::path& path) {
  KESTROM_TRY_ASSIGN(auto fingerprint,
                     detail::tree_fingerprint(path).transform_error([](const PlatformError& e) {
                       return journal_error_from_platform(texts::kStagingContext, e);
                     }));
  if (journal.record.steps.empty()) return {};
  auto* last = std::get_if<step::NewTree>(&journal.record.steps.back());
  if (last == nullptr || last->path != path) return {};
  last->fingerprint = std::move(fingerprint);
  return journal_store_document(engine, journal.record);
}

Result<void, LibraryError> journal_remove_dir(EngineState& engine, Journal& journal,
                                              const fs::path& path) {
  KESTROM_TRY(journal_push_step(engine, journal, step::RemoveDir{path, std::nullopt}));
  return platform::path_remove_dir(path.native()).transform_error(failure_at(path));
}

}  // namespace kestrom::core
