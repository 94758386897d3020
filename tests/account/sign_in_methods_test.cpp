// The host's account methods against the fake's program over real HTTP: a device-code sign-in
// from begin to the stored record and back out, a browser sign-in through the real loopback
// listener, the refusals that come before anything is sent, the device code's deadline on an
// injected clock, the wait's budget, and the vault's choice and unlock on a real vault file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "account_support.hpp"
#include "child_kill.hpp"
#include "harness.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/host/account/account_requests.hpp"
#include "kestrom/host/account/credential_locations.hpp"
#include "kestrom/host/account/passphrase_vault.hpp"
#include "kestrom/host/host_state.hpp"

namespace kestrom::account_test {
namespace {

using contracts::json::Value;
using host::AccountMethod;
namespace fake = fake_service;

// Text that does not parse gives a default Value instead of an error. A reply body that is not
// JSON therefore shows up later, as the empty strings text_at returns for it.
Value json_or_null(std::string_view text) {
  auto value = contracts::json::value_from_json(text);
  return value ? std::move(*value) : Value();
}

// A value that is no object, a missing key and a member of another type all give the empty string,
// so comparing the result with a real text fails the expectation instead of following a null
// pointer. The tests call find()-> directly only where the member has to be there.
std::string text_at(const Value& value, std::string_view key) {
  const Value* member = value.is_object() ? value.find(key) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                  : std::string();
}

// What the account methods asked of the engine.
class RecordingEngine final : public host::AccountEngine {
 public:
  // Read at each call, so a test can switch the offer on and off between two requests on the same
  // AccountRequests.
  bool group_sync_offered(host::HostState&) override { return group_sync; }
  void library_account_check_locked(host::HostState&) override { ++checks; }
  // Counts as a check as well as an announcement, so checks is never below announced.
  void library_account_check_and_auth_changed_emit_locked(host::HostState&) override {
    ++checks;
    ++announced;
  }
  // Fixed at false, which is why a finished sign-in in these tests reports deviceRecoveryRequired
  // as false.
  bool device_recovery_required_locked(host::HostState&) override { return false; }
  void sign_in_completed_locked(host::HostState&) override { ++sign_ins; }
  void engine_sign_out_locked(host::HostState&) override { ++sign_outs; }
  Result<void, host::HostError> connection_reset_locked(host::HostState&, std::string_view,
                                                        host::InstallationReview) override {
    ++resets;
    return {};
  }
  Result<std::filesystem::path, host::HostError> fresh_start_locked(host::HostState&,
                                                                    std::string_view) override {
    ++resets;
    return std::filesystem::path("/backup");
  }
  int resets = 0;
  int announced = 0;
  int checks = 0;
  int sign_ins = 0;
  int sign_outs = 0;
  bool group_sync = false;
};

// A sleep that moves the flows' clock instead of waiting, with a short real pause so the poll
// thread does not spin.
struct MovedClock {
  // Time stands still except inside sleep, so the number of sleeps alone decides when a deadline
  // is reached.
  contracts::ManualClock clock{1'750'000'000};
  void sleep(std::chrono::milliseconds wait) {
    // Whole seconds only: a wait of 60'000 ms moves the clock by 60 s, and one below 1'000 ms does
    // not move it at all.
    clock.advance_seconds(wait.count() / 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// Each test holds its AccountRequests as a local variable, so they are destroyed before the
// fixture's random, engine, host_state and program, which they point at or call. Keep that order:
// a requests object that outlived the fixture would be left with a dangling pointer to random.
class SignInMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to build URLs
    // from an empty address.
    ASSERT_FALSE(program.address().empty());
    // Polls every second (the lowest interval) and never hears "slow down".
    fake::program_request("POST", program.address() + "/__fake/sign-in/interval",
                          R"({"seconds":0})");
    // Gives the account that approve and browser_approve name as the person signing in. The device
    // added here is not the one a sign-in creates.
    account = program.account_add("Ada", "laptop");
    host::ServeOptions options;
    options.profile = "default";
    host_state = std::make_unique<host::HostState>(
        std::move(options), "0b7e52c4-3f7a-4d0e-9a51-6c2b1f9d8e70", Value::object());
  }

  // Every call makes a new HostCredentials with nothing in common with earlier ones but the store.
  // Calling it twice over one store is how a test plays a host that is stopped and started again.
  std::shared_ptr<host::HostCredentials> credentials_over(
      std::shared_ptr<host::CredentialStore> store) {
    host::HostCredentialsParts parts;
    parts.client = loopback_client(program.address());
    parts.client_id = std::string(host::kSignInClientId);
    parts.store = std::move(store);
    return std::make_shared<host::HostCredentials>(std::move(parts));
  }

  // The location lies in the test's temporary folder, so a profile file that a method writes ends
  // up there. Only the expiry test passes its own timing; the others run with the default one.
  std::shared_ptr<host::AccountRequests> requests_over(
      std::shared_ptr<host::HostCredentials> credentials, host::SignInTiming timing = {}) {
    host::AccountRequestsParts parts;
    parts.credentials = std::move(credentials);
    parts.location = host::profile_location_new("default", folder.path());
    // A plain pointer to the fixture's generator, whose seed is fixed. The returned object must
    // not outlive the fixture.
    parts.random = &random;
    parts.timing = std::move(timing);
    return host::account_requests_make(std::move(parts));
  }

  Result<Value, host::HostError> call(host::AccountRequests& requests, AccountMethod method,
                                      std::string_view params = "{}") {
    auto answer = requests.account_request(*host_state, method, json_or_null(params), engine);
    // Only successful answers are collected, from every AccountRequests of the test alike. The
    // searches for a token in replies rely on all calls going through here; refusals are not part
    // of what they search.
    if (answer) replies += contracts::json::to_json(*answer);
    return answer;
  }

  void approve(const std::string& user_code) {
    // An ASSERT in a helper leaves only the helper, so a refused approval is recorded as a failure
    // while the calling test carries on to its wait.
    ASSERT_EQ(fake::program_request("POST", program.address() + "/__fake/sign-in/device-approvals",
                                    R"({"userCode":")" + user_code + R"(","accountId":")" +
                                        account.account_id + R"("})")
                  .status,
              201);
  }

  // The person approves the ticket's page in the browser: the code, redirect and state.
  Value browser_approve(const Value& ticket) {
    const std::string url = text_at(ticket, "authorizationUrl");
    // The id is everything after "request=", which is 8 characters long, up to the end of the URL.
    // This holds only while request is the last parameter.
    const std::string request_id = url.substr(url.find("request=") + 8);
    return json_or_null(
        fake::program_request(
            "POST", program.address() + "/__fake/sign-in/authorizations",
            R"({"request":")" + request_id + R"(","accountId":")" + account.account_id + R"("})")
            .body);
  }
  // The browser comes back to the loopback listener.
  fake::ProgramAnswer browser_return(const Value& approval, const std::string& state,
                                     std::optional<std::string> code = std::nullopt) {
    // The request goes to the host's own listener, at the redirect address the service handed out.
    // State and code are passed apart from the approval so that a test can send a wrong one of
    // either and leave the rest correct. The values go into the query unescaped.
    return fake::program_request("GET", text_at(approval, "redirectUri") +
                                            "?code=" + code.value_or(text_at(approval, "code")) +
                                            "&state=" + state + "&iss=" + program.address());
  }
  Value wait_done(host::AccountRequests& requests, const Value& ticket) {
    // The wait returns as soon as the attempt has ended, so the 30 seconds are an upper bound and
    // not a delay.
    auto done =
        call(requests, AccountMethod::LoginWait,
             R"({"attemptId":")" + text_at(ticket, "attemptId") + R"(","timeoutSeconds":30})");
    // The message is streamed only if the expectation fails, so error() is not touched on a
    // success. After a failure the caller gets an empty Value, and its own check of "state" fails
    // too instead of crashing.
    EXPECT_TRUE(done) << done.error().message;
    return done ? *done : Value();
  }
  // Uses fatal assertions, which end only this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE
  // so that they do not go on to read a record that was never stored.
  void sign_in_by_device_code(host::AccountRequests& requests) {
    auto ticket =
        call(requests, AccountMethod::LoginBegin, R"({"deviceName":"a","mode":"device"})");
    ASSERT_TRUE(ticket) << ticket.error().message;
    approve(text_at(*ticket, "userCode"));
    ASSERT_EQ(text_at(wait_done(requests, *ticket), "state"), "complete");
  }

  FakeProgram program;
  FakeProgram::Device account;
  TempFolder folder;
  fake::FakeSeededRandom random{41};
  RecordingEngine engine;
  std::unique_ptr<host::HostState> host_state;
  std::string replies;
};

TEST_F(SignInMethods, ADeviceCodeSignInStoresTheCredentialAndSignOutRevokesIt) {
  auto store = std::make_shared<host::MemoryCredentialStore>();
  auto credentials = credentials_over(store);
  auto requests = requests_over(credentials);

  auto fresh = call(*requests, AccountMethod::Status);
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(contracts::json::to_json(*fresh->find("account")),
            R"({"account":null,"cleanupUnconfirmed":false,"deviceId":null,"scopes":[],)"
            R"("signInRequired":false,"signedIn":false,"vault":"memory","vaultEmpty":true,)"
            R"("vaultError":null,"vaultInitialized":true,"vaultLocked":null})");
  EXPECT_EQ(text_at(*fresh, "clientId"), host::kSignInClientId);
  EXPECT_EQ(text_at(*fresh, "issuer"), program.address());

  auto ticket = call(*requests, AccountMethod::LoginBegin,
                     R"({"deviceName":"Ada's laptop","mode":"device"})");
  ASSERT_TRUE(ticket) << ticket.error().message;
  const std::string user_code = text_at(*ticket, "userCode");
  // Fatal, because the code is pasted into the approval's JSON below.
  ASSERT_TRUE(host::device_user_code_valid(user_code)) << user_code;
  EXPECT_EQ(text_at(*ticket, "mode"), "device");
  EXPECT_EQ(text_at(*ticket, "verificationUri"), program.address() + "/native/device");
  // A device-code ticket has the member but leaves it null: the person is sent to verificationUri
  // and types the code there.
  EXPECT_TRUE(ticket->find("authorizationUrl")->is_null());
  const std::string id = text_at(*ticket, "attemptId");
  EXPECT_TRUE(requests->sign_in_pending());

  // A budget of 0 seconds asks for the present state without waiting. That gives "pending" here,
  // as nobody has approved yet, and the same parameters serve again below, once the attempt is
  // over.
  const std::string wait = R"({"attemptId":")" + id + R"(","timeoutSeconds":0})";
  EXPECT_EQ(contracts::json::to_json(*call(*requests, AccountMethod::LoginWait, wait)),
            R"({"state":"pending"})");
  approve(user_code);
  auto done = call(*requests, AccountMethod::LoginWait,
                   R"({"attemptId":")" + id + R"(","timeoutSeconds":30})");
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_EQ(text_at(*done, "state"), "complete") << contracts::json::to_json(*done);
  EXPECT_EQ(text_at(*done->find("account"), "accountId"), account.account_id);
  EXPECT_FALSE(done->find("deviceRecoveryRequired")->as_bool());
  // The completion must be reported exactly once, while the account check only has a lower bound
  // and may run more often.
  EXPECT_EQ(engine.sign_ins, 1);
  EXPECT_GE(engine.checks, 1);
  EXPECT_FALSE(requests->sign_in_pending());
  // A finished attempt is answered once.
  auto again = call(*requests, AccountMethod::LoginWait, wait);
  ASSERT_FALSE(again);
  // The same message as for an id that was never handed out: once the result is delivered, the
  // attempt is forgotten.
  EXPECT_EQ(again.error().message, "unknown sign-in attempt");

  // The record is in the store, and a host started afterwards reads it.
  const auto stored = store->stored_copy();
  ASSERT_TRUE(stored);
  auto record = host::stored_from_json(*stored);
  ASSERT_TRUE(record && record->credential);
  // The tokens are taken from the stored record, since no reply may contain them. They are kept as
  // copies because the record is gone after the sign-out, when both are still needed for the
  // checks at the end.
  const std::string token = record->credential->access_token;
  const std::string refresh = record->credential->refresh_token;
  // The comparison of vectors covers the order too, and shows that a device code grants the
  // standard scopes and nothing beyond them.
  EXPECT_EQ(record->credential->scopes,
            std::vector<std::string>(host::kStandardScopes.begin(), host::kStandardScopes.end()));
  // These credentials are new, so "signedIn" can be true only if it was read from the store. From
  // here on the test uses later, and the first requests object stays idle.
  auto later = requests_over(credentials_over(store));
  auto status = call(*later, AccountMethod::Status);
  ASSERT_TRUE(status);
  const Value& signed_in = *status->find("account");
  EXPECT_TRUE(signed_in.find("signedIn")->as_bool());
  EXPECT_EQ(text_at(*signed_in.find("account"), "displayName"), "Ada");
  EXPECT_FALSE(signed_in.find("vaultEmpty")->as_bool());

  // The refusal rests on the stored sign-in alone, as this host has not run an attempt of its own.
  auto twice = call(*later, AccountMethod::LoginBegin, R"({"deviceName":"x","mode":"device"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "already_signed_in");
  EXPECT_EQ(twice.error().message, "already signed in; sign out first");

  auto out = call(*later, AccountMethod::Logout);
  ASSERT_TRUE(out) << out.error().message;
  // The reply claims that the service confirmed the revocation. The request with the old token
  // further down checks that claim from the outside and expects 401.
  EXPECT_EQ(contracts::json::to_json(*out),
            R"({"githubTokenKept":false,"serverRevocationConfirmed":true,"signedOut":true})");
  EXPECT_EQ(engine.sign_outs, 1);
  EXPECT_EQ(engine.announced, 1);
  EXPECT_FALSE(store->stored_copy());
  EXPECT_FALSE(call(*later, AccountMethod::Status)->find("account")->find("signedIn")->as_bool());
  // The revoked token no longer reads the account.
  EXPECT_EQ(fake::program_request("GET", program.address() + "/api/native/v1/account", "",
                                  {"Authorization: Bearer " + token, "X-Kestrom-Protocol: 1"})
                .status,
            401);
  // No reply ever carried a token.
  EXPECT_EQ(replies.find(token), std::string::npos);
  // An empty token could not slip through these two checks: searching for an empty string finds it
  // at position 0, which is not npos.
  EXPECT_EQ(replies.find(refresh), std::string::npos);
}

TEST_F(SignInMethods, RefusalsComeBeforeAnythingIsSent) {
  auto requests = requests_over(credentials_over(std::make_shared<host::MemoryCredentialStore>()));
  // 100 characters in 200 bytes. With the "e" added in the table it is 101 characters and refused;
  // on its own it is accepted at the end of the test. A limit counted in bytes would refuse both.
  const std::string hundred = [] {
    std::string name;
    for (int i = 0; i < 100; ++i) name += "\xc3\xa9";  // é: two bytes, one character
    return name;
  }();
  const struct {
    AccountMethod method;
    std::string params;
    std::string code;
    std::string message;
  } cases[] = {
      {AccountMethod::LoginBegin, R"({"mode":"device"})", "invalid_input",
       "deviceName is required"},
      {AccountMethod::LoginBegin, R"({"deviceName":")" + hundred + R"(e","mode":"device"})",
       "invalid_input", "device names are at most 100 characters"},
      {AccountMethod::LoginBegin, R"({"deviceName":"a","grant":"all"})", "invalid_input",
       "unknown grant all"},
      {AccountMethod::LoginBegin, R"({"deviceName":"a","mode":"fax"})", "invalid_input",
       "unknown mode fax"},
      {AccountMethod::LoginBegin, R"({"deviceName":"a","mode":"device","grant":"publishing"})",
       "invalid_input", "publishing needs a browser sign-in (device codes never grant it)"},
      {AccountMethod::LoginBegin, R"({"deviceName":"a","returnToApp":"yes"})", "invalid_input",
       "returnToApp must be true or false"},
      {AccountMethod::LoginWait, R"({"attemptId":"abc"})", "invalid_input",
       "unknown sign-in attempt"},
      {AccountMethod::LoginWait, R"({})", "invalid_input", "attemptId is required"},
      {AccountMethod::VaultSelect, R"({"kind":"x"})", "invalid_input",
       "kind is passphrase or platform"},
      {AccountMethod::VaultSelect, R"({})", "invalid_input", "kind is passphrase or platform"},
      {AccountMethod::Logout, R"({"expectedAccount":{"accountID":"x","deviceID":"y"}})",
       "invalid_input", "invalid expected account"},
  };
  // The code and the message are both compared, since most of these refusals share the code
  // "invalid_input" and only the text tells them apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto answer = call(*requests, c.method, c.params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().message, c.message);
  }
  // This has to come before the last LoginBegin of the test, which does reach the service. What
  // SetUp sends to the fake is not part of the count, or it could not be 0.
  EXPECT_EQ(program.count("requests"), 0) << "nothing reached the service";
  // Cancelling an unknown attempt is an ordinary answer with the state "unknown", whereas waiting
  // for one is an error.
  EXPECT_EQ(contracts::json::to_json(
                *call(*requests, AccountMethod::LoginCancel, R"({"attemptId":"abc"})")),
            R"({"cancelled":false,"state":"unknown"})");
  // A name of exactly 100 characters starts the sign-in.
  EXPECT_TRUE(call(*requests, AccountMethod::LoginBegin,
                   R"({"deviceName":")" + hundred + R"(","mode":"device"})"));
}

TEST_F(SignInMethods, AnUnapprovedDeviceCodeExpiresAfterTenMinutesAndACancelEndsThePoll) {
  // The timing holds a bare pointer to the clock inside this object, and the lambda holds the
  // shared pointer. The copy captured by the lambda keeps the clock alive for as long as the sleep
  // function exists, even on the poll thread.
  auto moved = std::make_shared<MovedClock>();
  host::SignInTiming timing{&moved->clock,
                            [moved](std::chrono::milliseconds wait) { moved->sleep(wait); }};
  auto store = std::make_shared<host::MemoryCredentialStore>();
  auto requests = requests_over(credentials_over(store), timing);
  // A minute between polls: ten of them reach the deadline.
  fake::program_request("POST", program.address() + "/__fake/sign-in/interval",
                        R"({"seconds":60})");
  auto ticket = call(*requests, AccountMethod::LoginBegin, R"({"deviceName":"a","mode":"device"})");
  ASSERT_TRUE(ticket) << ticket.error().message;
  auto ended =
      call(*requests, AccountMethod::LoginWait,
           R"({"attemptId":")" + text_at(*ticket, "attemptId") + R"(","timeoutSeconds":30})");
  ASSERT_TRUE(ended);
  // An expired code ends the wait with a successful answer whose state is "failed", not with an
  // error of the call, which is why the assertion above expects a value.
  EXPECT_EQ(contracts::json::to_json(*ended),
            R"({"code":"expired_token","deviceRecoveryRequired":false,)"
            R"("message":"the code expired; start again","state":"failed"})");

  // The expired attempt must not stand in the way of a new one.
  auto second = call(*requests, AccountMethod::LoginBegin, R"({"deviceName":"a","mode":"device"})");
  ASSERT_TRUE(second);
  // The cancel answers with the attempt's final result inside it, so no further wait is needed to
  // learn how it ended.
  auto cancelled = call(*requests, AccountMethod::LoginCancel,
                        R"({"attemptId":")" + text_at(*second, "attemptId") + R"("})");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(contracts::json::to_json(*cancelled),
            R"({"cancelled":true,"result":{"code":"cancelled","message":"sign-in cancelled",)"
            R"("state":"failed"}})");
  // Approved after the cancel, the code signs nobody in.
  approve(text_at(*second, "userCode"));
  // Real time, not the moved clock. A poll thread that was still running would pause only about 5
  // ms between polls, so 200 ms would let it see the approval and store a record.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(store->stored_copy());
}

TEST_F(SignInMethods, ABrowserSignInComesBackThroughTheLoopbackListener) {
  auto store = std::make_shared<host::MemoryCredentialStore>();
  auto requests = requests_over(credentials_over(store));
  // No mode is given: the ticket shows that the browser is the default.
  auto ticket = call(*requests, AccountMethod::LoginBegin, R"({"deviceName":"desk"})");
  ASSERT_TRUE(ticket) << ticket.error().message;
  EXPECT_EQ(text_at(*ticket, "mode"), "browser");
  const Value approval = browser_approve(*ticket);
  const std::string redirect = text_at(approval, "redirectUri");
  const std::string state = text_at(approval, "state");
  // Fatal, because the requests below are sent to this address, and it must be the listener on
  // this computer.
  ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;

  std::string wrong = state;
  // The replacement always differs from the first character: 'A' turns into 'B' and anything else
  // into 'A'. The length stays the same, so only the content can be the reason for the refusal.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  // The bad requests come first on purpose. Neither the wrong state nor the POST may use up the
  // attempt or close the listener, which the correct return right after them proves.
  EXPECT_EQ(browser_return(approval, wrong).status, 400);
  EXPECT_EQ(fake::program_request("POST", redirect + "?x=1").status, 404);
  const auto page = browser_return(approval, state);
  EXPECT_EQ(page.status, 303);
  EXPECT_NE(page.body.find("You can close this tab"), std::string::npos);
  EXPECT_EQ(text_at(wait_done(*requests, *ticket), "state"), "complete");
  EXPECT_TRUE(store->stored_copy());
}

TEST_F(SignInMethods, AnUpgradeAddsPublishingToTheSameSessionAndARefusedOneKeepsTheSignIn) {
  auto store = std::make_shared<host::MemoryCredentialStore>();
  auto requests = requests_over(credentials_over(store));
  auto out = call(*requests, AccountMethod::UpgradeBegin);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "sign in first");
  ASSERT_NO_FATAL_FAILURE(sign_in_by_device_code(*requests));
  // Kept as the exact text, so that the comparison after the refused upgrade catches any rewrite
  // of the record, even one that parses to the same values.
  const std::string before_text = *store->stored_copy();
  const auto before = host::stored_from_json(before_text);
  EXPECT_EQ(
      call(*requests, AccountMethod::UpgradeBegin, R"({"grant":"everything"})").error().message,
      "only publishing or group editing can be added");
  // The grant is a known one here, yet refused, because the engine's group_sync is still false.
  // The same request succeeds once it is switched on below.
  EXPECT_EQ(
      call(*requests, AccountMethod::UpgradeBegin, R"({"grant":"groupEditing"})").error().code,
      "unsupported");
  // Where the service offers group editing, the device may ask for it.
  engine.group_sync = true;
  auto editing = call(*requests, AccountMethod::UpgradeBegin, R"({"grant":"groupEditing"})");
  ASSERT_TRUE(editing) << editing.error().message;
  EXPECT_EQ(text_at(*editing, "mode"), "upgrade");
  // Ends this attempt, so none is open when the publishing upgrade begins.
  ASSERT_TRUE(call(*requests, AccountMethod::LoginCancel,
                   R"({"attemptId":")" + text_at(*editing, "attemptId") + R"("})"));
  engine.group_sync = false;

  // A code the service does not know: refused with its code, and the sign-in stands.
  auto refused_ticket = call(*requests, AccountMethod::UpgradeBegin);
  ASSERT_TRUE(refused_ticket) << refused_ticket.error().message;
  EXPECT_EQ(text_at(*refused_ticket, "mode"), "upgrade");
  const Value refused_approval = browser_approve(*refused_ticket);
  // The state is right and only the code is made up. The listener still answers 303, because it
  // does not judge the code; the refusal appears only in the result of the wait.
  EXPECT_EQ(
      browser_return(refused_approval, text_at(refused_approval, "state"), std::string(40, 'c'))
          .status,
      303);
  const Value refused = wait_done(*requests, *refused_ticket);
  EXPECT_EQ(text_at(refused, "code"), "local_conflict");
  // Only the beginning and the end of the message are fixed. The part in parentheses is left open.
  EXPECT_TRUE(text_at(refused, "message").starts_with("the permission was not added ("));
  EXPECT_TRUE(
      text_at(refused, "message").ends_with("); this device is still signed in. Start again"))
      << text_at(refused, "message");
  EXPECT_EQ(*store->stored_copy(), before_text);

  // With the browser's real code: the same device session, one permission more.
  auto ticket = call(*requests, AccountMethod::UpgradeBegin, R"({"grant":"publishing"})");
  ASSERT_TRUE(ticket) << ticket.error().message;
  const Value approval = browser_approve(*ticket);
  EXPECT_EQ(browser_return(approval, text_at(approval, "state")).status, 303);
  const Value done = wait_done(*requests, *ticket);
  ASSERT_EQ(text_at(done, "state"), "complete") << contracts::json::to_json(done);
  const auto after = host::stored_from_json(*store->stored_copy());
  // Checks both records before the lines below dereference them.
  ASSERT_TRUE(after && after->credential && before && before->credential);
  // The same device id and the same family expiry show that the session was extended, not replaced
  // by a new one, while the changed refresh token shows that new credentials were really stored.
  EXPECT_EQ(after->device_id, before->device_id);
  EXPECT_EQ(after->credential->family_expires_at, before->credential->family_expires_at);
  EXPECT_NE(after->credential->refresh_token, before->credential->refresh_token);
  auto scopes = before->credential->scopes;
  // The new scope is expected at the end, as the comparison depends on the order.
  scopes.push_back("skills:publish");
  EXPECT_EQ(after->credential->scopes, scopes);
  // Called without a grant, this is refused because publishing has just been added, so publishing
  // is what an upgrade asks for by default.
  EXPECT_EQ(call(*requests, AccountMethod::UpgradeBegin).error().message,
            "this device already has that permission");
}

TEST_F(SignInMethods, TheVaultIsChosenAndUnlockedBeforeASignIn) {
  const std::string vault_path = folder / "credentials.vault";
  auto vault = std::make_shared<host::PassphraseVault>(vault_path, "default");
  auto requests = requests_over(credentials_over(vault));
  auto locked = call(*requests, AccountMethod::LoginBegin, R"({"deviceName":"a","mode":"device"})");
  // The sign-in is refused at the start, while there is no place to store its result, and not
  // after the person has approved it.
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, "unsupported");
  EXPECT_NE(locked.error().message.find("create the passphrase vault first"), std::string::npos);

  // "eleven char" has 11 characters and is refused; "twelve chars" has 12 and is accepted. The
  // pair marks the lower limit from both sides.
  auto short_one =
      call(*requests, AccountMethod::VaultUnlock, R"({"passphrase":"eleven char","create":true})");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error().code, "invalid_input");
  auto made =
      call(*requests, AccountMethod::VaultUnlock, R"({"passphrase":"twelve chars","create":true})");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_TRUE(made->find("unlocked")->as_bool());

  // The same requests object goes on after the unlock: it notices the opened vault without being
  // built again.
  auto ticket = call(*requests, AccountMethod::LoginBegin, R"({"deviceName":"a","mode":"device"})");
  ASSERT_TRUE(ticket) << ticket.error().message;
  approve(text_at(*ticket, "userCode"));
  auto done =
      call(*requests, AccountMethod::LoginWait,
           R"({"attemptId":")" + text_at(*ticket, "attemptId") + R"(","timeoutSeconds":30})");
  ASSERT_TRUE(done);
  ASSERT_EQ(text_at(*done, "state"), "complete");
  // The vault's reset signs this computer out without asking the service and removes the file.
  const std::string token = [&] {
    // Two levels to check: load() can fail, and it can succeed with no record. Both give an empty
    // token, which the search in replies further down would then report as a failure.
    auto held = vault->load();
    return held && *held ? host::stored_from_json((*held)->view())->credential->access_token
                         : std::string();
  }();
  auto reset =
      call(*requests, AccountMethod::VaultReset, R"({"confirm":"destroy-local-credentials"})");
  ASSERT_TRUE(reset) << reset.error().message;
  EXPECT_EQ(contracts::json::to_json(*reset), R"({"reset":true})");
  EXPECT_FALSE(std::filesystem::exists(vault_path));
  EXPECT_FALSE(
      call(*requests, AccountMethod::Status)->find("account")->find("signedIn")->as_bool());
  // The reset counts as one sign-out and one announcement to the engine, just as a Logout does.
  EXPECT_EQ(engine.sign_outs, 1);
  EXPECT_EQ(engine.announced, 1);
  EXPECT_EQ(replies.find(token), std::string::npos);
  // The reset removed the file, so the vault has to be created again before the next sign-in, on
  // the same vault object.
  ASSERT_TRUE(call(*requests, AccountMethod::VaultUnlock,
                   R"({"passphrase":"twelve chars","create":true})"));
  ASSERT_NO_FATAL_FAILURE(sign_in_by_device_code(*requests));

  // While signed in the store stays where it is.
  auto select = call(*requests, AccountMethod::VaultSelect, R"({"kind":"platform"})");
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error().message, "sign out first: credentials are not moved between vaults");
  // The vault file holds no token in the clear, and is the owner's alone.
  auto stored = vault->load();
  ASSERT_TRUE(stored && *stored);
  auto record = host::stored_from_json((*stored)->view());
  ASSERT_TRUE(record && record->credential);
  // Reads the raw bytes, past the vault's own decryption, up to a limit of 1 << 20 = 1'048'576
  // bytes.
  auto file = platform::path_read_file_limited(vault_path, 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes.find(record->credential->access_token), std::string::npos);
  // The mask keeps only the read, write and execute bits, and these must be exactly 0600: one bit
  // more for the group or others fails, and so does one missing for the owner.
  EXPECT_EQ(std::filesystem::status(vault_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Runs inside dbus-run-session, started by the test below.
TEST_F(SignInMethods, ASignInIsKeptInARealSecretServiceAndSignOutRemovesItsRecord) {
  // In an ordinary run the variable is not set and the test skips itself, so it never touches the
  // keyring of the person running the tests.
  if (std::getenv("KESTROM_SIGN_IN_KEYRING_INNER") == nullptr) {
    GTEST_SKIP() << "runs inside the private session bus of SignInKeyring.OnAPrivateSessionBus";
  }
  // The daemon takes the password from standard input, and printf adds no newline that would
  // become part of it. The command must return 0, or the store below would have no unlocked
  // keyring.
  ASSERT_EQ(std::system("printf 'kestrom-test' | gnome-keyring-daemon --unlock "
                        "--components=secrets >/dev/null 2>&1"),
            0);
  // One name for the three stores of this test: they are separate objects and meet only in the
  // keyring's record for this target.
  const std::string target = host::credential_target_name("sign-in-test");
  auto requests =
      requests_over(credentials_over(std::make_shared<host::SecretServiceCredentialStore>(target)));
  auto ticket = call(*requests, AccountMethod::LoginBegin, R"({"deviceName":"a","mode":"device"})");
  ASSERT_TRUE(ticket) << ticket.error().message;
  approve(text_at(*ticket, "userCode"));
  auto done =
      call(*requests, AccountMethod::LoginWait,
           R"({"attemptId":")" + text_at(*ticket, "attemptId") + R"(","timeoutSeconds":30})");
  ASSERT_TRUE(done);
  ASSERT_EQ(text_at(*done, "state"), "complete") << contracts::json::to_json(*done);

  // Read back by a host started afterwards, through the keyring alone.
  host::SecretServiceCredentialStore keyring(target);
  auto held = keyring.load();
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(host::stored_from_json((*held)->view()));
  auto later =
      requests_over(credentials_over(std::make_shared<host::SecretServiceCredentialStore>(target)));
  auto status = call(*later, AccountMethod::Status);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->find("account")->find("signedIn")->as_bool());
  EXPECT_EQ(text_at(*status->find("account"), "vault"), "Secret Service");

  auto out = call(*later, AccountMethod::Logout);
  ASSERT_TRUE(out) << out.error().message;
  auto gone = keyring.load();
  // Tells a keyring that could not be read from one without a record. Only a load that succeeds
  // and comes back empty proves the removal.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);

  // Choosing the vault removes a GitHub token kept in the keyring, but only once the choice is
  // written: a profile.json that cannot be written leaves the token where it was.
  const host::ProfileContext context;
  // The same profile name and folder as in requests_over, so this is the profile whose choice
  // VaultSelect writes.
  const auto location = host::profile_location_new("default", folder.path());
  auto github = host::profile_credential_target(context, "default", folder.path(), "github");
  ASSERT_TRUE(github->save("ghp_kept_until_the_choice_is_written"));
  auto unwritten = call(*later, AccountMethod::VaultSelect, R"({"kind":"passphrase"})");
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().code, "invalid_input");
  auto kept = github->load();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->view(), "ghp_kept_until_the_choice_is_written");
  // The only step between the refused choice and the accepted one: once the profile's
  // configuration exists, the choice can be written.
  auto made = host::profile_config_load_or_create(context, location, program.address());
  ASSERT_TRUE(made) << made.error().message;
  auto chosen = call(*later, AccountMethod::VaultSelect, R"({"kind":"passphrase"})");
  ASSERT_TRUE(chosen) << chosen.error().message;
  // The choice is answered with "restarting": true, so a client has to expect the host to restart
  // after it.
  EXPECT_EQ(contracts::json::to_json(*chosen), R"({"restarting":true,"vault":"passphrase"})");
  auto removed = github->load();
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

TEST(SignInKeyring, OnAPrivateSessionBus) {
  // With the variable set, this is already the inner run, which must not start another one.
  if (std::getenv("KESTROM_SIGN_IN_KEYRING_INNER") != nullptr) GTEST_SKIP() << "inner run";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib is not instrumented for ThreadSanitizer";
#endif
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon "
                  ">/dev/null") != 0) {
    // Missing tools fail the test instead of skipping it, so a machine without a keyring cannot
    // pass as if the sign-in had been tried on one.
    GTEST_FAIL() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/install-deps)";
  }
  TempFolder home;
  // The variable and the test's full name are plain strings here. If the test above or its
  // variable is renamed, both must be changed here too.
  const InnerRun inner = test_rerun_on_private_session_bus(
      home.path(), "KESTROM_SIGN_IN_KEYRING_INNER",
      "SignInMethods.ASignInIsKeptInARealSecretServiceAndSignOutRemovesItsRecord",
      "KESTROM_ALLOW_LOOPBACK_ISSUER=1");
  // The inner run's log is attached to the failure, since its own assertions are not reported by
  // this process.
  EXPECT_TRUE(inner.passed) << inner.log;
}

// Calls sign_in_complete directly instead of going through AccountRequests, because LoginBegin
// already refuses a second sign-in and would never let one get this far.
TEST_F(SignInMethods, CompletionRefusesAnotherAccountsCredentialAndASecondSignIn) {
  auto store = std::make_shared<host::MemoryCredentialStore>();
  auto credentials = credentials_over(store);
  const auto issued_of = [&](const FakeProgram::Device& device) {
    return *host::issued_from_json(program.credential_issue(device.access_token));
  };
  // A credential that names another account than the one its token reads.
  const auto other = program.account_add("Bob", "desk");
  // A real credential of Ada's account whose account_id is then overwritten with Bob's. The token
  // still reads Ada, so the refusal can come only from comparing the two.
  host::Issued claimed = issued_of(program.device_add(account.account_id, "tablet"));
  claimed.account_id = other.account_id;
  // The credential's own scopes are passed as the expected ones, so a difference in scopes cannot
  // be the reason for the refusal.
  auto mismatch = credentials->sign_in_complete(claimed, claimed.scopes);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(core::sync_error_code(mismatch.error()), "protocol_violation");
  EXPECT_EQ(mismatch.error().message(), "account identity does not match the credential");
  EXPECT_FALSE(store->stored_copy());

  const host::Issued first = issued_of(program.device_add(account.account_id, "laptop 2"));
  ASSERT_TRUE(credentials->sign_in_complete(first, first.scopes));
  const std::string stored = *store->stored_copy();
  const host::Issued second = issued_of(program.device_add(account.account_id, "laptop 3"));
  auto twice = credentials->sign_in_complete(second, second.scopes);
  ASSERT_FALSE(twice);
  EXPECT_EQ(core::sync_error_code(twice.error()), "local_conflict");
  EXPECT_EQ(core::sync_error_text(twice.error()), "already signed in; sign out first");
  // The first sign-in's record must be left exactly as it was, compared as text.
  EXPECT_EQ(*store->stored_copy(), stored);
  // The refused session was revoked at once: its token reads nothing any more.
  EXPECT_EQ(fake::program_request(
                "GET", program.address() + "/api/native/v1/account", "",
                {"Authorization: Bearer " + second.access_token, "X-Kestrom-Protocol: 1"})
                .status,
            401);
}

// A whole number from 0 to 60 is taken as it is, so 45 stays 45, and a larger one is cut, so 600
// becomes 60. A negative, fractional or quoted number counts as absent and gives the default of
// 20.
TEST(SignInWait, TheBudgetIsAWholeNumberOfSecondsUpToAMinute) {
  const struct {
    std::string_view params;
    std::int64_t seconds;
  } cases[] = {{"{}", 20},           {R"({"t":0})", 0},   {R"({"t":45})", 45},
               {R"({"t":600})", 60}, {R"({"t":-5})", 20}, {R"({"t":1.5})", 20},
               {R"({"t":"10"})", 20}};
  for (const auto& c : cases) {
    const Value params = json_or_null(c.params);
    // For "{}" find returns a null pointer, and the function must take that as "not given".
    EXPECT_EQ(host::login_wait_budget(params.find("t")).count(), c.seconds) << c.params;
  }
}

}  // namespace
}  // namespace kestrom::account_test

namespace kestrom::account_test {
namespace {

// A sign-in's completion is killed at random moments while it writes the passphrase vault: the
// next process opens the vault with the same passphrase and finds either no sign-in or the whole
// record, never a torn file, and no file of the profile holds the token in the clear.
TEST(SignInKill, AKilledSignInLeavesNoSignInOrTheWholeRecordInTheVault) {
  FakeProgram fake;
  ASSERT_FALSE(fake.address().empty());
  // Seeded anew for every execution, so repeated runs try different moments. A failure need not
  // come back at the same moment.
  std::mt19937 random(std::random_device{}());
  TempFolder folder;
  const std::string path = folder / "credentials.vault";
  // One key derivation for every run: each run starts from the same empty vault, and the child,
  // forked from this process, holds the key already.
  auto vault = std::make_shared<host::PassphraseVault>(path, "default");
  ASSERT_TRUE(vault->set_passphrase("correct horse battery", host::PassphraseUse::Create));
  // The bytes of the vault just after its creation, with no record in it. Every run puts this file
  // back, and it fits the key the vault object already holds.
  const std::string empty_vault = platform::path_read_file_limited(path, 1 << 20)->bytes;
  // A new HostCredentials each time, over the one unlocked vault, so its sign-in state comes from
  // what the vault reads and not from an earlier run.
  const auto credentials_over_vault = [&] {
    host::HostCredentialsParts parts;
    parts.client = loopback_client(fake.address());
    parts.client_id = std::string(host::kSignInClientId);
    parts.store = vault;
    parts.log = [](std::string_view) {};
    return std::make_unique<host::HostCredentials>(std::move(parts));
  };
  const auto start_over = [&](int run) {
    std::filesystem::remove(path);
    EXPECT_TRUE(host::json_file_create(path, empty_vault));
    // Every run gets a device of its own, so the device_id comparison below would notice a record
    // left over from an earlier run.
    const auto device = fake.account_add("Ada", "computer " + std::to_string(run));
    return *host::issued_from_json(fake.credential_issue(device.access_token));
  };

  // One run to the end gives the span the kills are spread over.
  unsigned span_micros = 0;
  {
    const host::Issued issued = start_over(0);
    auto credentials = credentials_over_vault();
    // The clock starts after the credential is issued and the HostCredentials built. The child
    // calls ready() at the same point, so the measured span and the killed stretch cover the same
    // work.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(credentials->sign_in_complete(issued, issued.scopes));
    span_micros = tests::micros_since(start);
  }
  int signed_in = 0;
  const int runs = tests::kill_runs("KESTROM_SIGN_IN_KILL_RUNS", 8);
  for (int run = 1; run <= runs; ++run) {
    SCOPED_TRACE(run);
    // Issued in this process before the child starts, so the parent knows which tokens and device
    // to look for afterwards.
    const host::Issued issued = start_over(run);
    const auto status =
        tests::child_killed_after(tests::random_kill_delay(span_micros, random), [&](auto&& ready) {
          auto credentials = credentials_over_vault();
          ready();
          return credentials->sign_in_complete(issued, issued.scopes) ? 0 : 1;
        });
    ASSERT_TRUE(status);

    // The child's changes to its copy of the vault object never reach this process, so what is
    // found here was read from the file.
    auto next = credentials_over_vault();
    const auto account = next->signed_in_account_id();
    // A half-written record would show up as a load problem. Having no account is fine in itself,
    // as the kill may come before the record is in place.
    const auto problem = next->state_copy().load_problem;
    EXPECT_FALSE(problem) << *problem;
    if (account) {
      ++signed_in;
      EXPECT_EQ(account->device_id, issued.device_id);
    }
    // Goes through the whole folder and not just the vault, so a temporary file left behind by the
    // kill is searched for the tokens as well.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      auto bytes = platform::path_read_file_limited(entry.path().string(), 1 << 20);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->bytes.find(issued.access_token), std::string::npos) << entry.path();
      EXPECT_EQ(bytes->bytes.find(issued.refresh_token), std::string::npos) << entry.path();
    }
    // Checked after every kill, so a replacement file may not carry wider permissions at any
    // moment when it is already in place.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Recorded but not asserted, since chance decides how many kills come after the write. A value
  // of 0, or one equal to the number of runs, shows that the kills fell on one side only.
  RecordProperty("signed_in_after_kill", signed_in);
}

}  // namespace
}  // namespace kestrom::account_test
