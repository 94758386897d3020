// The action gate's bounds and pruning, the source review's refusals, the success check and the
// receipt rules of a run, against the in-process fake service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom/contracts/validators.hpp"
#include "publish/publish_fixture.hpp"

namespace kestrom::core {
namespace {

using publish_test::display;
using publish_test::PublishHome;
using publish_test::Value;
namespace json = contracts::json;

Value object_of(std::string_view text) { return json::value_from_json(text).value(); }

// A stored operation of another publication in the given state.
contracts::HostedOperation settled_operation(std::string kind, bool completed) {
  contracts::HostedOperation op;
  op.id = contracts::new_random_id();
  op.publication_id = contracts::new_random_id();
  op.kind = std::move(kind);
  op.method = "POST";
  op.path = "/publications/" + op.publication_id + "/" + op.kind;
  op.body = "{}";
  op.completed = completed;
  if (!completed) op.uncertain = true;
  return op;
}

TEST(PublicationGate, PrunesSettledRecordsAtItsBoundAndKeepsReviewsAPublishNames) {
  PublishHome home;
  const Value body = object_of(R"({"expectedVersion":1})");
  auto& operations = home.context.partition->hosted.operations;
  const auto record_one = [&] {
    return publication_action_record(home.context, "withdraw", contracts::new_random_id(), body,
                                     std::nullopt, std::nullopt);
  };

  // A completed review that a stored publish names, then 126 completed withdrawals.
  contracts::HostedOperation review = settled_operation("review", true);
  review.response = R"({"reviewId":"r-1"})";
  contracts::HostedOperation named = settled_operation("publish", false);
  named.body = R"({"reviewId":"r-1"})";
  operations = {review, named};
  for (int i = 0; i < 125; ++i) operations.push_back(settled_operation("withdraw", true));
  ASSERT_EQ(operations.size(), 127u);
  ASSERT_TRUE(record_one());
  EXPECT_EQ(operations.size(), 128u) << "127 stored: nothing pruned";
  ASSERT_TRUE(record_one());
  EXPECT_EQ(operations.size(), 128u) << "128 stored: one pruned before the new one";
  EXPECT_EQ(operations[0].id, review.id) << "the review a publish names stays";
  EXPECT_EQ(operations[1].id, named.id) << "an unsettled record stays";

  // Without the publish that names it, the review is the first removable record.
  operations.erase(operations.begin() + 1);
  operations.insert(operations.begin() + 1, settled_operation("withdraw", true));
  ASSERT_TRUE(record_one());
  EXPECT_NE(operations[0].id, review.id);

  // 256 unsettled records: a new one is refused; with 255 it is accepted and 256 are held.
  operations.clear();
  for (int i = 0; i < 256; ++i) operations.push_back(settled_operation("withdraw", false));
  EXPECT_EQ(record_one().error(),
            SyncError::recovery_required("resolve earlier publication operations first"));
  operations.pop_back();
  ASSERT_TRUE(record_one());
  EXPECT_EQ(operations.size(), 256u);
  EXPECT_EQ(home.stored().hosted.operations.size(), 256u);
}

TEST(PublicationGate, RecordsTheRequestOfEachAction) {
  PublishHome home;
  const SourceReview source = home.source();
  const std::string publication = contracts::new_random_id();
  const Value body = object_of(R"({"confirmRedistributionRights":true,"expectedVersion":1})");
  auto review = publication_action_record(home.context, "review", publication, body,
                                          source.manifest, object_of("{}"));
  ASSERT_TRUE(review);
  const auto& op = home.last_operation();
  EXPECT_EQ(op.method, "POST");
  EXPECT_EQ(op.path, "/publications/" + publication + "/reviews");
  EXPECT_EQ(op.body, R"({"confirmRedistributionRights":true,"expectedVersion":1})");
  EXPECT_EQ(op.source_hash, contracts::manifest_digest(source.manifest));
  EXPECT_EQ(op.id, *review);
  EXPECT_TRUE(contracts::is_uuid(op.id));
  // The earlier change is unsettled: the next is refused.
  EXPECT_EQ(publication_action_record(home.context, "draft", publication, body, source.manifest,
                                      std::nullopt)
                .error()
                .message(),
            "an earlier operation on this publication is unresolved; resolve it first");
  auto draft = publication_action_record(home.context, "draft", contracts::new_random_id(), body,
                                         std::nullopt, std::nullopt);
  ASSERT_TRUE(draft);
  EXPECT_EQ(home.last_operation().method, "PUT");
  EXPECT_TRUE(home.last_operation().path.ends_with("/draft"));
}

TEST(SourceReview, RefusesWhatIsNotAnActiveRevisionOfThisAccount) {
  PublishHome home;
  home.service.requests_clear();
  auto malformed =
      source_review_request(home.context, "not-a-uuid", home.skill.current_revision_id);
  EXPECT_EQ(malformed.error(), SyncError::protocol("identifiers"));
  EXPECT_TRUE(home.service.requests().empty());

  // The service's manifest answer disagrees with the downloaded bundle.
  const std::string manifest_path = "/skills/" + home.skill.skill_id + "/revisions/" +
                                    home.skill.current_revision_id + "/manifest";
  const SourceReview good = home.source();
  Value manifest = object_of(contracts::manifest_write_canonical(good.manifest));
  manifest.find("files")->as_array().pop_back();
  Value answer = Value::object();
  answer.set("manifest", manifest);
  answer.set("bundleHash", Value::string(contracts::manifest_digest(good.manifest)));
  answer.set("validation", good.validation);
  // The download reads the manifest first; the review's own read comes after the files.
  const auto second_manifest_read_answers = [&](std::string body) {
    home.transport->after_answer = [&home, manifest_path, body](const HostedRequest& request) {
      if (request.path != manifest_path) return;
      home.service.fault_body_queue("GET", manifest_path, 200, body);
      home.transport->after_answer = nullptr;
    };
  };
  second_manifest_read_answers(json::to_json(answer));
  EXPECT_EQ(source_review_request(home.context, home.skill.skill_id, home.skill.current_revision_id)
                .error(),
            SyncError::protocol("manifest"));
  // A validation report the service cannot have made.
  answer.set("manifest", object_of(contracts::manifest_write_canonical(good.manifest)));
  answer.set("validation", object_of(R"({"issues":[],"baseline":"old","status":"conforming"})"));
  second_manifest_read_answers(json::to_json(answer));
  EXPECT_EQ(source_review_request(home.context, home.skill.skill_id, home.skill.current_revision_id)
                .error(),
            SyncError::protocol("validation"));

  // A deleted skill.
  contracts::CloudSkill deleted = home.skill;
  deleted.state = "deleted";
  deleted.deleted_at = "2024-01-01T00:00:00Z";
  deleted.restore_until = "2024-02-01T00:00:00Z";
  home.service.fault_body_queue("GET", "/skills/" + home.skill.skill_id, 200,
                                json::to_json(deleted));
  EXPECT_EQ(source_review_request(home.context, home.skill.skill_id, home.skill.current_revision_id)
                .error(),
            SyncError::local_conflict("the skill is not active"));
}

TEST(HostedOperations, SuccessCheckAndReceiptRules) {
  PublishHome home;
  const Value draft = home.draft_saved();
  const std::string withdraw_path = "/publications/" + home.publication_id + "/withdraw";

  // A withdraw answer that still says "published" fails even one version higher.
  Value published = draft;
  published.set("version", Value::integer(2));
  published.set("status", Value::string("published"));
  home.service.fault_body_queue("POST", withdraw_path, 200, json::to_json(published));
  auto wrong = publication_withdraw(home.context, draft, home.clock);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), SyncError::recovery_required("hosted response"));
  const contracts::HostedOperation refused = home.last_operation();
  EXPECT_EQ(refused.blocked, "invalid_success_response");
  EXPECT_FALSE(refused.uncertain);
  // The service never kept that answer: the refusal stands as the recorded one.
  EXPECT_EQ(*hosted_operation_resolve(home.context, refused.id),
            "rejected(invalid_success_response)");

  // An uncertain withdrawal the service applied: its receipt establishes it, the current draft
  // shows it, so the run sends it again under its key and gets the first answer.
  fake_service::ScriptedFault drop;
  drop.kind = fake_service::ScriptedFault::Kind::DropAfterCommit;
  drop.method = "POST";
  drop.path = withdraw_path;
  home.service.fault_queue(drop);
  ASSERT_FALSE(publication_withdraw(home.context, draft, home.clock));
  const std::string id = home.last_operation().id;
  auto run = hosted_operation_run(home.context, id, home.clock);
  ASSERT_TRUE(run) << display(run.error());
  EXPECT_EQ(run->answer.find("status")->as_string(), "withdrawn");
  EXPECT_EQ(home.service.publication_get(home.account.account_id, home.publication_id)->version, 2);
  EXPECT_EQ(hosted_operation_run(home.context, id, home.clock).error(),
            SyncError::local_conflict("this operation already completed"));

  // An uncertain record the service never saw: its receipt's not_found blocks it, and the
  // retry then settles it as unknown.
  auto current = publication_draft_read(home.context, home.publication_id);
  ASSERT_TRUE(current);
  home.service.fault_queue(sync_test::fault_at(withdraw_path, 503, ""));
  ASSERT_FALSE(publication_withdraw(home.context, *current, home.clock));
  const std::string unseen = home.last_operation().id;
  EXPECT_TRUE(home.last_operation().uncertain);
  auto blocked = hosted_operation_retry(home.context, unseen, home.clock);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().remote_error()->code, "not_found");
  EXPECT_EQ(home.last_operation().blocked, "not_found");
  EXPECT_EQ(*hosted_operation_retry(home.context, unseen, home.clock), "unknown");
  EXPECT_EQ(hosted_operation_retry(home.context, "66666666-6666-4666-8666-666666666666").error(),
            SyncError::recovery_required("unknown hosted operation"));
}

TEST(HostedOperations, AReceiptThatDoesNotMatchSettlesNothing) {
  PublishHome home;
  const Value draft = home.draft_saved();
  auto id = publication_action_record(home.context, "withdraw", home.publication_id,
                                      object_of(R"({"expectedVersion":1})"), std::nullopt, draft);
  ASSERT_TRUE(id);
  for (const std::string completed_at : {"2024-13-01T00:00:00Z", "2024-01-01T00:00:00"}) {
    const std::string receipt = fmt::format(
        R"({{"operationId":"{}","method":"POST","path":"/api/native/v1/publications/{}/withdraw",)"
        R"("status":200,"completedAt":"{}","responseAvailable":true}})",
        *id, home.publication_id, completed_at);
    home.service.fault_body_queue("GET", "/operations/" + *id, 200, receipt);
    EXPECT_EQ(hosted_operation_resolve(home.context, *id).error(),
              SyncError::recovery_required("receipt does not match the operation"))
        << completed_at;
  }
  EXPECT_FALSE(home.last_operation().reconciled);
}

}  // namespace
}  // namespace kestrom::core
