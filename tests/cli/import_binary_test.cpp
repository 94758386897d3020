// Imports through the real `kestrom` and the host it starts, as a person's client drives them: a
// shared skill link into a repository laid out as people publish skills (twenty skill folders,
// scripts, nested folders, a large file, a README outside any skill) reaches the local GitHub
// through the program's test hook, and a release of the public catalogue is read, inspected and
// imported from the fake service over HTTP. Each reviewed skill lands byte-exact with its modes,
// and nothing else is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "binary_run.hpp"
#include "fake_http_server.hpp"
#include "github_fake.hpp"
#include "kestrom/contracts/json/record.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;
using github_fake::fake_sha;
using github_fake::FakeCommit;
using github_fake::FakeEntry;

constexpr const char* kPublication = "3b0b0f4c-1d2e-4f5a-8b6c-7d8e9fa0b1c2";
constexpr const char* kRelease = "5c1d2e3f-4a5b-4c6d-9e7f-8091a2b3c4d5";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_bits(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// Every entry below `root`, relative, folders with a trailing '/'.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).string();
    out.insert(entry.is_directory() ? relative + "/" : relative);
  }
  return out;
}

class ImportBinary : public ::testing::Test {
 protected:
  ImportBinary() : server_(service_) {}
  ~ImportBinary() override { (void)home_.run({"rpc", "service.stop"}, OutputTarget::Pipes, env()); }

  BinaryEnvironment env() const {
    return BinaryEnvironment{.set = {{"KESTROM_ALLOW_LOOPBACK_ISSUER", "1"},
                                     {"KESTROM_TEST_GITHUB_API_BASE", github_.api_base()},
                                     {"KESTROM_TEST_GITHUB_RAW_BASE", github_.raw_base()}}};
  }
  void profile_make() {
    const BinaryRun made =
        home_.run({"rpc", "--list", "--issuer", server_.address()}, OutputTarget::Pipes, env());
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // The result of one request through `kestrom rpc`, null when it failed.
  Value rpc(const std::string& method, const std::string& params, BinaryRun* run = nullptr) {
    const BinaryRun done = home_.run({"rpc", method, params}, OutputTarget::Pipes, env());
    if (run != nullptr) *run = done;
    auto parsed = contracts::json::value_from_json(done.out);
    if (done.status != 0 || !parsed) return Value();
    return *parsed;
  }
  Value rpc_ok(const std::string& method, const std::string& params) {
    BinaryRun run;
    Value answer = rpc(method, params, &run);
    EXPECT_FALSE(answer.is_null()) << method << " " << params << ": " << run.status << "\n"
                                   << run.out << run.err;
    return answer;
  }

  // owner/repo at main: 20 skill folders, each with a script, a nested note and one with a file
  // of 1 MiB; a README and a licence outside every skill.
  void repository_publish() {
    std::vector<FakeEntry> entries{{"README.md", "blob", "100644", "# Skills\n"},
                                   {"LICENSE", "blob", "100644", "MIT\n"}};
    for (int i = 0; i < 20; ++i) {
      const std::string name = "s" + std::to_string(100 + i).substr(1);
      const std::string base = "skills/" + name + "/";
      entries.push_back(
          {base + "SKILL.md", "blob", "100644",
           "---\nname: " + name + "\ndescription: skill " + name + "\n---\nUse it.\n"});
      entries.push_back(
          {base + "scripts/run.sh", "blob", "100755", "#!/bin/sh\necho " + name + "\n"});
      entries.push_back({base + "reference/deep/notes.md", "blob", "100644", "notes of " + name});
    }
    std::string large(1 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    entries.push_back({"skills/s07/data/large.txt", "blob", "100644", large});
    github_.commit_add("owner/repo", fake_sha(42), FakeCommit{std::move(entries)});
    github_.ref_set("owner/repo", "main", fake_sha(42));
  }

  fake_service::FakeService service_;
  fake_service::FakeServiceHttpServer server_;
  github_fake::GithubFake github_;
  BinaryHome home_;
};

TEST_F(ImportBinary, SharedSkillLinksLandByteExactWithTheirModesAndNothingElse) {
  repository_publish();
  profile_make();
  fs::path shared;
  for (const char* name : {"s03", "s07"}) {
    const Value review = rpc_ok(
        "review.sharedSkillLink",
        std::string(
            R"({"agents":["claude"],"link":"kestrom://skill?v=1&repository=https%3A%2F%2Fgithub.com%2Fowner%2Frepo&folder=skills%2F)") +
            name + R"(&ref=main"})");
    ASSERT_FALSE(review.is_null());
    EXPECT_EQ(review.find("kind")->as_string(), "sharedSkillLink");
    EXPECT_EQ(review.find("commit")->as_string(), fake_sha(42));
    EXPECT_FALSE(review.find("authenticated")->as_bool());
    const fs::path destination(std::string(review.find("destination")->as_string()));
    shared = destination.parent_path();
    EXPECT_FALSE(fs::exists(destination)) << "a review writes nothing";
    const Value applied =
        rpc_ok("operation.apply", R"({"reviewToken":")" +
                                      std::string(review.find("reviewToken")->as_string()) + "\"}");
    ASSERT_FALSE(applied.is_null());
  }
  // Exactly the two skills, each whole, and no README, licence or other skill anywhere in the
  // library.
  std::set<std::string> expected;
  for (const std::string name : {"s03", "s07"}) {
    for (const char* part : {"/", "/SKILL.md", "/scripts/", "/scripts/run.sh", "/reference/",
                             "/reference/deep/", "/reference/deep/notes.md"}) {
      expected.insert(name + part);
    }
  }
  expected.insert({"s07/data/", "s07/data/large.txt"});
  EXPECT_EQ(tree_of(shared), expected);
  for (const std::string name : {"s03", "s07"}) {
    EXPECT_EQ(file_bytes(shared / name / "SKILL.md"),
              "---\nname: " + name + "\ndescription: skill " + name + "\n---\nUse it.\n");
    EXPECT_EQ(file_bytes(shared / name / "scripts/run.sh"), "#!/bin/sh\necho " + name + "\n");
    EXPECT_EQ(mode_bits(shared / name / "scripts/run.sh"), 0755u) << name;
    EXPECT_EQ(mode_bits(shared / name / "SKILL.md"), 0644u) << name;
  }
  const std::string large = file_bytes(shared / "s07/data/large.txt");
  ASSERT_EQ(large.size(), 1u << 20);
  EXPECT_EQ(large.substr(0, 27), "abcdefghijklmnopqrstuvwxyza");
  // Nothing was asked with a credential: no token is stored.
  for (const auto& request : github_.requests())
    EXPECT_EQ(request.authorization, "") << request.path;

  // A link into a tree address is no skill link, and no folder comes of it.
  BinaryRun refused;
  EXPECT_TRUE(
      rpc("review.sharedSkillLink",
          R"({"agents":[],"link":"kestrom://skill?v=1&repository=https%3A%2F%2Fgithub.com%2Fowner%2Frepo%2Ftree%2Fmain&folder=skills%2Fs01&ref=main"})",
          &refused)
          .is_null());
  EXPECT_NE((refused.out + refused.err).find("This skill link isn't supported."), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(tree_of(shared), expected);
}

TEST_F(ImportBinary, APublicReleaseIsReadInspectedAndImportedThroughTheHost) {
  service_.public_catalogue().release_publish(
      kPublication, kRelease,
      {{"SKILL.md", "---\nname: pub\ndescription: public\n---\n", false},
       {"bin/tool.sh", "#!/bin/sh\nexit 0\n", true}});
  profile_make();
  const Value page = rpc_ok("public.discover", "{}");
  ASSERT_FALSE(page.is_null());
  ASSERT_EQ(page.find("items")->as_array().size(), 1u);
  const Value current =
      rpc_ok("public.current", R"({"publicationId":")" + std::string(kPublication) + "\"}");
  ASSERT_FALSE(current.is_null());
  EXPECT_EQ(current.find("releaseId")->as_string(), kRelease);
  BinaryRun upper;
  EXPECT_TRUE(
      rpc("public.current", R"({"publicationId":"3B0B0F4C-1D2E-4F5A-8B6C-7D8E9FA0B1C2"})", &upper)
          .is_null());
  EXPECT_NE((upper.out + upper.err).find("not a public route"), std::string::npos)
      << upper.out << upper.err;

  const Value inspected =
      rpc_ok("public.inspect", R"({"publicationId":")" + std::string(kPublication) +
                                   R"(","releaseId":")" + kRelease + "\"}");
  ASSERT_FALSE(inspected.is_null());
  ASSERT_TRUE(inspected.find("complete")->as_bool());
  const std::string id(inspected.find("inspectionId")->as_string());
  const Value tool =
      rpc_ok("public.inspect.read", R"({"inspectionId":")" + id + R"(","path":"bin/tool.sh"})");
  ASSERT_FALSE(tool.is_null());
  EXPECT_EQ(tool.find("text")->as_string(), "#!/bin/sh\nexit 0\n");

  // The library's shared folder in the person's home, there already as on any set-up computer.
  const fs::path shared = home_.root() / ".agents/skills";
  fs::create_directories(shared);
  const Value review = rpc_ok("review.hostedImport", R"({"inspectionId":")" + id + R"(","root":")" +
                                                         shared.string() + R"(","name":"pub"})");
  ASSERT_FALSE(review.is_null());
  EXPECT_EQ(review.find("kind")->as_string(), "hostedImport");
  const Value applied =
      rpc_ok("operation.apply",
             R"({"reviewToken":")" + std::string(review.find("reviewToken")->as_string()) + "\"}");
  ASSERT_FALSE(applied.is_null());
  EXPECT_EQ(applied.find("publicationId")->as_string(), kPublication);
  EXPECT_EQ(file_bytes(shared / "pub/bin/tool.sh"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(mode_bits(shared / "pub/bin/tool.sh"), 0755u);
  EXPECT_EQ(tree_of(shared / "pub"), (std::set<std::string>{"SKILL.md", "bin/", "bin/tool.sh"}));
  // Public reads carry no credential.
  for (const auto& request : service_.requests()) {
    if (request.path.starts_with("/public/")) {
      EXPECT_EQ(request.header("authorization"), nullptr) << request.path;
    }
  }
}

}  // namespace
}  // namespace kestrom::tests
