// The drain of the outgoing change queue against the fake service: the upload's idempotent
// steps, the step budget, acknowledgements, receipts of uncertain steps, lost answers, expired
// uploads, refusals, and an answer that keeps failing its check.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/snapshots.hpp"
#include "sending_support.hpp"
#include "sync/queue_selection.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {
namespace {

using sync_test::SendingHome;
using sync_test::skill_bundle;

const std::string kQueuedSkill = "c0ffee00-0000-4000-8000-000000000001";
const SkillIdSet kNone;

std::vector<fake_service::FakeRequest> changes_sent(const fake_service::FakeService& service) {
  std::vector<fake_service::FakeRequest> out;
  for (auto& request : service.requests()) {
    if (request.method != "GET") out.push_back(std::move(request));
  }
  return out;
}

std::string member_names(const contracts::json::Value& object) {
  std::string names;
  for (const auto& member : object.as_object()) names += member.name + ",";
  return names;
}

Result<void, SyncError> drain_all(SendingHome& home) {
  return queue_drain(home.context, QueueSelection::all_except_skills(kNone));
}

TEST(QueueDrain, UploadsANewSkillInItsStepsAndKeepsOnlyTheFinalizeAnswer) {
  SendingHome home;
  const contracts::Bundle bundle = skill_bundle(2);
  home.content_queue(kQueuedSkill, bundle);
  const contracts::PendingOperation op = home.queued();
  home.service.requests_clear();

  auto drained = drain_all(home);
  ASSERT_TRUE(drained) << drained.error();

  const auto sent = changes_sent(home.service);
  ASSERT_EQ(sent.size(), 5u);
  const std::string upload = "/uploads/" + *op.upload_id;
  EXPECT_EQ(sent[0].method + " " + sent[0].path, "POST /uploads");
  auto intent = contracts::json::value_from_json(sent[0].body);
  ASSERT_TRUE(intent);
  EXPECT_EQ(member_names(*intent),
            "baseRevisionId,bundleHash,groupId,manifest,revisionId,skillId,uploadId,");
  EXPECT_TRUE(intent->find("groupId")->is_null());
  EXPECT_TRUE(intent->find("baseRevisionId")->is_null());
  EXPECT_EQ(intent->find("skillId")->as_string(), kQueuedSkill);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[1 + i].method + " " + sent[1 + i].path,
              "PUT " + upload + "/files/" + std::to_string(i));
    EXPECT_EQ(sent[1 + i].body,
              "{\"dataBase64\":\"" + contracts::base64_encode(bundle.file_bytes()[i]) + "\"}");
  }
  EXPECT_EQ(sent[4].method + " " + sent[4].path, "POST " + upload + "/finalize");
  EXPECT_EQ(sent[4].body.rfind("{\"expectedBase\":{\"revisionId\":null,\"version\":0},", 0), 0u)
      << sent[4].body;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(*sent[i].header("idempotency-key"), op.keys[i]);
  }

  const contracts::Partition stored = home.stored();
  EXPECT_TRUE(stored.queue.empty());
  ASSERT_EQ(stored.receipts.size(), 1u);
  EXPECT_EQ(stored.receipts.begin()->first, op.keys.back());
  EXPECT_EQ(stored.cloud.at(kQueuedSkill).version, 1);
  EXPECT_EQ(home.service_revision_count(kQueuedSkill), 1u);
}

TEST(QueueDrain, PreparesAtMost1024RequestsInOneCall) {
  SendingHome home;
  // Four uploads of 254 files are 1024 steps; a fifth upload waits for the next call.
  for (int i = 0; i < 5; ++i) {
    const std::string skill = "c0ffee00-0000-4000-8000-00000000010" + std::to_string(i);
    home.content_queue(skill, skill_bundle(i < 4 ? 253 : 1, "skill " + std::to_string(i)));
  }
  home.service.requests_clear();

  auto drained = drain_all(home);
  ASSERT_FALSE(drained);
  EXPECT_EQ(sync_error_display(drained.error()), "temporarily unavailable: queue step budget");
  EXPECT_EQ(changes_sent(home.service).size(), 1024u);
  contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  EXPECT_EQ(stored.queue[0].step, 0u);
  EXPECT_FALSE(stored.queue[0].uncertain);

  auto rest = drain_all(home);
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_TRUE(home.stored().queue.empty());
}

contracts::PendingOperation ack_operation(SendingHome& home, std::string cursor,
                                          std::string sequence) {
  contracts::PendingOperation op;
  op.keys.push_back(contracts::new_random_id(home.context.random));
  op.id = op.keys[0];
  op.kind = contracts::OperationKind::Ack;
  op.reference_id = std::move(cursor);
  op.ack_sequence = std::move(sequence);
  return op;
}

TEST(QueueDrain, AcknowledgementsRaiseTheSequenceByNumberAndRefuseNonCanonicalOnes) {
  SendingHome home;
  ASSERT_TRUE(sync_begin(home.context));
  auto snapshot_body = service_get(home.context, "/sync/snapshot");
  ASSERT_TRUE(snapshot_body) << snapshot_body.error();
  auto snapshot = decode_snapshot(*snapshot_body);
  ASSERT_TRUE(snapshot && snapshot->change_cursor);
  const std::string cursor = *snapshot->change_cursor;
  home.context.partition->highest_acknowledged_sequence = "9";

  struct Case {
    std::string sequence;
    std::string highest_after;
  };
  for (const Case& c : {Case{"10", "10"}, Case{"9", "10"}, Case{"11", "11"}}) {
    home.context.partition->queue.push_back(ack_operation(home, cursor, c.sequence));
    ASSERT_TRUE(sync_commit(home.context));
    auto drained = queue_drain(home.context, QueueSelection::acknowledgements_only());
    ASSERT_TRUE(drained) << drained.error();
    EXPECT_EQ(home.stored().highest_acknowledged_sequence, c.highest_after) << c.sequence;
    EXPECT_TRUE(home.stored().queue.empty());
  }

  home.context.partition->queue.push_back(ack_operation(home, cursor, "010"));
  ASSERT_TRUE(sync_commit(home.context));
  auto refused = queue_drain(home.context, QueueSelection::acknowledgements_only());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            SyncError::recovery_required("queued acknowledgement sequence is invalid"));
  EXPECT_EQ(home.stored().highest_acknowledged_sequence, "11");
}

// The finalize's answer is lost after the service committed it.
void finalize_answer_drop(SendingHome& home, const contracts::PendingOperation& op) {
  home.service.fault_queue(sync_test::fault_at("/uploads/" + *op.upload_id + "/finalize", 0, {},
                                               fake_service::ScriptedFault::Kind::DropAfterCommit));
}

// Every request of `op`'s upload in `requests` carries the key of its step.
void upload_requests_carry_their_keys(const std::vector<fake_service::FakeRequest>& requests,
                                      const contracts::PendingOperation& op) {
  const std::string upload = "/uploads/" + *op.upload_id;
  for (const auto& request : requests) {
    std::size_t step = 0;
    if (request.path == upload + "/finalize") {
      step = op.keys.size() - 1;
    } else if (request.path.rfind(upload + "/files/", 0) == 0) {
      step = 1 + std::stoul(request.path.substr(upload.size() + 7));
    } else if (request.path != "/uploads" ||
               request.body.find(*op.upload_id) == std::string::npos) {
      continue;  // not a request of this upload
    }
    EXPECT_EQ(*request.header("idempotency-key"), op.keys[step]) << request.path;
  }
}

TEST(QueueDrain, ALostFinalizeAnswerLeavesTheIntentUncertainAndMakesOneRevision) {
  SendingHome home;
  home.content_queue(kQueuedSkill, skill_bundle(3));
  const contracts::PendingOperation op = home.queued();
  finalize_answer_drop(home, op);

  auto first = drain_all(home);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), SyncError::Kind::Transport);
  // The finalize went out under the intent's mark.
  contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  EXPECT_TRUE(stored.queue[0].uncertain);
  EXPECT_EQ(stored.queue[0].step, 0u);

  // A new drain in a new context, as after a restart: the intent's receipt, then every step
  // again under its key, which the service answers from what it stored.
  home.context.partition.reset();
  ASSERT_TRUE(sync_begin(home.context));
  home.service.requests_clear();
  auto second = drain_all(home);
  ASSERT_TRUE(second) << second.error();
  const auto requests = home.service.requests();
  ASSERT_EQ(requests.size(), op.keys.size() + 1);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /operations/" + op.keys[0]);
  upload_requests_carry_their_keys(requests, op);
  EXPECT_EQ(*requests.back().header("idempotency-key"), op.keys.back());
  EXPECT_EQ(home.service_revision_count(kQueuedSkill), 1u);
  EXPECT_TRUE(home.stored().queue.empty());
  EXPECT_EQ(home.stored().cloud.at(kQueuedSkill).version, 1);
}

TEST(QueueDrain, UploadsAreStoredByTwoCommitsWhateverTheirFilesUpToThoseOneMarkHolds) {
  struct Case {
    int files;
    int uploads;
    std::uint64_t commits;
  };
  // The intents' one mark (holding at most 128), then all the answers as the drain ends.
  for (const Case& c :
       {Case{1, 2, 2}, Case{3, 2, 2}, Case{40, 2, 2}, Case{1, 128, 2}, Case{1, 129, 3}}) {
    SendingHome home;
    std::vector<std::string> skills;
    for (int i = 0; i < c.uploads; ++i) {
      skills.push_back(fmt::format("c0ffee00-0000-4000-8000-{:012}", i + 1));
      home.content_queue(skills.back(), skill_bundle(c.files, "skill " + std::to_string(i)));
    }
    const std::uint64_t before = home.context.partition_commits;
    auto drained = drain_all(home);
    ASSERT_TRUE(drained) << drained.error();
    EXPECT_EQ(home.context.partition_commits - before, c.commits)
        << c.files << " files, " << c.uploads << " uploads";
    EXPECT_TRUE(home.stored().queue.empty());
    // Nothing the drain did is left unstored.
    EXPECT_TRUE(home.stored() == *std::as_const(home.context.partition));
    for (const std::string& skill : skills) {
      EXPECT_EQ(home.service_revision_count(skill), 1u);
    }
  }
}

// The next upload's bundle is loaded while the one before it is sent: each upload still sends
// its own bundle's bytes, and a queued snapshot damaged on disk stops the drain at its own turn
// with the error an in-line load gives, the uploads before it stored.
TEST(QueueDrain, EachUploadSendsItsOwnBundleAndADamagedOneStopsTheDrainAtItsTurn) {
  for (const int damaged : {-1, 1, 2}) {
    SendingHome home;
    std::vector<std::string> skills;
    std::vector<contracts::Bundle> bundles;
    for (int i = 0; i < 3; ++i) {
      skills.push_back(fmt::format("c0ffee00-0000-4000-8000-{:012}", i + 1));
      bundles.push_back(skill_bundle(3, "skill " + std::to_string(i)));
      home.content_queue(skills.back(), bundles.back());
    }
    std::vector<std::string> uploads;
    for (int i = 0; i < 3; ++i) uploads.push_back(*home.queued(i).upload_id);
    std::string damaged_hash;
    if (damaged >= 0) {
      damaged_hash = contracts::manifest_digest(bundles[damaged].manifest());
      const std::string bytes = bundles[damaged].file_bytes()[1];
      std::ofstream(home.ws.state() / "snapshots" / damaged_hash / "1",
                    std::ios::binary | std::ios::trunc)
          << std::string(bytes.size(), 'x');
    }
    home.service.requests_clear();
    auto drained = drain_all(home);
    for (int i = 0; i < 3; ++i) {
      const bool sent = damaged < 0 || i < damaged;
      EXPECT_EQ(home.service_revision_count(skills[i]), sent ? 1u : 0u) << damaged << " " << i;
    }
    if (damaged < 0) {
      ASSERT_TRUE(drained) << drained.error();
    } else {
      ASSERT_FALSE(drained);
      EXPECT_EQ(drained.error().kind(), SyncError::Kind::RecoveryRequired);
      EXPECT_EQ(drained.error().message().rfind("queued snapshot " + damaged_hash, 0), 0u)
          << drained.error();
    }
    for (const auto& request : changes_sent(home.service)) {
      for (int i = 0; i < 3; ++i) {
        const std::string files = "/uploads/" + uploads[i] + "/files/";
        if (request.path.rfind(files, 0) != 0) continue;
        const std::size_t n = std::stoul(request.path.substr(files.size()));
        EXPECT_EQ(request.body, "{\"dataBase64\":\"" +
                                    contracts::base64_encode(bundles[i].file_bytes()[n]) + "\"}")
            << request.path;
      }
    }
  }
}

// The uploads under one mark whose intents and files go out ahead of the drain make the very
// requests, under the very keys, that a drain sending each itself makes: each upload's in its own
// order, each key once, the finalizes in the queue's order; files the service already holds are
// left out as the intent's answer says, and a refused file stops its upload at its own turn.
TEST(QueueDrain, UploadsSentAheadMakeTheRequestsOfADrainThatSendsEachItself) {
  struct Case {
    std::size_t senders;
    bool refused;
  };
  for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{4, false},
                        Case{0, true}, Case{2, true}}) {
    const std::string label = fmt::format("{} senders, refused {}", c.senders, c.refused);
    SendingHome home;
    home.context.upload_send_threads = c.senders;
    std::vector<std::string> skills;
    for (int i = 0; i < 6; ++i) {
      skills.push_back(fmt::format("c0ffee00-0000-4000-8000-{:012}", i + 1));
      // The fourth skill holds every file of the second and one more: the service has those.
      home.content_queue(skills.back(), i == 3 ? skill_bundle(4, "skill 1")
                                               : skill_bundle(3, "skill " + std::to_string(i)));
    }
    const std::vector<contracts::PendingOperation> ops = home.context.partition->queue;
    if (c.refused) {
      home.service.fault_queue(
          sync_test::fault_at("/uploads/" + *ops[2].upload_id + "/files/1", 422, "hash_mismatch"));
    }
    home.service.requests_clear();
    auto drained = drain_all(home);
    ASSERT_TRUE(drained) << drained.error() << " " << label;
    const auto sent = changes_sent(home.service);
    std::set<std::string> keys;
    std::vector<std::string> finalized;
    for (const auto& request : sent) {
      EXPECT_TRUE(keys.insert(*request.header("idempotency-key")).second)
          << request.path << " " << label;
      if (request.path.ends_with("/finalize")) finalized.push_back(request.path);
    }
    std::vector<std::string> finalize_order;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      upload_requests_carry_their_keys(sent, ops[i]);
      // Intent, then files in their order, then the finalize: nothing of an upload goes out of
      // turn.
      const std::string upload = "/uploads/" + *ops[i].upload_id;
      std::vector<std::size_t> steps;
      for (const auto& request : sent) {
        if (request.path == "/uploads" &&
            request.body.find(*ops[i].upload_id) != std::string::npos) {
          steps.push_back(0);
        } else if (request.path.rfind(upload + "/files/", 0) == 0) {
          steps.push_back(1 + std::stoul(request.path.substr(upload.size() + 7)));
        } else if (request.path == upload + "/finalize") {
          steps.push_back(ops[i].keys.size() - 1);
        }
      }
      EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end())) << i << " " << label;
      const bool refused = c.refused && i == 2;
      // The fourth upload sends only the file the second's did not bring: its intent, one file,
      // its finalize. Up to two senders, the second's files are at the service before the
      // fourth's intent goes out; with more, the two may go out together, and each sends the
      // files its answers still list: from none to all of them.
      const std::size_t expected = refused ? 3 : i == 3 ? 3 : ops[i].keys.size();
      if ((i == 1 || i == 3) && c.senders > 2) {
        EXPECT_GE(steps.size(), 2u) << label;
        EXPECT_LE(steps.size(), ops[i].keys.size()) << label;
      } else {
        EXPECT_EQ(steps.size(), expected) << i << " " << label;
      }
      EXPECT_EQ(home.service_revision_count(skills[i]), refused ? 0u : 1u) << i << " " << label;
      if (!refused) finalize_order.push_back(upload + "/finalize");
    }
    EXPECT_EQ(finalized, finalize_order) << label;
    const contracts::Partition stored = home.stored();
    ASSERT_EQ(stored.queue.size(), c.refused ? 1u : 0u) << label;
    if (c.refused) {
      EXPECT_EQ(stored.queue[0].blocked, "hash_mismatch") << label;
    }
    // Nothing the drain did is left unstored.
    EXPECT_TRUE(stored == *std::as_const(home.context.partition)) << label;
  }
}

TEST(QueueDrain, AStopAmongUploadsUnderOneMarkLeavesEachIntentUncertainAndMakesOneRevisionEach) {
  SendingHome home;
  std::vector<std::string> skills;
  for (int i = 0; i < 3; ++i) {
    skills.push_back(fmt::format("c0ffee00-0000-4000-8000-{:012}", i + 1));
    home.content_queue(skills.back(), skill_bundle(2, "skill " + std::to_string(i)));
  }
  const std::vector<contracts::PendingOperation> ops = home.context.partition->queue;
  // The service takes the second upload's finalize, and its answer is lost on the way: the first
  // upload is complete at the service and the third never reached it.
  finalize_answer_drop(home, ops[1]);
  auto first = drain_all(home);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), SyncError::Kind::Transport);
  home.context.partition.reset();
  const contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 3u);
  for (const auto& entry : stored.queue) {
    EXPECT_TRUE(entry.uncertain) << entry.id;
    EXPECT_EQ(entry.step, 0u) << entry.id;
  }

  ASSERT_TRUE(sync_begin(home.context));
  home.service.requests_clear();
  auto second = drain_all(home);
  ASSERT_TRUE(second) << second.error();
  const auto requests = home.service.requests();
  for (const auto& op : ops) {
    // Each intent's receipt is read before its steps go out again under their keys.
    const auto receipt = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.path == "/operations/" + op.keys[0];
    });
    EXPECT_NE(receipt, requests.end()) << op.id;
    upload_requests_carry_their_keys(requests, op);
  }
  EXPECT_TRUE(home.stored().queue.empty());
  for (const std::string& skill : skills) {
    EXPECT_EQ(home.service_revision_count(skill), 1u) << skill;
  }
}

TEST(QueueDrain, AStopAmidAnUploadsFilesLeavesItsIntentUncertainAndSendsEachFileUnderItsKey) {
  SendingHome home;
  home.content_queue(kQueuedSkill, skill_bundle(4));  // SKILL.md and four files: files 0 to 4
  const contracts::PendingOperation op = home.queued();
  const std::string upload = "/uploads/" + *op.upload_id;
  // The service keeps file 3, and its answer is lost on the way.
  home.service.fault_queue(sync_test::fault_at(upload + "/files/3", 0, {},
                                               fake_service::ScriptedFault::Kind::DropAfterCommit));
  auto first = drain_all(home);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), SyncError::Kind::Transport);
  // A stop anywhere in the files leaves the stored entry where the intent's mark left it.
  home.context.partition.reset();
  contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  EXPECT_TRUE(stored.queue[0].uncertain);
  EXPECT_EQ(stored.queue[0].step, 0u);

  ASSERT_TRUE(sync_begin(home.context));
  home.service.requests_clear();
  auto second = drain_all(home);
  ASSERT_TRUE(second) << second.error();
  const auto requests = home.service.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /operations/" + op.keys[0]);
  // Every request sent again carries the key of its step, which the service answers from what
  // it stored.
  upload_requests_carry_their_keys(requests, op);
  EXPECT_EQ(requests.back().method + " " + requests.back().path, "POST " + upload + "/finalize");
  EXPECT_TRUE(home.stored().queue.empty());
  EXPECT_EQ(home.service_revision_count(kQueuedSkill), 1u);
}

TEST(QueueDrain, AReceiptWithoutItsAnswerBlocksTheOperationForReview) {
  SendingHome home;
  home.content_queue(kQueuedSkill, skill_bundle(1));
  const contracts::PendingOperation op = home.queued();
  finalize_answer_drop(home, op);
  ASSERT_FALSE(drain_all(home));
  home.service.receipt_response_unavailable(home.account.account_id, op.keys.back());

  auto drained = drain_all(home);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(),
            SyncError::recovery_required(
                "the operation receipt does not match this intent or has expired"));
  const contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  EXPECT_EQ(stored.queue[0].blocked, "operation_receipt_requires_review");
}

TEST(QueueDrain, AnUnknownKeyIsSentAgainOnlyWhileTheCloudStateIsTheBase) {
  struct Case {
    std::int64_t cloud_version;
    bool sent_again;
  };
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    SendingHome home;
    home.content_queue(kQueuedSkill, skill_bundle(1));
    ASSERT_TRUE(drain_all(home));  // the skill exists at version 1
    contracts::Partition& partition = *home.context.partition;
    contracts::SkillState& mapping = partition.mappings[kQueuedSkill];
    mapping.cloud_id = kQueuedSkill;
    contracts::CloudSkill cloud = partition.cloud.at(kQueuedSkill);
    auto op = operation_new(
        contracts::OperationKind::Metadata, kQueuedSkill, contracts::cloud_skill_base(cloud),
        sync_test::skill_metadata("Renamed"), std::nullopt, home.context.random);
    ASSERT_TRUE(op);
    op->uncertain = true;  // as if a stop came right after the intent was committed
    partition.queue.push_back(*op);
    partition.cloud.at(kQueuedSkill).version = c.cloud_version;
    ASSERT_TRUE(sync_commit(home.context));

    auto drained = drain_all(home);
    const contracts::Partition stored = home.stored();
    if (c.sent_again) {
      ASSERT_TRUE(drained) << drained.error();
      EXPECT_TRUE(stored.queue.empty());
      EXPECT_EQ(stored.cloud.at(kQueuedSkill).metadata.display_name, "Renamed");
    } else {
      ASSERT_TRUE(drained) << drained.error();
      ASSERT_EQ(stored.queue.size(), 1u);
      EXPECT_EQ(stored.queue[0].blocked, "ambiguous_operation_requires_review");
      EXPECT_EQ(stored.mappings.at(kQueuedSkill).status, contracts::SkillStatus::Conflict);
    }
  }
}

TEST(QueueDrain, ExpiredUploadsAreRenewedAtMostThreeTimesADay) {
  constexpr std::int64_t kDay = 86'400'000;
  struct Case {
    std::uint32_t count;
    std::int64_t age;
    bool renewed;
    std::uint32_t count_after;
  };
  for (const Case& c :
       {Case{3, 1000, false, 3}, Case{3, kDay + 1, true, 1}, Case{2, kDay, true, 3}}) {
    SendingHome home;
    home.content_queue(kQueuedSkill, skill_bundle(1));
    const contracts::PendingOperation before = home.queued();
    home.context.partition->upload_renewals[before.id].renewal = {c.count,
                                                                  home.clock.millis - c.age};
    ASSERT_TRUE(sync_commit(home.context));
    fake_service::ScriptedFault expired = sync_test::fault_at("", 410, "upload_expired");
    expired.method = "PUT";
    home.service.fault_queue(expired);

    auto drained = drain_all(home);
    ASSERT_TRUE(drained) << drained.error();
    const contracts::Partition stored = home.stored();
    EXPECT_EQ(stored.upload_renewals.at(before.id).renewal.count, c.count_after) << c.count;
    if (c.renewed) {
      EXPECT_TRUE(stored.queue.empty()) << "the renewed upload completes";
      EXPECT_EQ(home.service_revision_count(kQueuedSkill), 1u);
    } else {
      ASSERT_EQ(stored.queue.size(), 1u);
      EXPECT_EQ(stored.queue[0].blocked, "upload_expired");
      EXPECT_FALSE(stored.queue[0].uncertain);
      EXPECT_EQ(stored.queue[0].keys, before.keys);
    }
  }
}

TEST(QueueDrain, RefusalsBlockTheOperationAndOnlySomeStopTheDrain) {
  const std::string other = "c0ffee00-0000-4000-8000-000000000002";
  struct Case {
    int status;
    std::string code;
    bool drain_goes_on;
  };
  for (const Case& c : {Case{403, "forbidden", true}, Case{403, "membership_revoked", false},
                        Case{422, "invalid_bundle", true}}) {
    SendingHome home;
    ASSERT_TRUE(sync_begin(home.context));
    const std::string scopes[] = {"sync", "library", "sync"};
    sync_context_scopes_and_group_editing_set(home.context, scopes);
    for (const std::string& skill : {kQueuedSkill, other}) {
      ASSERT_TRUE(pending_operation_enqueue(home.context, contracts::OperationKind::Delete, skill,
                                            contracts::Base{}, std::nullopt, std::nullopt));
    }
    home.service.fault_queue(
        sync_test::fault_at("/skills/" + kQueuedSkill + "/delete", c.status, c.code));
    home.service.requests_clear();

    auto drained = drain_all(home);
    EXPECT_EQ(bool(drained), c.drain_goes_on) << c.code;
    const contracts::Partition stored = home.stored();
    EXPECT_EQ(stored.queue.at(0).blocked, c.code);
    EXPECT_FALSE(stored.queue.at(0).uncertain);
    EXPECT_EQ(stored.receipts.at(stored.queue[0].keys[0]).status, 0);
    EXPECT_EQ(stored.refused_grants.contains(stored.queue[0].id), c.code == "forbidden");
    if (c.code == "forbidden") {
      EXPECT_EQ(stored.refused_grants.at(stored.queue[0].id), "library sync");
    }
    // The second skill's delete went out only when the drain went on (the fake knows no such
    // skill, so it is blocked with not_found).
    EXPECT_EQ(changes_sent(home.service).size(), c.drain_goes_on ? 2u : 1u) << c.code;
    if (!c.drain_goes_on) {
      EXPECT_EQ(drained.error().remote_error()->code, c.code);
    }
  }
}

TEST(QueueDrain, AStoredAnswerThatFailsItsCheckTwiceIsRetainedAndTheDrainGoesOn) {
  SendingHome home;
  home.content_queue(kQueuedSkill, skill_bundle(1));
  ASSERT_TRUE(drain_all(home));
  contracts::Partition& partition = *home.context.partition;
  contracts::Base wrong_base = contracts::cloud_skill_base(partition.cloud.at(kQueuedSkill));
  wrong_base.revision_id = "c0ffee00-0000-4000-8000-0000000000ff";  // not the current revision
  auto op = operation_new(contracts::OperationKind::Metadata, kQueuedSkill, wrong_base,
                          sync_test::skill_metadata("Renamed"), std::nullopt, home.context.random);
  ASSERT_TRUE(op);
  partition.queue.push_back(*op);
  ASSERT_TRUE(pending_operation_enqueue(home.context, contracts::OperationKind::Delete,
                                        "c0ffee00-0000-4000-8000-000000000003", contracts::Base{},
                                        std::nullopt, std::nullopt));

  auto first = drain_all(home);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), SyncError::protocol("unexpected skill for metadata step 0"));
  ASSERT_EQ(home.stored().queue.size(), 2u);
  EXPECT_TRUE(home.stored().queue[0].uncertain);

  // The service replays its stored answer for the same key; it fails the same way again.
  auto second = drain_all(home);
  ASSERT_TRUE(second) << second.error();
  const contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.retained.size(), 1u);
  EXPECT_EQ(stored.retained[0].id, op->id);
  EXPECT_EQ(stored.retained[0].blocked, "protocol_violation");
  ASSERT_EQ(stored.queue.size(), 1u);
  EXPECT_EQ(stored.queue[0].blocked, "not_found") << "the next operation went out";
}

TEST(QueueDrain, AConflictAtFinalizeKeepsTheCandidateAndBlocksTheUpload) {
  SendingHome home;
  home.content_queue(kQueuedSkill, skill_bundle(1, "first"));
  // Queued against the same empty base: by its finalize the skill has moved on.
  home.content_queue(kQueuedSkill, skill_bundle(2, "second"));
  const contracts::PendingOperation second = home.queued(1);

  auto drained = drain_all(home);
  ASSERT_TRUE(drained) << drained.error();
  const contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  const contracts::PendingOperation& blocked = stored.queue[0];
  EXPECT_EQ(blocked.id, second.id);
  EXPECT_EQ(blocked.blocked, "revision_conflict");
  EXPECT_FALSE(blocked.uncertain);
  EXPECT_EQ(stored.receipts.at(blocked.keys.back()).status, 409);
  const auto details = revision_conflict_details(stored.receipts, blocked);
  ASSERT_TRUE(details);
  EXPECT_EQ(details->candidate_revision_id, *second.revision_id);
  // The candidate's bytes are kept on this computer, checked against the queued bundle.
  EXPECT_TRUE(snapshot_load(home.engine, *second.bundle_hash));
  EXPECT_EQ(stored.cloud.at(kQueuedSkill).unresolved_conflicts, 1);
}

// The fake's transport, raising the generation while one request is in flight.
class PausingTransport final : public HostedTransport {
 public:
  PausingTransport(fake_service::FakeService& service, std::string path)
      : inner_(service), path_(std::move(path)) {}
  Result<HostedResponse, SyncError> transport_send(const HostedRequest& request,
                                                   const ServiceCredentials& credentials) override {
    auto answer = inner_.transport_send(request, credentials);
    if (request.path == path_ && generation) generation->fetch_add(1);
    return answer;
  }
  std::shared_ptr<SyncGeneration> generation;

 private:
  fake_service::FakeServiceTransport inner_;
  std::string path_;
};

TEST(QueueDrain, AGenerationMovedWhileARequestIsInFlightPausesAndLeavesItUncertain) {
  journal_test::Workspace ws;
  SendingHome setup(&ws);
  setup.content_queue(kQueuedSkill, skill_bundle(1));
  const contracts::PendingOperation op = setup.queued();
  auto transport =
      std::make_shared<PausingTransport>(setup.service, "/uploads/" + *op.upload_id + "/files/0");
  SyncContext context{SyncContextParts{setup.engine, std::string(sync_test::kIssuer), transport,
                                       setup.credentials, setup.clock}};
  transport->generation = context.generation;
  context.identity = *setup.context.identity;
  context.paused = false;
  context.downloads = &setup.downloads;
  context.cycle_steps = &setup.cycle;
  ASSERT_TRUE(sync_begin(context));

  auto drained = queue_drain(context, QueueSelection::all_except_skills(kNone));
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind(), SyncError::Kind::Paused);
  const contracts::Partition stored = setup.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  // The intent's mark stands for the file in flight.
  EXPECT_EQ(stored.queue[0].step, 0u);
  EXPECT_TRUE(stored.queue[0].uncertain);
  EXPECT_FALSE(stored.receipts.contains(op.keys[1])) << "no answer is recorded after the pause";
}

TEST(QueueDrain, AnEmptySelectionSendsNothingAndBlockedOperationsAreSkipped) {
  SendingHome home;
  home.content_queue(kQueuedSkill, skill_bundle(1));
  home.queued().blocked = "forbidden";
  home.content_queue("c0ffee00-0000-4000-8000-000000000002", skill_bundle(1, "other"));
  ASSERT_TRUE(sync_commit(home.context));
  home.service.requests_clear();

  ASSERT_TRUE(queue_drain(home.context, QueueSelection::only_skills(kNone)));
  EXPECT_TRUE(home.service.requests().empty());
  ASSERT_TRUE(drain_all(home));
  const contracts::Partition stored = home.stored();
  ASSERT_EQ(stored.queue.size(), 1u);
  EXPECT_EQ(stored.queue[0].skill_id, kQueuedSkill);
  EXPECT_EQ(changes_sent(home.service).size(), 4u);
}

}  // namespace
}  // namespace kestrom::core
