// Downloads of revisions from the fake service: what travels when local bytes are held, and how
// every received byte is checked before a bundle is handed out.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "receive_fixture.hpp"

namespace kestrom::core {
namespace {

using sync_test::ReceiveHome;
using sync_test::service_bundle_of;
using sync_test::UploadedSkill;

class Downloads : public ::testing::Test, protected ReceiveHome {
 protected:
  // Each test starts with a skill already on the service. Tests that upload an edit replace this
  // member, so the helpers below then ask for the new revision.
  UploadedSkill uploaded = upload(sync_test::skill_files("demo", 3), "Demo");

  // Fetches the current revision. The bundles in reuse are those already held here; with none
  // given, each file has to come from the service.
  Result<contracts::Bundle, SyncError> fetch(std::span<const contracts::Bundle> reuse = {}) {
    return revision_bundle_fetch(context, uploaded.skill.skill_id,
                                 uploaded.skill.current_revision_id, reuse);
  }
  // A fetch whose answer for the manifest's first file is `body`.
  Result<contracts::Bundle, SyncError> fetch_answering_first_file(const std::string& body) {
    // Replaces just the answer for file 0. The revision and the manifest are still answered
    // normally, and status 200 makes the body go through the same checks as a real file.
    fake_service::ScriptedFault fault;
    fault.kind = fake_service::ScriptedFault::Kind::Body;
    fault.path = files_path(0);
    fault.status = 200;
    fault.body = body;
    service.fault_queue(fault);
    return fetch();
  }
  // The index is the file's position in the manifest, which need not be the order in which the
  // files were uploaded.
  std::string files_path(int index) const {
    return texts_revision_path() + "/files/" + std::to_string(index);
  }
  std::string texts_revision_path() const {
    return "/skills/" + uploaded.skill.skill_id + "/revisions/" +
           uploaded.skill.current_revision_id;
  }
};

TEST_F(Downloads, HeldBytesAreReusedAndOnlyChangedFilesTravel) {
  service.requests_clear();
  auto whole = fetch();
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(*whole, service_bundle_of(uploaded.files));
  // Two requests go out for the revision and its manifest, then one for each file.
  EXPECT_EQ(service.requests().size(), 2u + uploaded.files.size());

  service.requests_clear();
  const contracts::Bundle held[] = {*whole};
  auto reused = fetch(held);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(*reused, *whole);
  // With all the bytes held, the revision and manifest are still asked for, because they tell
  // which bytes are needed.
  EXPECT_EQ(service.requests().size(), 2u);

  // One file changed on the other computer: only that file travels, named by its position.
  fake_service::FakeSkillFiles edited = uploaded.files;
  edited[2].second = "changed on the other computer\n";
  // The result must be stored back into uploaded; otherwise fetch() would ask for the previous
  // revision and find nothing changed.
  uploaded = upload_edit(uploaded, edited);
  service.requests_clear();
  auto changed = fetch(held);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, service_bundle_of(edited));
  const auto paths = request_paths();
  // Three requests are two for the revision and manifest plus one for the edited file.
  ASSERT_EQ(paths.size(), 3u);
  const auto& entries = changed->manifest().files();
  // The position is looked up in the received manifest, since index 2 in the edited list may be
  // another index there.
  const auto position =
      std::find_if(entries.begin(), entries.end(),
                   [&](const auto& entry) { return entry.path == edited[2].first; }) -
      entries.begin();
  EXPECT_EQ(paths[2], files_path(static_cast<int>(position)));
}

TEST_F(Downloads, ReceivedFileBytesAreCheckedBeforeTheyAreKept) {
  // This length is a multiple of four, 1,398,102 groups, so it is well-formed base64 and is
  // refused for its content. The case with one symbol more is not a multiple of four, yet its
  // error is about transfer bytes and not base64, which shows that the length is checked before
  // decoding.
  const std::string at_limit(5'592'408, 'A');
  // Two messages are told apart. "invalid base64" means that the text cannot be decoded: missing
  // or misplaced padding, a line break, or symbols of the URL alphabet. "invalid transfer bytes"
  // covers a missing or non-string field, too long a text, a second spelling of the same bytes,
  // and decoded bytes that are not those the manifest names.
  struct Case {
    std::string body;
    std::string display;
  } cases[] = {
      {R"({"dataBase64":"QQ"})", "invalid bundle: invalid base64"},
      {R"({"dataBase64":"QQ==\n"})", "invalid bundle: invalid base64"},
      {R"({"dataBase64":"QQ="})", "invalid bundle: invalid base64"},
      {R"({"dataBase64":"Q==="})", "invalid bundle: invalid base64"},
      {R"({"dataBase64":"QQ=A"})", "invalid bundle: invalid base64"},
      {R"({"dataBase64":"QQ-_"})", "invalid bundle: invalid base64"},
      // Decodable, but not the one encoding of its bytes: set bits after the last byte.
      {R"({"dataBase64":"QR=="})", "invalid bundle: invalid transfer bytes"},
      {R"({"dataBase64":"QUF="})", "invalid bundle: invalid transfer bytes"},
      {"{\"dataBase64\":\"" + std::string(5'592'409, 'A') + "\"}",
       "invalid bundle: invalid transfer bytes"},
      {"{\"dataBase64\":\"" + at_limit + "\"}", "invalid bundle: invalid transfer bytes"},
      {R"({"dataBase64":"QUFB"})", "invalid bundle: invalid transfer bytes"},
      {R"({"dataBase64":7})", "invalid bundle: invalid transfer bytes"},
      {R"({"other":"QUFB"})", "invalid bundle: invalid transfer bytes"},
  };
  // Each pass queues one fault and uses it up, so the cases do not affect each other. Failure
  // messages show 40 characters because two of the bodies are longer than five million.
  for (const Case& c : cases) {
    auto fetched = fetch_answering_first_file(c.body);
    ASSERT_FALSE(fetched) << c.body.substr(0, 40);
    EXPECT_EQ(sync_error_code(fetched.error()), "invalid_bundle") << c.body.substr(0, 40);
    EXPECT_EQ(sync_error_display(fetched.error()), c.display) << c.body.substr(0, 40);
  }
}

// A file answer is read without building it, yet as the whole answer would be: the gate's refusal
// of a malformed one is the error, and a well-formed one is read whatever its layout.
TEST_F(Downloads, AFileAnswerIsReadAsTheStrictGateAndItsWholeValueWould) {
  // The bytes are taken in manifest order, so this is the right content for file 0, and a refusal
  // below must come from the layout of the answer.
  const std::string data =
      contracts::base64_encode(service_bundle_of(uploaded.files).file_bytes()[0]);
  // The first symbol written as a \u escape: the text is the same once decoded.
  const std::string escaped =
      fmt::format("\\u{:04X}", static_cast<unsigned>(data[0])) + data.substr(1);
  // A repeated key, a trailing comma, a second value, a fraction and a byte that is not UTF-8 all
  // fail the strict check. They are protocol errors, unlike well-formed JSON with the wrong
  // content, which is an invalid bundle.
  const std::string refused[] = {
      R"({"dataBase64":"QUFB","dataBase64":"QUFB"})",
      R"({"dataBase64":"QUFB",})",
      R"({"dataBase64":"QUFB"} {})",
      R"({"dataBase64":1.5})",
      "{\"dataBase64\":\"QUFB\xff\"}",
  };
  for (const std::string& body : refused) {
    // The expected text comes from running the gate on the same body, so the test holds that both
    // agree and does not fix the wording.
    const auto gate = contracts::json::response_json_check(body);
    ASSERT_FALSE(gate) << body;
    auto fetched = fetch_answering_first_file(body);
    ASSERT_FALSE(fetched) << body;
    EXPECT_EQ(fetched.error(), SyncError::protocol(gate.error())) << body;
  }
  // These are well-formed and contain the right data, but not as a dataBase64 member of the
  // outermost object. In the last one the member sits one level too deep.
  const std::string not_an_object[] = {"[\"" + data + "\"]", "\"" + data + "\"", "null",
                                       R"({"data":{"dataBase64":")" + data + "\"}}"};
  for (const std::string& body : not_an_object) {
    auto fetched = fetch_answering_first_file(body);
    ASSERT_FALSE(fetched) << body;
    EXPECT_EQ(sync_error_display(fetched.error()), "invalid bundle: invalid transfer bytes")
        << body;
  }
  // Spacing, escapes and extra members must not matter. In the last body the nested dataBase64
  // with the number 7 has to be skipped, and the real member is recognised although its name is
  // written with an escape.
  const std::string accepted[] = {
      " {\n  \"dataBase64\" : \"" + data + "\"\n}\n",
      R"({"dataBase64":")" + escaped + "\"}",
      R"({"other":{"dataBase64":7},"d\u0061taBase64":")" + data + R"(","more":[1,"x"]})",
  };
  const contracts::Bundle expected = service_bundle_of(uploaded.files);
  for (const std::string& body : accepted) {
    auto fetched = fetch_answering_first_file(body);
    ASSERT_TRUE(fetched) << body << ": " << fetched.error();
    EXPECT_EQ(*fetched, expected) << body;
  }
}

TEST_F(Downloads, ARevisionMustAnswerTheRequestBeforeItsManifestIsAsked) {
  service.requests_clear();
  // A skill id with capital letters is refused before any request is made.
  auto upper = revision_bundle_fetch(context, "B1C2D3E4-0000-4000-8000-0000000000AA",
                                     uploaded.skill.current_revision_id, {});
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error(), SyncError::protocol("invalid identifiers"));
  EXPECT_TRUE(service.requests().empty());

  // The revision of another account answers as this one's: refused, no manifest asked.
  contracts::Revision foreign;
  foreign.revision_id = uploaded.skill.current_revision_id;
  foreign.skill_id = uploaded.skill.skill_id;
  foreign.bundle_hash = std::string(64, 'a');
  foreign.created_at = "2026-12-01T00:00:00Z";
  foreign.created_by_account_id = "00000000-0000-4000-8000-000000000001";
  foreign.state = "accepted";
  // Each pass has one thing wrong. The first is an accepted revision created by another account;
  // the second is created by this account but rejected.
  for (const std::string state : {"accepted", "rejected"}) {
    foreign.state = state;
    if (state == "rejected") foreign.created_by_account_id = account.account_id;
    fake_service::ScriptedFault fault;
    fault.kind = fake_service::ScriptedFault::Kind::Body;
    fault.path = texts_revision_path();
    fault.status = 200;
    fault.body = contracts::json::to_json(foreign);
    service.fault_queue(fault);
    service.requests_clear();
    auto fetched = fetch();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), SyncError::protocol("revision")) << state;
    // A single request means that the download stopped at the revision and never asked for its
    // manifest.
    EXPECT_EQ(service.requests().size(), 1u) << state;
  }
}

TEST_F(Downloads, AGenerationMovedWhileAFileIsFetchedPausesTheDownload) {
  // The hook runs once the service has answered for file 1, so the generation moves in the middle
  // of the download and not before it starts.
  transport->after_answer = [&](const HostedRequest& request) {
    if (request.path.find("/files/1") != std::string::npos) context.generation->fetch_add(1);
  };
  auto fetched = fetch();
  // Removed before the assertions, since a failed one returns at once and would leave the hook in
  // place.
  transport->after_answer = nullptr;
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), SyncError::Kind::Paused);
}

TEST(ManifestComparisons, TheLocalManifestIsComparedByBundleHash) {
  // Two descriptions give two SKILL.md contents and so two bundle hashes, with all else equal.
  const auto manifest_of = [](std::string_view text) {
    return service_bundle_of(
               {{"SKILL.md", "---\nname: m\ndescription: " + std::string(text) + "\n---\n"}})
        .manifest();
  };
  const auto candidate = manifest_of("candidate");
  const auto account_manifest = manifest_of("account");
  // With no local manifest there is nothing to compare, and both functions answer false. A local
  // copy equal to the account's satisfies only the second function; one equal to the candidate
  // satisfies both.
  ConflictManifests review{candidate, account_manifest, std::nullopt};
  EXPECT_FALSE(manifests_equal(review));
  EXPECT_FALSE(manifests_equal_or_account(review));
  review.local = account_manifest;
  EXPECT_FALSE(manifests_equal(review));
  EXPECT_TRUE(manifests_equal_or_account(review));
  review.local = candidate;
  EXPECT_TRUE(manifests_equal(review));
  EXPECT_TRUE(manifests_equal_or_account(review));
}

}  // namespace
}  // namespace kestrom::core
