// The sign-in flows' own rules: PKCE, the device code's checks and waits, the authorization
// pages of sign-in and upgrade, the loopback redirect's replies byte for byte, and the table of
// attempts with its bound and its grace period on an injected clock.
#include <gtest/gtest.h>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/host/account/sign_in.hpp"

namespace kestrom::account_test {
namespace {

using host::AppReturn;
using host::LoginAttempt;
using host::LoginAttempts;
using host::LoginOutcome;
using host::LoopbackAnswer;

// Both URL checks and the loopback answer take this issuer as an argument, while the expected
// Location headers below spell the same origin out, so a new value has to be changed there too.
constexpr std::string_view kIssuer = "https://kestrom.example";
// 43 characters is the length of 32 bytes in unpadded base64url. The loopback test changes index
// 42, the last one.
const std::string kState(43, 's');

TEST(SignIn, PkceMatchesTheRfcVector) {
  EXPECT_EQ(host::pkce_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 32 bytes are 256 bits: 42 characters of 6 bits and one for the last 4 bits make 43. Padding
  // would make it 44.
  EXPECT_EQ(host::base64url_unpadded(std::string(32, '\xff')).size(), 43u);
  // The bits of FB FF split into 111110, 111111 and 1111 filled up to 111100, which are 62, 63 and
  // 60: "-", "_" and "8". The first two are where the URL alphabet differs from plain base64.
  EXPECT_EQ(host::base64url_unpadded("\xfb\xff"), "-_8");
}

TEST(SignIn, DeviceCodeChecksAndWaits) {
  EXPECT_TRUE(host::device_user_code_valid("BCDF-GHJK"));
  // Each entry breaks the form in one way: lower case, a vowel, no hyphen, a ninth letter, a
  // hyphen one place early, and an underscore in its place.
  for (const std::string_view bad :
       {"bcdf-ghjk", "BCDA-GHJK", "BCDFGHJK", "BCDF-GHJKL", "BCD-FGHJK", "BCDF_GHJK"}) {
    EXPECT_FALSE(host::device_user_code_valid(bad)) << bad;
  }
  // The JSON must parse, since the result is dereferenced unchecked. The found member lives inside
  // value, so the interval is worked out before the lambda returns.
  const auto interval = [](std::string_view json) {
    auto value = contracts::json::value_from_json(json);
    return host::device_poll_interval(value->find("interval"));
  };
  // Numbers are clamped to 1 to 60 seconds, so 0 cannot make the poll spin and 3600 cannot stall
  // it.
  EXPECT_EQ(interval("{\"interval\":0}"), 1u);
  EXPECT_EQ(interval("{\"interval\":3600}"), 60u);
  EXPECT_EQ(interval("{\"interval\":7}"), 7u);
  // A missing, textual or negative interval falls back to 5 seconds and is not clamped: -1 gives
  // 5, not 1.
  EXPECT_EQ(interval("{}"), 5u);
  EXPECT_EQ(interval("{\"interval\":\"7\"}"), 5u);
  EXPECT_EQ(interval("{\"interval\":-1}"), 5u);
  // The current interval, 5, is the floor and 60 the cap: "2" gives 5 and "999" gives 60. A plus
  // sign is accepted, but a minus, a unit, an empty or absent header and a number too large to
  // hold all leave 5.
  const struct {
    std::optional<std::string_view> header;
    std::uint32_t wait;
  } waits[] = {{"2", 5},    {"30", 30},        {"999", 60},
               {"+30", 30}, {"-3", 5},         {"30s", 5},
               {"", 5},     {std::nullopt, 5}, {"99999999999999999999999", 5}};
  for (const auto& w : waits) {
    EXPECT_EQ(host::device_retry_after_wait(w.header, 5), w.wait) << w.header.value_or("none");
  }
}

TEST(SignIn, AuthorizationPagesOfSignInAndUpgradeTakeOneRule) {
  const std::string prefix = std::string(kIssuer) + "/native/authorize?request=";
  // Both functions have the same signature, so one loop holds them to the same cases and a rule
  // loosened in one of them fails here.
  for (const auto check :
       {&host::sign_in_authorization_url_valid, &host::upgrade_authorization_url_valid}) {
    EXPECT_TRUE(check(prefix + "abc_DEF-123", kIssuer));
    // The request value may be 1 to 2048 characters long; the empty value and 2049 are refused
    // below.
    EXPECT_TRUE(check(prefix + std::string(2'048, 'a'), kIssuer));
    EXPECT_FALSE(check(prefix, kIssuer));
    EXPECT_FALSE(check(prefix + std::string(2'049, 'a'), kIssuer));
    EXPECT_FALSE(check(prefix + "a.b", kIssuer));
    // The mended fault: an upgrade page with any tail would lead the browser anywhere.
    EXPECT_FALSE(check(prefix + "a&next=https://elsewhere.example", kIssuer));
    EXPECT_FALSE(check("https://elsewhere.example/native/authorize?request=abc", kIssuer));
    // The host is right here and the scheme alone differs, so a comparison of hosts would not be
    // enough.
    EXPECT_FALSE(check("http://kestrom.example/native/authorize?request=abc", kIssuer));
  }
}

// The query goes in raw, so callers do their own percent-encoding. An empty query still leaves the
// "?", which is why it gets a 400 below while a path without "?" gets a 404.
std::string callback(std::string_view query) {
  return "GET /oauth/callback?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(SignIn, LoopbackRepliesAreByteExact) {
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
      "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string bad_request =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: "
      "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string success_page =
      "<!doctype html><meta charset=utf-8><title>Kestrom</title><p>You can close this tab and "
      "return to Kestrom.</p>";
  // The length is computed from the page, so a change to its text needs no second edit here.
  const std::string see_other =
      "HTTP/1.1 303 See Other\r\nLocation: https://kestrom.example/native/done\r\nContent-Type: "
      "text/html; charset=utf-8\r\nCache-Control: no-store\r\nReferrer-Policy: "
      "no-referrer\r\nConnection: close\r\nContent-Length: " +
      std::to_string(success_page.size()) + "\r\n\r\n" + success_page;
  const std::string code(32, 'c');
  // The issuer is percent-encoded here and plain in the queries below; both spellings have to
  // decode to kIssuer.
  const std::string good = "state=" + kState + "&iss=https%3A%2F%2Fkestrom.example&code=" + code;

  const auto answer = [](std::string_view request) {
    return host::loopback_request_answer(request, kState, kIssuer, AppReturn::Browser);
  };
  // A wrong method, a path without a query and an empty request are no callback at all: they get
  // the 404 and the listener goes on waiting.
  for (const std::string_view request :
       {std::string_view("POST /oauth/callback?x=1 HTTP/1.1\r\n\r\n"),
        std::string_view("GET /oauth/callback HTTP/1.1\r\n\r\n"), std::string_view("")}) {
    const LoopbackAnswer a = answer(request);
    EXPECT_EQ(a.kind, LoopbackAnswer::Kind::KeepWaiting);
    EXPECT_EQ(a.reply, not_found) << request;
  }
  std::string wrong_state = kState;
  // Just the last of 43 characters differs, so a comparison that stops early would accept it.
  wrong_state[42] = 't';
  // These reach the callback path but fail its rules, among them an unknown or repeated key, a
  // trailing "&", an error other than access_denied, a code of 31 characters, one of 32 with a
  // ".", and a cut-off "%4".
  const std::string bad_queries[] = {
      "",
      "state=" + wrong_state + "&iss=https://kestrom.example&code=" + code,
      good + "&extra=1",
      good + "&",
      "state=" + kState + "&state=" + kState + "&code=" + code,
      "state=" + kState + "&iss&code=" + code,
      "state=" + kState + "&iss=https://kestrom.example&error=server_error",
      "state=" + kState + "&iss=https://kestrom.example&code=" + std::string(31, 'c'),
      "state=" + kState + "&iss=https://kestrom.example&code=" + std::string(31, 'c') + ".",
      "state=" + kState + "&iss=https://kestrom.example&code=" + code + "+",
      "state=" + kState + "&iss=https://kestrom.example&code=" + code + "%4",
      "state=" + kState + "&iss=https://other.example&code=" + code,
  };
  for (const auto& query : bad_queries) {
    const LoopbackAnswer a = answer(callback(query));
    // A bad callback must not end the wait, or a stray request could use up the sign-in before the
    // real answer arrives.
    EXPECT_EQ(a.kind, LoopbackAnswer::Kind::KeepWaiting) << query;
    EXPECT_EQ(a.reply, bad_request) << query;
  }
  const LoopbackAnswer accepted = answer(callback(good));
  EXPECT_EQ(accepted.kind, LoopbackAnswer::Kind::Code);
  EXPECT_EQ(accepted.code, code);
  EXPECT_EQ(accepted.reply, see_other);

  const LoopbackAnswer to_app =
      host::loopback_request_answer(callback(good), kState, kIssuer, AppReturn::App);
  EXPECT_NE(to_app.reply.find("Location: https://kestrom.example/native/done/app\r\n"),
            std::string::npos);
  const LoopbackAnswer refused =
      answer(callback("state=" + kState + "&iss=https://kestrom.example&error=access_denied"));
  EXPECT_EQ(refused.kind, LoopbackAnswer::Kind::Refused);
  EXPECT_NE(refused.reply.find("Location: https://kestrom.example/native/cancelled\r\n"),
            std::string::npos);
  EXPECT_NE(refused.reply.find("Nothing was changed. You can close this tab."), std::string::npos);

  // An issuer that is no plain http(s) address gets the page without a Location.
  for (const std::string_view issuer : {"https://kestrom example", "ftp://kestrom.example"}) {
    const std::string page =
        host::loopback_page_text(issuer, host::PageOutcome::Success, AppReturn::Browser);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type:")) << page;
  }
  // Lower-case hex is accepted, and the three bytes are the UTF-8 of the euro sign. A lone FF byte
  // is not UTF-8, so the next call yields nothing.
  EXPECT_EQ(host::query_component_decode("%e2%82%ac"), "\xe2\x82\xac");
  EXPECT_EQ(host::query_component_decode("%ff"), std::nullopt);
}

TEST(SignIn, AttemptsAreBoundedAndFinishedOnesLeaveAfterTheGracePeriod) {
  contracts::ManualClock clock(1'000);
  LoginAttempts table(clock);
  std::vector<std::shared_ptr<LoginAttempt>> attempts;
  for (int i = 0; i < 9; ++i) {
    // The vector shares ownership, so an attempt can still be inspected after the table has
    // dropped it.
    attempts.push_back(std::make_shared<LoginAttempt>());
    table.insert("a" + std::to_string(i), attempts.back());
    // One second between inserts gives the attempts distinct ages, which makes a0 the oldest.
    clock.advance_seconds(1);
  }
  // The ninth begin ended the oldest pending attempt as cancelled; eight stay live.
  EXPECT_EQ(table.size(), 8u);
  EXPECT_EQ(table.find("a0"), nullptr);
  EXPECT_EQ(attempts[0]->copy().state, LoginOutcome::State::Failed);
  EXPECT_EQ(attempts[0]->copy().code, "cancelled");
  // The first outcome is final: publishing over "cancelled" returns false.
  EXPECT_FALSE(attempts[0]->login_outcome_publish(LoginOutcome::failed("late", "late")));

  // A finished attempt nobody collects stays for the grace period, then leaves.
  ASSERT_TRUE(attempts[1]->login_outcome_publish(
      LoginOutcome::failed("expired", "sign-in expired; start again")));
  EXPECT_NE(table.find("a1"), nullptr);
  // The constant is in milliseconds and the clock steps in seconds. One second short of the period
  // a1 is still found; at the exact end it is gone.
  clock.advance_seconds(LoginAttempts::kFinishedGraceMillis / 1000 - 1);
  EXPECT_NE(table.find("a1"), nullptr);
  clock.advance_seconds(1);
  EXPECT_EQ(table.find("a1"), nullptr);
  EXPECT_EQ(table.size(), 7u);
  // Pending attempts have no such period: their flows end them.
  EXPECT_NE(table.find("a2"), nullptr);
  EXPECT_TRUE(table.any_pending());
  // Taking hands over the attempt and removes it, so a second take finds nothing.
  EXPECT_EQ(table.take("a2"), attempts[2]);
  EXPECT_EQ(table.take("a2"), nullptr);
}

}  // namespace
}  // namespace kestrom::account_test
