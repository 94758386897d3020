// The engine's transport over real HTTP against the fake's program: the two-computer scenario
// gives byte for byte the answers it gives in process, and a change whose answer is lost after
// the fake committed it is resent under the same key and gets the replayed answer.
#include <gtest/gtest.h>

#include "account_support.hpp"
#include "kestrom/core/sync/context.hpp"
#include "two_computers.hpp"

namespace kestrom::account_test {
namespace {

namespace fake = fake_service;

// The in-process run and the program must get the same seeds and clock, or their answers could not
// match byte for byte.
constexpr std::uint64_t kServiceSeed = 7;
constexpr std::uint64_t kScenarioSeed = 11;
constexpr std::int64_t kClockSeconds = 1'750'000'000;

// The scenario's requests through the host's HostedHttpClient to the fake's program.
class ProgramWorld final : public fake::FakeScenarioWorld {
 public:
  // The generator starts from the seed that the in-process run uses, so the scenario draws the
  // same values in both worlds.
  explicit ProgramWorld(FakeProgram& program)
      : program_(program), client_(loopback_client(program.address())), random_(kScenarioSeed) {}

  fake::FakeAccount account_add(std::string_view name, std::string_view device) override {
    const auto made = program_.account_add(std::string(name), std::string(device));
    return {made.account_id, made.device_id, made.access_token};
  }
  fake::FakeAccount device_add(std::string_view account, std::string_view device) override {
    const auto made = program_.device_add(std::string(account), std::string(device));
    return {made.account_id, made.device_id, made.access_token};
  }
  // Translates the fake's request into the engine's form, sends it over HTTP and translates the
  // answer back, so the scenario code is the same for both worlds.
  fake::FakeResponse exchange(const fake::FakeRequest& request) override {
    core::HostedRequest hosted;
    hosted.method = request.method;
    hosted.path = request.path;
    // If a query key occurs twice, the later value replaces the earlier one.
    for (const auto& [key, value] : request.query) hosted.query.insert_or_assign(key, value);
    if (const std::string* key = request.header("idempotency-key")) hosted.idempotency_key = *key;
    // A GET leaves the body unset instead of sending an empty one.
    if (request.method != "GET") hosted.body = request.body;
    core::ServiceCredentials credentials;
    if (const std::string* bearer = request.header("authorization")) {
      // The credentials hold the bare token, so the 7 characters of "Bearer " are cut off. The
      // header must carry that prefix.
      credentials.access_token = bearer->substr(std::string_view("Bearer ").size());
    }
    auto answer = client_->transport_send(hosted, credentials);
    // A transport failure becomes status 0 with the error text as body, so the comparison fails
    // with a readable reason.
    if (!answer) return fake::FakeResponse{0, {}, answer.error().message(), false};
    fake::FakeResponse out{answer->status, {}, std::move(answer->body), false};
    // Of the headers, content-type alone is carried over; the test compares statuses and bodies.
    if (const auto type = answer->headers.find("content-type"); type != answer->headers.end()) {
      out.headers.emplace_back("content-type", type->second);
    }
    return out;
  }
  // Returned by reference, so successive draws advance one sequence.
  contracts::RandomSource& random() override { return random_; }

 private:
  // Held by reference: the program has to outlive this world, so the test declares it first.
  FakeProgram& program_;
  std::shared_ptr<host::HostedHttpClient> client_;
  fake::FakeSeededRandom random_;
};

TEST(TransportOverHttp, TheTwoComputerScenarioAnswersAsItDoesInProcess) {
  contracts::ManualClock clock(kClockSeconds);
  fake::FakeSeededRandom service_random(kServiceSeed);
  fake::FakeService service(fake::FakeServiceOptions{&clock, &service_random});
  // Service and scenario draw from separate generators, as they do when the service is another
  // process. With a shared one, draws on one side would shift the other's values.
  fake::FakeSeededRandom scenario_random(kScenarioSeed);
  fake::FakeServiceWorld in_process(service, scenario_random);
  const fake::TwoComputerRun expected = fake::two_computer_scenario_run(in_process);

  FakeProgram program(
      {"--seed", std::to_string(kServiceSeed), "--clock-seconds", std::to_string(kClockSeconds)});
  ASSERT_FALSE(program.address().empty());
  ProgramWorld over_http(program);
  const fake::TwoComputerRun run = fake::two_computer_scenario_run(over_http);

  // The scenario itself did what it should: B's edit became a conflict.
  EXPECT_EQ(expected.b_conflicting_finalize.status, 409);
  EXPECT_EQ(run.skill_id, expected.skill_id);
  EXPECT_EQ(run.b.access_token, expected.b.access_token);
  // The loop indexes both lists by the size of one, so unequal sizes must stop the test here.
  ASSERT_EQ(run.answers.size(), expected.answers.size());
  for (std::size_t i = 0; i < run.answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.answers[i].status, expected.answers[i].status) << run.answers[i].body;
    EXPECT_EQ(run.answers[i].body, expected.answers[i].body);
  }
}

TEST(TransportOverHttp, AResendUnderTheSameKeyGetsTheReplayedAnswer) {
  FakeProgram fake;
  ASSERT_FALSE(fake.address().empty());
  const auto device = fake.account_add("Ada", "computer A");
  auto client = loopback_client(fake.address());
  const core::ServiceCredentials credentials{device.account_id, device.device_id,
                                             device.access_token};
  core::HostedRequest request;
  request.method = "PUT";
  request.path = "/sync/preferences";
  request.body = R"({"removeDeletedFromComputers":true})";
  // Made once and kept in the request, so all three sends below carry the same key.
  request.idempotency_key = contracts::new_random_id();
  // The 201 confirms that the fault is queued. Without it the first send would succeed and the
  // test would prove nothing about a lost answer.
  ASSERT_EQ(
      fake.fault_queue(R"({"kind":"drop_after_commit","method":"PUT","path":"/sync/preferences"})"),
      201);
  auto dropped = client->transport_send(request, credentials);
  ASSERT_FALSE(dropped);
  // The client sees a plain transport error and cannot tell that the change was committed, which
  // is why the resend has to keep its key.
  EXPECT_EQ(dropped.error().kind(), core::SyncError::Kind::Transport);
  auto resent = client->transport_send(request, credentials);
  ASSERT_TRUE(resent) << resent.error().message();
  EXPECT_EQ(resent->status, 200);
  auto again = client->transport_send(request, credentials);
  ASSERT_TRUE(again);
  // A third send returns the same body, so the replay is not used up by the first resend.
  EXPECT_EQ(again->body, resent->body);
  EXPECT_NE(resent->body.find("\"removeDeletedFromComputers\":true"), std::string::npos);
}

}  // namespace
}  // namespace kestrom::account_test
