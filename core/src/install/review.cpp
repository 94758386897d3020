// Review creation and apply; the durability order of an apply is stated at the top of
// operation.hpp (steps 1 to 3).
#include "install/review.hpp"

#include <map>
#include <optional>

#include "install/finish.hpp"
#include "install/guards.hpp"
#include "install/operation.hpp"
#include "install/paths.hpp"
#include "install/recovery.hpp"
#include "install/strategies.hpp"
#include "install/support.hpp"
#include "install/texts.hpp"
#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"

namespace kestrom::core::detail {
namespace {

namespace text = install_texts;

struct ReviewRow {
  std::string bundle_hash;
  std::string root_path;
  std::string root_identity;
  std::string name;
  std::optional<std::string> prior_digest;
  std::optional<std::string> prior_identity;
  std::int64_t expires_at = 0;
  std::string state;
};
inline constexpr auto kReviewRow = sql_row_shape<ReviewRow>(
    sql_column("bundle_hash", &ReviewRow::bundle_hash),
    sql_column("root_path", &ReviewRow::root_path),
    sql_column("root_identity", &ReviewRow::root_identity), sql_column("name", &ReviewRow::name),
    sql_column("prior_digest", &ReviewRow::prior_digest),
    sql_column("prior_identity", &ReviewRow::prior_identity),
    sql_column("expires_at", &ReviewRow::expires_at), sql_column("state", &ReviewRow::state));

// The bundle a review is made of: a source's own bundle in memory, reviewed where it lies (only
// what the review records is copied from it), or the one read from the source's folder.
struct SourceBundle {
  const contracts::Bundle* in_memory = nullptr;
  std::optional<contracts::Bundle> read;
  std::vector<std::string> ignored;

  const contracts::Bundle& bundle() const { return read ? *read : *in_memory; }
};

Result<SourceBundle, LibraryError> read_source(const ReviewSource& source,
                                               platform::WorkerPool& workers) {
  switch (source.kind) {
    case ReviewSource::Kind::Bundle:
      return SourceBundle{source.bundle_in_memory(), std::nullopt, {}};
    case ReviewSource::Kind::BundleExport: {
      KESTROM_TRY_ASSIGN(auto bundle, read_bundle_directory(source.path));
      return SourceBundle{nullptr, std::move(bundle), {}};
    }
    case ReviewSource::Kind::SkillFolder:
      break;
  }
  auto read = platform::read_bundle_at(source.path, workers);
  if (!read) {
    return unexpected(
        LibraryError::input(text::source_unreadable(source.path, read.error().message())));
  }
  return SourceBundle{nullptr, std::move(read->bundle), std::move(read->skipped)};
}

std::optional<std::string> last_component(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return std::nullopt;
  if (!contracts::is_valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

// The destination root opened, and found outside the engine's state and on a supported
// location.
Result<platform::RootHandle, LibraryError> destination_root_open_checked(
    InstallContext& ctx, const std::string& destination_root) {
  auto root = platform::root_open(destination_root);
  if (!root) {
    return unexpected(LibraryError::input(
        text::destination_root_unopenable(destination_root, root.error().message())));
  }
  const std::string& state_path = ctx.state_root.path();
  if (install_path_within(root->path(), state_path) ||
      install_path_within(state_path, root->path())) {
    return unexpected(LibraryError::input(std::string(text::kNested)));
  }
  KESTROM_TRY_ASSIGN(auto verdict, platform::root_check_location(*root).transform_error(
                                       library_error_from_platform));
  if (!verdict.supported) {
    return unexpected(
        LibraryError::unsupported(text::location_refused(root->path(), verdict.reason)));
  }
  return std::move(*root);
}

// The destination roots a batch of reviews opened and checked, by the path each was given as: the
// reviews of one batch into one root open and check it once, and hold the same folder.
using CheckedRoots = std::map<std::string, platform::RootHandle>;

// A review, with its snapshot passed over when `stored` vouches for it; its root taken from
// `roots` (and kept there once checked).
Result<InstallReview, LibraryError> review_make(InstallContext& ctx, const ReviewSource& source,
                                                const std::string& destination_root,
                                                const std::optional<std::string>& given_name,
                                                const std::optional<std::string>& root_kind,
                                                const SnapshotsStored* stored,
                                                CheckedRoots& roots) {
  KESTROM_TRY(ctx.neighbours.require_settled(ctx.store));
  KESTROM_TRY_ASSIGN(auto read, read_source(source, ctx.workers));
  const contracts::Bundle& bundle = read.bundle();

  auto held = roots.find(destination_root);
  if (held == roots.end()) {
    KESTROM_TRY_ASSIGN(auto checked, destination_root_open_checked(ctx, destination_root));
    held = roots.emplace(destination_root, std::move(checked)).first;
  }
  const platform::RootHandle* root = &held->second;

  std::optional<std::string> name = given_name;
  if (!name && source.kind != ReviewSource::Kind::Bundle) name = last_component(source.path);
  if (!name) return unexpected(LibraryError::input(std::string(text::kNoName)));
  KESTROM_TRY(validate_destination_name(*name));

  KESTROM_TRY_ASSIGN(
      auto exact,
      platform::entry_exact_name(*root, *name).transform_error(library_error_from_platform));
  if (exact) name = *exact;

  KESTROM_TRY_ASSIGN(auto root_id, ctx.neighbours.root_bind(*root, root_kind));

  // A name the exact-name lookup found absent has no prior version to measure: asking again would
  // be a second absence check of the same name. An entry made since is met by the apply, which
  // checks the destination is still as reviewed before it changes anything.
  auto measured = exact
                      ? platform::destination_digest(*root, *name, ctx.workers)
                      : Result<std::optional<platform::DestinationReview>, platform::PlatformError>(
                            std::optional<platform::DestinationReview>());
  if (!measured) {
    const auto& e = measured.error();
    if (e.kind() == platform::PlatformErrorKind::Unsafe ||
        e.kind() == platform::PlatformErrorKind::Unsupported) {
      return unexpected(LibraryError::unsupported(text::unsafe_destination(e.text())));
    }
    return unexpected(library_error_from_platform(e));
  }
  KESTROM_TRY(git_checkout_guard(*root, *measured, *name));
  std::string bundle_hash = contracts::manifest_digest(bundle.manifest());
  // The bundle is stored before the review row that refers to it. One that a store of this
  // process just wrote from these proven bytes (or proved) is not read and hashed again.
  if (stored == nullptr || !ctx.neighbours.snapshot_stored_here(*stored, bundle_hash)) {
    KESTROM_TRY(ctx.neighbours.snapshot_store(bundle));
  }

  InstallReview review;
  review.review_id = contracts::new_random_id(ctx.store.random());
  review.bundle_hash = std::move(bundle_hash);
  review.root = root->path();
  review.name = *name;
  review.destination = install_path_join(root->path(), *name);
  review.prior = *measured;
  review.files = bundle.manifest().files();
  review.ignored = std::move(read.ignored);
  review.total_bytes = contracts::manifest_total_bytes(bundle.manifest());
  const std::int64_t now = ctx.store.now_seconds();
  review.expires_at = now + kReviewValidSeconds;

  std::optional<std::string> prior_digest, prior_identity;
  if (review.prior) {
    prior_digest = review.prior->digest;
    prior_identity = platform::file_identity_format(review.prior->identity);
  }
  KESTROM_TRY(ctx.store.execute(
      "INSERT INTO reviews (review_id, bundle_hash, root_path, root_identity, name, prior_digest, "
      "prior_identity, created_at, expires_at, state, root_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'open', ?10)",
      {review.review_id, review.bundle_hash, review.root,
       platform::file_identity_format(root->identity()), review.name, prior_digest, prior_identity,
       now, review.expires_at, root_id}));
  return review;
}

}  // namespace

Result<InstallReview, LibraryError> review_create_for_root_kind(
    InstallContext& ctx, const ReviewSource& source, const std::string& destination_root,
    const std::optional<std::string>& name, const std::optional<std::string>& root_kind) {
  const auto make = [&] {
    CheckedRoots roots;
    return review_make(ctx, source, destination_root, name, root_kind, nullptr, roots);
  };
  if (ctx.store.in_transaction()) return make();
  // The snapshot's row and the review's row commit together: one wait for the disk, and the
  // review never names a bundle whose row a crash lost. The snapshot's files, folder and name
  // are still flushed before its row is written.
  return ctx.store.with_transaction(TransactionMode::Immediate, make);
}

Result<std::vector<Result<InstallReview, LibraryError>>, LibraryError> review_create_batch(
    InstallContext& ctx, std::span<const ReviewRequest> requests, const SnapshotsStored* stored) {
  std::vector<Result<InstallReview, LibraryError>> reviews;
  reviews.reserve(requests.size());
  // One commit for every review of the batch; each review's rows are what it writes alone. Inside
  // a transaction of the caller the rows commit with it.
  std::optional<Transaction> tx;
  if (!ctx.store.in_transaction()) {
    KESTROM_TRY_ASSIGN(Transaction begun, ctx.store.begin(TransactionMode::Immediate));
    tx.emplace(std::move(begun));
  }
  CheckedRoots roots;
  for (const ReviewRequest& request : requests) {
    reviews.push_back(review_make(ctx, request.source, request.destination_root, request.name,
                                  request.root_kind, stored, roots));
    // A failure that ended the transaction took the batch's earlier rows with it.
    if (!reviews.back() && !ctx.store.in_transaction()) {
      return unexpected(std::move(reviews.back()).error());
    }
  }
  if (tx) KESTROM_TRY(tx->commit());
  return reviews;
}

Result<InstallReview, LibraryError> review_create(InstallContext& ctx, const ReviewSource& source,
                                                  const std::string& destination_root,
                                                  const std::optional<std::string>& name) {
  return review_create_for_root_kind(ctx, source, destination_root, name, std::nullopt);
}

Result<platform::RootHandle, LibraryError> review_root_reopen(const std::string& root_path,
                                                              const std::string& root_identity) {
  auto root = platform::root_open(root_path);
  if (!root) {
    return unexpected(
        LibraryError::conflict(text::reviewed_root_unopenable(root.error().message())));
  }
  if (root->path() != root_path || !path_identity_matches(root->identity(), root_identity)) {
    return unexpected(LibraryError::conflict(std::string(text::kRootMoved)));
  }
  return std::move(*root);
}

Result<bool, LibraryError> destination_still_as_reviewed(
    platform::WorkerPool& workers, const platform::RootHandle& root, const std::string& name,
    const std::optional<std::string>& prior_digest,
    const std::optional<std::string>& prior_identity) {
  KESTROM_TRY_ASSIGN(auto measured, platform::destination_digest(root, name, workers)
                                        .transform_error(library_error_from_platform));
  KESTROM_TRY(git_checkout_guard(root, measured, name));
  return prior_state_matches(measured, prior_digest, prior_identity);
}

Result<PreparedApply, LibraryError> review_apply_prepare(InstallContext& ctx,
                                                         const std::string& review_id) {
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(ctx.store, kReviewRow,
                                             "SELECT " + sql_columns_text(kReviewRow) +
                                                 "\nFROM reviews WHERE review_id = ?1",
                                             {SqlValue(review_id)}));
  if (!row) return unexpected(LibraryError::input(text::unknown_review(review_id)));
  if (row->state != "open") {
    return unexpected(LibraryError::conflict(text::review_not_open(review_id, row->state)));
  }
  if (ctx.store.now_seconds() > row->expires_at) {
    return unexpected(LibraryError::conflict(text::review_expired(review_id)));
  }
  // The manifest alone, proven by the bundle hash: staging copies the stored files and its
  // digest proves their bytes, so they are neither read nor hashed here.
  KESTROM_TRY_ASSIGN(auto manifest, ctx.neighbours.snapshot_manifest_read(row->bundle_hash));
  InstallBundle bundle(row->bundle_hash, std::move(manifest));
  KESTROM_TRY_ASSIGN(auto root, review_root_reopen(row->root_path, row->root_identity));

  auto measured = platform::destination_digest(root, row->name, ctx.workers);
  if (!measured) {
    return unexpected(
        LibraryError::conflict(text::destination_unmeasurable(measured.error().message())));
  }
  if (!prior_state_matches(*measured, row->prior_digest, row->prior_identity)) {
    return unexpected(LibraryError::conflict(std::string(text::kChangedAfterReview)));
  }
  KESTROM_TRY(git_checkout_guard(root, *measured, row->name));

  InstallOperation op;
  op.op_id = contracts::new_random_id(ctx.store.random());
  op.review_id = review_id;
  op.root_path = row->root_path;
  op.root_identity = row->root_identity;
  op.name = row->name;
  op.bundle_hash = row->bundle_hash;
  op.prior_digest = row->prior_digest;
  op.prior_identity = row->prior_identity;
  op.txn = transaction_folder_name(op.op_id);

  KESTROM_TRY_ASSIGN(
      auto txn_entry,
      platform::entry_identity(root, op.txn).transform_error(library_error_from_platform));
  if (txn_entry) return unexpected(LibraryError::internal(std::string(text::kTxnExists)));
  return PreparedApply{std::move(root), std::move(op), std::move(bundle)};
}

Result<InstallOutcome, LibraryError> review_apply(InstallContext& ctx,
                                                  const std::string& review_id) {
  KESTROM_TRY(install_operations_settle(ctx));
  // What earlier installs put in the trash goes beside this one, not before it.
  const TrashEmptying trash_emptying(ctx.state_root);
  KESTROM_TRY(ctx.neighbours.require_settled(ctx.store));
  KESTROM_TRY_ASSIGN(PreparedApply prepared, review_apply_prepare(ctx, review_id));
  platform::RootHandle& root = prepared.root;
  InstallOperation& op = prepared.op;
  InstallBundle& bundle = prepared.bundle;

  // Before anything is made under the root: recovery must know which txn folder may exist.
  KESTROM_TRY(install_intent_record(ctx.store, op));
  ctx.at(install_point::kIntent);

  auto rollback = [&](std::string detail,
                      LibraryError error) -> Result<InstallOutcome, LibraryError> {
    KESTROM_TRY(install_rollback(ctx, root, op, std::move(detail)));
    return unexpected(std::move(error));
  };

  if (auto staged = install_stage_and_verify(ctx, root, op, bundle); !staged) {
    LibraryError e = install_staging_error(root, std::move(staged).error());
    // The detail is taken before the error moves: argument order is unspecified.
    std::string detail = text::staging_failed(e.display());
    return rollback(std::move(detail), std::move(e));
  }
  // Staging flushed every staged name first: from "staged" on, txn/new is whole.
  KESTROM_TRY(operation_phase_set(ctx.store, op, OperationPhase::Staged, std::nullopt));
  ctx.at(install_point::kStaged);

  if (auto v = platform::root_verify(root); !v) {
    LibraryError e = library_error_from_platform(v.error());
    std::string detail = text::revalidation_failed(e.display());
    return rollback(std::move(detail), std::move(e));
  }
  auto still =
      destination_still_as_reviewed(ctx.workers, root, op.name, op.prior_digest, op.prior_identity);
  if (!still) {
    LibraryError e = std::move(still).error();
    std::string detail = text::revalidation_failed(e.display());
    return rollback(std::move(detail), std::move(e));
  }
  if (!*still) {
    return rollback(std::string(text::kChangedBeforeApply),
                    LibraryError::conflict(std::string(text::kChangedAfterReview)));
  }
  // From "swapping" on the destination may change, and recovery decides by tree digests. The
  // strategy ("fresh", or "exchange" over a prior version) commits with it: nothing touches the
  // destination between the two records, so one wait for the disk serves both.
  InstallOperation* const swapping_op[] = {&op};
  const OperationPhase swapping_phase[] = {OperationPhase::Swapping};
  KESTROM_TRY(
      operation_phases_set(ctx.store, swapping_op, swapping_phase, InstallStrategy::Exchange));
  ctx.at(install_point::kSwapping);
  ctx.at(install_point::kStrategy);

  KESTROM_TRY(install_recorded_strategy_run(ctx, root, op, bundle));
  return install_finish(ctx, root, op, bundle.manifest());
}

}  // namespace kestrom::core::detail
