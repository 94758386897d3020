/*
 * Drives an in-memory service double through the same requests a client would send and checks
 * status codes, bodies and the stored state those requests leave behind. The fixture tests share
 * one manual clock, service, account and client per test, while the later tests build their own
 * service and usually let a two-computer scenario fill it first. Most checks depend on call order:
 * each accepted change to a skill raises its version, so the base version written in a request
 * must equal what the preceding calls left. Answers are parsed with the contract readers, so a
 * test fails on a wrong shape as well as on a wrong value. The route table test goes further and
 * reads back the service's own log of exchanges, requiring a row for each exchange and an exchange
 * for each row.
 */
#include "fake_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <type_traits>

#include "fake_records.hpp"
#include "harness.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/wire/page.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/contracts/wire/snapshot.hpp"
#include "two_computers.hpp"

namespace kestrom::fake_service {
namespace {

namespace json = contracts::json;

// Members are initialised in declaration order, and each one depends on those above it: the
// service takes the clock's address, the account comes from the service, the credentials from the
// account, and the client from both service and credentials. Reordering the fields would hand out
// objects that are not built yet. GoogleTest creates a fresh fixture per test, so queued faults
// and clock changes do not carry over.
class FakeServiceTest : public ::testing::Test {
 protected:
  // The start time is fixed so that timestamps can be compared as literal text: 1,700,000,000
  // seconds after the Unix epoch is 2023-11-14T22:13:20Z, the value the receipt check expects.
  FakeServiceTest()
      : clock_(1'700'000'000),
        service_(FakeServiceOptions{&clock_, nullptr}),
        ada_(service_.account_add("Ada", "computer A")),
        credentials_(ada_.access_token),
        client_(service_, credentials_) {}

  // Builds the JSON for opening an upload of one four-byte file with no base, as for a skill that
  // does not exist yet. The upload and revision ids are random, so two calls give different bodies
  // even for the same skill id. A test that replays a request must therefore keep the string
  // rather than call this again.
  std::string upload_body(const std::string& skill_id) {
    contracts::WireManifest wire;
    wire.files.push_back({"SKILL.md", 4, contracts::sha256_hex("body"), false});
    auto manifest = contracts::manifest_validate(wire);
    // EXPECT is used because ASSERT macros can only appear in functions returning void. A failure
    // here is recorded, but execution goes on to the dereferences below.
    EXPECT_TRUE(manifest);
    return json::to_json(UploadCreateBody{contracts::new_random_id(),
                                          skill_id,
                                          contracts::new_random_id(),
                                          std::nullopt,
                                          std::nullopt,
                                          {contracts::manifest_write_canonical(*manifest)},
                                          contracts::manifest_digest(*manifest)});
  }

  contracts::ManualClock clock_;
  FakeService service_;
  FakeAccount ada_;
  // The client works through this object rather than a copied token, so refresh_to changes what
  // its next request sends.
  FakeCredentialSource credentials_;
  FakeClient client_;
};

// The idempotency key ties a change to its first body and first answer. A repeat with the same
// body gets the stored bytes back, and the same key with another body is refused.
TEST_F(FakeServiceTest, AReplayWithTheSameKeyIsByteIdentical) {
  const std::string body = upload_body(contracts::new_random_id());
  FakeResponse first = client_.send("POST", "/uploads", body);
  ASSERT_EQ(first.status, 201) << first.body;
  // Read straight after the send, because the key belongs to the latest change and another send
  // would replace it.
  const std::string key = client_.last_key();
  clock_.advance_seconds(90);  // a fresh answer would carry another expiry
  FakeResponse replay = client_.send_with_key("POST", "/uploads", body, key);
  EXPECT_EQ(replay.status, first.status);
  EXPECT_EQ(replay.body, first.body);

  // Reusing the key for a different body gives 409. The receipt read next still shows the original
  // 201, so the refused request has not overwritten the stored outcome.
  FakeResponse other = client_.send_with_key("POST", "/uploads", upload_body("x"), key);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(contracts::error_envelope_from_json(other.body)->error.code, "idempotency_mismatch");

  FakeResponse receipt = client_.get("/operations/" + key);
  ASSERT_EQ(receipt.status, 200);
  auto read = contracts::operation_receipt_from_json(receipt.body);
  ASSERT_TRUE(read) << receipt.body;
  // The time is that of the first request, not of the replay 90 seconds later. The path in the
  // receipt carries the /api/native/v1 prefix, although the client is given the short form
  // /uploads.
  EXPECT_EQ(*read, (contracts::OperationReceipt{key, "POST", "/api/native/v1/uploads", 201,
                                                "2023-11-14T22:13:20Z", true}));
}

TEST_F(FakeServiceTest, AnUnknownOperationKeyIsNotFound) {
  FakeResponse answer = client_.get("/operations/" + contracts::new_random_id());
  EXPECT_EQ(answer.status, 404);
  auto envelope = contracts::error_envelope_from_json(answer.body);
  ASSERT_TRUE(envelope) << answer.body;
  EXPECT_EQ(envelope->error.code, "not_found");
}

// Checks both sides of each size limit, which depends on the method. The limit itself is allowed:
// a PUT of 5,600,000 bytes passes the size check and 5,600,001 does not, and for POST the last
// accepted size is 131,072.
TEST_F(FakeServiceTest, RequestBodyLimits) {
  struct Case {
    const char* method;
    std::size_t size;
    bool refused;
  } cases[] = {
      {"PUT", 5'600'001, true},
      {"PUT", 5'600'000, false},
      {"POST", 131'073, true},
      {"POST", 131'072, false},
  };
  for (const auto& c : cases) {
    // The target upload does not exist and the body is just spaces, so the accepted sizes fail
    // too, but for another reason. That is why an error envelope is required in all four cases and
    // the error code, not success, tells them apart.
    FakeResponse answer = client_.send(c.method, "/uploads/none/files/0", std::string(c.size, ' '));
    auto envelope = contracts::error_envelope_from_json(answer.body);
    ASSERT_TRUE(envelope) << c.method << " " << c.size;
    EXPECT_EQ(envelope->error.code == "payload_too_large", c.refused) << c.method << " " << c.size;
    if (c.refused) {
      EXPECT_EQ(answer.status, 413);
    }
  }
}

// Requests are built by hand and given to the service directly, so the test controls exactly which
// headers are present or missing. The same request object is altered step by step, and each check
// relies on the headers left by the one before.
TEST_F(FakeServiceTest, TransportRules) {
  FakeRequest request;
  request.method = "GET";
  request.path = "/account";
  request.headers["x-kestrom-protocol"] = "2";
  request.headers["authorization"] = "Bearer " + ada_.access_token;
  EXPECT_EQ(service_.handle(request).status, 426);
  request.headers["x-kestrom-protocol"] = "1";
  EXPECT_EQ(service_.handle(request).status, 200);
  request.headers["authorization"] = "Bearer nobody";
  EXPECT_EQ(service_.handle(request).status, 401);
  request.headers.erase("authorization");
  EXPECT_EQ(service_.handle(request).status, 401);

  // A change without a key, and a GET with one, are refused.
  FakeRequest change = request;
  change.method = "PUT";
  change.path = "/sync/preferences";
  change.headers["authorization"] = "Bearer " + ada_.access_token;
  change.body = R"({"removeDeletedFromComputers":true})";
  EXPECT_EQ(service_.handle(change).status, 400);
  FakeRequest keyed_get = request;
  keyed_get.headers["authorization"] = "Bearer " + ada_.access_token;
  keyed_get.headers["idempotency-key"] = contracts::new_random_id();
  EXPECT_EQ(service_.handle(keyed_get).status, 400);
  // Refused requests are logged as well: four calls on the first request plus the two copies make
  // six.
  EXPECT_EQ(service_.requests().size(), 6u);
}

// Queues one fault at a time and sends a request that consumes it. The plain 200 after the four
// faults shows that none is left behind to disturb a later call.
TEST_F(FakeServiceTest, ScriptedFaults) {
  service_.fault_queue({ScriptedFault::Kind::Answer, "GET", "/account", 429, "rate_limited", true,
                        30, true, "", "", ""});
  FakeResponse limited = client_.get("/account");
  EXPECT_EQ(limited.status, 429);
  ASSERT_TRUE(limited.header("retry-after"));
  // The wait of 30 seconds must appear twice, in the retry-after header as text and in the
  // envelope as a number, since a client may read either.
  EXPECT_EQ(*limited.header("retry-after"), "30");
  auto envelope = contracts::error_envelope_from_json(limited.body);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->error.retry_after_seconds, 30);

  service_.fault_queue(
      {ScriptedFault::Kind::Answer, "", "", 503, "", false, {}, false, "", "", ""});
  // This fault answers with a status and no body, so a client has to cope with an error that has
  // no envelope to parse.
  FakeResponse bare = client_.get("/account");
  EXPECT_EQ(bare.status, 503);
  EXPECT_TRUE(bare.body.empty());

  service_.fault_queue({ScriptedFault::Kind::Redirect,
                        "",
                        "",
                        302,
                        "",
                        false,
                        {},
                        false,
                        "http://elsewhere/",
                        "",
                        ""});
  EXPECT_EQ(client_.get("/account").status, 302);
  service_.fault_queue(
      {ScriptedFault::Kind::NonJsonPage, "", "", 502, "", false, {}, false, "", "", ""});
  FakeResponse page = client_.get("/account");
  EXPECT_EQ(page.status, 502);
  // A gateway-style HTML page in place of JSON: the content type is what tells the client not to
  // parse the body as an envelope.
  EXPECT_EQ(*page.header("content-type"), "text/html");
  EXPECT_EQ(client_.get("/account").status, 200);  // each fault once

  // 401 once: the next request meets an unknown token; the refreshed one works.
  credentials_.unauthorized_once(service_);
  EXPECT_EQ(client_.get("/account").status, 401);
  // The new token comes from adding another device to the same account, so the client keeps its
  // account while its credentials change.
  credentials_.refresh_to(service_.device_add(ada_.account_id, "computer A again").access_token);
  EXPECT_EQ(client_.get("/account").status, 200);
}

// Simulates a connection lost after the service has stored the change but before the client hears
// of it. The client can then ask for the receipt by key, or repeat the request with the same key
// and get the answer it missed.
TEST_F(FakeServiceTest, ADroppedAnswerWasCommittedAndReplays) {
  service_.fault_queue({ScriptedFault::Kind::DropAfterCommit,
                        "PUT",
                        "/sync/preferences",
                        0,
                        "",
                        false,
                        {},
                        false,
                        "",
                        "",
                        ""});
  const std::string body = R"({"removeDeletedFromComputers":true})";
  FakeResponse dropped = client_.send("PUT", "/sync/preferences", body);
  // The dropped answer still carries its body here, with a flag saying it would not have arrived.
  // This lets the test compare the lost bytes with the replayed ones.
  EXPECT_TRUE(dropped.drop_connection);
  const std::string key = client_.last_key();
  auto receipt = contracts::operation_receipt_from_json(client_.get("/operations/" + key).body);
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->response_available);
  FakeResponse replay = client_.send_with_key("PUT", "/sync/preferences", body, key);
  // The fault was used up by the first attempt, so the repeat of the same method and path gets
  // through.
  EXPECT_FALSE(replay.drop_connection);
  EXPECT_EQ(replay.body, dropped.body);
  // Reading the setting back separately shows that the change itself took effect, not just that an
  // answer was stored.
  auto read = contracts::sync_preferences_response_from_json(client_.get("/sync/preferences").body);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->preferences.remove_deleted_from_computers);
}

// Uploads, operation receipts and change cursors can each be expired by a direct call on the
// service, and each then answers 410 with its own code. Uploads also run out by the clock.
TEST_F(FakeServiceTest, ExpiryControls) {
  const std::string body = upload_body(contracts::new_random_id());
  FakeResponse created = client_.send("POST", "/uploads", body);
  ASSERT_EQ(created.status, 201);
  // Kept now because the second upload below sends under a new key, while the receipt expired
  // later is the first one's.
  const std::string key = client_.last_key();
  const std::string upload_id = contracts::upload_from_json(created.body)->upload_id;
  service_.upload_expire(ada_.account_id, upload_id);
  FakeResponse expired = client_.get("/uploads/" + upload_id);
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(contracts::error_envelope_from_json(expired.body)->error.code, "upload_expired");

  // An upload also expires with time.
  FakeResponse later = client_.send("POST", "/uploads", upload_body(contracts::new_random_id()));
  const std::string later_id = contracts::upload_from_json(later.body)->upload_id;
  // The clock moves by exactly one day from the creation of the second upload, so an upload whose
  // age is 24 hours already counts as expired.
  clock_.advance_seconds(24 * 3600);
  EXPECT_EQ(client_.get("/uploads/" + later_id).status, 410);

  service_.receipt_expire(ada_.account_id, key);
  FakeResponse receipt = client_.get("/operations/" + key);
  EXPECT_EQ(receipt.status, 410);
  EXPECT_EQ(contracts::error_envelope_from_json(receipt.body)->error.code, "operation_expired");

  // The snapshot is taken after the clock jump, so its cursor is fresh. The cursor is used once
  // successfully before cursors_expire, which shows that the following 410 comes from that call
  // and not from the cursor itself.
  auto snapshot = contracts::snapshot_from_json(client_.get("/sync/snapshot").body);
  ASSERT_TRUE(snapshot && snapshot->change_cursor);
  EXPECT_EQ(client_.get("/sync/changes", {{"cursor", *snapshot->change_cursor}}).status, 200);
  service_.cursors_expire(ada_.account_id);
  FakeResponse gone = client_.get("/sync/changes", {{"cursor", *snapshot->change_cursor}});
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(contracts::error_envelope_from_json(gone.body)->error.code, "cursor_expired");
}

// True when the path's segments match the pattern's, '*' matching any one segment.
bool path_matches(const std::string& path, std::string_view pattern) {
  std::vector<std::string_view> want;
  for (std::size_t at = 0; at <= pattern.size();) {
    // When no slash is left, find returns npos and min turns that into the end of the text. The
    // next start is then one past the size, which ends the loop. A trailing slash yields a final
    // empty segment, so it counts as a different path.
    std::size_t end = std::min(pattern.find('/', at), pattern.size());
    want.push_back(pattern.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string_view> got;
  // The segments must be views into the caller's string. Calling substr on the std::string itself
  // would return temporaries and leave the stored views dangling.
  const std::string_view p(path);
  for (std::size_t at = 1; at <= p.size();) {
    std::size_t end = std::min(p.find('/', at), p.size());
    got.push_back(p.substr(at, end - at));
    at = end + 1;
  }
  if (want.size() != got.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != got[i]) return false;
  }
  return true;
}

// Every route the fake serves, driven once: each answer passes the client's strict gate, is
// JSON-typed, and reads with the engine's wire reader for its route and status.
// A file is served as the JSON writer writes its bytes' base64, whichever symbols and padding
// that takes, though the fake keeps the text it was sent rather than encoding the bytes again.
TEST_F(FakeServiceTest, AnUploadedFileIsServedAsTheWriterWritesItsBase64) {
  // Lengths are given explicitly where the text is binary: a.bin ends in a zero byte, at which the
  // plain C string constructor would stop. The contents cover the + and / symbols, and sizes of
  // five, two and zero bytes cover both padded text and an empty string.
  const FakeSkillFiles files = {
      {"SKILL.md", "---\nname: demo\ndescription: files\n---\n"},
      {"a.bin", std::string("\xfb\xff\xbf\x3e\x00", 5)},
      {"b.bin", std::string("\xff\xfe", 2)},
      {"c.txt", ""},
  };
  const std::string skill = contracts::new_random_id();
  const std::string revision = contracts::new_random_id();
  // Base version 0 with no base revision creates a new skill. The helper returns the last answer
  // of the upload, hence 200 rather than the 201 of opening one.
  ASSERT_EQ(fake_upload_skill(client_, skill, revision, 0, std::nullopt, files, "Demo").status,
            200);
  const auto manifest = json::value_from_json(
      client_.get("/skills/" + skill + "/revisions/" + revision + "/manifest").body);
  ASSERT_TRUE(manifest);
  const auto& entries = manifest->find("manifest")->find("files")->as_array();
  ASSERT_EQ(entries.size(), files.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string path(entries[i].find("path")->as_string());
    // Files are fetched by their index in the manifest, whose order need not be that of the list
    // above, so the expected bytes are looked up by path.
    const auto file =
        std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.first == path; });
    ASSERT_NE(file, files.end()) << path;
    // Whole bodies are compared instead of decoded bytes, so a difference in how the JSON text
    // itself is written, such as escaping, would also fail.
    EXPECT_EQ(
        client_.get("/skills/" + skill + "/revisions/" + revision + "/files/" + std::to_string(i))
            .body,
        json::to_json(FileTransfer{fake_base64_encode(file->second)}))
        << path;
  }
}

TEST(FakeServiceBase64, TakesOnlyCanonicalStandardBase64) {
  // Base64 works on groups of three bytes. Each round is 257 bytes long, two more than a multiple
  // of three, so a given byte value falls on a different place in its group in each of the three
  // rounds. Value 0, for example, sits at offsets 0, 257 and 514, which are places 0, 2 and 1.
  std::string every_byte;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
    every_byte.push_back(static_cast<char>(round));
  }
  // The full string has 771 bytes, a multiple of three, and needs no padding. Dropping one byte
  // leaves 770 and one padding sign, and dropping two leaves 769 and two signs.
  for (std::string bytes :
       {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("abcd"),
        std::string("abcde"), std::string("\xff\xfe\x00\x01", 4), every_byte, every_byte.substr(1),
        every_byte.substr(2)}) {
    const std::string text = fake_base64_encode(bytes);
    EXPECT_EQ(fake_base64_decode(text), bytes) << text;
  }
  // Stray bits past the last byte, padding in the middle or beyond two, a length off four, a
  // symbol of another alphabet, in the last symbols and in the whole groups of four before them.
  for (std::string_view text : {"QR==", "QUJ=", "QQ=Q", "Q===", "QQ", "QQ-=", "QQ_=", "QQ\n=",
                                "QU-DRA==", "QUJDRE-G", "QUJD=A==", "Q\x80JDREVG", "QUJDREVGR"}) {
    EXPECT_EQ(fake_base64_decode(text), std::nullopt) << text;
  }
}

TEST(FakeServiceAnswers, EveryRoutePassesTheGateAndTheWireReaders) {
  FakeService service;
  // The scenario's own requests stay in the service's log and count toward the table below. The
  // snapshot, changes, acknowledgement, file and finalize rows are covered by it, so changing the
  // scenario can make this test fail.
  TwoComputerRun run = two_computer_scenario_run(service);
  FakeCredentialSource a_credentials(run.a.access_token);
  FakeCredentialSource b_credentials(run.b.access_token);
  FakeClient a(service, a_credentials);
  FakeClient b(service, b_credentials);
  const std::string skill = "/skills/" + run.skill_id;
  contracts::Metadata metadata;
  metadata.display_name = "Demo";
  metadata.description = "the table's";

  a.get("/account");
  a.send("PUT", "/devices/self/status",
         R"({"failureCode":null,"lastCompletedSyncAt":null,"syncState":"up_to_date"})");
  a.get("/devices", {{"limit", "100"}});
  a.get("/sync/preferences");
  a.send("PUT", "/sync/preferences", R"({"removeDeletedFromComputers":false})");
  a.get("/operations/" + a.last_key());
  a.get("/operations/" + contracts::new_random_id());
  a.get("/library");
  auto conflicts = json::from_json<contracts::Wire<contracts::Conflict>>(run.b_conflicts.body);
  ASSERT_TRUE(conflicts);
  // Settles the scenario's conflict by discarding it, which leaves the skill at version 2 for the
  // steps that follow.
  b.send("POST", skill + "/conflicts/" + conflicts->items[0].conflict_id + "/discard",
         R"({"expectedStatus":"unresolved"})");
  // A second conflict from B's stale base, settled by a resolve.
  const std::string candidate = contracts::new_random_id();
  // The skill is already at version 2, so an upload based on version 1 and the first revision is
  // refused with 409 and recorded as a conflict.
  ASSERT_EQ(fake_upload_skill(b, run.skill_id, candidate, 1, run.first_revision_id,
                              {{"SKILL.md", "---\nname: demo\ndescription: again\n---\n"}}, "Demo")
                .status,
            409);
  auto second =
      json::from_json<contracts::Wire<contracts::Conflict>>(b.get(skill + "/conflicts").body);
  ASSERT_TRUE(second);
  const std::string resolved = contracts::new_random_id();
  b.send(
      "POST", skill + "/resolve",
      json::to_json(ResolveBody{second->items[0].conflict_id,
                                contracts::Base{2, run.a_edit_revision_id}, metadata, resolved}));
  // The resolve above moved the skill from version 2 to 3, so 3 is the right base here and gives
  // 4. The delete then starts from 4 and the restore from 5. Adding or removing a change in this
  // chain means renumbering the ones after it.
  a.send("PATCH", skill, json::to_json(PatchBody{3, metadata}));
  a.send("PATCH", skill, json::to_json(PatchBody{3, metadata}));  // stale: base_mismatch
  a.send("POST", skill + "/delete", json::to_json(DeleteBody{contracts::Base{4, resolved}}));
  a.send("POST", skill + "/restore",
         json::to_json(RestoreBody{contracts::Base{5, resolved}, run.first_revision_id, metadata,
                                   contracts::new_random_id()}));
  // History, then the first revision removed for good: no longer listed or served.
  a.get(skill + "/revisions");
  // Must come after the restore, which uses the first revision as its source: a removed revision
  // can no longer be restored. The later read of this revision supplies the 410 row.
  a.send("POST", skill + "/revisions/" + run.first_revision_id + "/remove",
         R"({"permanent":true})");
  a.get(skill + "/removed-revisions");
  a.get(skill + "/revisions/" + run.first_revision_id);
  // An upload read back while it is open.
  contracts::WireManifest wire;
  wire.files.push_back({"SKILL.md", 4, contracts::sha256_hex("open"), false});
  auto manifest = contracts::manifest_validate(wire);
  ASSERT_TRUE(manifest);
  const std::string upload_id = contracts::new_random_id();
  a.send("POST", "/uploads",
         json::to_json(UploadCreateBody{upload_id,
                                        contracts::new_random_id(),
                                        contracts::new_random_id(),
                                        std::nullopt,
                                        std::nullopt,
                                        {contracts::manifest_write_canonical(*manifest)},
                                        contracts::manifest_digest(*manifest)}));
  a.get("/uploads/" + upload_id);
  a.get("/no-such-route");
  // A third device is added just to be deleted, so that neither client loses its own access.
  const FakeAccount c = service.device_add(run.a.account_id, "computer C");
  a.send("POST", "/devices/" + c.device_id + "/delete", R"({"confirm":true})");
  // Revoked last, since B's token is refused from here on and the table has no row for a 401.
  a.send("POST", "/devices/" + run.b.device_id + "/revoke", "{}");

  using Reader = std::function<bool(const std::string&)>;
  // Wraps a contract reader so that readers with different result types fit in one table. The cast
  // is explicit because the wrapper has to return a plain bool.
  auto reads = [](auto reader) -> Reader {
    return [reader](const std::string& body) { return static_cast<bool>(reader(body)); };
  };
  // For records without a named reader. The type is passed as an empty type_identity value, which
  // lets the lambda deduce T from an ordinary argument instead of needing explicit template syntax
  // at each row.
  auto reads_record = []<typename T>(std::type_identity<T>) -> Reader {
    return [](const std::string& body) { return static_cast<bool>(json::from_json<T>(body)); };
  };
  const Reader envelope = reads(contracts::error_envelope_from_json);
  // A row is keyed by method, pattern and status together, because one route reads differently by
  // outcome: a finalize with 200 is an accepted revision, with 409 an error envelope.
  struct Route {
    const char* method;
    const char* pattern;
    int status;
    Reader reader;
  } routes[] = {
      {"GET", "account", 200, reads_record(std::type_identity<AccountAnswer>())},
      {"PUT", "devices/self/status", 200, reads_record(std::type_identity<DeviceStatusAnswer>())},
      {"GET", "devices", 200, reads_record(std::type_identity<contracts::Wire<DeviceEntry>>())},
      {"POST", "devices/*/revoke", 200, reads_record(std::type_identity<DeviceRevokeAnswer>())},
      {"POST", "devices/*/delete", 200, reads_record(std::type_identity<DeviceDeleteAnswer>())},
      {"GET", "sync/preferences", 200, reads(contracts::sync_preferences_response_from_json)},
      {"PUT", "sync/preferences", 200, reads(contracts::sync_preferences_response_from_json)},
      {"GET", "operations/*", 200, reads(contracts::operation_receipt_from_json)},
      {"GET", "operations/*", 404, envelope},
      {"GET", "sync/snapshot", 200, reads(contracts::snapshot_from_json)},
      {"GET", "sync/changes", 200, reads(contracts::changes_from_json)},
      {"POST", "sync/ack", 200, reads_record(std::type_identity<AckAnswer>())},
      {"POST", "uploads", 201, reads(contracts::upload_from_json)},
      {"GET", "uploads/*", 200, reads(contracts::upload_from_json)},
      {"PUT", "uploads/*/files/*", 200, reads(contracts::upload_from_json)},
      {"POST", "uploads/*/finalize", 200, reads(contracts::accepted_from_json)},
      {"POST", "uploads/*/finalize", 409, envelope},
      {"GET", "library", 200,
       reads_record(std::type_identity<contracts::Wire<contracts::CloudSkill>>())},
      {"GET", "skills/*", 200, reads(contracts::cloud_skill_from_json)},
      {"PATCH", "skills/*", 200, reads(contracts::cloud_skill_from_json)},
      {"PATCH", "skills/*", 409, envelope},
      {"POST", "skills/*/delete", 200, reads(contracts::cloud_skill_from_json)},
      {"POST", "skills/*/restore", 200, reads(contracts::accepted_from_json)},
      {"POST", "skills/*/resolve", 200, reads(contracts::accepted_from_json)},
      {"GET", "skills/*/revisions/*", 200, reads(contracts::revision_from_json)},
      {"GET", "skills/*/revisions/*", 410, envelope},
      {"GET", "skills/*/revisions", 200,
       reads_record(std::type_identity<contracts::Wire<contracts::Revision>>())},
      {"POST", "skills/*/revisions/*/remove", 200,
       reads_record(std::type_identity<RemoveAnswer>())},
      {"GET", "skills/*/removed-revisions", 200, reads(contracts::removed::removed_page_read)},
      {"GET", "skills/*/revisions/*/manifest", 200,
       reads_record(std::type_identity<ManifestView>())},
      {"GET", "skills/*/revisions/*/files/*", 200,
       reads_record(std::type_identity<FileTransfer>())},
      {"GET", "skills/*/conflicts", 200,
       reads_record(std::type_identity<contracts::Wire<contracts::Conflict>>())},
      {"POST", "skills/*/conflicts/*/discard", 200, reads(contracts::conflict_from_json)},
      {"GET", "no-such-route", 404, envelope},
  };
  std::set<std::size_t> routes_seen;
  for (const auto& [request, answer] : service.exchanges()) {
    // Applied to error answers as well as successes, before any row is looked up.
    ASSERT_TRUE(json::response_json_check(answer.body))
        << request.method << " " << request.path << ": " << answer.body;
    ASSERT_TRUE(answer.header("content-type"));
    EXPECT_EQ(*answer.header("content-type"), "application/json");
    bool matched = false;
    for (std::size_t r = 0; r < std::size(routes) && !matched; ++r) {
      const Route& route = routes[r];
      if (request.method != route.method || answer.status != route.status ||
          !path_matches(request.path, route.pattern)) {
        continue;
      }
      matched = true;
      routes_seen.insert(r);
      EXPECT_TRUE(route.reader(answer.body))
          << request.method << " " << request.path << ": " << answer.body;
    }
    // An exchange that fits no row fails the test, so a new call or an unexpected status needs its
    // own row.
    EXPECT_TRUE(matched) << request.method << " " << request.path << " " << answer.status << " "
                         << answer.body;
  }
  // The reverse check: a row that no exchange reached was never really tested and is reported by
  // name.
  for (std::size_t r = 0; r < std::size(routes); ++r) {
    EXPECT_TRUE(routes_seen.count(r)) << "not exercised: " << routes[r].method << " "
                                      << routes[r].pattern << " " << routes[r].status;
  }
}

// Follows the recorded answers of the scenario: B takes a snapshot at version 1, A edits to
// version 2, and B's edit from the old base then conflicts.
TEST(FakeServiceScenario, TwoComputersEndInAConflict) {
  FakeService service;
  TwoComputerRun run = two_computer_scenario_run(service);
  auto snapshot = contracts::snapshot_from_json(run.b_snapshot.body);
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->skills.size(), 1u);
  EXPECT_EQ(snapshot->skills[0].version, 1);
  EXPECT_EQ(snapshot->skills[0].current_revision_id, run.first_revision_id);

  auto changes = contracts::changes_from_json(run.b_changes_after_a_edit.body);
  ASSERT_TRUE(changes);
  // B's cursor dates from its snapshot, so the feed leaves out the creation, which was sequence 1,
  // and starts with A's edit. Sequences are text, unlike versions.
  ASSERT_EQ(changes->events.size(), 1u);
  EXPECT_EQ(changes->events[0].kind, "skill.changed");
  EXPECT_EQ(changes->events[0].version, 2);
  EXPECT_EQ(changes->events[0].sequence, "2");
  EXPECT_FALSE(changes->has_more);

  EXPECT_EQ(run.b_conflicting_finalize.status, 409);
  auto envelope = contracts::error_envelope_from_json(run.b_conflicting_finalize.body);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->error.code, "revision_conflict");
  // The refused upload is not lost: the error names B's revision as the candidate, and the
  // conflict list below holds the same id for a later resolve or discard.
  const auto* candidate = envelope->error.details.find("candidateRevisionId");
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->as_string(), run.b_edit_revision_id);

  auto conflicts = json::from_json<contracts::Wire<contracts::Conflict>>(run.b_conflicts.body);
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->items.size(), 1u);
  EXPECT_EQ(conflicts->items[0].status, "unresolved");
  EXPECT_EQ(conflicts->items[0].candidate_revision_id, run.b_edit_revision_id);
  EXPECT_EQ(conflicts->items[0].observed_version, 2);
  EXPECT_EQ(run.answers.back().status, 200);
  auto skill = contracts::cloud_skill_from_json(run.answers.back().body);
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->version, 2);  // a conflict leaves the skill on the winning revision
  EXPECT_EQ(skill->unresolved_conflicts, 1);
}

// After the conflict: a metadata change, a resolve, a delete and a restore each raise the
// version by exactly one, a stale base is refused as base_mismatch, and the feed follows.
TEST(FakeServiceScenario, PersonalChangesRaiseTheVersionByOne) {
  FakeService service;
  TwoComputerRun run = two_computer_scenario_run(service);
  FakeCredentialSource a_credentials(run.a.access_token);
  FakeCredentialSource b_credentials(run.b.access_token);
  FakeClient a(service, a_credentials);
  FakeClient b(service, b_credentials);
  service.requests_clear();
  const std::string skill = "/skills/" + run.skill_id;
  contracts::Metadata metadata;
  metadata.display_name = "Demo";
  metadata.description = "renamed";

  FakeResponse patched = a.send("PATCH", skill, json::to_json(PatchBody{2, metadata}));
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(contracts::cloud_skill_from_json(patched.body)->version, 3);
  // Repeats the same base after it was used. The two detail fields must be present and null,
  // because a stale metadata change uploads no revision and so leaves no candidate or conflict
  // behind, unlike a stale upload.
  FakeResponse stale = a.send("PATCH", skill, json::to_json(PatchBody{2, metadata}));
  EXPECT_EQ(stale.status, 409);
  auto mismatch = contracts::error_envelope_from_json(stale.body);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->error.code, "base_mismatch");
  ASSERT_TRUE(mismatch->error.details.find("conflictId"));
  EXPECT_EQ(mismatch->error.details.find("conflictId")->kind(), json::Value::Kind::Null);
  EXPECT_EQ(mismatch->error.details.find("candidateRevisionId")->kind(), json::Value::Kind::Null);

  auto conflicts = json::from_json<contracts::Wire<contracts::Conflict>>(run.b_conflicts.body);
  ASSERT_TRUE(conflicts);
  const std::string resolved_id = contracts::new_random_id();
  // The base pairs version 3 with A's edit: the metadata change raised the version but left the
  // current revision alone. Version 3 being accepted also shows that the refused change did not
  // raise it.
  FakeResponse resolved =
      b.send("POST", skill + "/resolve",
             json::to_json(ResolveBody{conflicts->items[0].conflict_id,
                                       contracts::Base{3, run.a_edit_revision_id}, metadata,
                                       resolved_id}));
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  auto accepted = contracts::accepted_from_json(resolved.body);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->skill.version, 4);
  EXPECT_EQ(accepted->skill.unresolved_conflicts, 0);
  // Resolving makes a new revision whose content is taken from B's candidate and whose base is A's
  // edit, so both sides stay in the history.
  EXPECT_EQ(accepted->revision.restored_from_revision_id, run.b_edit_revision_id);
  EXPECT_EQ(accepted->revision.base_revision_id, run.a_edit_revision_id);

  FakeResponse deleted =
      a.send("POST", skill + "/delete", json::to_json(DeleteBody{contracts::Base{4, resolved_id}}));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  auto gone = contracts::cloud_skill_from_json(deleted.body);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->state, "deleted");
  EXPECT_EQ(gone->version, 5);
  EXPECT_TRUE(gone->deleted_at && gone->restore_until);

  const std::string restored_id = contracts::new_random_id();
  // The base still names resolved_id, since deleting raised the version to 5 without making a
  // revision. The content comes from the first revision and becomes a new one under restored_id.
  FakeResponse restored =
      a.send("POST", skill + "/restore",
             json::to_json(RestoreBody{contracts::Base{5, resolved_id}, run.first_revision_id,
                                       metadata, restored_id}));
  ASSERT_EQ(restored.status, 200) << restored.body;
  auto back = contracts::accepted_from_json(restored.body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->skill.version, 6);
  EXPECT_EQ(back->skill.state, "active");
  EXPECT_FALSE(back->skill.deleted_at);
  EXPECT_EQ(back->revision.restored_from_revision_id, run.first_revision_id);

  // The whole feed from the start: sequences rise by one, and every personal skill event
  // carries its version.
  auto snapshot_cursor = contracts::snapshot_from_json(run.answers[0].body)->change_cursor;
  auto feed =
      contracts::changes_from_json(a.get("/sync/changes", {{"cursor", *snapshot_cursor}}).body);
  ASSERT_TRUE(feed);
  std::vector<std::string> kinds;
  for (std::size_t i = 0; i < feed->events.size(); ++i) {
    const auto& event = feed->events[i];
    EXPECT_EQ(event.sequence, std::to_string(i + 1));
    kinds.push_back(event.kind + (event.version ? " v" + std::to_string(*event.version) : ""));
  }
  // Conflict events carry no version and so have no suffix. The resolve gives two events, first
  // for the conflict and then for the skill, and the refused change gives none.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"skill.changed v1", "skill.changed v2", "conflict.changed",
                                      "skill.changed v3", "conflict.changed", "skill.changed v4",
                                      "skill.deleted v5", "skill.changed v6"}));
  for (const auto& [request, answer] : service.exchanges()) {
    EXPECT_TRUE(json::response_json_check(answer.body)) << request.path << ": " << answer.body;
  }
}

TEST(FakeServiceScenario, RemovedRevisionsAreListedInIdOrderAndNoLongerServed) {
  FakeService service;
  TwoComputerRun run = two_computer_scenario_run(service);
  FakeCredentialSource credentials(run.a.access_token);
  FakeClient a(service, credentials);
  const std::string skill = "/skills/" + run.skill_id;

  auto history =
      json::from_json<contracts::Wire<contracts::Revision>>(a.get(skill + "/revisions").body);
  ASSERT_TRUE(history);
  std::vector<std::string> ids;
  for (const auto& revision : history->items) ids.push_back(revision.revision_id);
  // Newest first, and B's edit is listed although it never became the current revision.
  EXPECT_EQ(ids, (std::vector<std::string>{run.b_edit_revision_id, run.a_edit_revision_id,
                                           run.first_revision_id}));

  // The current revision cannot be removed, so this comes before the loop, which removes the two
  // that are not in use.
  FakeResponse current = a.send("POST", skill + "/revisions/" + run.a_edit_revision_id + "/remove",
                                R"({"permanent":true})");
  EXPECT_EQ(current.status, 409);
  EXPECT_EQ(contracts::error_envelope_from_json(current.body)->error.code, "revision_is_current");
  for (const auto& id : {run.first_revision_id, run.b_edit_revision_id}) {
    FakeResponse removed =
        a.send("POST", skill + "/revisions/" + id + "/remove", R"({"permanent":true})");
    ASSERT_EQ(removed.status, 200) << removed.body;
  }
  auto page = contracts::removed::removed_page_read(a.get(skill + "/removed-revisions").body);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->items.size(), 2u);
  // Ids are random, so removal order says nothing about list order. Comparing the two ids checks
  // the sorting without knowing either value.
  EXPECT_LT(page->items[0].revision_id, page->items[1].revision_id);
  EXPECT_FALSE(page->next_after);
  EXPECT_EQ(contracts::cloud_skill_from_json(a.get(skill).body)->removed_revisions, 2);
  EXPECT_EQ(a.get(skill + "/revisions/" + run.first_revision_id + "/manifest").status, 410);

  contracts::Metadata metadata;
  metadata.display_name = "Demo";
  // The base is still correct, as removals left version 2 and A's edit in place. The 410 is
  // therefore due to the removed source revision and not to a stale base.
  FakeResponse restore = a.send(
      "POST", skill + "/restore",
      json::to_json(RestoreBody{contracts::Base{2, run.a_edit_revision_id}, run.first_revision_id,
                                metadata, contracts::new_random_id()}));
  EXPECT_EQ(restore.status, 410);
  EXPECT_EQ(contracts::error_envelope_from_json(restore.body)->error.code, "revision_expired");
}

TEST(FakeServiceDevices, ListRevokeAndDelete) {
  FakeService service;
  FakeAccount a = service.account_add("Ada", "computer A");
  FakeAccount b = service.device_add(a.account_id, "computer B");
  FakeAccount c = service.device_add(a.account_id, "computer C");
  FakeCredentialSource a_credentials(a.access_token);
  FakeCredentialSource b_credentials(b.access_token);
  FakeClient client(service, a_credentials);
  FakeClient b_client(service, b_credentials);

  FakeResponse listed = client.get("/devices", {{"limit", "100"}});
  ASSERT_EQ(listed.status, 200);
  EXPECT_TRUE(json::response_json_check(listed.body));
  auto page = json::from_json<contracts::Wire<DeviceEntry>>(listed.body);
  ASSERT_TRUE(page) << listed.body;
  EXPECT_EQ(page->items.size(), 3u);
  EXPECT_FALSE(page->next_cursor);

  FakeResponse revoked = client.send("POST", "/devices/" + b.device_id + "/revoke", "{}");
  ASSERT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, json::to_json(DeviceRevokeAnswer{b.device_id, "revoked"}));
  // Revoking takes effect on the device's existing token at once, while the device that sent the
  // request keeps working.
  EXPECT_EQ(b_client.get("/account").status, 401);
  // Deletion needs an explicit confirm. The refused attempt leaves the device in place, so the
  // confirmed one right after it succeeds.
  EXPECT_EQ(client.send("POST", "/devices/" + c.device_id + "/delete", "{}").status, 400);
  FakeResponse deleted =
      client.send("POST", "/devices/" + c.device_id + "/delete", R"({"confirm":true})");
  ASSERT_EQ(deleted.status, 200);
  auto answer = json::from_json<DeviceDeleteAnswer>(deleted.body);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->deleted);
  EXPECT_EQ(client.send("POST", "/devices/" + contracts::new_random_id() + "/revoke", "{}").status,
            404);
}

TEST(FakeServiceSnapshot, PagesOfAHundredThenTheChangeCursor) {
  FakeService service;
  FakeAccount a = service.account_add("Ada", "computer A");
  FakeCredentialSource credentials(a.access_token);
  FakeClient client(service, credentials);
  // With pages of 100, 150 skills make one full page and one of 50, which is enough to test both
  // the middle and the end of a snapshot.
  for (int i = 0; i < 150; ++i) {
    FakeResponse done = fake_upload_skill(
        client, contracts::new_random_id(), contracts::new_random_id(), 0, std::nullopt,
        {{"SKILL.md", "---\nname: s" + std::to_string(i) + "\ndescription: d\n---\n"}}, "S");
    ASSERT_EQ(done.status, 200) << done.body;
  }
  auto first = contracts::snapshot_from_json(client.get("/sync/snapshot").body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->skills.size(), 100u);
  ASSERT_TRUE(first->next_page_cursor);
  // A page carries either a cursor for the next page or, on the last one, the change cursor. A
  // client therefore cannot start following changes before it has read the whole snapshot.
  EXPECT_FALSE(first->change_cursor);
  auto second = contracts::snapshot_from_json(
      client.get("/sync/snapshot", {{"cursor", *first->next_page_cursor}}).body);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->skills.size(), 50u);
  // The second page belongs to the same snapshot, and reading on does not extend its expiry.
  EXPECT_EQ(second->snapshot_id, first->snapshot_id);
  EXPECT_EQ(second->expires_at, first->expires_at);
  EXPECT_FALSE(second->next_page_cursor);
  ASSERT_TRUE(second->change_cursor);
  std::set<std::string> ids;
  for (const auto& skill : first->skills) ids.insert(skill.skill_id);
  for (const auto& skill : second->skills) ids.insert(skill.skill_id);
  // Distinct ids across both pages add up to 150, so no skill is repeated or skipped at the page
  // boundary.
  EXPECT_EQ(ids.size(), 150u);
  auto feed = contracts::changes_from_json(
      client.get("/sync/changes", {{"cursor", *second->change_cursor}}).body);
  ASSERT_TRUE(feed);
  // Nothing changed after the snapshot, so the feed is empty: the 150 creations are already in the
  // snapshot and are not reported again.
  EXPECT_TRUE(feed->events.empty());
  // Once the last page has been served, the earlier page cursor answers 410, so a client that
  // needs the pages again has to begin a new snapshot.
  EXPECT_EQ(client.get("/sync/snapshot", {{"cursor", *first->next_page_cursor}}).status, 410);
}

}  // namespace
}  // namespace kestrom::fake_service
