#include "kestrom/core/install/review.hpp"

#include "internal.hpp"
#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/install/destination_name.hpp"
#include "kestrom/core/install/guards.hpp"
#include "kestrom/core/install/recovery.hpp"
#include "kestrom/core/install/strategies.hpp"
#include "kestrom/core/install/support.hpp"
#include "kestrom/core/install/texts.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"

namespace kestrom::core {
namespace {

using install_detail::from_platform;
using install_detail::join;
namespace text = install_text;

struct SourceBundle {
  contracts::Bundle bundle;
  std::vector<std::string> ignored;
};

Result<SourceBundle, LibraryError> read_source(const ReviewSource& source) {
  switch (source.kind) {
    case ReviewSource::Kind::Bundle:
      return SourceBundle{*source.bundle, {}};
    case ReviewSource::Kind::BundleExport: {
      auto bundle = read_bundle_directory(source.path);
      if (!bundle) return unexpected(std::move(bundle).error());
      return SourceBundle{std::move(*bundle), {}};
    }
    case ReviewSource::Kind::SkillFolder:
      break;
  }
  auto read = platform::read_bundle_at(source.path);
  if (!read) return unexpected(LibraryError::input(source.path + ": " + read.error().message()));
  return SourceBundle{std::move(read->bundle), std::move(read->skipped)};
}

std::optional<std::string> last_component(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return std::nullopt;
  if (!name_is_utf8(last)) return std::nullopt;
  return std::string(last);
}

}  // namespace

Result<InstallReview, LibraryError> review_create_for_root_kind(
    InstallContext& ctx, const ReviewSource& source, const std::string& destination_root,
    const std::optional<std::string>& given_name, const std::optional<std::string>& root_kind) {
  if (auto r = ctx.neighbours.require_settled(ctx.store); !r)
    return unexpected(std::move(r).error());

  auto read = read_source(source);
  if (!read) return unexpected(std::move(read).error());
  contracts::Bundle& bundle = read->bundle;

  auto root = platform::root_open(destination_root);
  if (!root) {
    return unexpected(
        LibraryError::input("destination " + destination_root + ": " + root.error().message()));
  }
  const std::string& state_path = ctx.state_root.path();
  if (install_detail::path_within(root->path(), state_path) ||
      install_detail::path_within(state_path, root->path())) {
    return unexpected(LibraryError::input(std::string(text::kNested)));
  }
  auto verdict = platform::root_check_location(*root);
  if (!verdict) return unexpected(from_platform(verdict.error()));
  if (!verdict->supported) {
    return unexpected(LibraryError::unsupported(root->path() + ": " + verdict->reason));
  }

  std::optional<std::string> name = given_name;
  if (!name && source.kind != ReviewSource::Kind::Bundle) name = last_component(source.path);
  if (!name) return unexpected(LibraryError::input(std::string(text::kNoName)));
  if (auto r = validate_destination_name(*name); !r) return unexpected(std::move(r).error());

  auto exact = platform::entry_exact_name(*root, *name);
  if (!exact) return unexpected(from_platform(exact.error()));
  if (*exact) name = **exact;

  auto root_id = ctx.neighbours.root_bind(*root, root_kind);
  if (!root_id) return unexpected(std::move(root_id).error());

  auto measured = platform::destination_digest(*root, *name);
  if (!measured) {
    const auto& e = measured.error();
    if (e.kind() == platform::PlatformErrorKind::Unsafe ||
        e.kind() == platform::PlatformErrorKind::Unsupported) {
      return unexpected(
          LibraryError::unsupported(std::string(text::kUnsafeDestinationPrefix) + e.text()));
    }
    return unexpected(from_platform(e));
  }
  if (auto r = git_checkout_guard(*root, *measured, *name); !r) {
    return unexpected(std::move(r).error());
  }

  if (auto r = ctx.neighbours.snapshot_store(bundle); !r) return unexpected(std::move(r).error());

  InstallReview review;
  review.review_id = contracts::new_random_id(ctx.store.random());
  review.bundle_hash = contracts::manifest_digest(bundle.manifest());
  review.root = root->path();
  review.name = *name;
  review.destination = join(root->path(), *name);
  review.prior = *measured;
  review.files = bundle.manifest().files();
  review.ignored = std::move(read->ignored);
  review.total_bytes = contracts::manifest_total_bytes(bundle.manifest());
  const std::int64_t now = ctx.store.now_seconds();
  review.expires_at = now + kReviewValidSeconds;

  std::optional<std::string> prior_digest, prior_identity;
  if (review.prior) {
    prior_digest = review.prior->digest;
    prior_identity = platform::file_identity_format(review.prior->identity);
  }
  auto inserted = ctx.store.execute(
      "INSERT INTO reviews (review_id, bundle_hash, root_path, root_identity, name, prior_digest, "
      "prior_identity, created_at, expires_at, state, root_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'open', ?10)",
      {review.review_id, review.bundle_hash, review.root,
       platform::file_identity_format(root->identity()), review.name, prior_digest, prior_identity,
       now, review.expires_at, *root_id});
  if (!inserted) return unexpected(std::move(inserted).error());
  return review;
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
    return unexpected(LibraryError::conflict("destination root: " + root.error().message()));
  }
  if (root->path() != root_path || !path_identity_matches(root->identity(), root_identity)) {
    return unexpected(LibraryError::conflict(std::string(install_text::kRootMoved)));
  }
  return std::move(*root);
}

Result<bool, LibraryError> destination_still_as_reviewed(
    const platform::RootHandle& root, const std::string& name,
    const std::optional<std::string>& prior_digest,
    const std::optional<std::string>& prior_identity) {
  auto measured = platform::destination_digest(root, name);
  if (!measured) return unexpected(from_platform(measured.error()));
  if (auto r = git_checkout_guard(root, *measured, name); !r)
    return unexpected(std::move(r).error());
  return prior_state_matches(*measured, prior_digest, prior_identity);
}

Result<InstallOutcome, LibraryError> review_apply(InstallContext& ctx,
                                                  const std::string& review_id) {
  if (auto r = install_recover(ctx); !r) return unexpected(std::move(r).error());
  if (auto r = ctx.neighbours.require_settled(ctx.store); !r)
    return unexpected(std::move(r).error());

  auto row = ctx.store.query_row(
      "SELECT bundle_hash, root_path, root_identity, name, prior_digest, prior_identity, "
      "expires_at, state\nFROM reviews WHERE review_id = ?1",
      {review_id});
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return unexpected(LibraryError::input("unknown review " + review_id));
  const SqlRow& r = **row;
  auto bundle_hash = r.text(0), root_path = r.text(1), root_identity = r.text(2), name = r.text(3),
       state = r.text(7);
  auto prior_digest = r.optional_text(4), prior_identity = r.optional_text(5);
  auto expires_at = r.integer(6);
  for (auto* t : {&bundle_hash, &root_path, &root_identity, &name, &state}) {
    if (!*t) return unexpected(t->error());
  }
  if (!prior_digest) return unexpected(prior_digest.error());
  if (!prior_identity) return unexpected(prior_identity.error());
  if (!expires_at) return unexpected(expires_at.error());

  if (*state != "open") {
    return unexpected(LibraryError::conflict("review " + review_id + " is " + *state));
  }
  if (ctx.store.now_seconds() > *expires_at) {
    return unexpected(LibraryError::conflict("review " + review_id + " expired; review again"));
  }
  auto bundle = ctx.neighbours.snapshot_load(*bundle_hash);
  if (!bundle) return unexpected(std::move(bundle).error());
  auto root = review_root_reopen(*root_path, *root_identity);
  if (!root) return unexpected(std::move(root).error());

  auto measured = platform::destination_digest(*root, *name);
  if (!measured) {
    return unexpected(LibraryError::conflict("destination: " + measured.error().message()));
  }
  if (!prior_state_matches(*measured, *prior_digest, *prior_identity)) {
    return unexpected(LibraryError::conflict(std::string(text::kChangedAfterReview)));
  }
  if (auto g = git_checkout_guard(*root, *measured, *name); !g) {
    return unexpected(std::move(g).error());
  }

  InstallOperation op;
  op.op_id = contracts::new_random_id(ctx.store.random());
  op.review_id = review_id;
  op.root_path = *root_path;
  op.root_identity = *root_identity;
  op.name = *name;
  op.bundle_hash = *bundle_hash;
  op.prior_digest = *prior_digest;
  op.prior_identity = *prior_identity;
  op.txn = transaction_folder_name(op.op_id);

  auto txn_entry = platform::entry_identity(*root, op.txn);
  if (!txn_entry) return unexpected(from_platform(txn_entry.error()));
  if (*txn_entry) return unexpected(LibraryError::internal(std::string(text::kTxnExists)));

  if (auto w = install_intent_record(ctx.store, op); !w) return unexpected(std::move(w).error());
  ctx.at(install_point::kIntent);

  auto rollback = [&](std::string detail,
                      LibraryError error) -> Result<InstallOutcome, LibraryError> {
    if (auto rb = install_rollback(ctx, *root, op, std::move(detail)); !rb) {
      return unexpected(std::move(rb).error());
    }
    return unexpected(std::move(error));
  };

  if (auto staged = install_verify_staged(*root, op, *bundle); !staged) {
    LibraryError e = std::move(staged).error();
    return rollback(std::string(text::kStagingFailed) + e.display(), std::move(e));
  }
  if (auto w = operation_phase_set(ctx.store, op, OperationPhase::Staged, std::nullopt); !w) {
    return unexpected(std::move(w).error());
  }
  ctx.at(install_point::kStaged);

  if (auto v = platform::root_verify(*root); !v) {
    LibraryError e = from_platform(v.error());
    return rollback(std::string(text::kRevalidationFailed) + e.display(), std::move(e));
  }
  auto still = destination_still_as_reviewed(*root, op.name, op.prior_digest, op.prior_identity);
  if (!still) {
    LibraryError e = std::move(still).error();
    return rollback(std::string(text::kRevalidationFailed) + e.display(), std::move(e));
  }
  if (!*still) {
    return rollback(std::string(text::kChangedBeforeApply),
                    LibraryError::conflict(std::string(text::kChangedAfterReview)));
  }
  if (auto w = operation_phase_set(ctx.store, op, OperationPhase::Swapping, std::nullopt); !w) {
    return unexpected(std::move(w).error());
  }
  ctx.at(install_point::kSwapping);

  if (auto s = install_strategy_choose(ctx, *root, op, *bundle); !s) {
    return unexpected(std::move(s).error());
  }
  return install_finish(ctx, *root, op, *bundle);
}

}  // namespace kestrom::core
