/*
 * Keeps the recorded library and placement roots in step with the folders on disk. A root is known
 * by its root_id and recognised by the identity of its folder, so binding can follow a folder that
 * moved, and a different folder at a recorded path is noticed. Adding a root goes through
 * root_bind, which checks overlaps and then reuses, moves or inserts a row. A replaced folder is
 * first reviewed without any write, then accepted in a transaction that rewrites the root together
 * with its skills. Identity changes made here are also written to the event log.
 */
#include <set>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/roots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"
#include "library/common.hpp"
#include "library/texts.hpp"

namespace kestrom::core {

using detail::library_identity_text_matches;
using detail::library_path_text;

namespace {

struct RootPathKindRow {
  std::string path;
  std::string kind;
};
inline constexpr auto kRootPathKindRow = sql_row_shape<RootPathKindRow>(
    sql_column("path", &RootPathKindRow::path), sql_column("kind", &RootPathKindRow::kind));

struct PathRow {
  std::string path;
};
inline constexpr auto kPathRow = sql_row_shape<PathRow>(sql_column("path", &PathRow::path));

struct RootIdRow {
  std::string root_id;
};
inline constexpr auto kRootIdRow =
    sql_row_shape<RootIdRow>(sql_column("root_id", &RootIdRow::root_id));

// A root as recorded; which columns a query reads is its shape's business.
struct RootRow {
  std::string root_id;
  std::string path;
  std::string identity;
  std::string kind;
  // Filled only through kRootListingRow. Fields outside the shape a query uses keep their
  // defaults, so code must not read them from that query's rows.
  bool managed = false;
};
inline constexpr auto kRootAtPathRow = sql_row_shape<RootRow>(
    sql_column("root_id", &RootRow::root_id), sql_column("identity", &RootRow::identity),
    sql_column("kind", &RootRow::kind));
inline constexpr auto kRootOfIdRow = sql_row_shape<RootRow>(
    sql_column("path", &RootRow::path), sql_column("identity", &RootRow::identity),
    sql_column("kind", &RootRow::kind));
inline constexpr auto kRootAnyRow = sql_row_shape<RootRow>(
    sql_column("root_id", &RootRow::root_id), sql_column("path", &RootRow::path),
    sql_column("identity", &RootRow::identity), sql_column("kind", &RootRow::kind));
inline constexpr auto kRootWitnessRow = sql_row_shape<RootRow>(
    sql_column("root_id", &RootRow::root_id), sql_column("path", &RootRow::path),
    sql_column("identity", &RootRow::identity));
inline constexpr auto kRootListingRow = sql_row_shape<RootRow>(
    sql_column("root_id", &RootRow::root_id), sql_column("path", &RootRow::path),
    sql_column("identity", &RootRow::identity),
    sql_column(detail::kLibraryManagedExpression, &RootRow::managed));

// Library roots may nest; a library root and a collection placement never overlap; two
// placements overlap only while the one already recorded is inactive.
Result<void, LibraryError> overlap_check(StateStore& store, const std::string& path,
                                         std::string_view kind) {
  // The path itself is left out because a root already recorded there is handled by
  // bind_recorded_at_path, which has its own rules for a change of kind.
  KESTROM_TRY_ASSIGN(auto others, sql_rows_query(store, kRootPathKindRow,
                                                 "SELECT " + sql_columns_text(kRootPathKindRow) +
                                                     " FROM roots WHERE path <> ?1",
                                                 {SqlValue(path)}));
  KESTROM_TRY_ASSIGN(auto active_rows,
                     sql_rows_query(store, kPathRow,
                                    "SELECT " + sql_columns_text(kPathRow) +
                                        " FROM managed_placements WHERE active = 1 AND path <> ?1",
                                    {SqlValue(path)}));
  // Gathered once so that the loop below can tell an active placement from an inactive one without
  // a query per root.
  std::set<std::string> active;
  for (auto& row : active_rows) active.insert(std::move(row.path));
  for (const auto& other : others) {
    if (!paths_overlap(path, other.path)) continue;
    const bool other_managed_active =
        other.kind == kRootKindManaged && active.count(other.path) != 0;
    // Different kinds clash whenever the paths overlap, active or not. With library root /a
    // recorded, library root /a/b passes and managed root /a/b is refused; with managed /a
    // recorded, managed /a/b passes only while /a is inactive.
    if (other.kind != kind || (kind == kRootKindManaged && other_managed_active)) {
      return unexpected(
          LibraryError::conflict(library_texts::overlaps(path, other.kind, other.path)));
    }
  }
  return {};
}

// The root recorded at this path: a kind change is allowed only for an inactive placement's
// folder, the folder must be the recorded one, and another spelling of its witness is rewritten.
Result<std::string, LibraryError> bind_recorded_at_path(
    StateStore& store, const platform::RootHandle& root, const std::string& path,
    const std::string& identity, std::optional<std::string_view> kind, RootRow recorded) {
  // Without a requested kind the recorded one is accepted as it stands.
  if (kind && *kind != recorded.kind) {
    KESTROM_TRY_ASSIGN(
        bool held,
        detail::library_query_flag(
            store,
            "SELECT EXISTS (SELECT 1 FROM managed_placements WHERE path = ?1 AND active = 1)",
            {SqlValue(path)}));
    // A request for a managed root is refused even when no placement is active, so a library
    // folder is not turned into a placement here.
    if (held || *kind == kRootKindManaged) {
      return unexpected(
          LibraryError::conflict(library_texts::kind_clash(path, recorded.kind, *kind)));
    }
    // An inactive placement's folder is released to the person's library.
    KESTROM_TRY(store.execute("UPDATE roots SET kind = 'library' WHERE root_id = ?1",
                              {SqlValue(recorded.root_id)}));
    KESTROM_TRY(identity_event_record(
        store, recorded.root_id, identity_event::kPlacementReleasedToLibrary, std::nullopt, path));
  }
  // This can fail after the kind was updated above, so the function has to run inside the
  // transaction or savepoint that root_bind sets up.
  if (!library_identity_text_matches(root.identity(), recorded.identity)) {
    return unexpected(
        LibraryError::conflict(library_texts::root_replaced_at_bind(path, recorded.root_id)));
  }
  // The identities match here although their texts may differ. The recorded text is brought up to
  // the current one, and the event keeps both.
  if (recorded.identity != identity) {
    KESTROM_TRY(store.execute("UPDATE roots SET identity = ?2 WHERE root_id = ?1",
                              {SqlValue(recorded.root_id), SqlValue(identity)}));
    KESTROM_TRY(identity_event_record(store, recorded.root_id,
                                      identity_event::kRootWitnessRefreshed, recorded.identity,
                                      identity));
  }
  return std::move(recorded.root_id);
}

// Tries three cases in order: a root recorded at this path, a recorded root whose folder now
// stands at this path, and a new root. The first two return the existing root_id, so whatever
// refers to that id stays attached.
Result<std::string, LibraryError> bind_in_transaction(StateStore& store,
                                                      const platform::RootHandle& root,
                                                      const std::string& path,
                                                      const std::string& identity,
                                                      std::optional<std::string_view> kind) {
  KESTROM_TRY_ASSIGN(auto at_path, sql_row_query(store, kRootAtPathRow,
                                                 "SELECT " + sql_columns_text(kRootAtPathRow) +
                                                     " FROM roots WHERE path = ?1",
                                                 {SqlValue(path)}));
  if (at_path) return bind_recorded_at_path(store, root, path, identity, kind, std::move(*at_path));

  // No root at this path: the folder may be a recorded root that was moved here.
  KESTROM_TRY_ASSIGN(auto all,
                     sql_rows_query(store, kRootAnyRow,
                                    "SELECT " + sql_columns_text(kRootAnyRow) + " FROM roots"));
  for (auto& moved : all) {
    // One folder may have more than one identity text, so the rows are compared here in code and
    // not by equality in SQL. The first match is taken.
    if (!library_identity_text_matches(root.identity(), moved.identity)) continue;
    // A move does not change a root's kind, not even for an inactive placement; the caller has to
    // ask for the recorded kind or for none.
    if (kind && *kind != moved.kind) {
      return unexpected(LibraryError::conflict(
          library_texts::moved_with_other_kind(path, moved.kind, moved.path)));
    }
    // Path, identity and binding time change together, while the root_id stays. A path without the
    // new identity text would leave an outdated witness behind.
    KESTROM_TRY(
        store.execute("UPDATE roots SET path = ?2, identity = ?3, bound_at = ?4 WHERE root_id = ?1",
                      {SqlValue(moved.root_id), SqlValue(path), SqlValue(identity),
                       SqlValue(store.now_seconds())}));
    KESTROM_TRY(
        identity_event_record(store, moved.root_id, identity_event::kRootMoved, moved.path, path));
    return std::move(moved.root_id);
  }

  std::string root_id = contracts::new_random_id(store.random());
  KESTROM_TRY(store.execute(
      "INSERT INTO roots (root_id, path, identity, bound_at, kind) VALUES (?1, ?2, ?3, ?4, ?5)",
      {SqlValue(root_id), SqlValue(path), SqlValue(identity), SqlValue(store.now_seconds()),
       SqlValue(kind.value_or(kRootKindLibrary))}));
  return root_id;
}

// Whether the location may hold a root at all.
Result<platform::LocationVerdict, LibraryError> location_verdict(const platform::RootHandle& root) {
  // Two checks share this verdict and differ only in the message. A verdict that cannot be
  // obtained is an error of its own, apart from a location that is refused.
  return platform::root_check_location(root).transform_error(library_error_from_platform);
}

// A refused location is Unsupported, its reason after the folder's path.
Result<void, LibraryError> location_check_naming_path(const platform::RootHandle& root) {
  KESTROM_TRY_ASSIGN(auto verdict, location_verdict(root));
  if (verdict.supported) return {};
  return unexpected(
      LibraryError::unsupported(library_texts::location_refused(root.path(), verdict.reason)));
}

// A refused location is Unsupported with the reason alone.
Result<void, LibraryError> location_check(const platform::RootHandle& root) {
  KESTROM_TRY_ASSIGN(auto verdict, location_verdict(root));
  if (verdict.supported) return {};
  return unexpected(LibraryError::unsupported(std::move(verdict.reason)));
}

// Fills path, identity and kind but not root_id, which the caller already has.
Result<std::optional<RootRow>, LibraryError> root_row_of_id(StateStore& store,
                                                            std::string_view root_id) {
  return sql_row_query(
      store, kRootOfIdRow,
      "SELECT " + sql_columns_text(kRootOfIdRow) + " FROM roots WHERE root_id = ?1",
      {SqlValue(root_id)});
}

}  // namespace

// Records the opened folder as a root and returns its id, new or existing. The overlap check comes
// first, so a clash is reported before any row is written. The location is not checked here;
// library_root_add does that before calling.
Result<std::string, LibraryError> root_bind(EngineState& state, const platform::RootHandle& root,
                                            std::optional<std::string_view> kind) {
  KESTROM_TRY_ASSIGN(auto path, library_path_text(root.path()));
  const std::string identity = platform::file_identity_format(root.identity());
  auto& store = state.store();
  KESTROM_TRY(overlap_check(store, path, kind.value_or(kRootKindLibrary)));
  // Without an open transaction the bind gets one of its own, so that the root's row and its event
  // are written together.
  if (!store.in_transaction()) {
    return store.with_transaction(TransactionMode::Deferred, [&] {
      return bind_in_transaction(store, root, path, identity, kind);
    });
  }
  // Inside the caller's transaction (a batch of reviews) the bind is a savepoint of it: a failed
  // bind takes back only its own rows, and the caller's commit makes the rest durable.
  KESTROM_TRY(store.execute("SAVEPOINT root_bind"));
  auto bound = bind_in_transaction(store, root, path, identity, kind);
  // In SQLite, ROLLBACK TO undoes the rows but leaves the savepoint open, so a RELEASE has to
  // follow. The results of both are dropped to let the caller see the bind's own error.
  if (!bound) {
    (void)store.execute("ROLLBACK TO root_bind");
    (void)store.execute("RELEASE root_bind");
    return bound;
  }
  // Releasing the savepoint hands its rows to the caller's transaction; they become durable only
  // when that one commits.
  KESTROM_TRY(store.execute("RELEASE root_bind"));
  return bound;
}

// Opens the folder, checks that it may hold a root, keeps it apart from the state directory and
// binds it as a library root. The checks stand before root_bind so that a refused folder leaves no
// row.
Result<RootRecord, LibraryError> library_root_add(EngineState& state, std::string_view path) {
  KESTROM_TRY_ASSIGN(auto root, detail::library_root_open(path));
  KESTROM_TRY(location_check_naming_path(root));
  // The overlap test works both ways: a root around the state directory and a root inside it are
  // both refused.
  if (paths_overlap(root.path(), state.path().string())) {
    return unexpected(LibraryError::input(std::string(library_texts::kStateDirNested)));
  }
  KESTROM_TRY_ASSIGN(auto root_id, root_bind(state, root, kRootKindLibrary));
  // Evaluated on the stored row with the expression the listing uses, so a root reads the same
  // right after being added as it does in library_roots_list.
  KESTROM_TRY_ASSIGN(bool managed, detail::library_query_flag(
                                       state.store(),
                                       "SELECT " + std::string(detail::kLibraryManagedExpression) +
                                           " FROM roots WHERE root_id = ?1",
                                       {SqlValue(root_id)}));
  // The status is ok without a further look, because the folder has just been opened and its
  // location accepted.
  return RootRecord{std::move(root_id), root.path(), RootStatus::ok(), managed};
}

// Lists the roots in path order with a status found by looking at each folder now. A missing or
// replaced folder is a status and not an error, so one lost root does not hide the others.
Result<std::vector<RootRecord>, LibraryError> library_roots_list(EngineState& state) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(state.store(), kRootListingRow,
                                               "SELECT " + sql_columns_text(kRootListingRow) +
                                                   " FROM roots ORDER BY path"));
  std::vector<RootRecord> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    RootStatus status = RootStatus::ok();
    auto opened = platform::root_open(row.path);
    if (!opened) {
      // A folder that fails to open is reported as missing, whatever the reason.
      status = RootStatus::missing();
    } else if (!detail::library_same_path_components(opened->path(), row.path) ||
               !library_identity_text_matches(opened->identity(), row.identity)) {
      // The opened folder must answer to the recorded path and carry the recorded identity;
      // failing either one makes it Replaced.
      status = RootStatus::replaced();
    } else {
      // Asked only of the right folder. A refused location is a status, but failing to get a
      // verdict ends the whole listing with an error.
      KESTROM_TRY_ASSIGN(auto verdict, location_verdict(*opened));
      if (!verdict.supported) status = RootStatus::unsupported(verdict.reason);
    }
    // The strings are moved out only now, since the checks above still needed the recorded path
    // and identity.
    out.push_back({std::move(row.root_id), std::move(row.path), std::move(status), row.managed});
  }
  return out;
}

// Rewrites recorded identity texts in their current form where the folder is still the recorded
// one, and returns how many rows changed. Roots that cannot be confirmed are skipped, left as they
// were and not counted.
Result<std::size_t, LibraryError> root_witness_refresh(EngineState& state) {
  auto& store = state.store();
  KESTROM_TRY_ASSIGN(auto rows,
                     sql_rows_query(store, kRootWitnessRow,
                                    "SELECT " + sql_columns_text(kRootWitnessRow) + " FROM roots"));
  std::size_t count = 0;
  for (const auto& row : rows) {
    auto recorded = platform::file_identity_parse(row.identity);
    // A text that does not parse gives nothing to compare the folder with, so there is no ground
    // for replacing it.
    if (!recorded) continue;
    auto opened = platform::root_open(row.path);
    // A folder that is gone or answers to another path is left for library_roots_list to report.
    if (!opened || !detail::library_same_path_components(opened->path(), row.path)) continue;
    if (!detail::library_witness_upgrade_allowed(opened->identity(), *recorded)) continue;
    const std::string fresh = platform::file_identity_format(opened->identity());
    // Each root has a transaction of its own, so an error at a later root does not take back the
    // refreshes already made.
    KESTROM_TRY_ASSIGN(
        bool changed,
        store.with_transaction(TransactionMode::Deferred, [&]() -> Result<bool, LibraryError> {
          // The old identity is part of the condition: if the row was rewritten after it was read
          // above, the update matches nothing and the newer value stands.
          KESTROM_TRY(
              store.execute("UPDATE roots SET identity = ?3 WHERE root_id = ?1 AND identity = ?2",
                            {SqlValue(row.root_id), SqlValue(row.identity), SqlValue(fresh)}));
          // Asked directly after the update, before the event's insert can change the count. When
          // no row was updated, no event is recorded either.
          if (store.changes() != 1) return false;
          KESTROM_TRY(identity_event_record(
              store, row.root_id, identity_event::kRootWitnessRefreshed, row.identity, fresh));
          return true;
        }));
    if (changed) ++count;
  }
  return count;
}

// Reports what accepting the folder now at the root's path would mean, without writing anything.
// The identities it returns are what root_replacement_accept compares when it is given a review,
// so a folder or row that changes in between is noticed.
Result<RootReplacementReview, LibraryError> root_replacement_review(EngineState& state,
                                                                    std::string_view root_id) {
  KESTROM_TRY_ASSIGN(auto row, root_row_of_id(state.store(), root_id));
  // An id without a row is Internal here, whereas root_replacement_accept treats it as the
  // caller's input.
  if (!row) return unexpected(internal_error_from_sql(library_texts::kRootRowMissing));
  KESTROM_TRY_ASSIGN(auto opened, platform::root_open(row->path).transform_error(
                                      [](const platform::PlatformError& error) {
                                        return LibraryError::input(error.message());
                                      }));
  // Asked already at review time, so that a person is not shown a replacement that the accept step
  // would refuse.
  if (auto refusal =
          managed_root_replacement_refusal(row->kind, opened.identity(), row->identity)) {
    return unexpected(std::move(*refusal));
  }
  return RootReplacementReview{opened.path(), row->identity,
                               platform::file_identity_format(opened.identity())};
}

namespace {

// What an accepted replacement writes for one skill of the root.
struct SkillRewrite {
  std::string local_id;
  // Either the fresh identity of a skill proven unchanged or the unknown identity text, which no
  // folder matches until the skill is bound again.
  std::string identity;
  // Goes with the identity: newly captured files for a skill that was kept, the previous records
  // for one that was not.
  std::vector<SkillFileRecord> files;
};

// Examines one skill of a replaced root: only content proven unchanged keeps its witnesses;
// the rest waits for an explicit `library rebind`. Adds the skill's report line.
Result<std::optional<SkillRewrite>, LibraryError> replacement_examine_skill(
    StateStore& store, const platform::RootHandle& opened, const detail::SkillRow& skill,
    std::vector<std::string>& lines) {
  KESTROM_TRY_ASSIGN(auto folder, detail::library_entry_identity(opened, skill.name));
  if (!folder) {
    // A skill without a folder gets a report line but no rewrite, so its row and its file records
    // stay as they are.
    lines.push_back(
        library_texts::rebind_skill_line(skill.name, library_texts::kRebindSkillMissing));
    return std::optional<SkillRewrite>();
  }
  // Read before the files, because they serve twice: to settle the executable flags, and as the
  // records to keep when the content cannot be confirmed.
  KESTROM_TRY_ASSIGN(auto records, detail::skill_file_records(store, skill.local_id));
  auto files = platform::read_skill_files(opened, skill.name);
  if (!files) {
    // An unreadable skill does not stop the acceptance. It loses its witness and keeps its old
    // file records.
    lines.push_back(library_texts::rebind_skill_line(
        skill.name, library_texts::rebind_skill_unreadable(files.error().message())));
    return std::optional<SkillRewrite>(
        SkillRewrite{skill.local_id, std::string(unknown_identity_text()), std::move(records)});
  }
  // Files in a replaced folder can have new identities even when their content is the same.
  // Allowing path matches lets a recorded flag still be found, so the digest below is not changed
  // by a flag that was merely lost.
  auto flags = detail::library_flags_resolve(files->files, records, detail::PathMatches::Allowed);
  // Unlike an unreadable skill, files that cannot form a bundle end the whole acceptance with an
  // error.
  KESTROM_TRY_ASSIGN(auto bundle, bundle_from_entries(files->files, flags));
  const std::string hash = contracts::manifest_digest(bundle.manifest());
  // A skill without a recorded digest has nothing to prove it unchanged and is treated as
  // differing.
  if (skill.bundle_hash && *skill.bundle_hash == hash) {
    lines.push_back(library_texts::rebind_skill_line(skill.name, library_texts::kRebindSkillKept));
    // The content is the same but the folder and its files are other objects on disk, so their new
    // identities are recorded.
    auto capture = skill_files_capture(*folder, files->files, flags);
    return std::optional<SkillRewrite>(
        SkillRewrite{skill.local_id, std::move(capture.identity), std::move(capture.files)});
  }
  lines.push_back(library_texts::rebind_skill_line(skill.name, library_texts::kRebindSkillDiffers));
  return std::optional<SkillRewrite>(
      SkillRewrite{skill.local_id, std::string(unknown_identity_text()), std::move(records)});
}

}  // namespace

// Points a recorded root at the folder now found at the given path and returns the report lines.
// It works in three stages: checks that may refuse, a reading of the skills if the folder is a
// different one, and a single transaction for the writes. An error in the first two stages leaves
// the rows untouched.
Result<std::vector<std::string>, LibraryError> root_replacement_accept(
    EngineState& state, std::string_view root_id, std::string_view path,
    ReplacementAcceptance acceptance, const std::optional<RootReviewIdentities>& review) {
  auto& store = state.store();
  // Comes first, so no root is examined or rewritten while operations are unsettled.
  KESTROM_TRY(operations_require_settled(store));
  KESTROM_TRY_ASSIGN(auto row, root_row_of_id(store, root_id));
  if (!row) return unexpected(LibraryError::input(library_texts::unknown_root(root_id)));
  const RootRow recorded = std::move(*row);

  KESTROM_TRY_ASSIGN(auto opened, detail::library_root_open(path));
  // For a managed root this refuses a different folder even when the caller accepts replacements.
  if (auto refusal =
          managed_root_replacement_refusal(recorded.kind, opened.identity(), recorded.identity)) {
    return unexpected(std::move(*refusal));
  }
  KESTROM_TRY(location_check(opened));
  KESTROM_TRY_ASSIGN(auto path_text, library_path_text(opened.path()));
  const std::string current = platform::file_identity_format(opened.identity());

  // A review only ever accepts a replacement in place, and only of the folder reviewed.
  if (review && (review->recorded_identity != recorded.identity ||
                 review->current_identity != current || path_text != recorded.path)) {
    // Recorded identity, current identity and path must all still be the reviewed ones. If the
    // folder was swapped again after the review, the current identity differs and the acceptance
    // ends here.
    return unexpected(
        LibraryError::conflict(std::string(library_texts::kFolderChangedAfterReview)));
  }
  // Matters when the root is bound at a new path: another root may already be recorded there, and
  // two roots must not share one path. The root's own row is left out, so staying in place passes.
  KESTROM_TRY_ASSIGN(auto other, sql_row_query(store, kRootIdRow,
                                               "SELECT " + sql_columns_text(kRootIdRow) +
                                                   " FROM roots WHERE path = ?1 AND root_id <> ?2",
                                               {SqlValue(path_text), SqlValue(root_id)}));
  if (other) {
    return unexpected(
        LibraryError::conflict(library_texts::path_taken_by_root(path_text, other->root_id)));
  }
  // Separates the two uses of this function: the same folder at a possibly new path is a move, and
  // a different folder is a replacement that needs explicit acceptance.
  const bool same_folder = library_identity_text_matches(opened.identity(), recorded.identity);
  if (!same_folder && acceptance != ReplacementAcceptance::AcceptReplacement) {
    return unexpected(LibraryError::conflict(library_texts::different_folder(path_text, root_id)));
  }

  std::vector<std::string> lines;
  // The line about the root comes first, and a replacement adds the lines of its skills after it
  // in the order they are examined.
  lines.push_back(same_folder ? library_texts::rebind_moved_line(root_id, recorded.path, path_text)
                              : library_texts::rebind_bound_line(root_id, path_text));
  std::vector<SkillRewrite> rewrites;
  // A moved folder is still the recorded one, so its skills keep their witnesses and rewrites
  // stays empty.
  if (!same_folder) {
    // Examine every skill before anything changes.
    KESTROM_TRY_ASSIGN(auto skills, detail::skills_of_root(state, root_id));
    for (const auto& skill : skills) {
      KESTROM_TRY_ASSIGN(auto rewrite, replacement_examine_skill(store, opened, skill, lines));
      // Missing skills give no rewrite. If a root has three skills, one unchanged, one edited and
      // one missing, the report has four lines and two skills are rewritten.
      if (rewrite) rewrites.push_back(std::move(*rewrite));
    }
  }

  KESTROM_TRY(
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        // Read once, so that the root and its skills carry the same time.
        const std::int64_t now = store.now_seconds();
        KESTROM_TRY(store.execute(
            "UPDATE roots SET path = ?2, identity = ?3, bound_at = ?4 WHERE root_id = ?1",
            {SqlValue(root_id), SqlValue(path_text), SqlValue(current), SqlValue(now)}));
        // A move is logged by its paths and a replacement by its identities, in each case the
        // values that tell old from new.
        KESTROM_TRY(same_folder ? identity_event_record(store, root_id, identity_event::kRootMoved,
                                                        recorded.path, path_text)
                                : identity_event_record(store, root_id,
                                                        identity_event::kRootReplacementAccepted,
                                                        recorded.identity, current));
        for (const auto& rewrite : rewrites) {
          // The bundle digest is left alone: for a kept skill it is unchanged, and for the others
          // it still describes the content last recorded.
          KESTROM_TRY(store.execute(
              "UPDATE skills SET identity = ?2, updated_at = ?3 WHERE local_id = ?1",
              {SqlValue(rewrite.local_id), SqlValue(rewrite.identity), SqlValue(now)}));
          // Must follow the skill's own update within this transaction, so that a skill's identity
          // and its file records change together or not at all.
          KESTROM_TRY(skill_files_replace(store, rewrite.local_id, rewrite.files));
          // The new value shows the outcome: an identity for a kept skill, the unknown text for
          // one that waits for a rebind.
          KESTROM_TRY(identity_event_record(store, rewrite.local_id,
                                            identity_event::kSkillRootReplaced, std::nullopt,
                                            rewrite.identity));
        }
        return {};
      }));
  // Reached only when the transaction succeeded, so the caller is not handed a report of changes
  // that were not made.
  return lines;
}

}  // namespace kestrom::core
