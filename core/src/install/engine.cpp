// The install engine's public entry points: each opens an install session over the engine and
// runs the operation with the real neighbours.
#include "install/batch.hpp"
#include "install/keep_journal.hpp"
#include "install/recovery.hpp"
#include "install/review.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {
namespace detail {
namespace {

// Joins the install steps to the engine's own snapshot, root, record and journal functions. It
// holds references only, so the engine and the worker pool must outlive it. Calls are written
// core:: where a member has the same name as the free function, because inside the class the
// member would hide it.
class EngineNeighbours final : public InstallNeighbours {
 public:
  EngineNeighbours(EngineState& engine, platform::WorkerPool& workers)
      : engine_(engine), workers_(workers) {}

  Result<void, LibraryError> require_settled(StateStore&) override {
    // The store argument is not needed: the check goes through the engine this object was built
    // with.
    return journals_require_settled(engine_);
  }
  Result<void, LibraryError> snapshot_store(const contracts::Bundle& bundle) override {
    return core::snapshot_store(engine_, bundle, workers_);
  }
  // Overrides the default answer of false, which is what lets an install pass over storing a
  // snapshot again.
  bool snapshot_stored_here(const SnapshotsStored& stored, std::string_view hash) override {
    return core::snapshot_stored_here(engine_, stored, hash);
  }
  Result<contracts::Bundle, LibraryError> snapshot_load(std::string_view hash) override {
    return core::snapshot_load(engine_, hash, workers_);
  }
  Result<contracts::ValidatedManifest, LibraryError> snapshot_manifest_read(
      std::string_view hash) override {
    return core::snapshot_manifest_read(engine_, hash);
  }
  Result<void, LibraryError> snapshot_copy_files(std::string_view hash,
                                                 const contracts::ValidatedManifest& manifest,
                                                 const platform::RootHandle& root,
                                                 std::string_view target) override {
    return core::snapshot_copy_files(engine_, hash, manifest, root, target, workers_);
  }
  Result<void, LibraryError> snapshot_copy_files_unflushed(
      std::string_view hash, const contracts::ValidatedManifest& manifest,
      const platform::RootHandle& root, std::string_view target,
      platform::TargetFlush flush) override {
    // Differs from snapshot_copy_files only in handing on `flush`. The files may not be durable
    // when this returns, so the caller has to make the staged tree durable before relying on it.
    return core::snapshot_copy_files(engine_, hash, manifest, root, target, workers_, flush);
  }
  Result<std::optional<std::vector<platform::CopiedFile>>, LibraryError>
  snapshot_copy_files_digested_unflushed(std::string_view hash,
                                         const contracts::ValidatedManifest& manifest,
                                         const platform::RootHandle& root, std::string_view target,
                                         platform::TargetFlush flush) override {
    return core::snapshot_copy_files_digested(engine_, hash, manifest, root, target, workers_,
                                              flush)
        .transform([](std::vector<platform::CopiedFile> copied) {
          return std::optional<std::vector<platform::CopiedFile>>(std::move(copied));
        });
  }
  Result<std::string, LibraryError> root_bind(const platform::RootHandle& root,
                                              const std::optional<std::string>& kind) override {
    // The view points into the caller's string, which lives until the call returns; no kind stays
    // no kind.
    return core::root_bind(engine_, root,
                           kind ? std::optional<std::string_view>(*kind) : std::nullopt);
  }
  Result<void, LibraryError> skill_record_installed(StateStore& store,
                                                    const platform::RootHandle& root,
                                                    std::string_view root_id, std::string_view name,
                                                    const contracts::ValidatedManifest& manifest,
                                                    std::string_view bundle_hash) override {
    // Reads the folder in place under the root, so it has to be there under `name` already. The
    // record is written through the store passed in, which keeps it inside the caller's
    // transaction.
    const SkillCapture capture = skill_capture_lenient(root, name, manifest.files());
    KESTROM_TRY(
        skill_record_upsert(store, root_id, name, capture, std::string(bundle_hash), "installed"));
    return {};
  }
  Result<void, LibraryError> skill_record_installed_from_digest(
      StateStore& store, const platform::RootHandle&, std::string_view root_id,
      std::string_view name, const contracts::ValidatedManifest& manifest,
      std::string_view bundle_hash, const platform::DestinationReviewWithFiles& staged) override {
    // Builds the capture from identities taken while the tree was staged, so the root is not used.
    // That holds only if the folder was renamed into place: a copy would have new identities. The
    // record is otherwise written as in skill_record_installed.
    const SkillCapture capture =
        skill_capture_of_identities(staged.review.identity, manifest.files(), staged.files);
    KESTROM_TRY(
        skill_record_upsert(store, root_id, name, capture, std::string(bundle_hash), "installed"));
    return {};
  }
  Result<std::optional<std::vector<KeptItem>>, LibraryError> journal_keep_current(
      const std::string& id, const std::string& path) override {
    return journal_keep_current_at(engine_, id, path);
  }

 private:
  EngineState& engine_;
  platform::WorkerPool& workers_;
};

}  // namespace

// Builds the parts in order of dependence: the pool, the neighbours that refer to it, then the
// context that refers to both. Each lives on the heap, so these references stay valid when the
// session pointer is moved to the caller. The engine is only referred to and must outlive the
// session.
Result<std::unique_ptr<InstallSession>, LibraryError> InstallSession::open(EngineState& engine) {
  std::unique_ptr<InstallSession> session(new InstallSession());
  session->workers_ = std::make_unique<platform::WorkerPool>(platform::worker_helpers_waiting(),
                                                             platform::worker_helpers_default());
  session->neighbours_ = std::make_unique<EngineNeighbours>(engine, *session->workers_);
  // The values are matched to InstallContext's fields by position, so a change of field order
  // there has to be repeated here. The last one leaves the hook empty, and `at` then does nothing.
  session->context_.reset(new InstallContext{
      engine, engine.store(), engine.root(), *session->neighbours_, *session->workers_, {}});
  return session;
}

// Defined here because destroying the owned context needs its complete type, which this file
// includes.
InstallSession::~InstallSession() = default;

void InstallSession::hook_set(std::function<void(std::string_view point)> hook) {
  // Affects later operations of this session alone; an empty function switches the hook off again.
  context_->hook = std::move(hook);
}

Result<InstallReview, LibraryError> InstallSession::review_create_for_root_kind(
    const ReviewSource& source, const std::string& destination_root,
    const std::optional<std::string>& name, const std::optional<std::string>& root_kind) {
  return detail::review_create_for_root_kind(*context_, source, destination_root, name, root_kind);
}

Result<std::vector<Result<InstallReview, LibraryError>>, LibraryError>
InstallSession::review_create_batch(std::span<const ReviewRequest> requests,
                                    const SnapshotsStored* stored) {
  // All requests run on the one context, so they share its worker pool and neighbours. `stored` is
  // handed on as it came.
  return detail::review_create_batch(*context_, requests, stored);
}

Result<InstallOutcome, LibraryError> InstallSession::review_apply(const std::string& review_id) {
  return detail::review_apply(*context_, review_id);
}

Result<std::vector<Result<InstallOutcome, LibraryError>>, LibraryError>
InstallSession::review_apply_batch(std::span<const std::string> review_ids,
                                   const BatchCommits& commits) {
  return detail::review_apply_batch(*context_, review_ids, commits);
}

Result<std::vector<InstallRecoveryOutcome>, LibraryError> InstallSession::operations_settle() {
  // Runs install_operations_settle, not the install_recover that the free function of that name
  // below uses; the two entry points are not interchangeable.
  return detail::install_operations_settle(*context_);
}

}  // namespace detail

namespace {

// Opens a session for a single call and destroys it, with its workers, once the body has returned.
// The body's result must therefore hold no reference into the context. A failed open is returned
// as the body's own result type, so the body has to return a Result with a LibraryError. No hook
// is ever set on such a session.
template <typename F>
auto with_session(EngineState& engine, F&& body)
    -> decltype(body(std::declval<detail::InstallContext&>())) {
  KESTROM_TRY_ASSIGN(auto session, detail::InstallSession::open(engine));
  return body(session->context());
}

}  // namespace

Result<InstallReview, LibraryError> review_create_for_root_kind(
    EngineState& engine, const ReviewSource& source, const std::string& destination_root,
    const std::optional<std::string>& name, const std::optional<std::string>& root_kind) {
  // Capturing by reference is fine here and below, since with_session runs the body before it
  // returns.
  return with_session(engine, [&](detail::InstallContext& ctx) {
    return detail::review_create_for_root_kind(ctx, source, destination_root, name, root_kind);
  });
}

Result<InstallReview, LibraryError> review_create(EngineState& engine, const ReviewSource& source,
                                                  const std::string& destination_root,
                                                  const std::optional<std::string>& name) {
  return review_create_for_root_kind(engine, source, destination_root, name, std::nullopt);
}

Result<InstallOutcome, LibraryError> review_apply(EngineState& engine,
                                                  const std::string& review_id) {
  // Each call pays for its own session and pool; a caller with several reviews can hold one
  // InstallSession and use review_apply_batch instead.
  return with_session(
      engine, [&](detail::InstallContext& ctx) { return detail::review_apply(ctx, review_id); });
}

Result<std::vector<InstallRecoveryOutcome>, LibraryError> install_recover(EngineState& engine) {
  return with_session(engine,
                      [&](detail::InstallContext& ctx) { return detail::install_recover(ctx); });
}

Result<std::vector<KeptItem>, LibraryError> recovery_keep_current(EngineState& engine,
                                                                  const std::string& id,
                                                                  const std::string& path) {
  // The outer id and path are only borrowed for the call. The context's neighbours give the body
  // access to stored file journals through journal_keep_current.
  return with_session(engine, [&](detail::InstallContext& ctx) {
    return detail::recovery_keep_current(ctx, id, path);
  });
}

}  // namespace kestrom::core
