// The dispatch frame: the method map, the engine lock, status.changed after a change, review
// tokens, the library home check and the library claim.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "dispatch_fixture.hpp"
#include "kestrom/host/handshake.hpp"
#include "server/runtime_requests.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;

class Dispatch : public DispatchFixture {};

TEST_F(Dispatch, MethodsTheRouterAnswersAreUnknownToTheDispatcher) {
  for (const char* method : {"settings.get", "auth.status", "status.snapshot"}) {
    const HostError error = refusal(method);
    EXPECT_EQ(error.code, "unknown_method") << method;
    EXPECT_EQ(error.message, std::string("unknown method ") + method);
    EXPECT_EQ(error.source, "host");
    EXPECT_FALSE(error.retryable);
  }
  // A host can always be stopped.
  EXPECT_EQ(json_text(ok("service.stop")), R"({"stopping":true})");
  EXPECT_TRUE(events().empty());
}

TEST_F(Dispatch, EveryMethodOfTheTableReachesAnArmOrIsAnsweredElsewhere) {
  // Names the dispatcher does not know at all would be answered "unknown method" with no engine
  // work; the ones it serves never are.
  const std::vector<std::string_view> served = {
      "roots.list",        "library.list",         "library.removed", "library.setupHealth",
      "library.discovery", "recovery.list",        "recovery.run",    "library.materialize",
      "service.stop",      "library.agent.setAll",
  };
  const auto table = method_table();
  for (const auto method : served) {
    EXPECT_NE(std::find(table.begin(), table.end(), method), table.end()) << method;
    auto answer = call(method, R"({"agent":"claude","enabled":true})");
    if (!answer) {
      EXPECT_NE(answer.error().code, "unknown_method") << method;
    }
  }
}

TEST_F(Dispatch, DeviceDeletionIsConfirmedFirstAndDevicesNeedASignIn) {
  for (const char* params :
       {R"({"deviceId":"x"})", R"({})", R"({"deviceId":"x","confirm":"true"})"}) {
    const HostError error = refusal("devices.delete", params);
    EXPECT_EQ(error.code, "invalid_params") << params;
    EXPECT_EQ(error.message, "Confirm the exact device deletion.");
    EXPECT_FALSE(error.retryable);
  }
  EXPECT_EQ(refusal("devices.delete", R"({"confirm":true})").message, "deviceId is required");
  EXPECT_EQ(refusal("devices.revoke").message, "deviceId is required");
  // Signed out: the engine's refusal, and the listing tells nobody anything changed.
  EXPECT_EQ(refusal("devices.list", R"({"cursor":5})").code, "sign_in_required");
  EXPECT_TRUE(events().empty());
}

// The personal-sync and review methods read their parameters before they ask for the sign-in: a
// bad request made while signed out is answered as a bad request, a good one with the sign-in.
TEST_F(Dispatch, ParametersThatComeFirstAreCheckedBeforeTheSignIn) {
  const std::string home = home_.path().string();
  const std::string outside = "/tmp/x is outside this profile's library home " + home +
                              "; change it with `kestrom profile library-home <dir>`";
  const struct {
    const char* method;
    std::string params;
    std::string message;
  } cases[] = {
      {"sync.stop", "{}", "skillId is required"},
      {"sync.include", R"({"skillId":""})", "skillId is required"},
      {"sync.approveBinding", "{}", "skillId is required"},
      {"sync.reconcile", "{}", "operationId is required"},
      {"sync.retain", "{}", "operationId is required"},
      {"sync.retain", R"({"operationId":"o","forFreshStart":"x"})",
       "forFreshStart is dontSend or keptCopy"},
      {"sync.rename", "{}", "skillId is required"},
      {"sync.delete", "{}", "skillId is required"},
      {"sync.restore", "{}", "skillId is required"},
      {"sync.resolve", "{}", "skillId is required"},
      {"sync.discard", R"({"skillId":"s"})", "conflictId is required"},
      {"sync.removeLocal", "{}", "skillId is required"},
      {"sync.useSyncedVersion", R"({"conflictId":"c"})", "skillId is required"},
      {"review.edit", "{}", "skillId is required"},
      {"review.enroll", R"({"root":")" + home + R"("})", "name is required"},
      {"review.enroll", R"({"root":"/tmp/x","name":"n"})", outside},
      {"review.conflict", R"({"skillId":"s"})", "conflictId is required"},
      {"review.install", R"({"root":")" + home + R"(","skillId":"s"})", "name is required"},
      {"review.recoveryCopy", R"({"name":"n","root":"relative"})", "root must be an absolute path"},
      {"review.recoveryCopy", R"({"name":"n","root":")" + home + R"("})",
       "operationId is required"},
  };
  for (const auto& item : cases) {
    const HostError error = refusal(item.method, item.params);
    EXPECT_EQ(error.code, "invalid_input") << item.method << " " << item.params;
    EXPECT_EQ(error.message, item.message) << item.method << " " << item.params;
  }
  // With every parameter it reads first, the sign-in is what is missing.
  EXPECT_EQ(refusal("sync.discard", R"({"skillId":"s","conflictId":"c"})").code,
            "sign_in_required");
  EXPECT_EQ(refusal("review.enroll", R"({"localId":"l"})").code, "sign_in_required");
}

TEST_F(Dispatch, StatusChangedFollowsASuccessfulChangeAndNeitherAReadNorAFailure) {
  ok("library.list");
  ok("library.readFile", R"({"id":")" + std::string(entry("alpha").find("id")->as_string()) +
                             R"(","path":"notes.md"})");
  EXPECT_TRUE(events().empty());

  ok("library.create", R"({"name":"Fresh","agents":["claude"]})");
  EXPECT_EQ(events(), std::vector<std::string>{
                          R"(status.changed {"domains":["library"],"reason":"library.create"})"});

  refusal("library.create", R"({"name":"Fresh","agents":["claude"]})");  // the name is taken
  refusal("library.create", R"({"name":"Other"})");
  EXPECT_TRUE(events().empty());
}

TEST_F(Dispatch, TwoClientsChangingTheLibraryAreServedOneAfterTheOther) {
  constexpr int kEach = 6;
  auto client = [&](const std::string& prefix, std::vector<std::string>& failures) {
    for (int i = 0; i < kEach; ++i) {
      auto answer = call("library.create", R"({"name":")" + prefix + std::to_string(i) +
                                               R"(","agents":["claude","codex"]})");
      if (!answer) failures.push_back(answer.error().message);
    }
  };
  std::vector<std::string> first_failures;
  std::vector<std::string> second_failures;
  std::thread first(client, "north", std::ref(first_failures));
  std::thread second(client, "south", std::ref(second_failures));
  first.join();
  second.join();
  EXPECT_TRUE(first_failures.empty()) << first_failures.front();
  EXPECT_TRUE(second_failures.empty()) << second_failures.front();
  // Each change ran whole: nothing is left for recovery, and every skill is listed once.
  EXPECT_EQ(json_text(ok("recovery.list")), R"({"libraryJournals":[],"operations":[]})");
  std::size_t made = 0;
  const Value listing = ok("library.list");
  for (const auto& skill : listing.find("skills")->as_array()) {
    const auto& name = skill.find("name")->as_string();
    if (name.starts_with("north") || name.starts_with("south")) ++made;
  }
  EXPECT_EQ(made, 2u * kEach);
  EXPECT_EQ(events().size(), 2u * kEach);
}

TEST_F(Dispatch, ReviewTokensAreFreshUuidsThatLastSixHundredSecondsAndAreUsedOnce) {
  const auto issued =
      handlers_->reviews().review_issue(*state_, std::nullopt, wall_clock_, HostedPublishReview{});
  EXPECT_TRUE(std::regex_match(
      issued.token,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(issued.expires_at, 1'700'000'000 + 600);

  const HostError unknown =
      refusal("operation.apply", R"({"reviewToken":"0b7e52c4-3f7a-4d0e-9a51-6c2b1f9d8e71"})");
  EXPECT_EQ(unknown.code, "review_stale");
  EXPECT_EQ(unknown.message, "unknown or already used review; review again");
  EXPECT_TRUE(events().empty());

  const std::string params = R"({"reviewToken":")" + issued.token + R"("})";
  // The publication review is refused here, and the token is used up all the same.
  EXPECT_EQ(refusal("operation.apply", params).message,
            "a publication review is applied with hosted.publish");
  EXPECT_EQ(events().size(), 3u);  // started, failed, status.changed
  EXPECT_EQ(refusal("operation.apply", params).message,
            "unknown or already used review; review again");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(refusal("operation.apply", R"({"reviewToken":7})").message, "reviewToken is required");
}

TEST_F(Dispatch, AReviewOfAnotherAccountOrSessionIsStale) {
  auto& reviews = handlers_->reviews();
  const auto before =
      reviews.review_issue(*state_, std::nullopt, wall_clock_, HostedPublishReview{});
  state_->session_generation.fetch_add(1);
  EXPECT_EQ(reviews.review_take(*state_, std::nullopt, before.token).error().message,
            "the review expired or the account changed; review again");

  const auto signed_out =
      reviews.review_issue(*state_, std::nullopt, wall_clock_, HostedPublishReview{});
  // Signing in clears every review: the account check runs before the arm.
  signed_in_ = AccountIdentity{"account-1", "device-1"};
  const HostError error =
      refusal("operation.apply", R"({"reviewToken":")" + signed_out.token + R"("})");
  EXPECT_EQ(error.message, "unknown or already used review; review again");
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(status.changed {"domains":["sync","auth"],"reason":"account"})",
                          R"(auth.changed {"state":"signedIn"})"}));
}

// A review issued before an engine switch cannot be applied after it: the engine that takes over
// never saw it, and this one may resume only after a cancel.
TEST_F(Dispatch, AnEngineSwitchMakesEveryEarlierReviewStale) {
  const auto before =
      handlers_->reviews().review_issue(*state_, std::nullopt, wall_clock_, HostedPublishReview{});
  const std::uint64_t generation = state_->session_generation.load();
  auto begun = handle_runtime_handover_begin(*state_, *handlers_, json_of("{}"));
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(state_->session_generation.load(), generation + 1);
  EXPECT_EQ(handlers_->reviews().size(), 0u);
  ASSERT_TRUE(
      state_->handover.handover_cancel(std::string(begun->find("handoverId")->as_string())));
  const HostError stale =
      refusal("operation.apply", R"({"reviewToken":")" + before.token + R"("})");
  EXPECT_EQ(stale.code, "review_stale");
}

TEST_F(Dispatch, FoldersOutsideTheLibraryHomeAreRefused) {
  const std::string home = home_.path().string();
  const std::string tail = " is outside this profile's library home " + home +
                           "; change it with `kestrom profile library-home <dir>`";
  for (const std::string& path : {std::string("/tmp/x"), home + "/new/../../../tmp/evil",
                                  home + "/./.agents/skills", home + "/.."}) {
    const HostError error = refusal("library.scan", R"({"root":")" + path + R"("})");
    EXPECT_EQ(error.code, "invalid_input");
    EXPECT_EQ(error.message, path + tail);
  }
  // A link inside the home that leads out of it.
  home_.link("/tmp", "escape");
  EXPECT_EQ(refusal("library.scan", R"({"root":")" + home + R"(/escape/evil"})").message,
            home + "/escape/evil" + tail);
  // A folder that does not exist yet below the home passes the check.
  EXPECT_NE(refusal("library.scan", R"({"root":")" + home + R"(/not/yet"})").message,
            home + "/not/yet" + tail);
}

TEST_F(Dispatch, ALibraryClaimedByAnotherHostIsInUse) {
  const std::string home = home_.path().string();
  HoldingChild other([&] {
    static std::optional<FolderClaim> held;
    auto claim =
        engine_claim_write(profile_.context(), {home}, claim_holder_text_host("p1", ::getpid()));
    if (!claim) return false;
    held.emplace(std::move(*claim));
    return true;
  });
  ASSERT_TRUE(other.holding());
  auto refreshed = handlers_->engine_claim_refresh(*state_);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().code, "library_in_use");
  EXPECT_TRUE(refreshed.error().retryable);
  EXPECT_EQ(refreshed.error().message,
            home + " is managed by the kestrom host for profile p1 (pid " +
                std::to_string(other.pid()) + "); use that profile, or stop it first");
  auto routed = request_router(*state_, *handlers_, "library.list", json_of("{}"));
  EXPECT_EQ(routed.error().code, "library_in_use");

  // A sign-in cannot bind the engine while another host holds the library.
  signed_in_ = AccountIdentity{"account-1", "device-1"};
  ok("recovery.list");
  EXPECT_TRUE(state_->library_in_use.load());
  EXPECT_EQ(events(),
            std::vector<std::string>{
                R"(status.changed {"domains":["sync","library"],"reason":"library_in_use"})"});
  other.stop();
  ok("recovery.list");
  EXPECT_FALSE(state_->library_in_use.load());
  EXPECT_TRUE(handlers_->engine_claim_refresh(*state_).has_value());
}

}  // namespace
}  // namespace kestrom::host::testing
