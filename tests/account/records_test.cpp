// The stored account records in their exact forms, the reader's errors, and the time texts.
#include <gtest/gtest.h>

#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/account/records.hpp"

namespace kestrom::account_test {
namespace {

// A well-formed credential that the tests alter one field at a time. The initializers are
// positional, so their order must follow the fields of Issued. The two tokens differ because the
// check refuses equal ones, and 600 is the longest expiresIn seen to pass, as 601 is refused.
host::Issued sample_issued() {
  return host::Issued{"11111111-1111-4111-8111-111111111111",
                      "22222222-2222-4222-8222-222222222222",
                      std::string(40, 'a'),
                      std::string(40, 'r'),
                      "Bearer",
                      600,
                      "2030-01-31T23:59:59Z",
                      "2030-03-01T00:00:00Z",
                      {"skills:read"},
                      "https://s.example/api/native/v1"};
}

TEST(StoredRecords, AreWrittenInTheirExactCompactForm) {
  host::Stored stored{"https://s.example",
                      "oodctuy-rjeq-gpytvap-w8",
                      sample_issued().account_id,
                      sample_issued().device_id,
                      host::CredentialPhase::Consuming,
                      std::nullopt,
                      std::nullopt};
  // The whole text is compared, so key order and spacing are part of the stored form. An absent
  // credential or identity is written as null, not left out.
  EXPECT_EQ(host::stored_to_json(stored),
            R"({"issuer":"https://s.example","clientId":"oodctuy-rjeq-gpytvap-w8",)"
            R"("accountId":"11111111-1111-4111-8111-111111111111",)"
            R"("deviceId":"22222222-2222-4222-8222-222222222222","phase":"consuming",)"
            R"("credential":null,"identity":null})");
  stored.phase = host::CredentialPhase::Ready;
  stored.credential = sample_issued();
  stored.identity = host::Identity{stored.account_id, "Ada", "active"};
  const std::string text = host::stored_to_json(stored);
  EXPECT_NE(text.find(R"("phase":"ready","credential":{"accountId":)"), std::string::npos);
  EXPECT_NE(text.find(R"("identity":{"accountId":"11111111-1111-4111-8111-111111111111",)"
                      R"("displayName":"Ada","status":"active"}})"),
            std::string::npos);
  // The record now has every optional part filled, so the round trip covers them all. A trailing
  // newline is accepted, while any other text after the closing brace, such as the "x" below,
  // makes the read fail.
  auto back = host::stored_from_json(text + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stored);
  EXPECT_FALSE(host::stored_from_json(text + "x"));

  host::PendingRevocation entry{"https://s.example", stored.account_id,
                                stored.device_id,    "33333333-3333-4333-8333-333333333333",
                                std::nullopt,        100,
                                std::nullopt,        std::nullopt};
  // Optional fields are not all treated alike here: an absent name is written as null, while the
  // two unset fields at the end of the entry leave no key behind.
  EXPECT_EQ(host::ledger_to_json(host::Ledger{{entry}, 5}),
            R"({"revocations":[{"issuer":"https://s.example",)"
            R"("accountId":"11111111-1111-4111-8111-111111111111",)"
            R"("deviceId":"22222222-2222-4222-8222-222222222222",)"
            R"("operationId":"33333333-3333-4333-8333-333333333333","name":null,)"
            R"("familyExpiresAt":100}],"unreadableSince":5})");
}

TEST(StoredRecords, ReaderErrorsNameTheFault) {
  // The closing brace is left off so that each case can append its own ending.
  const std::string head = R"({"issuer":"i","clientId":"c","accountId":"a","deviceId":"d")";
  // The expected messages are matched in full, so rewording one in the reader breaks this test. A
  // repeated key is an error even though its values could be resolved by taking the last, and the
  // phase is case-sensitive.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {head + "}", "missing field `phase`"},
      {R"({"issuer":"i","issuer":"j","clientId":"c","accountId":"a","deviceId":"d",)"
       R"("phase":"ready"})",
       "duplicate field `issuer`"},
      {head + R"(,"phase":"Ready"})", "unknown variant `Ready`, expected `ready` or `consuming`"},
  };
  for (const Case& c : cases) {
    auto read = host::stored_from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message, c.error);
  }
  // An unknown key holding a nested object is skipped.
  EXPECT_TRUE(host::stored_from_json(head + R"(,"phase":"ready","extra":{"a":[1,{"b":2}]}})"));
  // expiresIn must be an integer.
  std::string issued = host::issued_to_json(sample_issued());
  // The first "600" in the text is the value of expiresIn, as nothing written before it contains
  // those digits. A change to the sample's ids or tokens must keep that so.
  const auto at = issued.find("600");
  // This must come before the next check, because replace alters the string in place. There 600.0
  // is refused although it equals 600 as a number.
  EXPECT_TRUE(host::issued_from_json(issued));
  EXPECT_FALSE(host::issued_from_json(issued.replace(at, 3, "600.0")));
}

// The default is counted from the clock passed in: 90 x 86,400 + 60 = 7,776,060 seconds, which at
// 1,000 gives 7,777,060. The one-letter ids are read without complaint, so this function does not
// check their form. The list itself is required, and "{}" fails.
TEST(StoredRecords, AMissingFamilyExpiryReadsAsNinetyDaysAndAMinuteFromNow) {
  contracts::ManualClock clock(1'000);
  auto ledger = host::ledger_from_json(
      R"({"revocations":[{"issuer":"i","accountId":"a","deviceId":"d","operationId":"o"}]})",
      clock);
  ASSERT_TRUE(ledger);
  EXPECT_EQ(ledger->revocations.at(0).family_expires_at, 1'000 + 7'776'060);
  EXPECT_FALSE(host::ledger_from_json("{}", clock));
}

TEST(Times, ParseOnlyTheExactUtcForm) {
  // Fields are held to fixed ranges, not to the calendar: day 30 passes in a February of 28 days
  // and becomes 2 March, while day 32 fails in any month. Second 60 is taken and runs into the
  // next minute, but hour 24 is refused.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2025-02-30T00:00:00Z", 1'740'873'600},  // runs on into March
      {"2025-01-01T00:00:60Z", 1'735'689'660}, {"1970-01-01T00:00:00Z", 0},
      {"2025-01-01 00:00:00Z", std::nullopt},  {"2025-01-01T00:00:00+00:00", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},  {"2025-01-01T24:00:00Z", std::nullopt},
      {"2025-01-32T00:00:00Z", std::nullopt},  {"2025-0a-01T00:00:00Z", std::nullopt},
  };
  for (const auto& [text, seconds] : cases)
    EXPECT_EQ(host::utc_timestamp_parse(text), seconds) << text;
}

TEST(IssuedCredentialCheck, HoldsTheLifetimesToTheirBounds) {
  // This is 2030-03-17T17:46:40Z, later than both expiry dates in the sample, so each credential
  // checked here must be given new ones.
  const std::int64_t now = 1'900'000'000;
  // Formats with the C library instead of the project's own time code, so a mistake there cannot
  // cancel itself out. The text takes 20 characters and a terminator, well within 32.
  auto at = [](std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(out);
  };
  const std::vector<std::string> scopes = {"skills:read"};
  // The audience and scopes match by construction and no previous credential is passed, so only
  // the two lifetimes can decide the result. An empty result means accepted, otherwise it holds
  // the reason.
  auto check = [&](std::int64_t refresh, std::int64_t family) {
    host::Issued issued = sample_issued();
    issued.refresh_expires_at = at(now + refresh);
    issued.family_expires_at = at(now + family);
    return host::issued_credential_check(issued, issued.audience, scopes, nullptr, now);
  };
  // Both upper bounds are inclusive: 30 days and a minute for the refresh token, 90 days and a
  // minute for the family. One second more on either is refused below.
  EXPECT_EQ(check(2'592'060, 7'776'060), std::nullopt);
  EXPECT_TRUE(check(2'592'061, 7'776'060));
  EXPECT_TRUE(check(100, 7'776'061));
  EXPECT_TRUE(check(0, 100));    // refresh expiry equal to now
  EXPECT_TRUE(check(101, 100));  // refresh expiry after the family's

  // Both lifetimes are valid here, so each change in the table is the only reason for a refusal.
  host::Issued issued = sample_issued();
  issued.refresh_expires_at = at(now + 100);
  issued.family_expires_at = at(now + 200);
  const std::vector<std::pair<std::function<void(host::Issued&)>, const char*>> faults = {
      {[](host::Issued& i) { i.expires_in = 0; },
       "the issued credential does not match the request"},
      {[](host::Issued& i) { i.expires_in = 601; },
       "the issued credential does not match the request"},
      {[](host::Issued& i) { i.token_type = "bearer"; },
       "the issued credential does not match the request"},
      {[](host::Issued& i) { i.refresh_token = std::string(31, 'r'); },
       "the issued credential does not match the request"},
      {[](host::Issued& i) { i.refresh_token = std::string(513, 'r'); },
       "the issued credential does not match the request"},
      {[](host::Issued& i) { i.refresh_token = i.access_token; },
       "the issued credential does not match the request"},
      {[](host::Issued& i) {
         // Each scope is one that was asked for, yet the repetition alone is refused.
         i.scopes = {"skills:read", "skills:read"};
       },
       "the issued credential does not match the request"},
      {[](host::Issued& i) { i.scopes = {}; }, "the issued credential does not match the request"},
      {[](host::Issued& i) { i.refresh_expires_at = "soon"; }, "refreshExpiresAt"},
      {[](host::Issued& i) { i.family_expires_at = "later"; }, "familyExpiresAt"},
  };
  // Every change is made to a fresh copy, so faults do not add up. Most share one general text,
  // while an unreadable time is reported by its field name.
  for (const auto& [change, text] : faults) {
    host::Issued changed = issued;
    change(changed);
    EXPECT_EQ(host::issued_credential_check(changed, issued.audience, scopes, nullptr, now), text);
  }
  // Only the refresh token changes, and that is enough to be taken as a rotation of the previous
  // credential, even with the access token unchanged.
  host::Issued rotated = issued;
  rotated.refresh_token = std::string(40, 's');
  EXPECT_EQ(host::issued_credential_check(rotated, issued.audience, scopes, &issued, now),
            std::nullopt);
  // The same credential passed as its own successor is refused, since its refresh token has not
  // changed.
  EXPECT_EQ(host::issued_credential_check(issued, issued.audience, scopes, &issued, now),
            "the rotated credential does not continue the same device session");
}

}  // namespace
}  // namespace kestrom::account_test
