// Device recovery over a real state database: the old device's document carried over to the new
// device of the same account, with every queued change kept aside and every skill disabled.
#include <gtest/gtest.h>

#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/sync/account_switch.hpp"
#include "kestrom/core/sync/device_recovery.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core::device_recovery_test {
namespace {

using contracts::SkillStatus;
using sync_test::SyncHome;

// One skill that was running and one that was stopped are both needed, because recovery rewrites
// their stored states differently.
const std::string kEnabled = "c1d2e3f4-0000-4000-8000-00000000d001";
const std::string kStopped = "c1d2e3f4-0000-4000-8000-00000000d002";

// Seeds the state the old device leaves behind: two skills and one queued change committed to the
// database, then a signed-out context. A failed setup step aborts because gtest's fatal assertions
// return from the function, which a constructor does not allow.
struct RecoveryHome : SyncHome {
  RecoveryHome() {
    if (!sync_begin(context)) std::abort();
    contracts::SkillState& enabled = context.partition->mappings[kEnabled];
    enabled.cloud_id = kEnabled;
    enabled.enabled = true;
    enabled.status = SkillStatus::Installed;
    contracts::SkillState& stopped = context.partition->mappings[kStopped];
    stopped.cloud_id = kStopped;
    stopped.status = SkillStatus::Stopped;
    stopped.failure_code = "stopped_by_user";
    contracts::PendingOperation queued;
    queued.id = "c1d2e3f4-0000-4000-8000-00000000d010";
    queued.skill_id = kEnabled;
    queued.kind = contracts::OperationKind::Metadata;
    queued.keys = {queued.id};
    context.partition->queue.push_back(queued);
    if (!sync_commit(context)) std::abort();
    // The identity must be copied before sign_out() resets it. The tests later use this copy to
    // find the old document and to attach the old device again.
    old_identity = *context.identity;
    sign_out();
  }
  contracts::Account old_identity;
  // This initializer runs after the SyncHome base is built and before the constructor body, so the
  // service already knows both devices when the old one's document is written.
  fake_service::FakeAccount next_device = service.device_add(account.account_id, "new laptop");
  contracts::Account next() const { return {next_device.account_id, next_device.device_id}; }
  // Clears memory only. The committed document stays in the database, and that is what the review
  // reads once no identity is set.
  void sign_out() {
    context.identity.reset();
    context.partition.reset();
    context.paused = true;
  }
};

TEST(DeviceRecovery, TheOldDevicesWorkIsCarriedOverAsideAndEverySkillWaitsForReview) {
  RecoveryHome home;
  // The review comes first and changes nothing here. Its result carries the previous identity, the
  // changes to keep and a digest of the document, and the apply step takes it back as proof of
  // what was reviewed.
  auto review = device_recovery_review(home.context, home.next());
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_EQ(review->previous, home.old_identity);
  EXPECT_EQ(review->preserved.size(), 1u);
  // Read before the apply so that exactly one step can be shown. Requests guarded by the earlier
  // generation number then count as outdated.
  const std::uint64_t generation = home.context.generation->load();
  ASSERT_TRUE(device_recovery_apply(home.context, *review));
  EXPECT_EQ(home.context.generation->load(), generation + 1);
  EXPECT_EQ(home.context.identity, home.next());
  EXPECT_FALSE(home.context.paused);

  // Reads the partition back from the database, so the checks below cover what was committed and
  // not just what the context holds in memory.
  const contracts::Partition stored = home.stored();
  EXPECT_EQ(stored.account, home.next());
  EXPECT_TRUE(stored.queue.empty());
  // The one queued change moves from queue to retained: the queue goes from 1 to 0 and retained
  // holds 1, with the id the review announced. It is kept but no longer waits to be sent.
  ASSERT_EQ(stored.retained.size(), 1u);
  EXPECT_EQ(stored.retained[0].id, review->preserved[0].id);
  // The running skill goes from enabled and Installed to disabled and RecoveryRequired, with a
  // code that says why.
  const contracts::SkillState& enabled = stored.mappings.at(kEnabled);
  EXPECT_FALSE(enabled.enabled);
  EXPECT_EQ(enabled.status, SkillStatus::RecoveryRequired);
  EXPECT_EQ(enabled.failure_code, "new_device_requires_review");
  // A skill that was already stopped keeps its status, but its old failure code "stopped_by_user"
  // is cleared.
  const contracts::SkillState& stopped = stored.mappings.at(kStopped);
  EXPECT_EQ(stopped.status, SkillStatus::Stopped);
  EXPECT_FALSE(stopped.failure_code);
  // The old document is archived as it was. Hashing the archived blob gives the digest from the
  // review, so the archive holds the very bytes that were reviewed.
  auto archived = home.engine.store().query_rows("SELECT document FROM sync_archives");
  ASSERT_TRUE(archived);
  ASSERT_EQ(archived->size(), 1u);
  EXPECT_EQ(contracts::sha256_hex(*(*archived)[0].blob(0)), review->digest);
}

TEST(DeviceRecovery, AChangedDocumentTheSameDeviceOrASignedInContextAreRefused) {
  RecoveryHome home;
  // Recovery needs a different device of the account. The identity that already owns the document
  // is refused at the review.
  auto same = device_recovery_review(home.context, home.old_identity);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().kind(), SyncError::Kind::AccountMismatch);

  auto review = device_recovery_review(home.context, home.next());
  ASSERT_TRUE(review);
  // Signs the old device back in. From here both steps are refused, but with different kinds:
  // apply answers Busy and review answers AccountMismatch.
  home.context.identity = home.old_identity;
  ASSERT_TRUE(sync_begin(home.context));
  EXPECT_EQ(device_recovery_apply(home.context, *review).error().kind(), SyncError::Kind::Busy);
  EXPECT_EQ(device_recovery_review(home.context, home.next()).error().kind(),
            SyncError::Kind::AccountMismatch);
  // A single changed counter is enough to alter the stored bytes and so make the digest in the
  // earlier review outdated.
  home.context.partition->retry_count = 1;
  ASSERT_TRUE(sync_commit(home.context));
  // Signing out again removes the reason for Busy, so the next refusal can only come from the
  // changed document.
  home.sign_out();

  auto changed = device_recovery_apply(home.context, *review);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(changed.error().message(), "the old partition changed; review again");
  EXPECT_FALSE(home.context.identity);
  // The outer value tells whether the read worked and the inner one whether a document exists. It
  // is still stored under the account, and its digest differs from the reviewed one, which
  // confirms the cause of the conflict.
  auto old = partition_document_read(home.engine.store(), home.old_identity.account_id);
  ASSERT_TRUE(old && *old);
  EXPECT_NE(contracts::sha256_hex(**old), review->digest);
}

// A sign-in as a new device of the account whose state is stored here for the old device is told
// apart from a refused identity; the flag holds until the recovery is applied or another attach
// succeeds, and no attach that finds it writes the stored document.
TEST(DeviceRecovery, AnAttachAsANewDeviceAsksForRecoveryUntilItIsAppliedOrAnotherAttachSucceeds) {
  RecoveryHome home;
  // Hashes the document as it is stored at the time of the call, so two calls show whether an
  // attach in between rewrote it.
  const auto stored_digest = [&] {
    auto stored = partition_document_read(home.engine.store(), home.old_identity.account_id);
    return stored && *stored ? contracts::sha256_hex(**stored) : std::string();
  };
  const std::string before = stored_digest();
  // The account is the right one and only the device id is malformed, so this attach is refused
  // outright and must not be taken for a new device.
  const contracts::Account malformed{home.next_device.account_id, "laptop"};

  auto refused = sync_account_attach(home.context, malformed, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::AccountMismatch);
  EXPECT_FALSE(home.context.device_recovery_required);

  // Needing recovery is a successful result with its own value, not an error. The context
  // remembers which identity is waiting but does not sign it in.
  auto attached = sync_account_attach(home.context, home.next(), nullptr);
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ(*attached, AccountAttachment::DeviceRecoveryRequired);
  EXPECT_TRUE(home.context.device_recovery_required);
  EXPECT_EQ(home.context.device_recovery_pending, home.next());
  EXPECT_FALSE(home.context.identity) << "the review needs a signed-out context";
  EXPECT_TRUE(home.context.paused);
  EXPECT_EQ(stored_digest(), before);
  // Another failure leaves the pending recovery as it was.
  ASSERT_FALSE(sync_account_attach(home.context, malformed, nullptr));
  EXPECT_EQ(home.context.device_recovery_pending, home.next());

  auto review = device_recovery_review(home.context, home.next());
  ASSERT_TRUE(review) << review.error().message();
  // Applying the recovery clears both the flag and the pending identity, and rewrites the document
  // for the new device.
  ASSERT_TRUE(device_recovery_apply(home.context, *review));
  EXPECT_FALSE(home.context.device_recovery_required);
  EXPECT_FALSE(home.context.device_recovery_pending);
  // The new device owns the document now: attaching it again is an ordinary attach.
  auto again = sync_account_attach(home.context, home.next(), nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, AccountAttachment::Attached);
  EXPECT_EQ(home.context.identity, home.next());
}

// A pending recovery ends without being applied when the old device attaches again or when nobody
// is signed in.
TEST(DeviceRecovery, TheOldDeviceOrASignOutClearsAPendingRecovery) {
  struct Case {
    const char* name;
    bool old_device;  // else a detach
  };
  for (const Case c : {Case{"old device", true}, Case{"signed out", false}}) {
    // Each case gets its own home, so the pending recovery it clears is the one raised just below.
    RecoveryHome home;
    ASSERT_EQ(sync_account_attach(home.context, home.next(), nullptr).value(),
              AccountAttachment::DeviceRecoveryRequired);
    // An empty optional asks for a detach. The same value is compared with the context's identity
    // at the end, which covers both cases with one check.
    const std::optional<contracts::Account> to =
        c.old_device ? std::optional(home.old_identity) : std::nullopt;
    auto attached = sync_account_attach(home.context, to, nullptr);
    ASSERT_TRUE(attached) << c.name << ": " << attached.error().message();
    // A detach also reports Attached; the result does not tell the two cases apart, the identity
    // does.
    EXPECT_EQ(*attached, AccountAttachment::Attached) << c.name;
    EXPECT_FALSE(home.context.device_recovery_required) << c.name;
    EXPECT_FALSE(home.context.device_recovery_pending) << c.name;
    EXPECT_EQ(home.context.identity, to) << c.name;
  }
}

}  // namespace
}  // namespace kestrom::core::device_recovery_test
