// A received revision applied the way the receive step applies it: the intent recorded and
// committed, the reviewed install run, the outcome finished and committed. A test can stop the
// process at any of those points, or inside the install.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install/review.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/library.hpp"
#include "sync/begin.hpp"
#include "sync/library_lookups.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core::sync_test {

// Sets up and runs the apply of one received revision, in steps that a test can interrupt.
// intent_record creates the install review and commits a pending apply that names it;
// apply_received goes on to run the install, finish the pending apply and commit again. After a
// kill, a new ApplyHome can be opened on the same workspace, and expected_after_apply gives the
// partition that a completed apply should leave. The ids, name and bundle are fixed, so both
// processes compute the same digests.
inline const std::string kSkillId = "b1c2d3e4-0000-4000-8000-0000000000aa";
inline const std::string kRevisionId = "b1c2d3e4-0000-4000-8000-0000000000bb";
inline const std::string kReceivedName = "received";
// Where the apply's own steps stop, besides the install's points.
inline constexpr std::string_view kStopAfterIntent = "after-intent";
// Between the install and pending_apply_finish: the files are in place while the stored partition
// still has the pending apply.
inline constexpr std::string_view kStopAfterInstall = "after-install";

// Passed as the stop when the apply should run to its end; no stop point may have this value.
inline constexpr std::string_view kStopNever = "";

// The content depends on the path alone: "notes.md" holds "notes of notes.md" and a line break.
// Equal path lists therefore give equal digests, also in another process.
inline contracts::Bundle bundle_of(const std::vector<std::string>& paths) {
  std::vector<contracts::BundleFile> files;
  for (const std::string& path : paths) {
    std::string bytes = path == "SKILL.md"
                            ? "---\nname: received\ndescription: arrives from the account\n---\n"
                            : "notes of " + path + "\n";
    files.push_back({path, std::move(bytes), false});
  }
  auto bundle = contracts::bundle_from_files(std::move(files));
  if (!bundle) std::abort();
  return std::move(*bundle);
}

// Repeats the description from the SKILL.md that bundle_of writes, so the account's metadata and
// the bundle agree.
inline contracts::Metadata metadata() {
  contracts::Metadata m;
  m.display_name = "Received";
  m.description = "arrives from the account";
  return m;
}

// Stands in for the real settlement: it reports success without changing the partition and notes
// what it was called with. settled grows with each call, while had_snapshot tells about the latest
// one.
class RecordingMergeSettlement final : public MergeSettlement {
 public:
  Result<void, SyncError> merged_apply_settle(SyncContext&, std::string_view skill_id,
                                              const contracts::PendingMerge&,
                                              const std::optional<contracts::Bundle>& bundle,
                                              const contracts::CloudSkill&) override {
    settled.emplace_back(skill_id);
    had_snapshot = bundle.has_value();
    return {};
  }
  std::vector<std::string> settled;
  bool had_snapshot = false;
};

struct ApplyHome : SyncHome {
  // With a shared workspace, s1 may exist from an earlier home; it is then neither written nor
  // adopted again, so the state left by a killed process stays as it was.
  explicit ApplyHome(const journal_test::Workspace* shared = nullptr) : SyncHome(shared) {
    const std::filesystem::path s1 = library / "s1";
    if (!std::filesystem::exists(s1)) {
      journal_test::write_text(s1 / "SKILL.md", "---\nname: s1\ndescription: local\n---\n");
      if (!skill_adopt(engine, library.string(), "s1")) std::abort();
    }
  }

  // The home exists but the library may not yet, and canonical fails on a missing path, so
  // "library" is added after the call. The constructor body relies on this being set.
  std::filesystem::path library = std::filesystem::canonical(ws.home()) / "library";
  contracts::Bundle bundle = bundle_of({"SKILL.md", "notes.md"});

  // Used for the pending apply, the base and the expected partition, which agree because each call
  // gives the same values.
  contracts::CloudSkill cloud_skill() const {
    contracts::CloudSkill skill;
    skill.skill_id = std::string(kSkillId);
    skill.owner.kind = "account";
    skill.owner.account_id = account.account_id;
    skill.version = 2;
    skill.metadata = metadata();
    skill.current_revision_id = std::string(kRevisionId);
    skill.state = "active";
    skill.updated_at = "2026-12-01T00:00:00Z";
    return skill;
  }

  // The intent of the received revision, recorded as the apply records it, and committed.
  std::string intent_record(SyncContext& ctx,
                            const std::optional<contracts::PendingMerge>& merge = std::nullopt) {
    auto review = sync_review_create(engine, bundle, library.string(), std::string(kReceivedName));
    if (!review) std::abort();
    // Creates the mapping if there is none. An empty cloud_id marks one just created, and only
    // then are the base and desired revision filled in; a mapping from installed_mapping_store
    // keeps its binding and installed revision.
    contracts::SkillState& state = ctx.partition->mappings[std::string(kSkillId)];
    if (state.cloud_id.empty()) {
      state.cloud_id = std::string(kSkillId);
      state.enabled = true;
      state.base = contracts::cloud_skill_base(cloud_skill());
      state.desired_revision_id = std::string(kRevisionId);
    }
    contracts::PendingApply pending;
    // Links the stored intent to the engine's review, so that after a stop the two can be matched
    // again.
    pending.review_id = review->review_id;
    pending.skill = cloud_skill();
    pending.bundle_hash = contracts::manifest_digest(bundle.manifest());
    pending.root = library.string();
    pending.name = std::string(kReceivedName);
    pending.merge = merge;
    state.pending_apply = std::move(pending);
    // The intent has to be stored before the install begins; otherwise a stop during the install
    // would leave changed files that the partition does not explain.
    if (!sync_commit(ctx)) std::abort();
    return review->review_id;
  }

  // The whole apply; at `stop` (one of the kStop points or an install point) the process kills
  // itself.
  Result<void, SyncError> apply_received(SyncContext& ctx,
                                         const std::optional<contracts::PendingMerge>& merge,
                                         std::string_view stop) {
    // SIGKILL cannot be caught, so no destructor or cleanup runs, and what is left on disk is what
    // a crash at that point would leave.
    auto stop_at = [stop](std::string_view point) {
      if (point == stop) ::kill(::getpid(), SIGKILL);
    };
    const std::string review_id = intent_record(ctx, merge);
    stop_at(kStopAfterIntent);
    KESTROM_TRY_ASSIGN(auto session, detail::InstallSession::open(engine));
    // The install calls the same function with its own point names, so one stop value covers the
    // steps here and those inside the install.
    session->context().hook = stop_at;
    KESTROM_TRY(detail::review_apply(session->context(), review_id));
    stop_at(kStopAfterInstall);
    // A copy, because finishing changes the mapping that holds the pending apply.
    const contracts::PendingApply pending =
        *ctx.partition->mappings.at(std::string(kSkillId)).pending_apply;
    KESTROM_TRY(pending_apply_finish(ctx, pending));
    // Stores the finished mapping. If the install or the finish fails, the function returns
    // earlier and the committed intent remains.
    return sync_commit(ctx);
  }

  // The account's document after the revision was applied and finished.
  contracts::Partition expected_after_apply() {
    // Starts from an empty document for the same identity, so anything else left in the real
    // partition shows up as a difference.
    contracts::Partition expected = contracts::partition_document_new(kIssuer, *context.identity);
    const contracts::CloudSkill skill = cloud_skill();
    expected.cloud.emplace(skill.skill_id, skill);
    // Fields not set below keep their defaults. pending_apply is one of them, so an intent that
    // was not cleared makes the comparison fail.
    contracts::SkillState state;
    state.cloud_id = skill.skill_id;
    // Looks up the id that the install gave the new folder, so this can be called only once the
    // skill is installed; before that it aborts.
    auto local_id = skill_local_id_by_path(engine, library, kReceivedName);
    if (!local_id || !*local_id) std::abort();
    state.local = contracts::LocalBinding{**local_id, library.string(), std::string(kReceivedName)};
    state.enabled = true;
    state.base = contracts::cloud_skill_base(skill);
    state.local_hash = contracts::manifest_digest(bundle.manifest());
    state.installed_revision_id = skill.current_revision_id;
    state.desired_revision_id = skill.current_revision_id;
    state.status = contracts::SkillStatus::Installed;
    expected.mappings.emplace(skill.skill_id, std::move(state));
    return expected;
  }

  // A mapping already installed and bound to "s1", committed.
  void installed_mapping_store() {
    // Opens the partition that the next lines write to.
    if (!sync_begin(context)) std::abort();
    auto local_id = skill_local_id_by_path(engine, library, "s1");
    if (!local_id || !*local_id) std::abort();
    contracts::SkillState& state = context.partition->mappings[std::string(kSkillId)];
    state.cloud_id = std::string(kSkillId);
    state.local = contracts::LocalBinding{**local_id, library.string(), "s1"};
    state.enabled = true;
    // Differs from kRevisionId (it ends in cc, not bb), so the received revision is a change from
    // what is installed.
    state.installed_revision_id = "b1c2d3e4-0000-4000-8000-0000000000cc";
    state.status = contracts::SkillStatus::Installed;
    if (!sync_commit(context)) std::abort();
  }

  // Writes the operation row directly, so a test can start from any phase without running an
  // install up to it. The review id and the bundle digest tie the row to a recorded intent; the
  // root is a fixed '/r', not the library.
  void operation_insert(const std::string& review_id, const std::string& phase) {
    if (!engine.store().execute(
            "INSERT INTO operations (op_id, review_id, root_path, root_identity, name, "
            "bundle_hash, txn, phase, created_at, updated_at) VALUES ('op-test', ?1, '/r', '-', "
            "'received', ?2, 't', ?3, 0, 0)",
            {SqlValue(review_id), SqlValue(contracts::manifest_digest(bundle.manifest())),
             SqlValue(phase)})) {
      std::abort();
    }
  }
  // Needs the row from operation_insert or from an install: an UPDATE that matches no row still
  // succeeds, so a wrong review id goes unnoticed here.
  void operation_phase_set(const std::string& review_id, const std::string& phase) {
    if (!engine.store().execute("UPDATE operations SET phase = ?2 WHERE review_id = ?1",
                                {SqlValue(review_id), SqlValue(phase)})) {
      std::abort();
    }
  }
};

}  // namespace kestrom::core::sync_test
