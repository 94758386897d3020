// The public catalogue reader against the fake service over real HTTP: the route check before
// anything is sent, the answer limits at their boundaries, and the inspection's step budget, its
// pauses and its end when the release changes.
#include <gtest/gtest.h>

#include "fake_http_server.hpp"
#include "host_test_support.hpp"
#include "kestrom/host/profile.hpp"
#include "remote/public_catalogue.hpp"

namespace kestrom::host {
namespace {

using contracts::json::Value;
using testing::json_text;

// Tests a PublicCatalogue directly, with faked record checks and clocks that do not run on their
// own. An inspection is started with public_inspection_start, which gives an id, and each
// handle_public_inspect call with that id is one step that completes it, pauses it or ends it. The
// tests count the service's requests and move the monotonic clock between steps, because a step
// taken before its pause is over repeats the last answer and sends nothing.
constexpr const char* kPublication = "3b0b0f4c-1d2e-4f5a-8b6c-7d8e9fa0b1c2";
constexpr const char* kRelease = "5c1d2e3f-4a5b-4c6d-9e7f-8091a2b3c4d5";

// Stands still until advance is called, so a pause of a minute passes with no real waiting.
class ManualMonotonic final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  void advance(std::chrono::seconds by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

// Stands in for the publication records' own checks: an object release record, any validation.
PublicRecordChecks record_checks_fake() {
  PublicRecordChecks checks;
  // bundleHash is the one member asked for, so a record with only its wording changed gets past
  // this check, and the changed-release test reaches the catalogue's own comparison.
  checks.release_from_value = [](const Value& value) -> Result<Value, core::SyncError> {
    if (!value.is_object() || value.find("bundleHash") == nullptr) {
      return unexpected(core::SyncError::protocol("release"));
    }
    return value;
  };
  checks.release_validation_from_value = [](const Value& value) -> Result<Value, core::SyncError> {
    return value;
  };
  return checks;
}

class PublicCatalogueTest : public ::testing::Test {
 protected:
  // Members are constructed in the order they are declared: the agent needs the server's address,
  // and the catalogue needs the agent and both clocks, so catalogue_ stays last. It sees later
  // changes to clock_, which must therefore outlive it.
  PublicCatalogueTest()
      : server_(service_),
        http_(*http_agent_new(server_.address(), LoopbackOrigin::Accepted)),
        catalogue_(*http_, record_checks_fake(), clock_, wall_) {}

  // The count includes SKILL.md, which is why the loop starts at 1: 58 gives SKILL.md and f1.md to
  // f57.md.
  void publish(int files) {
    std::vector<fake_service::FakePullFile> bundle{
        {"SKILL.md", "---\nname: p\ndescription: d\n---\n", false}};
    for (int i = 1; i < files; ++i) bundle.push_back({"f" + std::to_string(i) + ".md", "x", false});
    service_.public_catalogue().release_publish(kPublication, kRelease, bundle);
  }
  std::size_t sent() { return service_.requests().size(); }

  fake_service::FakeService service_;
  fake_service::FakeServiceHttpServer server_;
  std::shared_ptr<HostedHttpClient> http_;
  ManualMonotonic clock_;
  contracts::ManualClock wall_{1'700'000'000};
  PublicCatalogue catalogue_;
};

TEST_F(PublicCatalogueTest, OnlyThePublicRoutesAreSentAndEachAnswerIsBoundedByItsRoute) {
  const std::string upper = "3B0B0F4C-1D2E-4F5A-8B6C-7D8E9FA0B1C2";
  // Each entry is wrong in one way: an upper-case id, a file number with a leading zero, the file
  // number 65536, a query on a route that takes none, and a path outside the catalogue.
  for (const auto& [path, query] : std::vector<std::pair<std::string, bool>>{
           {"/public/skills/" + upper, false},
           {std::string("/public/skills/") + kPublication + "/releases/" + kRelease + "/files/01",
            false},
           {std::string("/public/skills/") + kPublication + "/releases/" + kRelease +
                "/files/65536",
            false},
           {std::string("/public/skills/") + kPublication, true},
           {"/account", false}}) {
    std::map<std::string, std::string> parameters;
    if (query) parameters.emplace("limit", "25");
    const PublicOutcome outcome = catalogue_.public_get(path, parameters);
    ASSERT_TRUE(std::holds_alternative<HostError>(outcome)) << path;
    EXPECT_EQ(std::get<HostError>(outcome).code, "invalid_input");
    EXPECT_EQ(std::get<HostError>(outcome).message, "not a public route");
  }
  EXPECT_EQ(sent(), 0u);

  EXPECT_EQ(public_response_limit("/public/skills"), 2'097'152u);
  EXPECT_EQ(public_response_limit(std::string("/public/skills/") + kPublication), 131'072u);
  // A list answer of exactly its limit passes; one byte more is refused, as is a release answer
  // over 128 KiB.
  const auto padded = [](std::size_t size) {
    // The head has 37 characters and the closing quote and brace 2, so a size of 2,097,152 takes
    // 2,097,113 letters. A size under 39 would wrap the unsigned subtraction.
    const std::string head = R"({"items":[],"nextCursor":null,"pad":")";
    return head + std::string(size - head.size() - 2, 'p') + "\"}";
  };
  service_.fault_body_queue("GET", "/public/skills", 200, padded(2'097'152));
  EXPECT_TRUE(
      std::holds_alternative<Value>(catalogue_.public_get("/public/skills", {{"limit", "25"}})));
  service_.fault_body_queue("GET", "/public/skills", 200, padded(2'097'153));
  auto too_large = catalogue_.public_get("/public/skills", {{"limit", "25"}});
  ASSERT_TRUE(std::holds_alternative<HostError>(too_large));
  EXPECT_EQ(std::get<HostError>(too_large).message, "public response too large");
  const std::string release_path = std::string("/public/skills/") + kPublication;
  // This body is far below the list limit, so its refusal shows that the limit is chosen by route.
  service_.fault_body_queue("GET", release_path, 200, padded(131'073));
  EXPECT_EQ(std::get<HostError>(catalogue_.public_get(release_path, {})).message,
            "public response too large");
  // Public reads carry no credential.
  for (const auto& request : service_.requests()) {
    EXPECT_EQ(request.header("authorization"), nullptr) << request.path;
  }
}

TEST_F(PublicCatalogueTest, FiftyEightFilesCompleteInOneStepAndFiftyNinePauseOnce) {
  publish(58);
  auto id = catalogue_.public_inspection_start(kPublication, kRelease);
  ASSERT_TRUE(id);
  auto status = catalogue_.handle_public_inspect(*id);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->find("complete")->as_bool());
  // 58 files in 61 requests leaves 3 besides one for each file. At that rate 59 files need 62, one
  // more than the step below sends before it pauses.
  EXPECT_EQ(sent(), 61u);
  EXPECT_EQ(status->find("files")->as_array().size(), 58u);

  // Clears the count but leaves the clock alone: the second inspection starts at the same moment
  // and still gets its full 61 requests, so the first does not use up its budget.
  service_.requests_clear();
  const std::string other = "6d2e3f40-5b6c-4d7e-8f80-91a2b3c4d5e6";
  std::vector<fake_service::FakePullFile> bundle{
      {"SKILL.md", "---\nname: p\ndescription: d\n---\n", false}};
  for (int i = 1; i < 59; ++i) bundle.push_back({"g" + std::to_string(i) + ".md", "y", false});
  service_.public_catalogue().release_publish(kPublication, other, bundle);
  auto second = catalogue_.public_inspection_start(kPublication, other);
  ASSERT_TRUE(second);
  auto paused = catalogue_.handle_public_inspect(*second);
  ASSERT_TRUE(paused) << paused.error().message;
  EXPECT_FALSE(paused->find("complete")->as_bool());
  // Every file has been verified by now, yet the inspection is not complete: what is left to ask
  // for is not a file.
  EXPECT_EQ(paused->find("verifiedFiles")->as_u64(), 59u);
  // This is 1,700,000,061: the wall clock, the pause of 60 seconds and one second on top. The
  // pause itself follows the monotonic clock and is over after exactly 60, as the step below
  // shows.
  EXPECT_EQ(paused->find("retryNotBefore")->as_i64(), 1'700'000'000 + 60 + 1);
  EXPECT_EQ(sent(), 61u);
  // While the pause runs a step sends nothing.
  EXPECT_EQ(json_text(*catalogue_.handle_public_inspect(*second)), json_text(*paused));
  EXPECT_EQ(sent(), 61u);
  clock_.advance(std::chrono::seconds(60));
  auto done = catalogue_.handle_public_inspect(*second);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->find("complete")->as_bool());
  // Only two more requests were needed, so the 59 files are not fetched again.
  EXPECT_EQ(sent(), 63u);
}

TEST_F(PublicCatalogueTest, AReleaseThatChangedEndsTheInspection) {
  // 59 files make the first step pause, which leaves a second step in which the change can be
  // noticed.
  std::vector<fake_service::FakePullFile> bundle{
      {"SKILL.md", "---\nname: p\ndescription: d\n---\n", false}};
  for (int i = 1; i < 59; ++i) bundle.push_back({"g" + std::to_string(i) + ".md", "y", false});
  const std::string record =
      service_.public_catalogue().release_publish(kPublication, kRelease, bundle);
  auto id = catalogue_.public_inspection_start(kPublication, kRelease);
  ASSERT_TRUE(catalogue_.handle_public_inspect(*id));
  std::string changed = record;
  changed.replace(changed.find("A public skill."), 15, "Another text!!!");
  service_.public_catalogue().release_record_set(kPublication, kRelease, changed);
  // Goes past the 60-second pause; without this the next step would repeat the paused answer and
  // not look at the release.
  clock_.advance(std::chrono::seconds(61));
  auto ended = catalogue_.handle_public_inspect(*id);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "unavailable");
  EXPECT_EQ(ended.error().message, "this public skill is no longer available");
  // The reason is given once: the inspection is dropped with it, and its id is then answered as
  // expired.
  auto gone = catalogue_.handle_public_inspect(*id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "this inspection expired; start a new one");
}

TEST_F(PublicCatalogueTest, TheSeventeenthPauseEndsTheInspection) {
  publish(2);
  const std::string path = std::string("/public/skills/") + kPublication + "/releases/" + kRelease;
  // Each step meets one of these on the release route and stops there, so 17 faults give 16 pauses
  // and the one that ends the inspection.
  for (int i = 0; i < 17; ++i) {
    fake_service::ScriptedFault fault;
    fault.method = "GET";
    fault.path = path;
    fault.status = 429;
    fault.code = "rate_limited";
    fault.retryable = true;
    fault.retry_after_seconds = 1;
    fault.retry_after_header = true;
    service_.fault_queue(fault);
  }
  auto id = catalogue_.public_inspection_start(kPublication, kRelease);
  for (int pause = 1; pause <= 16; ++pause) {
    auto status = catalogue_.handle_public_inspect(*id);
    ASSERT_TRUE(status) << pause << ": " << status.error().message;
    EXPECT_FALSE(status->find("retryNotBefore")->is_null());
    // Two seconds outlast the one second the fault asks for; a step taken too early would repeat
    // its answer and leave the next fault queued, so the pauses would not add up.
    clock_.advance(std::chrono::seconds(2));
  }
  auto ended = catalogue_.handle_public_inspect(*id);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, "unavailable");
  EXPECT_EQ(ended.error().message, "this inspection paused too many times; start again later");
  // An upper-case id never starts one.
  EXPECT_EQ(catalogue_.public_inspection_start("3B0B0F4C-1D2E-4F5A-8B6C-7D8E9FA0B1C2", kRelease)
                .error()
                .message,
            "publicationId and releaseId are required");
}

TEST_F(PublicCatalogueTest, ThePageAndTheCurrentRelease) {
  publish(1);
  auto page = catalogue_.handle_public_discover(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<Value>(page));
  EXPECT_EQ(std::get<Value>(page).find("items")->as_array().size(), 1u);
  EXPECT_TRUE(std::get<Value>(page).find("nextCursor")->is_null());
  auto current = catalogue_.handle_public_current(kPublication);
  ASSERT_TRUE(std::holds_alternative<Value>(current));
  EXPECT_EQ(std::get<Value>(current).find("releaseId")->as_string(), kRelease);
  // An unknown publication is an outcome of its own type here, not a HostError.
  EXPECT_TRUE(std::holds_alternative<PublicNotFound>(
      catalogue_.handle_public_current("7e3f4051-6c7d-4e8f-9091-a2b3c4d5e6f7")));
  auto bad_cursor = catalogue_.handle_public_discover(std::string("short"));
  EXPECT_EQ(std::get<HostError>(bad_cursor).message, "cursor");
}

}  // namespace
}  // namespace kestrom::host
