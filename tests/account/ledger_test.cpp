// The revocation ledger: an unreadable file set aside, malformed entries dropped, recording and
// the revoke answers that settle an entry.
#include <gtest/gtest.h>

#include "account_support.hpp"
#include "kestrom/host/account/host_credentials.hpp"

namespace kestrom::account_test {
namespace {

// Any failed read gives "<missing>", not only an absent file, so a comparison with the expected
// text fails with something readable.
std::string read_text(const std::string& path) {
  auto read = platform::path_read_file_limited(path, 1 << 20);
  return read ? read->bytes : std::string("<missing>");
}

// The log callback captures this, so a LedgerHost must stay where it was built: in a copied or
// moved one the callback would still append to the first object's log.
struct LedgerHost {
  explicit LedgerHost(const std::string& address, contracts::ManualClock& clock)
      : credentials([&] {
          host::HostCredentialsParts parts{.client = loopback_client(address),
                                           .client_id = "oodctuy-rjeq-gpytvap-w8",
                                           .store = std::make_shared<host::MemoryCredentialStore>(),
                                           .clock = clock};
          parts.log = [this](std::string_view text) { log += text; };
          return parts;
        }()) {}
  // Declared before credentials because members are built in this order and destroyed in reverse:
  // the callback then has a live string to append to for as long as credentials exists.
  std::string log;
  host::HostCredentials credentials;
};

TEST(RevocationLedger, AnUnreadableLedgerIsSetAsideAndANewOneMarked) {
  TempFolder folder;
  contracts::ManualClock clock(1'736'046'245);  // 2025-01-05T03:04:05Z
  const std::string path = folder / "revocations-pending.json";
  ASSERT_TRUE(host::json_file_replace(path, "not json"));
  LedgerHost owner("http://127.0.0.1:9", clock);
  owner.credentials.revocation_ledger_load(path);
  // The name carries the clock's time as compact UTC text: 2025-01-05T03:04:05Z without its dashes
  // and colons is 20250105T030405Z.
  const std::string aside = folder / "revocations-pending.unreadable-20250105T030405Z.json";
  EXPECT_EQ(read_text(aside), "not json");
  // With no entries at all the file is still written, because the mark has to outlast this
  // process.
  EXPECT_EQ(read_text(path), R"({"revocations":[],"unreadableSince":1736046245})");
  EXPECT_TRUE(owner.log.starts_with("the revocation ledger could not be read ("));
  EXPECT_NE(owner.log.find("); it was kept as " + aside + "\n"), std::string::npos) << owner.log;

  // 90 days and a minute later the mark is gone, and with it the file.
  clock.advance_seconds(host::kFamilyLifetimeSeconds);
  // A second host on the same path acts as a later start. The mark's age now equals the lifetime
  // exactly (1736046245 + 7776060 = 1743822305), and that already counts as over.
  LedgerHost later("http://127.0.0.1:9", clock);
  later.credentials.revocation_ledger_load(path);
  EXPECT_FALSE(later.credentials.pending_revocations_prune_expired());
  EXPECT_FALSE(platform::path_exists(path));
}

TEST(RevocationLedger, DropsMalformedEntriesAndPrunesExpiredOnes) {
  TempFolder folder;
  contracts::ManualClock clock(1'000);
  const std::string path = folder / "revocations-pending.json";
  const std::string valid =
      R"({"issuer":"http://127.0.0.1:9","accountId":"11111111-1111-4111-8111-111111111111",)"
      R"("deviceId":"22222222-2222-4222-8222-222222222222",)"
      R"("operationId":"33333333-3333-4333-8333-333333333333","name":"old","familyExpiresAt":5000})";
  // familyExpiresAt equals the clock's 1000, so an entry is expired at that second, not one later.
  const std::string expired =
      R"({"issuer":"http://127.0.0.1:9","accountId":"11111111-1111-4111-8111-111111111111",)"
      R"("deviceId":"44444444-4444-4444-8444-444444444444",)"
      R"("operationId":"33333333-3333-4333-8333-333333333333","name":null,"familyExpiresAt":1000})";
  // The absent familyExpiresAt is not what condemns this entry, since the reader fills that field
  // in. The reader also takes ids that are not UUIDs, so the form is judged by the load.
  const std::string malformed =
      R"({"issuer":"x","accountId":"a","deviceId":"d","operationId":"not-a-uuid"})";
  ASSERT_TRUE(host::json_file_replace(
      path, "{\"revocations\":[" + valid + "," + expired + "," + malformed + "]}"));
  LedgerHost owner("http://127.0.0.1:9", clock);
  owner.credentials.revocation_ledger_load(path);
  // Only the malformed entry is counted and logged; the expired one goes without a message.
  EXPECT_EQ(owner.log, "the revocation ledger had 1 malformed entries; they were dropped\n");
  // The load itself has rewritten the file, before any prune call. The surviving entry comes back
  // byte for byte, so key order matters and unset optional fields add no keys.
  EXPECT_EQ(read_text(path), "{\"revocations\":[" + valid + "]}");
  const auto shown = owner.credentials.pending_revocations_prune_expired();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->device_id, "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(shown->name, "old");

  // A missing file is an empty ledger, and nothing is written.
  TempFolder empty;
  LedgerHost fresh("http://127.0.0.1:9", clock);
  fresh.credentials.revocation_ledger_load(empty / "revocations-pending.json");
  EXPECT_FALSE(platform::path_exists(empty / "revocations-pending.json"));
  EXPECT_TRUE(fresh.log.empty());
}

// One ledger is carried through the whole test, so each step depends on the state the previous one
// left, and each queued fault must be used up by the request right after it.
TEST(RevocationLedger, RevokeAnswersSettleTheEntryAsTheyShould) {
  FakeProgram fake;
  ASSERT_FALSE(fake.address().empty());
  TempFolder folder;
  contracts::ManualClock clock(contracts::unix_now_seconds());
  const auto a = fake.account_add("Ada", "computer A");
  // B joins A's account, which is what later lets A's token revoke B's device.
  const auto b = fake.device_add(a.account_id, "computer B");
  auto b_issued = host::issued_from_json(fake.credential_issue(b.access_token));
  ASSERT_TRUE(b_issued);
  LedgerHost owner(fake.address(), clock);
  owner.credentials.revocation_ledger_load(folder / "revocations-pending.json");

  // A device recorded while the service answers 429 waits as long as the answer says.
  ASSERT_EQ(fake.fault_queue(R"({"kind":"answer","status":429,"code":"rate_limited",)"
                             R"("retryable":true,"retryAfterSeconds":100000})"),
            201);
  EXPECT_FALSE(owner.credentials.revoke_this_device(*b_issued, std::string("computer B")));
  auto state = owner.credentials.state_copy();
  ASSERT_EQ(state.ledger.revocations.size(), 1u);
  // The answer asks for 100,000 seconds but the wait is capped at one day, 86,400.
  EXPECT_EQ(state.ledger.revocations[0].retry_at, clock.now_seconds() + 86'400);
  EXPECT_EQ(state.ledger.revocations[0].name, "computer B");

  // A stale operation id is replaced; the next attempt sends the new one.
  const std::string first_key = state.ledger.revocations[0].operation_id;
  // The outcome is applied directly, without a request. The entry stays in the ledger and only has
  // to carry a different operation id.
  owner.credentials.revoke_outcome_apply(b.device_id, a.device_id,
                                         {host::RevokeOutcomeKind::OperationStale, {}, 0});
  EXPECT_NE(owner.credentials.state_copy().ledger.revocations[0].operation_id, first_key);

  // Later, signed in as A: the due entry is revoked with A's token and leaves the ledger.
  clock.advance_seconds(86'400);
  const contracts::Account account{a.account_id, a.device_id};
  // The clock has moved by the full 86,400 seconds, so the wait set by the 429 is over. The false
  // result does not mean failure: the checks below find the entry settled.
  EXPECT_FALSE(owner.credentials.pending_revocations_retry(account, a.access_token, std::nullopt));
  EXPECT_TRUE(owner.credentials.state_copy().ledger.revocations.empty());
  // Once the last entry is settled the file is removed, not rewritten with an empty list.
  EXPECT_FALSE(platform::path_exists(folder / "revocations-pending.json"));

  // A device the service does not know is gone too; a final 403 marks who was refused.
  const auto c = fake.device_add(a.account_id, "computer C");
  auto c_issued = host::issued_from_json(fake.credential_issue(c.access_token));
  ASSERT_EQ(fake.fault_queue(R"({"kind":"answer","status":403,"code":"forbidden"})"), 201);
  owner.credentials.revoke_this_device(*c_issued, std::nullopt);
  // The ledger was empty before, so index 0 is C's entry. C asked with its own token, hence its
  // own id as the one refused.
  EXPECT_EQ(owner.credentials.state_copy().ledger.revocations.at(0).refused_by, c.device_id);
  ASSERT_EQ(fake.fault_queue(R"({"kind":"answer","status":404,"code":"not_found"})"), 201);
  // The earlier refusal does not stop a direct second try. The ledger ends up empty, so the
  // repeated call left no duplicate entry for C either.
  owner.credentials.revoke_this_device(*c_issued, std::nullopt);
  EXPECT_TRUE(owner.credentials.state_copy().ledger.revocations.empty());
}

}  // namespace
}  // namespace kestrom::account_test
