// The fake's sign-in over real HTTP on 127.0.0.1: the device-code flow with its polling answers,
// the browser flow's code exchange checked against the PKCE challenge, the permission upgrade,
// and the account read with and without a bearer. The program runs on a fixed clock that the
// test moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_program.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::fake_service {
namespace {

namespace json = contracts::json;

// Must equal the id the service expects; otherwise the requests below would end in invalid_client
// before reaching what they test.
constexpr std::string_view kClientId = "oodctuy-rjeq-gpytvap-w8";
// The pair of the PKCE example: the verifier and its S256 challenge.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The service hashes the verifier itself and compares the result with this text, so the two
// constants must be changed together.
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// Exactly 43 base64url characters, as the service demands of a state; its content is not
// interpreted.
constexpr std::string_view kState = "c3RhdGUtb2YtdGhlLWF0dGVtcHQtMDEyMzQ1Njc4OTA";
// Written without spaces and in a fixed order, because tests compare it as text with the
// serialised scopes of an answer.
constexpr std::string_view kScopes =
    R"(["account:read","devices:read","devices:manage","skills:read","skills:write","groups:read"])";

// A body that is not JSON becomes a default value instead of an empty optional, so callers need no
// check before reading members.
json::Value parsed(const std::string& body) {
  auto value = json::value_from_json(body);
  return value ? *value : json::Value();
}

// Returns an empty text for a missing or non-text member, so a comparison with an expected text
// fails with a readable message.
std::string text_at(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  return member && member->is_string() ? std::string(member->as_string()) : std::string();
}

// Error answers nest their code: {"error":{"code":"slow_down"}} gives "slow_down". An answer
// without an error object gives an empty text.
std::string error_code(const ProgramAnswer& answer) {
  const json::Value body = parsed(answer.body);
  const json::Value* error = body.find("error");
  return error ? text_at(*error, "code") : std::string();
}

class FakeSignIn : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one gets its own program, starting at
  // the same second. That makes the expiry times exact, and advance moves them without real
  // waiting.
  FakeSignIn() : program_({"--clock-seconds", "1900000000"}) {}

  // Creates the account that approvals refer to. The service refuses to approve a sign-in for an
  // unknown account, so the flows below depend on this id.
  void SetUp() override {
    ASSERT_FALSE(program_.address().empty());
    const ProgramAnswer account =
        control("accounts", R"({"displayName":"Ada","deviceName":"computer A"})");
    ASSERT_EQ(account.status, 201) << account.body;
    account_id_ = text_at(parsed(account.body), "accountId");
  }

  // Calls a test control, which lives outside the API prefix and is sent no protocol or bearer
  // header.
  ProgramAnswer control(const std::string& name, const std::string& body) {
    return program_request("POST", program_.address() + "/__fake/" + name, body);
  }
  ProgramAnswer api(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& bearer = "") {
    std::vector<std::string> headers = {"X-Kestrom-Protocol: 1", "Accept: application/json"};
    // An empty bearer leaves the header out altogether, which is how the tests make an
    // unauthenticated call.
    if (!bearer.empty()) headers.push_back("Authorization: Bearer " + bearer);
    return program_request(method, program_.address() + "/api/native/v1" + path, body, headers);
  }
  // Time stands still between calls of this. An assertion that fails here ends only this helper,
  // and the test itself runs on.
  void advance(int seconds) {
    ASSERT_EQ(
        control("sign-in/clock", "{\"advanceSeconds\":" + std::to_string(seconds) + "}").status,
        201);
  }
  ProgramAnswer poll(const std::string& device_code) {
    return api(
        "POST", "/auth/device-token",
        "{\"clientId\":\"" + std::string(kClientId) + "\",\"deviceCode\":\"" + device_code + "\"}");
  }
  ProgramAnswer device_request() {
    return api("POST", "/auth/device-requests",
               "{\"clientId\":\"" + std::string(kClientId) +
                   "\",\"scopes\":" + std::string(kScopes) + ",\"deviceName\":\"computer B\"}");
  }
  // No test opens this address. The service checks its shape when the request is made and compares
  // it for equality at the exchange, so both bodies take it from here.
  std::string redirect() const { return "http://127.0.0.1:45123/oauth/callback"; }
  // A browser sign-in request approved by the person: the code the browser carries back.
  std::string browser_code() {
    // The challenge is fixed in this step, so the code returned at the end can be exchanged only
    // with kVerifier. Each call makes a new request and a new code.
    const ProgramAnswer request =
        api("POST", "/auth/requests",
            "{\"clientId\":\"" + std::string(kClientId) + "\",\"redirectUri\":\"" + redirect() +
                "\",\"state\":\"" + std::string(kState) + "\",\"codeChallenge\":\"" +
                std::string(kChallenge) + "\",\"codeChallengeMethod\":\"S256\",\"scopes\":" +
                std::string(kScopes) + ",\"deviceName\":\"computer C\"}");
    EXPECT_EQ(request.status, 201) << request.body;
    const std::string url = text_at(parsed(request.body), "authorizationUrl");
    // The request id is whatever follows this prefix in the URL. The rfind from position 0 is a
    // prefix test, and the remainder is handed to the control that plays the person's approval.
    const std::string head = program_.address() + "/native/authorize?request=";
    EXPECT_EQ(url.rfind(head, 0), 0u) << url;
    const ProgramAnswer approval =
        control("sign-in/authorizations", "{\"request\":\"" + url.substr(head.size()) +
                                              "\",\"accountId\":\"" + account_id_ + "\"}");
    EXPECT_EQ(approval.status, 201) << approval.body;
    return text_at(parsed(approval.body), "code");
  }
  // The verifier is a parameter so that a test can present a wrong one; the redirect is the one
  // used by browser_code.
  ProgramAnswer exchange(const std::string& code, std::string_view verifier) {
    return api("POST", "/auth/token",
               "{\"clientId\":\"" + std::string(kClientId) + "\",\"redirectUri\":\"" + redirect() +
                   "\",\"code\":\"" + code + "\",\"codeVerifier\":\"" + std::string(verifier) +
                   "\"}");
  }

  FakeServiceProgram program_;
  std::string account_id_;
};

// Follows one device code through its states: pending, polled too early, approved, issued and
// spent. Two more codes then show expiry and decline. The steps build on each other, since each
// poll and each advance changes what the next poll is told.
TEST_F(FakeSignIn, DeviceCodeIsPendingUntilApprovedIssuesOnceAndExpires) {
  const ProgramAnswer begun = device_request();
  ASSERT_EQ(begun.status, 201) << begun.body;
  const json::Value ticket = parsed(begun.body);
  const std::string user_code = text_at(ticket, "userCode");
  const std::string device_code = text_at(ticket, "deviceCode");
  // Two groups of four letters and the hyphen. The assertion stops the test here on a shorter
  // text, which the indexing below relies on.
  ASSERT_EQ(user_code.size(), 9u);
  EXPECT_EQ(user_code[4], '-');
  for (std::size_t i = 0; i < 9; ++i) {
    if (i != 4) {
      EXPECT_NE(std::string_view("BCDFGHJKLMNPQRSTVWXZ").find(user_code[i]),
                std::string_view::npos);
    }
  }
  EXPECT_GE(device_code.size(), 32u);
  EXPECT_EQ(text_at(ticket, "verificationUri"), program_.address() + "/native/device");
  EXPECT_EQ(text_at(ticket, "verificationUriComplete"),
            program_.address() + "/native/device?code=" + user_code);
  // The -1 turns a number that is not an integer into a plain mismatch. The advances of 5 below
  // rely on this default interval.
  EXPECT_EQ(ticket.find("interval")->as_i64().value_or(-1), 5);
  // The clock starts at 1900000000, which is 17:46:40 UTC on that day; 600 seconds later is
  // 17:56:40.
  EXPECT_EQ(text_at(ticket, "expiresAt"), "2030-03-17T17:56:40Z");

  // The first poll is judged on approval alone, as there is no earlier one to be too close to.
  ProgramAnswer answer = poll(device_code);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(error_code(answer), "authorization_pending");
  // Sooner than the interval: told to slow down, with a Retry-After of the interval.
  answer = poll(device_code);
  EXPECT_EQ(answer.status, 429);
  EXPECT_EQ(error_code(answer), "slow_down");
  // The early poll restarted the wait, so the full interval is counted from it. Exactly 5 seconds
  // is enough, because the service refuses only a gap smaller than the interval.
  advance(5);
  EXPECT_EQ(error_code(poll(device_code)), "authorization_pending");

  // A code nobody asked for cannot be approved; the right one can, once.
  EXPECT_EQ(control("sign-in/device-approvals",
                    "{\"userCode\":\"BBBB-BBBB\",\"accountId\":\"" + account_id_ + "\"}")
                .status,
            404);
  EXPECT_EQ(control("sign-in/device-approvals",
                    "{\"userCode\":\"" + user_code + "\",\"accountId\":\"" + account_id_ + "\"}")
                .status,
            201);
  // Approval does not lift the pacing: without this step the next poll would get slow_down instead
  // of the tokens.
  advance(5);
  answer = poll(device_code);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value issued = parsed(answer.body);
  EXPECT_EQ(text_at(issued, "accountId"), account_id_);
  EXPECT_EQ(text_at(issued, "tokenType"), "Bearer");
  EXPECT_EQ(text_at(issued, "audience"), program_.address() + "/api/native/v1");
  // Compares the text, so both the set and the order of the granted scopes must be those
  // requested.
  EXPECT_EQ(json::to_json(*issued.find("scopes")), kScopes);
  // The new device reads its account with the token it was given.
  const ProgramAnswer me = api("GET", "/account", "", text_at(issued, "accessToken"));
  ASSERT_EQ(me.status, 200) << me.body;
  const json::Value account = parsed(me.body);
  EXPECT_EQ(text_at(*account.find("account"), "accountId"), account_id_);
  EXPECT_EQ(text_at(*account.find("account"), "status"), "active");
  // The device read through the bearer must be the one named in the token answer, which ties the
  // access token to the newly made device.
  EXPECT_EQ(text_at(*account.find("device"), "deviceId"), text_at(issued, "deviceId"));
  EXPECT_EQ(text_at(*account.find("device"), "name"), "computer B");

  // The token set is handed out once.
  advance(5);
  // The service tests for a spent code before it looks at expiry, decline or pacing.
  answer = poll(device_code);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(error_code(answer), "invalid_grant");

  // Another code left unapproved expires after 600 seconds; a declined one is refused.
  const std::string late = text_at(parsed(device_request().body), "deviceCode");
  // Lands on the expiry second itself, which already counts as expired. The code was never polled,
  // so pacing plays no part.
  advance(600);
  answer = poll(late);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(error_code(answer), "expired_token");
  // Needs a new request, since the earlier codes are spent or expired. Its first poll reports the
  // decline directly.
  const json::Value declined_ticket = parsed(device_request().body);
  EXPECT_EQ(control("sign-in/device-declines",
                    "{\"userCode\":\"" + text_at(declined_ticket, "userCode") + "\"}")
                .status,
            201);
  EXPECT_EQ(error_code(poll(text_at(declined_ticket, "deviceCode"))), "access_denied");
}

// Each case breaks one rule: a foreign client, an empty scope list, a missing name. The client is
// judged first, so the other cases must send the right one to reach invalid_request.
TEST_F(FakeSignIn, DeviceRequestsAreRefusedWithoutTheClientOrAName) {
  struct Case {
    const char* body;
    const char* code;
  };
  const std::string scopes(kScopes);
  const Case cases[] = {
      {R"({"clientId":"other","scopes":["skills:read"],"deviceName":"B"})", "invalid_client"},
      {R"({"clientId":"oodctuy-rjeq-gpytvap-w8","scopes":[],"deviceName":"B"})", "invalid_request"},
      {R"({"clientId":"oodctuy-rjeq-gpytvap-w8","scopes":["skills:read"]})", "invalid_request"},
  };
  for (const Case& c : cases) {
    const ProgramAnswer answer = api("POST", "/auth/device-requests", c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(error_code(answer), c.code) << c.body;
  }
  // One letter above the limit of 100. These are single-byte letters, so bytes and characters
  // agree here.
  const std::string long_name(101, 'n');
  EXPECT_EQ(api("POST", "/auth/device-requests",
                "{\"clientId\":\"" + std::string(kClientId) + "\",\"scopes\":" + scopes +
                    ",\"deviceName\":\"" + long_name + "\"}")
                .status,
            400);
  EXPECT_EQ(error_code(poll("dc_unknown_code_of_thirty_two_bytes_x")), "invalid_grant");
}

// Covers both ways a code can be used up: by a failed exchange and by a successful one. Each needs
// its own approval, which browser_code supplies.
TEST_F(FakeSignIn, BrowserCodeIsExchangedOnlyWithTheVerifierOfItsChallengeAndOnlyOnce) {
  const std::string wrong_code = browser_code();
  ASSERT_FALSE(wrong_code.empty());
  // The verifier's form does not matter to the service; it is hashed, and the result differs from
  // the stored challenge. The service removes the code before making that comparison.
  ProgramAnswer answer = exchange(wrong_code, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(error_code(answer), "invalid_grant");
  // The refused code is spent: the right verifier cannot use it afterwards.
  EXPECT_EQ(error_code(exchange(wrong_code, kVerifier)), "invalid_grant");

  const std::string code = browser_code();
  answer = exchange(code, kVerifier);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value issued = parsed(answer.body);
  EXPECT_EQ(text_at(issued, "accountId"), account_id_);
  EXPECT_NE(text_at(issued, "accessToken"), text_at(issued, "refreshToken"));
  EXPECT_EQ(api("GET", "/account", "", text_at(issued, "accessToken")).status, 200);
  // Correct in every field, and refused only because the code has gone.
  EXPECT_EQ(error_code(exchange(code, kVerifier)), "invalid_grant");

  // A request that is not the client's loopback redirect or S256 is refused.
  const ProgramAnswer plain =
      api("POST", "/auth/requests",
          "{\"clientId\":\"" + std::string(kClientId) +
              "\",\"redirectUri\":\"http://example.com/oauth/callback\",\"state\":\"" +
              std::string(kState) + "\",\"codeChallenge\":\"" + std::string(kChallenge) +
              "\",\"codeChallengeMethod\":\"plain\",\"scopes\":" + std::string(kScopes) +
              ",\"deviceName\":\"computer C\"}");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(error_code(plain), "invalid_request");
}

// Walks one session through a refused upgrade, a successful one, and a second one tried with the
// old and then the new refresh token. The session's tokens change on success, so later steps must
// use those of the latest answer.
TEST_F(FakeSignIn, UpgradeAddsThePermissionToTheSameSessionAndARefusalKeepsTheOldToken) {
  const std::string signed_in = exchange(browser_code(), kVerifier).body;
  const json::Value before = parsed(signed_in);
  const std::string access = text_at(before, "accessToken");
  const std::string refresh = text_at(before, "refreshToken");

  // Leaves out the device name, which an upgrade does not need because its device already has one.
  auto request_body = [&](std::string_view scope) {
    return "{\"clientId\":\"" + std::string(kClientId) + "\",\"redirectUri\":\"" + redirect() +
           "\",\"state\":\"" + std::string(kState) + "\",\"codeChallenge\":\"" +
           std::string(kChallenge) + "\",\"codeChallengeMethod\":\"S256\",\"scopes\":[\"" +
           std::string(scope) + "\"]}";
  };
  // The same body without a bearer: the service cannot tell which device asks, so it answers 401
  // before any code can exist.
  EXPECT_EQ(api("POST", "/auth/upgrade-requests", request_body("skills:publish")).status, 401);
  // Sends no accountId with the approval, as the service takes the account from the device that
  // asked. The token is a parameter because the access token changes during the test.
  auto upgrade_code = [&](std::string_view scope, const std::string& token) {
    const ProgramAnswer request = api("POST", "/auth/upgrade-requests", request_body(scope), token);
    EXPECT_EQ(request.status, 201) << request.body;
    const std::string url = text_at(parsed(request.body), "authorizationUrl");
    const std::string head = program_.address() + "/native/authorize?request=";
    EXPECT_EQ(url.rfind(head, 0), 0u) << url;
    return text_at(parsed(control("sign-in/authorizations",
                                  "{\"request\":\"" + url.substr(head.size()) + "\"}")
                              .body),
                   "code");
  };
  auto upgrade = [&](const std::string& code, std::string_view verifier,
                     const std::string& refresh_token) {
    return api("POST", "/auth/upgrade",
               "{\"clientId\":\"" + std::string(kClientId) + "\",\"code\":\"" + code +
                   "\",\"codeVerifier\":\"" + std::string(verifier) + "\",\"redirectUri\":\"" +
                   redirect() + "\",\"refreshToken\":\"" + refresh_token + "\"}");
  };

  // A wrong verifier is a refusal that leaves the old session as it was.
  ProgramAnswer answer = upgrade(upgrade_code("skills:publish", access),
                                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", refresh);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(error_code(answer), "invalid_grant");
  EXPECT_EQ(api("GET", "/account", "", access).status, 200);

  answer = upgrade(upgrade_code("skills:publish", access), kVerifier, refresh);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value after = parsed(answer.body);
  EXPECT_EQ(text_at(after, "accountId"), text_at(before, "accountId"));
  EXPECT_EQ(text_at(after, "deviceId"), text_at(before, "deviceId"));
  EXPECT_EQ(text_at(after, "familyExpiresAt"), text_at(before, "familyExpiresAt"));
  EXPECT_NE(text_at(after, "refreshToken"), refresh);
  // Cuts the closing bracket from the original list and appends the new scope, since an upgrade
  // adds permissions after those already held.
  EXPECT_EQ(json::to_json(*after.find("scopes")),
            std::string(kScopes).substr(0, kScopes.size() - 1) + ",\"skills:publish\"]");
  // The upgrade removed the device's earlier access tokens, so the one that worked after the
  // refusal is now unknown.
  EXPECT_EQ(api("GET", "/account", "", access).status, 401);
  EXPECT_EQ(api("GET", "/account", "", text_at(after, "accessToken")).status, 200);

  // A permission held already is not asked for again, and the old refresh token was spent.
  const std::string new_access = text_at(after, "accessToken");
  // The only scope asked for was granted a moment ago, so this upgrade would add nothing and no
  // request is made.
  EXPECT_EQ(
      error_code(api("POST", "/auth/upgrade-requests", request_body("skills:publish"), new_access)),
      "invalid_scope");
  // The code and verifier are good here, so the answer comes from the refresh token: it was
  // recorded as spent by the first upgrade, which is reported differently from an unknown token.
  answer = upgrade(upgrade_code("groups:publish", new_access), kVerifier, refresh);
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(error_code(answer), "refresh_reused");
  // Asks for another code, because the refused attempt used up its own. That refusal did not end
  // the session: the current access and refresh tokens still work.
  answer = upgrade(upgrade_code("groups:publish", new_access), kVerifier,
                   text_at(after, "refreshToken"));
  EXPECT_EQ(answer.status, 200) << answer.body;
}

// A missing bearer and one the service never issued are both answered 401, so neither gets as far
// as account data.
TEST_F(FakeSignIn, AccountNeedsABearer) {
  const ProgramAnswer answer = api("GET", "/account", "");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(error_code(answer), "unauthenticated");
  EXPECT_EQ(api("GET", "/account", "", "at_not_a_token_of_this_service_at_all").status, 401);
}

}  // namespace
}  // namespace kestrom::fake_service
