// The publishing flow and the life of its hosted operations against the in-process fake service:
// what is sent (and in which key order), what is recorded of each answer, and how an interrupted
// or refused operation is replayed and settled.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "publish/publish_fixture.hpp"

namespace kestrom::core {
namespace {

using publish_test::display;
using publish_test::PublishHome;
using publish_test::Value;
namespace json = contracts::json;

const contracts::HostedOperation* stored_operation(PublishHome& home, const std::string& kind) {
  const auto& operations = home.stored().hosted.operations;
  static contracts::HostedOperation found;
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    if (it->kind == kind) {
      found = *it;
      return &found;
    }
  }
  return nullptr;
}

// The ids of every stored operation but the newest: what a caller already knows of.
std::vector<std::string> ids_but_last(PublishHome& home) {
  std::vector<std::string> ids;
  for (const auto& op : home.stored().hosted.operations) ids.push_back(op.id);
  ids.pop_back();
  return ids;
}

// An error answer of the service, padded with spaces up to `size` bytes when asked.
std::string error_body(std::string_view code, std::size_t size = 0,
                       std::string_view fields = "[]") {
  std::string body = fmt::format(
      R"({{"error":{{"code":"{}","message":"refused","requestId":"r1","retryable":false,)"
      R"("details":{{"fields":{}}}}}}})",
      code, fields);
  if (body.size() < size) body.append(size - body.size(), ' ');
  return body;
}

TEST(PublicationFlow, DraftReviewPublishAndWithdrawEachSendOnceInKeyOrder) {
  PublishHome home;
  const Value draft = home.draft_saved();
  ASSERT_TRUE(draft.is_object());
  EXPECT_EQ(draft.find("version")->as_i64(), 1);
  // A first draft is sent without reading a draft that does not exist yet.
  const auto requests = home.service.requests();
  const auto first_read = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.method == "GET" && r.path.ends_with("/draft");
  });
  const auto put = std::find_if(requests.begin(), requests.end(),
                                [](const auto& r) { return r.method == "PUT"; });
  ASSERT_NE(put, requests.end());
  EXPECT_LT(put - requests.begin(), first_read - requests.begin());

  const PublicationReview review = home.reviewed(draft);
  EXPECT_EQ(review.local_expiry, home.clock.at + std::chrono::seconds(600));
  auto release = publication_publish(home.context, review, home.clock);
  ASSERT_TRUE(release) << display(release.error());
  EXPECT_EQ(release->find("publisher")->find("displayName")->as_string(), "Ada");

  const auto service = home.service.publication_get(home.account.account_id, home.publication_id);
  ASSERT_TRUE(service);
  EXPECT_EQ(service->status, "published");
  EXPECT_EQ(service->releases.size(), 1u);
  for (const auto& request : home.service.requests()) {
    if (request.path.ends_with("/publish")) {
      EXPECT_TRUE(request.body.starts_with(R"({"expectedVersion":1,"releaseId":")"))
          << request.body;
      EXPECT_NE(request.body.find(R"(","reviewId":")"), std::string::npos) << request.body;
    }
    if (request.path.ends_with("/reviews")) {
      EXPECT_EQ(request.body, R"({"acknowledgedWarnings":[],"confirmRedistributionRights":true,)"
                              R"("expectedVersion":1})");
    }
  }
  auto current = publication_draft_read(home.context, home.publication_id);
  ASSERT_TRUE(current);
  auto withdrawn = publication_withdraw(home.context, *current, home.clock);
  ASSERT_TRUE(withdrawn) << display(withdrawn.error());
  EXPECT_EQ(withdrawn->find("status")->as_string(), "withdrawn");

  // Every operation completed, under its own key, sent exactly once.
  const auto stored = home.stored().hosted.operations;
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& op : stored) {
    EXPECT_TRUE(op.completed) << op.kind;
    EXPECT_FALSE(op.uncertain) << op.kind;
    EXPECT_EQ(op.response_status, hosted_operation_expected_status(op.kind));
  }
  EXPECT_EQ(home.requests_to("POST", "/publish"), 1);
  EXPECT_EQ(home.requests_to("POST", "/reviews"), 1);
  EXPECT_EQ(home.requests_to("PUT", "/draft"), 1);

  // A listing shows the publication; the address reads back.
  auto listed = publications_list(home.context);
  ASSERT_TRUE(listed) << display(listed.error());
  ASSERT_EQ(listed->as_array().size(), 1u);
  auto address = publication_address_get(home.context, home.publication_id);
  ASSERT_TRUE(address) << display(address.error());
  EXPECT_EQ(address->as_object().size(), 5u);
}

TEST(PublicationFlow, TheReviewExpiresStrictlyAndNeedsTheDraftUnchanged) {
  PublishHome home;
  const Value draft = home.draft_saved();
  const PublicationReview review = home.reviewed(draft);

  home.clock.at = review.local_expiry;
  auto at_expiry = publication_publish(home.context, review, home.clock);
  ASSERT_FALSE(at_expiry);
  EXPECT_EQ(at_expiry.error(),
            SyncError::local_conflict("the review expired or the draft changed; review again"));

  // The draft changed on the service (another computer): refused, nothing recorded or sent.
  home.clock.at = review.local_expiry - std::chrono::nanoseconds(1);
  home.service.publication_title_set(home.account.account_id, home.publication_id, "Other");
  auto changed = publication_publish(home.context, review, home.clock);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "the review expired or the draft changed; review again");
  EXPECT_EQ(home.requests_to("POST", "/publish"), 0);
  EXPECT_EQ(stored_operation(home, "publish"), nullptr);

  // One instant before the expiry, with the draft as reviewed, it proceeds.
  home.service.publication_title_set(home.account.account_id, home.publication_id, "Demo");
  auto current = publication_draft_read(home.context, home.publication_id);
  ASSERT_TRUE(current);
  const PublicationReview again = home.reviewed(*current);
  home.clock.at = again.local_expiry - std::chrono::nanoseconds(1);
  auto published = publication_publish(home.context, again, home.clock);
  ASSERT_TRUE(published) << display(published.error());
}

TEST(PublicationFlow, AMovedGenerationPausesAndStoresNothingFurther) {
  PublishHome home;
  const Value draft = home.draft_saved();
  const PublicationReview review = home.reviewed(draft);
  // The generation moves while the publish answer is on its way (a sign-out or pause).
  home.transport->after_answer = [&](const HostedRequest& request) {
    if (request.path.ends_with("/publish")) home.context.generation->fetch_add(1);
  };
  // The review carries the generation it was made in: publishing in a later one is refused.
  auto published = publication_publish(home.context, review, home.clock);
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().kind(), SyncError::Kind::Paused);
  const auto* op = stored_operation(home, "publish");
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(op->uncertain);
  EXPECT_FALSE(op->completed);
  EXPECT_EQ(op->blocked, std::nullopt);
  EXPECT_EQ(op->response, std::nullopt);

  // A read whose answer arrives after the generation moved is dropped.
  home.transport->after_answer = [&](const HostedRequest&) {
    home.context.generation->fetch_add(1);
  };
  auto listed = publications_list(home.context);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), SyncError::Kind::Paused);
  home.transport->after_answer = nullptr;
  auto stale = publication_publish(home.context, review, home.clock);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "the review expired or the draft changed; review again");
}

TEST(PublicationFlow, ListsAndReadsAreVerified) {
  PublishHome home;
  const auto list_of = [&](int count) {
    std::string items;
    for (int i = 0; i < count; ++i) {
      if (i > 0) items += ",";
      items +=
          fmt::format(R"({{"publicationId":"{:08x}-0000-4000-8000-000000000000","skillId":"{}",)"
                      R"("status":"draft","currentReleaseId":null,"slug":null,"draftSlug":null,)"
                      R"("setupPublic":false,"canonicalUrl":null}})",
                      i, home.skill.skill_id);
    }
    return R"({"items":[)" + items + R"(],"nextCursor":null})";
  };
  home.service.fault_body_queue("GET", "/account/publications", 200, list_of(200));
  auto two_hundred = publications_list(home.context);
  ASSERT_TRUE(two_hundred) << display(two_hundred.error());
  EXPECT_EQ(two_hundred->as_array().size(), 200u);
  home.service.fault_body_queue("GET", "/account/publications", 200, list_of(201));
  auto too_many = publications_list(home.context);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), SyncError::protocol("publications"));

  std::string twice = list_of(1);
  const std::string item = twice.substr(10, twice.find("],") - 10);
  twice = R"({"items":[)" + item + "," + item + "]}";
  home.service.fault_body_queue("GET", "/account/publications", 200, twice);
  EXPECT_EQ(publications_list(home.context).error(), SyncError::protocol("publication summary"));

  // A malformed id is refused before any request.
  home.service.requests_clear();
  EXPECT_EQ(publication_address_get(home.context, "NOT-A-UUID").error(),
            SyncError::protocol("publication"));
  EXPECT_EQ(publication_draft_read(home.context, "ABC").error(),
            SyncError::protocol("publication"));
  EXPECT_TRUE(home.service.requests().empty());
  // A draft answer for another publication.
  const std::string other = "44444444-4444-4444-8444-444444444444";
  const Value draft = home.draft_saved();
  home.service.fault_body_queue("GET", "/publications/" + other + "/draft", 200,
                                json::to_json(draft));
  EXPECT_EQ(publication_draft_read(home.context, other).error(), SyncError::protocol("draft"));
  // A save past the largest version is refused before anything is recorded.
  auto past = publication_draft_save(home.context, home.source(), home.fields(),
                                     home.publication_id, 2'147'483'647, home.clock);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), SyncError::local_conflict("review the source again"));
}

TEST(HostedOperations, ARejectionIsRecordedWithItsCodeAndSettledByReplay) {
  PublishHome home;
  const Value draft = home.draft_saved();
  // Another computer changes the draft between this run's check and its send: the service
  // refuses the withdrawal for good, and keeps its receipt and answer.
  // The second read is the runner's own check, right before it sends.
  int reads = 0;
  home.transport->after_answer = [&](const HostedRequest& request) {
    if (request.method == "GET" && request.path.ends_with("/draft") && ++reads == 2) {
      home.service.publication_title_set(home.account.account_id, home.publication_id, "Other");
    }
  };
  auto withdrawn = publication_withdraw(home.context, draft, home.clock);
  ASSERT_FALSE(withdrawn);
  ASSERT_EQ(withdrawn.error().kind(), SyncError::Kind::Remote) << display(withdrawn.error());
  EXPECT_EQ(withdrawn.error().remote_error()->code, "version_conflict");
  home.transport->after_answer = nullptr;
  const auto* op = stored_operation(home, "withdraw");
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->blocked, "version_conflict");
  EXPECT_EQ(op->response_status, 409);
  ASSERT_TRUE(op->response);
  EXPECT_TRUE(op->uncertain);
  const std::string id = op->id;

  // A refused operation is never sent again by a run, and a new change waits for it.
  EXPECT_EQ(hosted_operation_run(home.context, id, home.clock).error(),
            SyncError::recovery_required("resolve this operation instead of resending it"));
  auto current = publication_draft_read(home.context, home.publication_id);
  EXPECT_EQ(publication_withdraw(home.context, *current, home.clock).error(),
            SyncError::recovery_required(
                "an earlier operation on this publication is unresolved; resolve it first"));

  auto retried = hosted_operation_retry(home.context, id, home.clock);
  ASSERT_TRUE(retried) << display(retried.error());
  EXPECT_EQ(*retried, "rejected(version_conflict)");
  EXPECT_EQ(hosted_operation_replay(home.context, *stored_operation(home, "withdraw")).error(),
            SyncError::recovery_required("that operation is already settled"));
  // Once reconciled, the next change is accepted.
  current = publication_draft_read(home.context, home.publication_id);
  auto again = publication_withdraw(home.context, *current, home.clock);
  ASSERT_TRUE(again) << display(again.error());
  EXPECT_EQ(home.requests_to("POST", "/withdraw"), 3);  // the refusal, its replay, the new one
}

TEST(HostedOperations, RefusalsOutsideTheRecordedOnesAndTheBodyBounds) {
  PublishHome home;
  const Value draft = home.draft_saved();
  const std::string withdraw_path = "/publications/" + home.publication_id + "/withdraw";

  // 403 is never recorded as a rejection; its non-retryable code blocks the operation.
  home.service.fault_body_queue("POST", withdraw_path, 403, error_body("forbidden"));
  auto forbidden = publication_withdraw(home.context, draft, home.clock);
  ASSERT_FALSE(forbidden);
  const auto* op = stored_operation(home, "withdraw");
  EXPECT_EQ(op->blocked, "forbidden");
  EXPECT_EQ(op->response_status, std::nullopt);
  EXPECT_EQ(op->response, std::nullopt);
  auto settled = hosted_operation_settle(home.context, home.publication_id, "withdraw", {});
  ASSERT_TRUE(settled) << display(settled.error());
  EXPECT_EQ(settled->resolution, "unknown");  // never seen by the service, maybe sent

  // A refusal whose body exceeds the bound is recorded by its status and code only.
  home.service.fault_body_queue("POST", withdraw_path, 422,
                                error_body("invalid_request", 131'073, R"(["expectedVersion"])"));
  ASSERT_FALSE(publication_withdraw(home.context, draft, home.clock));
  op = stored_operation(home, "withdraw");
  EXPECT_EQ(op->blocked, "invalid_request");
  EXPECT_EQ(op->response_status, 422);
  EXPECT_EQ(op->response, std::nullopt);
  ASSERT_TRUE(
      hosted_operation_settle(home.context, home.publication_id, "withdraw", ids_but_last(home)));

  // Within the bound the body is kept, and its refused fields are reported by the settle.
  home.service.fault_body_queue("POST", withdraw_path, 422,
                                error_body("invalid_request", 131'072, R"(["expectedVersion"])"));
  ASSERT_FALSE(publication_withdraw(home.context, draft, home.clock));
  op = stored_operation(home, "withdraw");
  ASSERT_TRUE(op->response);
  EXPECT_EQ(op->response->size(), 131'072u);
  settled =
      hosted_operation_settle(home.context, home.publication_id, "withdraw", ids_but_last(home));
  ASSERT_TRUE(settled) << display(settled.error());
  EXPECT_EQ(settled->resolution, "rejected(invalid_request)");
  EXPECT_EQ(settled->rejected_fields, std::vector<std::string>{"expectedVersion"});
  EXPECT_EQ(hosted_operation_settle(home.context, home.publication_id, "withdraw", {}).error(),
            SyncError::recovery_required("no single refused operation"));
}

TEST(HostedOperations, ASignInRefusalIsNeverRecordedAsARejection) {
  PublishHome home;
  const Value draft = home.draft_saved();
  const std::string withdraw_path = "/publications/" + home.publication_id + "/withdraw";
  // The token is refused, refreshed, and refused again.
  for (int i = 0; i < 2; ++i) {
    home.service.fault_body_queue("POST", withdraw_path, 401, error_body("unauthenticated"));
  }
  auto refused = publication_withdraw(home.context, draft, home.clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::SignInRequired) << display(refused.error());
  const auto* op = stored_operation(home, "withdraw");
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(op->uncertain);
  EXPECT_EQ(op->blocked, std::nullopt);
  EXPECT_EQ(op->response_status, std::nullopt);
  EXPECT_EQ(op->response, std::nullopt);
}

TEST(HostedOperations, SuccessBodiesAreBoundedAndStatusesFixed) {
  PublishHome home;
  const Value draft = home.draft_saved();
  const std::string draft_path = "/publications/" + home.publication_id + "/draft";
  // What the service would answer to the next save, padded to the size under test.
  Value next = draft;
  next.set("version", Value::integer(2));
  next.set("title", Value::string("Renamed"));
  DraftFields renamed = home.fields();
  renamed.title = "Renamed";
  const auto answer_of = [&](std::size_t size) {
    std::string body = json::to_json(next);
    body.append(size - body.size(), ' ');
    return body;
  };

  home.service.fault_body_queue("PUT", draft_path, 200, answer_of(131'073));
  auto too_long = publication_draft_save(home.context, home.source(), renamed, home.publication_id,
                                         1, home.clock);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), SyncError::protocol("hosted response"));
  auto* op = stored_operation(home, "draft");
  EXPECT_TRUE(op->uncertain);
  EXPECT_EQ(op->response, std::nullopt);
  EXPECT_EQ(op->blocked, std::nullopt);
  // The fake kept no receipt of the scripted answer: the service never saw that key.
  ASSERT_EQ(*hosted_operation_resolve(home.context, op->id), "unknown");

  home.service.fault_body_queue("PUT", draft_path, 200, answer_of(131'072));
  auto exact = publication_draft_save(home.context, home.source(), renamed, home.publication_id, 1,
                                      home.clock);
  op = stored_operation(home, "draft");
  EXPECT_TRUE(op->completed) << (exact ? "" : display(exact.error()));
  ASSERT_TRUE(op->response);
  EXPECT_EQ(op->response->size(), 131'072u);
  // The scripted answer was not applied, so the confirmation read sees the old draft.
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().message(), "the publication changed meanwhile; check it again");

  // A 201 to a draft save is not its success.
  auto current = publication_draft_read(home.context, home.publication_id);
  ASSERT_TRUE(current);
  next.set("version", Value::integer(2));
  home.service.fault_body_queue("PUT", draft_path, 201, json::to_json(next));
  auto wrong_status = publication_draft_save(home.context, home.source(), renamed,
                                             home.publication_id, 1, home.clock);
  EXPECT_EQ(wrong_status.error(), SyncError::protocol("hosted response"));
  EXPECT_TRUE(stored_operation(home, "draft")->uncertain);
}

TEST(HostedOperations, AReviewWithoutTheRightsConfirmationNeverReachesTheService) {
  PublishHome home;
  const Value draft = home.draft_saved();
  const SourceReview source = home.source();
  const Value unconfirmed = json::value_from_json(R"({"acknowledgedWarnings":[],)"
                                                  R"("expectedVersion":1})")
                                .value();
  // The gate refuses to record it.
  auto recorded = publication_action_record(home.context, "review", home.publication_id,
                                            unconfirmed, source.manifest, draft);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), SyncError::local_conflict(
                                  "a publication review must confirm the redistribution rights"));
  // A stored record that lacks it (written by anything else) is refused by the runner and
  // blocked, and nothing is sent.
  contracts::HostedOperation op;
  op.id = contracts::new_random_id();
  op.publication_id = home.publication_id;
  op.kind = "review";
  op.method = "POST";
  op.path = "/publications/" + home.publication_id + "/reviews";
  op.body = json::to_json(unconfirmed);
  op.source_hash = contracts::manifest_digest(source.manifest);
  op.source_manifest = contracts::manifest_write_canonical(source.manifest);
  op.draft = draft;
  home.context.partition->hosted.operations.push_back(op);
  ASSERT_TRUE(sync_commit(home.context));
  auto ran = hosted_operation_run(home.context, op.id, home.clock);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "a publication review must confirm the redistribution rights");
  EXPECT_EQ(stored_operation(home, "review")->blocked, "current_authority_requires_review");
  EXPECT_EQ(home.requests_to("POST", "/reviews"), 0);

  // The review the flow builds carries the confirmation.
  ASSERT_TRUE(hosted_operation_resolve(home.context, op.id));
  home.reviewed(draft);
  EXPECT_EQ(home.requests_to("POST", "/reviews"), 1);
}

TEST(HostedOperations, ReplayOutcomesFromTheReceipt) {
  PublishHome home;
  const Value draft = home.draft_saved();
  const std::string withdraw_path = "/publications/" + home.publication_id + "/withdraw";

  // Recorded and never sent: the service never saw the key.
  auto id = publication_action_record(home.context, "withdraw", home.publication_id,
                                      json::value_from_json(R"({"expectedVersion":1})").value(),
                                      std::nullopt, draft);
  ASSERT_TRUE(id);
  EXPECT_EQ(*hosted_operation_resolve(home.context, *id), "notApplied");

  // Applied by the service, its answer lost: the replay fetches the first answer again.
  fake_service::ScriptedFault drop;
  drop.kind = fake_service::ScriptedFault::Kind::DropAfterCommit;
  drop.method = "POST";
  drop.path = withdraw_path;
  home.service.fault_queue(drop);
  auto lost = publication_withdraw(home.context, draft, home.clock);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), SyncError::Kind::Transport) << display(lost.error());
  const std::string uncertain_id = stored_operation(home, "withdraw")->id;
  EXPECT_TRUE(stored_operation(home, "withdraw")->uncertain);
  EXPECT_EQ(*hosted_operation_resolve(home.context, uncertain_id), "applied");
  EXPECT_TRUE(stored_operation(home, "withdraw")->completed);
  EXPECT_EQ(home.service.publication_get(home.account.account_id, home.publication_id)->version, 2);

  // The receipt expired: nothing can be known.
  auto current = publication_draft_read(home.context, home.publication_id);
  ASSERT_TRUE(current);
  DraftFields fields = home.fields();
  fields.title = "Again";
  drop.method = "PUT";
  drop.path = "/publications/" + home.publication_id + "/draft";
  home.service.fault_queue(drop);
  ASSERT_FALSE(publication_draft_save(home.context, home.source(), fields, home.publication_id, 2,
                                      home.clock));
  const std::string expired_id = stored_operation(home, "draft")->id;
  home.service.receipt_expire(home.account.account_id, expired_id);
  EXPECT_EQ(*hosted_operation_resolve(home.context, expired_id), "unknown");
  EXPECT_EQ(hosted_operation_resolve(home.context, "55555555-5555-4555-8555-555555555555").error(),
            SyncError::recovery_required("unknown hosted operation"));
}

}  // namespace
}  // namespace kestrom::core
