// A signed-in sync context over the in-process fake service with one personal skill on the
// account, a monotonic clock the test moves, and the steps of the publishing flow as one-liners.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/core/publish.hpp"
#include "sync/sync_fixture.hpp"
#include "two_computers.hpp"

namespace kestrom::core::publish_test {

namespace json = contracts::json;
using json::Value;

struct ManualPublishClock final : PublishClock {
  std::chrono::steady_clock::time_point at{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point now() const override { return at; }
};

inline std::string display(const SyncError& error) { return sync_error_display(error); }

// The fake's answers name the test issuer; the account gets one personal skill.
inline contracts::CloudSkill personal_skill_add(fake_service::FakeService& service,
                                                const fake_service::FakeAccount& account) {
  service.audience_set(std::string(sync_test::kIssuer) + "/api/native/v1");
  fake_service::FakeCredentialSource tokens(account.access_token);
  fake_service::FakeClient client(service, tokens);
  auto answer = fake_service::fake_upload_skill(
      client, contracts::new_random_id(), contracts::new_random_id(), 0, std::nullopt,
      {{"SKILL.md", "---\nname: demo\ndescription: A demo.\n---\nBody\n"}, {"notes.txt", "notes"}},
      "Demo");
  auto accepted = contracts::accepted_from_json(answer.body);
  if (!accepted) std::abort();
  return accepted->skill;
}

struct PublishHome : sync_test::SyncHome {
  explicit PublishHome(const journal_test::Workspace* shared = nullptr) : SyncHome(shared) {
    skill = personal_skill_add(service, account);
    if (!sync_begin(context)) std::abort();
  }

  SourceReview source() {
    auto review = source_review_request(context, skill.skill_id, skill.current_revision_id);
    if (!review) {
      ADD_FAILURE() << display(review.error());
      std::abort();
    }
    return std::move(*review);
  }
  DraftFields fields() const { return DraftFields{"Demo", "A demo skill.", "MIT", {}, "demo"}; }
  // A new publication's first draft, as the service shows it.
  Value draft_saved() {
    publication_id = contracts::new_random_id();
    auto saved = publication_draft_save(context, source(), fields(), publication_id, 0, clock);
    EXPECT_TRUE(saved) << display(saved.error());
    return saved ? *saved : Value();
  }
  PublicationReview reviewed(const Value& draft) {
    auto review = publication_review_create(context, draft, source(),
                                            FrontmatterWarnings::NotAcknowledged, clock);
    if (!review) {
      ADD_FAILURE() << display(review.error());
      std::abort();
    }
    return std::move(*review);
  }
  const contracts::HostedOperation& last_operation() {
    return context.partition->hosted.operations.back();
  }
  // Requests of the method whose path ends with the segment, as the fake saw them.
  int requests_to(std::string_view method, std::string_view suffix) {
    int count = 0;
    for (const auto& request : service.requests()) {
      if (request.method == method && request.path.ends_with(suffix)) ++count;
    }
    return count;
  }

  contracts::CloudSkill skill;
  std::string publication_id;
  ManualPublishClock clock;
};

}  // namespace kestrom::core::publish_test
