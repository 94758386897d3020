// The credential session against the fake over HTTP: the rotation's order and every way it can
// fail, the load of what a previous process left, and a child killed at random moments while it
// rotates.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <random>
#include <thread>

#include "account_support.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/host/account/host_credentials.hpp"

namespace kestrom::account_test {
namespace {

using host::CredentialPhase;
using host::HostCredentials;

constexpr std::string_view kClientId = "oodctuy-rjeq-gpytvap-w8";

// Records the phase of each saved record and how many refresh tokens the fake had spent then.
class RecordingStore final : public host::CredentialStore {
 public:
  RecordingStore(FakeProgram& fake, std::shared_ptr<host::MemoryCredentialStore> inner)
      : fake_(fake), inner_(std::move(inner)) {}
  Result<std::optional<host::SecretBytes>, host::CredentialStoreState> load() override {
    return inner_->load();
  }
  Result<void, host::CredentialStoreState> save(std::string_view payload) override {
    auto stored = host::stored_from_json(payload);
    saves.emplace_back(stored ? stored->phase : CredentialPhase::Ready, fake_.count("refreshes"));
    return inner_->save(payload);
  }
  Result<void, host::CredentialStoreState> delete_record() override {
    return inner_->delete_record();
  }
  std::string_view backend_name() const override { return "recording"; }
  Result<void, host::CredentialStoreState> set_passphrase(std::string_view,
                                                          host::PassphraseUse) override {
    return unexpected(host::CredentialStoreState{});
  }
  bool exists() const override { return true; }
  bool is_unlocked() const override { return false; }
  bool is_platform() const override { return true; }
  Result<void, host::CredentialStoreState> reset() override { return inner_->reset(); }

  std::vector<std::pair<CredentialPhase, std::int64_t>> saves;

 private:
  FakeProgram& fake_;
  std::shared_ptr<host::MemoryCredentialStore> inner_;
};

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_.address().empty());
    device_ = fake_.account_add("Ada", "computer A");
    auto issued = host::issued_from_json(fake_.credential_issue(device_.access_token));
    ASSERT_TRUE(issued);
    issued_ = *issued;
    memory_ = std::make_shared<host::MemoryCredentialStore>();
    recording_ = std::make_shared<RecordingStore>(fake_, memory_);
    credentials_ = make(fake_.address());
    ASSERT_TRUE(credentials_->credential_store_new(issued_, std::nullopt));
    recording_->saves.clear();
    sleeps_.clear();
    log_.clear();
  }

  std::unique_ptr<HostCredentials> make(const std::string& address) {
    host::HostCredentialsParts parts{.client = loopback_client(address),
                                     .client_id = std::string(kClientId),
                                     .store = recording_};
    parts.marker_path = folder_ / "platform-vault-used";
    parts.sleep = [this](std::chrono::milliseconds wait) { sleeps_.push_back(wait); };
    parts.log = [this](std::string_view text) { log_ += text; };
    auto made = std::make_unique<HostCredentials>(std::move(parts));
    made->revocation_ledger_load(folder_ / "revocations-pending.json");
    return made;
  }
  core::AccountIdentity identity() const { return {device_.account_id, device_.device_id}; }
  long account_status(const std::string& token) {
    core::HostedRequest request;
    request.method = "GET";
    request.path = "/account";
    auto answer = host::hosted_request(*loopback_client(fake_.address()), request, token);
    return answer ? answer->status : -1;
  }
  std::optional<host::Stored> stored() {
    auto copy = memory_->stored_copy();
    if (!copy) return std::nullopt;
    auto read = host::stored_from_json(*copy);
    return read ? std::optional<host::Stored>(*read) : std::nullopt;
  }

  FakeProgram fake_;
  FakeProgram::Device device_;
  host::Issued issued_;
  TempFolder folder_;
  std::shared_ptr<host::MemoryCredentialStore> memory_;
  std::shared_ptr<RecordingStore> recording_;
  std::unique_ptr<HostCredentials> credentials_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::string log_;
};

TEST_F(Session, RotatesWithTheMarkerStoredBeforeTheRefreshIsSent) {
  auto current = credentials_->credentials_current(identity());
  ASSERT_TRUE(current);
  EXPECT_EQ(current->access_token, issued_.access_token);
  auto rotated = credentials_->credentials_refresh(identity());
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_NE(rotated->access_token, issued_.access_token);
  // The marker went to the store before any refresh token was spent; the new record after.
  using Save = std::pair<CredentialPhase, std::int64_t>;
  EXPECT_EQ(recording_->saves,
            (std::vector<Save>{{CredentialPhase::Consuming, 0}, {CredentialPhase::Ready, 1}}));
  const auto record = stored();
  ASSERT_TRUE(record && record->credential);
  EXPECT_EQ(record->credential->access_token, rotated->access_token);
  EXPECT_EQ(account_status(rotated->access_token), 200);
  EXPECT_EQ(credentials_->credentials_current(identity())->access_token, rotated->access_token);
  EXPECT_FALSE(credentials_->state_copy().cleanup_unconfirmed);
  // Another identity gets nothing.
  EXPECT_EQ(
      credentials_->credentials_current({device_.account_id, issued_.account_id}).error().kind(),
      core::SyncError::Kind::SignInRequired);
}

TEST_F(Session, ARetryableFailureIsSentOnceMoreAfterTwoSecondsThenSignsOut) {
  // A port nothing listens on: every connection is refused before a byte leaves.
  const int port = free_loopback_port();
  const std::string dead = "http://127.0.0.1:" + std::to_string(port);
  credentials_ = make(dead);
  host::Issued there = issued_;
  there.audience = dead + "/api/native/v1";
  ASSERT_TRUE(credentials_->credential_store_new(there, std::nullopt));
  recording_->saves.clear();
  auto rotated = credentials_->credentials_refresh(identity());
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().kind(), core::SyncError::Kind::SignInRequired);
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  EXPECT_EQ(stored()->phase, CredentialPhase::Consuming);
  EXPECT_FALSE(stored()->credential);
  const auto state = credentials_->state_copy();
  EXPECT_FALSE(state.record);
  EXPECT_TRUE(state.cleanup_unconfirmed);
  // The revocation could not be sent either: it is owed.
  ASSERT_EQ(state.ledger.revocations.size(), 1u);
  EXPECT_EQ(state.ledger.revocations[0].device_id, device_.device_id);
}

TEST_F(Session, ACallerArrivingDuringARotationNeverGetsTheSpentToken) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  credentials_ = make(dead);
  host::Issued there = issued_;
  there.audience = dead + "/api/native/v1";
  ASSERT_TRUE(credentials_->credential_store_new(there, std::nullopt));
  std::atomic<bool> answered{false};
  std::optional<Result<core::ServiceCredentials, core::SyncError>> seen;
  std::thread caller;
  // The rotation's 2-second wait: another caller asks for the token meanwhile and must wait.
  host::HostCredentialsParts parts{
      .client = loopback_client(dead), .client_id = std::string(kClientId), .store = recording_};
  parts.sleep = [&](std::chrono::milliseconds) {
    caller = std::thread([&] {
      seen = credentials_->credentials_current(identity());
      answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answered.load());
  };
  parts.log = [](std::string_view) {};
  credentials_ = std::make_unique<HostCredentials>(std::move(parts));
  EXPECT_FALSE(credentials_->credentials_refresh(identity()));
  caller.join();
  ASSERT_TRUE(seen);
  ASSERT_FALSE(*seen);
  EXPECT_EQ(seen->error().kind(), core::SyncError::Kind::SignInRequired);
}

TEST_F(Session, EveryRefusedRefreshEndsSignedOutWithTheSessionRevoked) {
  const std::string bad_answer = [&] {
    host::Issued next = issued_;
    next.refresh_token = std::string(40, 'n');
    next.access_token = std::string(40, 'm');
    next.expires_in = 0;
    return host::issued_to_json(next);
  }();
  // The old session is revoked when the answer gives nothing usable; a token set that fails the
  // checks is given up by revoking that new session (here one the fake never issued, so its
  // revocation stays owed).
  const std::pair<std::string, bool> faults[] = {
      {R"({"kind":"answer","path":"/auth/refresh","status":503,"code":"unavailable","retryable":true})",
       true},
      {R"({"kind":"answer","path":"/auth/refresh","status":400,"code":"invalid_grant"})", true},
      {R"({"kind":"non_json_page","path":"/auth/refresh","status":200})", true},
      {R"({"kind":"body","path":"/auth/refresh","status":200,"body":)" +
           contracts::json::to_json(contracts::json::Value::string(bad_answer)) + "}",
       false},
  };
  for (const auto& [fault, old_revoked] : faults) {
    SCOPED_TRACE(fault);
    SetUp();
    ASSERT_EQ(fake_.fault_queue(fault), 201);
    auto rotated = credentials_->credentials_refresh(identity());
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().kind(), core::SyncError::Kind::SignInRequired);
    EXPECT_TRUE(sleeps_.empty());  // none of these is retried
    EXPECT_EQ(stored()->phase, CredentialPhase::Consuming);
    if (old_revoked) {
      // Revoked on the service (its token no longer works), and nothing is owed any more.
      EXPECT_EQ(account_status(issued_.access_token), 401);
      EXPECT_TRUE(credentials_->state_copy().ledger.revocations.empty());
    } else {
      EXPECT_EQ(credentials_->state_copy().ledger.revocations.size(), 1u);
    }
  }
}

TEST_F(Session, AStoreThatFailsKeepsWhatItHeldAndTheCredentialUnsaved) {
  // The marker cannot be written: nothing is sent and the store keeps the old record.
  memory_->save_failure_set({host::CredentialStoreState::Kind::Failed, "disk"});
  auto first = credentials_->credentials_refresh(identity());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), core::SyncError::Kind::SignInRequired);
  EXPECT_EQ(fake_.count("refreshes"), 0);
  EXPECT_EQ(stored()->phase, CredentialPhase::Ready);
  EXPECT_EQ(credentials_->state_copy().unsaved, issued_);

  // The new record cannot be written: the store keeps the marker, the new credential is unsaved.
  SetUp();
  memory_->save_failure_set({host::CredentialStoreState::Kind::Failed, "disk"}, 1);
  auto second = credentials_->credentials_refresh(identity());
  ASSERT_FALSE(second);
  EXPECT_EQ(fake_.count("refreshes"), 1);
  EXPECT_EQ(stored()->phase, CredentialPhase::Consuming);
  const auto state = credentials_->state_copy();
  ASSERT_TRUE(state.unsaved);
  EXPECT_NE(state.unsaved->refresh_token, issued_.refresh_token);
}

TEST_F(Session, LoadsWhatAnEarlierProcessLeft) {
  // A marker: signed out, the cleanup unconfirmed, the device owed for 90 days and a minute.
  host::Stored marker{fake_.address(),   std::string(kClientId),     device_.account_id,
                      device_.device_id, CredentialPhase::Consuming, std::nullopt,
                      std::nullopt};
  ASSERT_TRUE(memory_->save(host::stored_to_json(marker)));
  // The load stamps the owed time from its own clock, which may tick between the two reads.
  const auto before = contracts::unix_now_seconds();
  credentials_ = make(fake_.address());
  const auto after = contracts::unix_now_seconds();
  EXPECT_FALSE(credentials_->signed_in_account_id());
  auto state = credentials_->state_copy();
  EXPECT_TRUE(state.loaded && state.cleanup_unconfirmed);
  ASSERT_EQ(state.ledger.revocations.size(), 1u);
  EXPECT_GE(state.ledger.revocations[0].family_expires_at, before + host::kFamilyLifetimeSeconds);
  EXPECT_LE(state.ledger.revocations[0].family_expires_at, after + host::kFamilyLifetimeSeconds);

  // Another issuer's record: signed out with "issuer mismatch", the record left in the store.
  marker.issuer = "https://elsewhere.example";
  marker.phase = CredentialPhase::Ready;
  const std::string foreign = host::stored_to_json(marker);
  ASSERT_TRUE(memory_->save(foreign));
  credentials_ = make(fake_.address());
  EXPECT_FALSE(credentials_->signed_in_account_id());
  EXPECT_EQ(credentials_->state_copy().load_problem, "issuer mismatch");
  EXPECT_EQ(memory_->stored_copy(), foreign);

  // Absent: a problem only where the marker file says this profile used the store.
  memory_->load_failure_set(
      host::CredentialStoreState{host::CredentialStoreState::Kind::Absent, "no session bus"});
  ::unlink((folder_ / "platform-vault-used").c_str());
  credentials_ = make(fake_.address());
  EXPECT_FALSE(credentials_->signed_in_account_id());
  state = credentials_->state_copy();
  EXPECT_FALSE(state.loaded);
  EXPECT_FALSE(state.load_problem);
  ASSERT_EQ(::close(::creat((folder_ / "platform-vault-used").c_str(), 0600)), 0);
  credentials_ = make(fake_.address());
  EXPECT_FALSE(credentials_->signed_in_account_id());
  EXPECT_EQ(credentials_->state_copy().load_problem,
            "no secure storage in this session: no session bus");
}

TEST_F(Session, SignOutRevokesThisDeviceAfterRecordingItAndRemovingTheStoredCredential) {
  // A sign-out for another account changes nothing.
  auto refused = credentials_->sign_out_and_revoke(
      contracts::Account{device_.account_id, issued_.account_id}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail,
            "Account changed; run reset again. No other session was revoked.");
  EXPECT_TRUE(stored());

  std::vector<std::string> steps;
  const host::SignOutSteps order{[&] { steps.push_back("notifications"); },
                                 [&] { steps.push_back("engine"); },
                                 [&] { steps.push_back("generation"); }};
  auto confirmed = credentials_->sign_out_and_revoke(
      contracts::Account{device_.account_id, device_.device_id}, order);
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(*confirmed);
  EXPECT_EQ(steps, (std::vector<std::string>{"notifications", "engine", "generation"}));
  EXPECT_FALSE(stored());
  EXPECT_EQ(account_status(issued_.access_token), 401);
  const auto state = credentials_->state_copy();
  EXPECT_TRUE(state.ledger.revocations.empty());
  EXPECT_FALSE(state.record || state.unsaved || state.cleanup_unconfirmed);
  EXPECT_FALSE(platform::path_exists(folder_ / "platform-vault-used"));
}

TEST_F(Session, SignOutWhileTheServiceCannotBeReachedLeavesTheDeviceOwed) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  credentials_ = make(dead);
  host::Issued there = issued_;
  there.audience = dead + "/api/native/v1";
  ASSERT_TRUE(credentials_->credential_store_new(there, std::nullopt));
  auto confirmed = credentials_->sign_out_and_revoke(std::nullopt, {});
  ASSERT_TRUE(confirmed);
  EXPECT_FALSE(*confirmed);
  EXPECT_FALSE(stored());
  const auto state = credentials_->state_copy();
  ASSERT_EQ(state.ledger.revocations.size(), 1u);
  EXPECT_EQ(state.ledger.revocations[0].device_id, device_.device_id);
}

// A child rotates in a loop against the fake; it is killed at random moments, and a new process
// must find either a usable record or the marker with the device owed: never a stored token the
// service no longer honours.
TEST(SessionKill, AKilledRotationNeverLeavesASpentCredentialStored) {
  FakeProgram fake;
  ASSERT_FALSE(fake.address().empty());
  std::mt19937 random(std::random_device{}());
  const std::string child =
      std::string(KESTROM_BINARY_DIR) + "/tests/account/kestrom_account_rotation_child";
  int markers = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    TempFolder folder;
    const auto device = fake.account_add("Ada", "computer " + std::to_string(round));
    const std::string issued_text = fake.credential_issue(device.access_token);
    auto issued = host::issued_from_json(issued_text);
    ASSERT_TRUE(issued);
    FileCredentialStore seed(folder / "store");
    ASSERT_TRUE(seed.save(host::stored_to_json(
        host::stored_record_new(fake.address(), std::string(kClientId), *issued, std::nullopt))));

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl(child.c_str(), child.c_str(), fake.address().c_str(), folder.path().c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(2'000, 60'000)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;

    auto store = std::make_shared<FileCredentialStore>(folder / "store");
    host::HostCredentialsParts parts{.client = loopback_client(fake.address()),
                                     .client_id = std::string(kClientId),
                                     .store = store};
    parts.log = [](std::string_view) {};
    HostCredentials next(std::move(parts));
    next.revocation_ledger_load(folder / "revocations-pending.json");
    const auto account = next.signed_in_account_id();
    if (account) {
      // A usable record: the service honours its token, and a rotation from it works.
      const core::AccountIdentity identity{account->account_id, account->device_id};
      auto current = next.credentials_current(identity);
      ASSERT_TRUE(current);
      core::HostedRequest request;
      request.method = "GET";
      request.path = "/account";
      auto answer =
          host::hosted_request(*loopback_client(fake.address()), request, current->access_token);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_TRUE(next.credentials_refresh(identity)) << "the stored refresh token was spent";
    } else {
      // The marker: signed out, the cleanup unconfirmed and the device owed, so the way back is
      // a new sign-in and the old session is revoked at the next chance.
      ++markers;
      const auto state = next.state_copy();
      EXPECT_TRUE(state.cleanup_unconfirmed);
      ASSERT_EQ(state.ledger.revocations.size(), 1u);
      EXPECT_EQ(state.ledger.revocations[0].device_id, device.device_id);
    }
  }
  RecordProperty("markers_found", markers);
}

}  // namespace
}  // namespace kestrom::account_test
