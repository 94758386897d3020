#include "kestrom/core/library/roots.hpp"

#include <set>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library/executable_flags.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"
#include "library/common.hpp"
#include "library/roots_internal.hpp"
#include "library/texts.hpp"

namespace kestrom::core {

using manage_detail::identity_text_matches;
using manage_detail::path_to_text;

namespace {

struct OtherRoot {
  std::string path;
  std::string kind;
};

// Library roots may nest; a library root and a collection placement never overlap; two
// placements overlap only while the one already recorded is inactive.
Result<void, LibraryError> overlap_check(StateStore& store, const std::string& path,
                                         std::string_view kind) {
  auto others = store.query_rows("SELECT path, kind FROM roots WHERE path <> ?1", {SqlValue(path)});
  if (!others) return unexpected(std::move(others).error());
  auto active_rows = store.query_rows(
      "SELECT path FROM managed_placements WHERE active = 1 AND path <> ?1", {SqlValue(path)});
  if (!active_rows) return unexpected(std::move(active_rows).error());
  std::set<std::string> active;
  for (const auto& row : *active_rows) {
    auto p = row.text(0);
    if (!p) return unexpected(std::move(p).error());
    active.insert(std::move(*p));
  }
  for (const auto& row : *others) {
    auto other_path = row.text(0);
    if (!other_path) return unexpected(std::move(other_path).error());
    auto other_kind = row.text(1);
    if (!other_kind) return unexpected(std::move(other_kind).error());
    if (!paths_overlap(path, *other_path)) continue;
    const bool other_managed_active =
        *other_kind == kRootKindManaged && active.count(*other_path) != 0;
    if (*other_kind != kind || (kind == kRootKindManaged && other_managed_active)) {
      return unexpected(LibraryError::conflict(texts::overlaps(path, *other_kind, *other_path)));
    }
  }
  return {};
}

Result<std::string, LibraryError> bind_in_transaction(StateStore& store,
                                                      const platform::RootHandle& root,
                                                      const std::string& path,
                                                      const std::string& identity,
                                                      std::optional<std::string_view> kind) {
  auto row = store.query_row("SELECT root_id, identity, kind FROM roots WHERE path = ?1",
                             {SqlValue(path)});
  if (!row) return unexpected(std::move(row).error());
  if (*row) {
    auto root_id = (*row)->text(0);
    auto recorded = (*row)->text(1);
    auto recorded_kind = (*row)->text(2);
    if (!root_id) return unexpected(std::move(root_id).error());
    if (!recorded) return unexpected(std::move(recorded).error());
    if (!recorded_kind) return unexpected(std::move(recorded_kind).error());
    if (kind && *kind != *recorded_kind) {
      auto held = manage_detail::query_flag(
          store, "SELECT EXISTS (SELECT 1 FROM managed_placements WHERE path = ?1 AND active = 1)",
          {SqlValue(path)});
      if (!held) return unexpected(std::move(held).error());
      if (*held || *kind == kRootKindManaged) {
        return unexpected(LibraryError::conflict(texts::kind_clash(path, *recorded_kind, *kind)));
      }
      // An inactive placement's folder is released to the person's library.
      if (auto r = store.execute("UPDATE roots SET kind = 'library' WHERE root_id = ?1",
                                 {SqlValue(*root_id)});
          !r) {
        return unexpected(std::move(r).error());
      }
      if (auto r = identity_event_record(
              store, *root_id, identity_event::kPlacementReleasedToLibrary, std::nullopt, path);
          !r) {
        return unexpected(std::move(r).error());
      }
    }
    if (!identity_text_matches(root.identity(), *recorded)) {
      return unexpected(LibraryError::conflict(texts::root_replaced_at_bind(path, *root_id)));
    }
    if (*recorded != identity) {
      if (auto r = store.execute("UPDATE roots SET identity = ?2 WHERE root_id = ?1",
                                 {SqlValue(*root_id), SqlValue(identity)});
          !r) {
        return unexpected(std::move(r).error());
      }
      if (auto r = identity_event_record(store, *root_id, identity_event::kRootWitnessRefreshed,
                                         *recorded, identity);
          !r) {
        return unexpected(std::move(r).error());
      }
    }
    return std::move(*root_id);
  }

  // No root at this path: the folder may be a recorded root that was moved here.
  auto all = store.query_rows("SELECT root_id, path, identity, kind FROM roots");
  if (!all) return unexpected(std::move(all).error());
  for (const auto& r : *all) {
    auto recorded = r.text(2);
    if (!recorded) return unexpected(std::move(recorded).error());
    if (!identity_text_matches(root.identity(), *recorded)) continue;
    auto root_id = r.text(0);
    auto old_path = r.text(1);
    auto recorded_kind = r.text(3);
    if (!root_id) return unexpected(std::move(root_id).error());
    if (!old_path) return unexpected(std::move(old_path).error());
    if (!recorded_kind) return unexpected(std::move(recorded_kind).error());
    if (kind && *kind != *recorded_kind) {
      return unexpected(
          LibraryError::conflict(texts::moved_with_other_kind(path, *recorded_kind, *old_path)));
    }
    if (auto u = store.execute(
            "UPDATE roots SET path = ?2, identity = ?3, bound_at = ?4 WHERE root_id = ?1",
            {SqlValue(*root_id), SqlValue(path), SqlValue(identity),
             SqlValue(store.now_seconds())});
        !u) {
      return unexpected(std::move(u).error());
    }
    if (auto e =
            identity_event_record(store, *root_id, identity_event::kRootMoved, *old_path, path);
        !e) {
      return unexpected(std::move(e).error());
    }
    return std::move(*root_id);
  }

  std::string root_id = contracts::new_random_id(store.random());
  if (auto r = store.execute(
          "INSERT INTO roots (root_id, path, identity, bound_at, kind) VALUES (?1, ?2, ?3, ?4, ?5)",
          {SqlValue(root_id), SqlValue(path), SqlValue(identity), SqlValue(store.now_seconds()),
           SqlValue(kind.value_or(kRootKindLibrary))});
      !r) {
    return unexpected(std::move(r).error());
  }
  return root_id;
}

// A refused location: Unsupported with `prefix: reason`, or the reason alone.
Result<void, LibraryError> location_check(const platform::RootHandle& root,
                                          std::optional<std::string_view> prefix) {
  auto verdict = platform::root_check_location(root);
  if (!verdict) return unexpected(library_error_from_platform(verdict.error()));
  if (verdict->supported) return {};
  return unexpected(LibraryError::unsupported(prefix ? texts::with_cause(*prefix, verdict->reason)
                                                     : verdict->reason));
}

struct RootRow {
  std::string path;
  std::string identity;
  std::string kind;
};

Result<std::optional<RootRow>, LibraryError> root_row(StateStore& store, std::string_view root_id) {
  auto row = store.query_row("SELECT path, identity, kind FROM roots WHERE root_id = ?1",
                             {SqlValue(root_id)});
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<RootRow>();
  auto path = (*row)->text(0);
  auto identity = (*row)->text(1);
  auto kind = (*row)->text(2);
  if (!path) return unexpected(std::move(path).error());
  if (!identity) return unexpected(std::move(identity).error());
  if (!kind) return unexpected(std::move(kind).error());
  return std::optional<RootRow>(RootRow{std::move(*path), std::move(*identity), std::move(*kind)});
}

}  // namespace

Result<std::string, LibraryError> root_bind(EngineState& state, const platform::RootHandle& root,
                                            std::optional<std::string_view> kind) {
  auto path = path_to_text(root.path());
  if (!path) return unexpected(std::move(path).error());
  const std::string identity = platform::file_identity_format(root.identity());
  auto& store = state.store();
  if (auto r = overlap_check(store, *path, kind.value_or(kRootKindLibrary)); !r) {
    return unexpected(std::move(r).error());
  }
  return store.with_transaction(TransactionMode::Deferred, [&] {
    return bind_in_transaction(store, root, *path, identity, kind);
  });
}

Result<RootRecord, LibraryError> library_root_add(EngineState& state, std::string_view path) {
  auto root = platform::root_open(path);
  if (!root) {
    return unexpected(LibraryError::input(texts::with_cause(path, root.error().message())));
  }
  if (auto r = location_check(*root, root->path()); !r) return unexpected(std::move(r).error());
  if (paths_overlap(root->path(), state.path().string())) {
    return unexpected(LibraryError::input(std::string(texts::kStateDirNested)));
  }
  auto root_id = root_bind(state, *root, kRootKindLibrary);
  if (!root_id) return unexpected(std::move(root_id).error());
  auto managed = manage_detail::query_flag(
      state.store(),
      "SELECT " + std::string(manage_detail::kManagedExpression) + " FROM roots WHERE root_id = ?1",
      {SqlValue(*root_id)});
  if (!managed) return unexpected(std::move(managed).error());
  return RootRecord{std::move(*root_id), root->path(), RootStatus::ok(), *managed};
}

Result<std::vector<RootRecord>, LibraryError> library_roots_list(EngineState& state) {
  auto rows = state.store().query_rows("SELECT root_id, path, identity, " +
                                       std::string(manage_detail::kManagedExpression) +
                                       " FROM roots ORDER BY path");
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<RootRecord> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto root_id = row.text(0);
    auto path = row.text(1);
    auto identity = row.text(2);
    auto managed = row.integer(3);
    if (!root_id) return unexpected(std::move(root_id).error());
    if (!path) return unexpected(std::move(path).error());
    if (!identity) return unexpected(std::move(identity).error());
    if (!managed) return unexpected(std::move(managed).error());
    RootStatus status = RootStatus::ok();
    auto opened = platform::root_open(*path);
    if (!opened) {
      status = RootStatus::missing();
    } else if (!manage_detail::same_path_components(opened->path(), *path) ||
               !identity_text_matches(opened->identity(), *identity)) {
      status = RootStatus::replaced();
    } else {
      auto verdict = platform::root_check_location(*opened);
      if (!verdict) return unexpected(library_error_from_platform(verdict.error()));
      if (!verdict->supported) status = RootStatus::unsupported(verdict->reason);
    }
    out.push_back({std::move(*root_id), std::move(*path), std::move(status), *managed != 0});
  }
  return out;
}

Result<std::size_t, LibraryError> root_witness_refresh(EngineState& state) {
  auto& store = state.store();
  auto rows = store.query_rows("SELECT root_id, path, identity FROM roots");
  if (!rows) return unexpected(std::move(rows).error());
  std::size_t count = 0;
  for (const auto& row : *rows) {
    auto root_id = row.text(0);
    auto path = row.text(1);
    auto identity = row.text(2);
    if (!root_id) return unexpected(std::move(root_id).error());
    if (!path) return unexpected(std::move(path).error());
    if (!identity) return unexpected(std::move(identity).error());
    auto recorded = platform::file_identity_parse(*identity);
    if (!recorded) continue;
    auto opened = platform::root_open(*path);
    if (!opened || !manage_detail::same_path_components(opened->path(), *path)) continue;
    if (!manage_detail::witness_upgrade_allowed(opened->identity(), *recorded)) continue;
    const std::string fresh = platform::file_identity_format(opened->identity());
    auto changed =
        store.with_transaction(TransactionMode::Deferred, [&]() -> Result<bool, LibraryError> {
          if (auto r = store.execute(
                  "UPDATE roots SET identity = ?3 WHERE root_id = ?1 AND identity = ?2",
                  {SqlValue(*root_id), SqlValue(*identity), SqlValue(fresh)});
              !r) {
            return unexpected(std::move(r).error());
          }
          if (store.changes() != 1) return false;
          if (auto r = identity_event_record(store, *root_id, identity_event::kRootWitnessRefreshed,
                                             *identity, fresh);
              !r) {
            return unexpected(std::move(r).error());
          }
          return true;
        });
    if (!changed) return unexpected(std::move(changed).error());
    if (*changed) ++count;
  }
  return count;
}

Result<RootReplacementReview, LibraryError> root_replacement_review(EngineState& state,
                                                                    std::string_view root_id) {
  auto row = root_row(state.store(), root_id);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(internal_error_from_sql("query returned no rows"));
  auto opened = platform::root_open((*row)->path);
  if (!opened) return unexpected(LibraryError::input(opened.error().message()));
  if (auto refusal =
          managed_root_replacement_refusal((*row)->kind, opened->identity(), (*row)->identity)) {
    return unexpected(std::move(*refusal));
  }
  return RootReplacementReview{opened->path(), (*row)->identity,
                               platform::file_identity_format(opened->identity())};
}

namespace {

// What an accepted replacement writes for one skill of the root.
struct SkillRewrite {
  std::string local_id;
  std::string identity;
  std::vector<SkillFileRecord> files;
};

}  // namespace

Result<std::vector<std::string>, LibraryError> root_replacement_accept(
    EngineState& state, std::string_view root_id, std::string_view path, bool accept_replacement,
    const std::optional<RootReviewIdentities>& review) {
  if (auto r = operations_require_settled(state.store()); !r) {
    return unexpected(std::move(r).error());
  }
  auto& store = state.store();
  auto row = root_row(store, root_id);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(LibraryError::input(texts::unknown_root(root_id)));
  const RootRow recorded = std::move(**row);

  auto opened = platform::root_open(path);
  if (!opened) {
    return unexpected(LibraryError::input(texts::with_cause(path, opened.error().message())));
  }
  if (auto refusal =
          managed_root_replacement_refusal(recorded.kind, opened->identity(), recorded.identity)) {
    return unexpected(std::move(*refusal));
  }
  if (auto r = location_check(*opened, std::nullopt); !r) return unexpected(std::move(r).error());
  auto path_text = path_to_text(opened->path());
  if (!path_text) return unexpected(std::move(path_text).error());
  const std::string current = platform::file_identity_format(opened->identity());

  // A review only ever accepts a replacement in place, and only of the folder reviewed.
  if (review && (review->recorded_identity != recorded.identity ||
                 review->current_identity != current || *path_text != recorded.path)) {
    return unexpected(LibraryError::conflict(std::string(texts::kFolderChangedAfterReview)));
  }
  auto other = store.query_row("SELECT root_id FROM roots WHERE path = ?1 AND root_id <> ?2",
                               {SqlValue(*path_text), SqlValue(root_id)});
  if (!other) return unexpected(std::move(other).error());
  if (*other) {
    auto other_id = (*other)->text(0);
    if (!other_id) return unexpected(std::move(other_id).error());
    return unexpected(LibraryError::conflict(texts::path_taken_by_root(*path_text, *other_id)));
  }
  const bool same_folder = identity_text_matches(opened->identity(), recorded.identity);
  if (!same_folder && !accept_replacement) {
    return unexpected(LibraryError::conflict(texts::different_folder(*path_text, root_id)));
  }

  std::vector<std::string> lines;
  lines.push_back(same_folder ? texts::rebind_moved_line(root_id, recorded.path, *path_text)
                              : texts::rebind_bound_line(root_id, *path_text));
  std::vector<SkillRewrite> rewrites;
  if (!same_folder) {
    // Examine every skill before anything changes: only content proven unchanged keeps its
    // witnesses; the rest waits for an explicit `library rebind`.
    auto skills = skills_of_root(state, root_id);
    if (!skills) return unexpected(std::move(skills).error());
    for (const auto& skill : *skills) {
      auto folder = platform::entry_identity(*opened, skill.name);
      if (!folder) return unexpected(library_error_from_platform(folder.error()));
      if (!*folder) {
        lines.push_back(texts::with_cause(skill.name, texts::kRebindSkillMissing));
        continue;
      }
      auto records = manage_internal::skill_file_records(store, skill.local_id);
      if (!records) return unexpected(std::move(records).error());
      auto files = platform::read_skill_files(*opened, skill.name);
      if (!files) {
        lines.push_back(
            texts::with_cause(skill.name, texts::rebind_skill_unreadable(files.error().message())));
        rewrites.push_back({skill.local_id, std::string(unknown_identity_text()), *records});
        continue;
      }
      auto flags = manage_internal::resolve_flags(files->files, *records, true);
      auto bundle = bundle_from_entries(files->files, flags);
      if (!bundle) return unexpected(std::move(bundle).error());
      const std::string hash = contracts::manifest_digest(bundle->manifest());
      if (skill.bundle_hash && *skill.bundle_hash == hash) {
        lines.push_back(texts::with_cause(skill.name, texts::kRebindSkillKept));
        auto capture = skill_files_capture(**folder, files->files, flags);
        rewrites.push_back({skill.local_id, std::move(capture.identity), std::move(capture.files)});
      } else {
        lines.push_back(texts::with_cause(skill.name, texts::kRebindSkillDiffers));
        rewrites.push_back({skill.local_id, std::string(unknown_identity_text()), *records});
      }
    }
  }

  auto written =
      store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
        const std::int64_t now = store.now_seconds();
        if (auto r = store.execute(
                "UPDATE roots SET path = ?2, identity = ?3, bound_at = ?4 WHERE root_id = ?1",
                {SqlValue(root_id), SqlValue(*path_text), SqlValue(current), SqlValue(now)});
            !r) {
          return r;
        }
        auto event = same_folder ? identity_event_record(store, root_id, identity_event::kRootMoved,
                                                         recorded.path, *path_text)
                                 : identity_event_record(store, root_id,
                                                         identity_event::kRootReplacementAccepted,
                                                         recorded.identity, current);
        if (!event) return event;
        for (const auto& rewrite : rewrites) {
          if (auto r = store.execute(
                  "UPDATE skills SET identity = ?2, updated_at = ?3 WHERE local_id = ?1",
                  {SqlValue(rewrite.local_id), SqlValue(rewrite.identity), SqlValue(now)});
              !r) {
            return r;
          }
          if (auto r = skill_files_replace(store, rewrite.local_id, rewrite.files); !r) return r;
          if (auto r =
                  identity_event_record(store, rewrite.local_id, identity_event::kSkillRootReplaced,
                                        std::nullopt, rewrite.identity);
              !r) {
            return r;
          }
        }
        return {};
      });
  if (!written) return unexpected(std::move(written).error());
  return lines;
}

Result<std::optional<std::string>, LibraryError> root_lookup_checked(
    EngineState& state, const platform::RootHandle& root) {
  auto path = path_to_text(root.path());
  if (!path) return unexpected(std::move(path).error());
  auto row = state.store().query_row("SELECT root_id, identity FROM roots WHERE path = ?1",
                                     {SqlValue(*path)});
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto root_id = (*row)->text(0);
  auto identity = (*row)->text(1);
  if (!root_id) return unexpected(std::move(root_id).error());
  if (!identity) return unexpected(std::move(identity).error());
  if (!identity_text_matches(root.identity(), *identity)) {
    return unexpected(LibraryError::conflict(texts::root_lookup_replaced(*path, *root_id)));
  }
  return std::optional<std::string>(std::move(*root_id));
}

Result<std::vector<SkillRow>, LibraryError> skills_of_root(EngineState& state,
                                                           std::string_view root_id) {
  auto rows = state.store().query_rows(
      "SELECT local_id, name, identity, bundle_hash FROM skills WHERE root_id = ?1 ORDER BY name",
      {SqlValue(root_id)});
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<SkillRow> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto local_id = row.text(0);
    auto name = row.text(1);
    auto identity = row.text(2);
    auto hash = row.optional_text(3);
    if (!local_id) return unexpected(std::move(local_id).error());
    if (!name) return unexpected(std::move(name).error());
    if (!identity) return unexpected(std::move(identity).error());
    if (!hash) return unexpected(std::move(hash).error());
    out.push_back({std::move(*local_id), std::move(*name), std::move(*identity), std::move(*hash)});
  }
  return out;
}

}  // namespace kestrom::core
