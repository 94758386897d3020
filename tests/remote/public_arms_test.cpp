// The public catalogue's methods of the engine handlers, with the host's own catalogue reader and
// the publication records' checks, against the fake service over real HTTP: a page and its pause,
// the current release, an inspection started, continued and read, and a hosted import from it
// applied into the library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "dispatch_fixture.hpp"
#include "fake_http_server.hpp"
#include "kestrom/host/account/hosted_http.hpp"

namespace kestrom::host::testing {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;

// Seeds a fake service with releases and calls the engine handlers by method name, checking their
// JSON answers, refusals and events. Ids carry the work from call to call: public.inspect gives an
// inspectionId, which public.inspect.read and review.hostedImport take once the inspection is
// complete, and the review gives a reviewToken for operation.apply. The tests change the service's
// records, faults and request log between calls, so the order of the statements matters.
constexpr const char* kPublication = "3b0b0f4c-1d2e-4f5a-8b6c-7d8e9fa0b1c2";
constexpr const char* kRelease = "5c1d2e3f-4a5b-4c6d-9e7f-8091a2b3c4d5";
constexpr const char* kSkillText = "---\nname: public-skill\ndescription: d\n---\nBody.\n";

class PublicArms : public DispatchFixture {
 protected:
  // The handlers are made in the body because their HTTP agent needs the address of the server
  // constructed just before. The sign-in state is read through a lambda, so a change to signed_in_
  // shows in later calls without new handlers.
  PublicArms() : server_(service_) {
    EngineHandlersOptions options;
    options.context = profile_.context();
    options.signed_in = [this] { return signed_in_; };
    options.wall_clock = &wall_clock_;
    options.http = *http_agent_new(server_.address(), LoopbackOrigin::Accepted);
    handlers_ = std::make_unique<EngineHandlers>(std::move(options));
  }

  // A release holds the two fixed files and the notes, extra_files + 2 in all: 57 makes 59 files.
  // The returned text is the release's JSON record, which tests edit and put back through
  // release_record_set.
  std::string publish(const std::string& release, int extra_files) {
    std::vector<fake_service::FakePullFile> files{{"SKILL.md", kSkillText, false},
                                                  {"scripts/run.sh", "#!/bin/sh\necho hi\n", true}};
    for (int i = 0; i < extra_files; ++i) {
      files.push_back({"notes/n" + std::to_string(i) + ".md", "note " + std::to_string(i), false});
    }
    return service_.public_catalogue().release_publish(kPublication, release, files);
  }
  // Makes a single public.inspect call, so a large release comes back unfinished and its id still
  // has to be continued before it can be read or imported.
  std::string inspect(const std::string& release) {
    const Value status = ok("public.inspect", R"({"publicationId":")" + std::string(kPublication) +
                                                  R"(","releaseId":")" + release + R"("})");
    return std::string(status.find("inspectionId")->as_string());
  }
  std::size_t sent() { return service_.requests().size(); }

  // Must stay declared before server_, which is constructed from it; members are destroyed in
  // reverse, so the server goes first.
  fake_service::FakeService service_;
  fake_service::FakeServiceHttpServer server_;
};

TEST_F(PublicArms, APageACurrentReleaseAndTheirFailuresWithoutEvents) {
  publish(kRelease, 0);
  const Value page = ok("public.discover", R"({"cursor":null})");
  ASSERT_EQ(page.find("items")->as_array().size(), 1u);
  EXPECT_EQ(page.find("items")->as_array()[0].find("releaseId")->as_string(), kRelease);
  EXPECT_TRUE(page.find("nextCursor")->is_null());
  const Value current =
      ok("public.current", R"({"publicationId":")" + std::string(kPublication) + R"("})");
  EXPECT_EQ(current.find("title")->as_string(), "Public skill");

  service_.requests_clear();
  // The upper-case id is a non-empty string, so it gets as far as the route check and fails there;
  // an empty string and a number are both reported as a missing id.
  const struct {
    std::string params;
    std::string code;
    std::string message;
  } refusals[] = {
      {R"({"publicationId":"3B0B0F4C-1D2E-4F5A-8B6C-7D8E9FA0B1C2"})", "invalid_input",
       "not a public route"},
      {R"({"publicationId":""})", "invalid_input", "publicationId is required"},
      {R"({"publicationId":5})", "invalid_input", "publicationId is required"},
  };
  for (const auto& r : refusals) {
    const HostError error = refusal("public.current", r.params);
    EXPECT_EQ(error.code, r.code) << r.params;
    EXPECT_EQ(error.message, r.message) << r.params;
  }
  EXPECT_EQ(sent(), 0u);
  // This id is well formed, so it passes the route check and fails only because nothing is
  // published under it.
  const HostError gone =
      refusal("public.current", R"({"publicationId":"7e3f4051-6c7d-4e8f-9091-a2b3c4d5e6f7"})");
  EXPECT_EQ(gone.code, "unavailable");
  EXPECT_EQ(gone.message, "this public skill is no longer available");

  // A release that names a private identifier is refused by the publication records' own
  // check, which publishing uses too.
  std::string leaky = publish(kRelease, 0);
  // Position 1 is just after the opening brace, and the text ends in a comma, so the record stays
  // valid JSON with one member more.
  leaky.insert(1, R"("accountId":"acc-1",)");
  service_.public_catalogue().release_record_set(kPublication, kRelease, leaky);
  const HostError refused_release =
      refusal("public.current", R"({"publicationId":")" + std::string(kPublication) + R"("})");
  EXPECT_EQ(refused_release.code, "protocol_violation");
  EXPECT_NE(refused_release.message.find("release"), std::string::npos) << refused_release.message;
  // The page lists the same record, so one refused release fails the whole page instead of being
  // left out of it.
  const HostError refused_page = refusal("public.discover");
  EXPECT_EQ(refused_page.code, "protocol_violation");

  // Paused: the page answers nothing yet and gives the cursor back exactly as it came.
  fake_service::ScriptedFault fault;
  fault.method = "GET";
  fault.path = "/public/skills";
  fault.status = 503;
  fault.code = "unavailable";
  fault.retryable = true;
  service_.fault_queue(fault);
  // A paused page is a normal answer, not a refusal: no items, a time to try again, and the
  // caller's cursor, here a number, for asking again later.
  EXPECT_EQ(json_text(ok("public.discover", R"({"cursor":5})")),
            R"({"items":[],"nextCursor":5,"retryNotBefore":1700000005})");
  fault.path = std::string("/public/skills/") + kPublication;
  service_.fault_queue(fault);
  // The same fault on a single release comes out as a refusal, with the code paused.
  EXPECT_EQ(
      refusal("public.current", R"({"publicationId":")" + std::string(kPublication) + R"("})").code,
      "paused");
  EXPECT_TRUE(events().empty());
}

TEST_F(PublicArms, AnInspectionIsStartedContinuedAndReadOnlyOnceComplete) {
  publish(kRelease, 0);
  const std::string big = "6d2e3f40-5b6c-4d7e-8f80-91a2b3c4d5e6";
  publish(big, 57);  // 59 files: one step is not enough
  const std::string paused_id = inspect(big);
  const std::string read_params = R"({"inspectionId":")" + paused_id + R"(","path":"SKILL.md"})";
  // The path names a file the release does hold, so the refusal comes from the unfinished
  // inspection alone.
  EXPECT_EQ(refusal("public.inspect.read", read_params).message, "finish the inspection first");
  EXPECT_EQ(refusal("review.hostedImport", R"({"inspectionId":")" + paused_id + R"(","root":")" +
                                               home_.shared().string() + R"(","name":"p"})")
                .message,
            "finish the inspection first");

  // A string id is continued whatever ids come with it; any other id starts a new one.
  const std::string both = R"({"inspectionId":"no-such","publicationId":")" +
                           std::string(kPublication) + R"(","releaseId":")" + kRelease + R"("})";
  // The two publication ids are valid and would start an inspection on their own; the unknown
  // string id wins, so the answer is that it expired.
  const HostError stale = refusal("public.inspect", both);
  EXPECT_EQ(stale.code, "review_stale");
  EXPECT_EQ(stale.message, "this inspection expired; start a new one");
  // The number 5 counts as no id, so the publication and release ids are used; two files fit in
  // one step and the answer is complete at once.
  const Value started =
      ok("public.inspect", R"({"inspectionId":5,"publicationId":")" + std::string(kPublication) +
                               R"(","releaseId":")" + kRelease + R"("})");
  ASSERT_TRUE(started.find("complete")->as_bool());
  const std::string id(started.find("inspectionId")->as_string());
  EXPECT_NE(id, paused_id);
  EXPECT_EQ(started.find("totalFiles")->as_u64(), 2u);
  EXPECT_EQ(started.find("release")->find("publicationId")->as_string(), kPublication);
  // Starting an inspection reports an upper-case id as missing, where public.current calls it not
  // a public route.
  EXPECT_EQ(
      refusal("public.inspect", R"({"publicationId":")" + std::string(kPublication) +
                                    R"(","releaseId":"5C1D2E3F-4A5B-4C6D-9E7F-8091A2B3C4D5"})")
          .message,
      "publicationId and releaseId are required");

  const Value script =
      ok("public.inspect.read", R"({"inspectionId":")" + id + R"(","path":"scripts/run.sh"})");
  EXPECT_EQ(script.find("text")->as_string(), "#!/bin/sh\necho hi\n");
  EXPECT_TRUE(script.find("executable")->as_bool());
  EXPECT_EQ(script.find("path")->as_string(), "scripts/run.sh");
  EXPECT_EQ(refusal("public.inspect.read", R"({"inspectionId":")" + id + R"(","path":"nope.md"})")
                .message,
            "no file nope.md in this bundle");
  EXPECT_EQ(refusal("public.inspect.read", R"({"inspectionId":")" + id + R"("})").message,
            "path is required");
  EXPECT_EQ(refusal("public.inspect.read", R"({"inspectionId":"gone","path":"SKILL.md"})").code,
            "review_stale");
  EXPECT_TRUE(events().empty());
}

TEST_F(PublicArms, AnInspectedReleaseIsImportedByteExactUnlessItChanged) {
  const std::string record = publish(kRelease, 1);
  const std::string id = inspect(kRelease);
  // Just the folder name varies, so both reviews in this test use the same inspection and differ
  // only in the state of the release.
  const auto import_params = [&](std::string_view name) {
    return R"({"inspectionId":")" + id + R"(","root":")" + home_.shared().string() +
           R"(","name":")" + std::string(name) + R"("})";
  };
  const Value review = ok("review.hostedImport", import_params("public-skill"));
  EXPECT_EQ(review.find("kind")->as_string(), "hostedImport");
  EXPECT_EQ(review.find("release")->find("releaseId")->as_string(), kRelease);
  // The review only prepares the import: the folder appears once operation.apply is given the
  // review's token.
  EXPECT_FALSE(fs::exists(home_.shared() / "public-skill"));
  events();
  const Value applied =
      ok("operation.apply",
         R"({"reviewToken":")" + std::string(review.find("reviewToken")->as_string()) + R"("})");
  const fs::path folder = home_.shared() / "public-skill";
  EXPECT_EQ(applied.find("installed")->as_string(), folder.string());
  EXPECT_EQ(applied.find("publicationId")->as_string(), kPublication);
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(folder / "SKILL.md"), kSkillText);
  EXPECT_EQ(read(folder / "notes/n0.md"), "note 0");
  struct stat script {};
  ASSERT_EQ(::stat((folder / "scripts/run.sh").c_str(), &script), 0);
  // The mask drops the file type bits and leaves the permissions: the executable flag set in
  // publish must come out as 0755.
  EXPECT_EQ(script.st_mode & 0777, 0755u);
  const auto seen = events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_NE(seen.front().find(R"("phase":"started")"), std::string::npos);
  EXPECT_EQ(
      seen.back(),
      R"(status.changed {"domains":["sync","library","groups","operations"],"reason":"operation.apply"})");

  // The release changed after the inspection: nothing is reviewed from it.
  std::string changed = record;
  // Both texts have 15 characters, so the record keeps its length and its file list; only the
  // wording differs.
  changed.replace(changed.find("A public skill."), 15, "Another text!!!");
  service_.public_catalogue().release_record_set(kPublication, kRelease, changed);
  // The inspection had finished before the change, so this refusal shows that a review looks at
  // the release again instead of relying on what was inspected.
  const HostError gone = refusal("review.hostedImport", import_params("again"));
  EXPECT_EQ(gone.code, "unavailable");
  EXPECT_EQ(gone.message, "this public skill is no longer available");
  EXPECT_FALSE(fs::exists(home_.shared() / "again"));
}

}  // namespace
}  // namespace kestrom::host::testing
