// A new person's first run of `kestrom onboard`, end to end on a pseudo-terminal: a fresh home
// holding five skills in two agents' folders, the real host, the fake hosted service over real
// HTTP. The person signs in with a code, unlocks a new passphrase vault, picks three of the five
// skills, and ends with them syncing: a second home signed in to the same account receives them
// and `kestrom status` counts them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "binary_run.hpp"
#include "fake_program.hpp"
#include "kestrom/contracts/json/record.hpp"

namespace kestrom::tests {
namespace onboard_end_to_end {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPassphrase = "correct horse battery";

// One POST with a JSON body to the fake's test controls; the answer's body.
std::string control_post(const std::string& address, const std::string& path,
                         const std::string& body) {
  return fake_service::program_request("POST", address + path, body).body;
}

void write_skill(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder / name);
  std::ofstream(folder / name / "SKILL.md") << "---\nname: " << name << "\ndescription: The "
                                            << name << " skill.\n---\nDo " << name << ".\n";
}

class OnboardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    address = fake.address();
    ASSERT_FALSE(address.empty());
    const std::string account =
        control_post(address, "/__fake/accounts", R"({"displayName":"Ann","deviceName":"seed"})");
    auto parsed = contracts::json::value_from_json(account);
    ASSERT_TRUE(parsed.has_value()) << account;
    account_id = std::string(parsed->find("accountId")->as_string());
  }
  BinaryEnvironment environment() const {
    return BinaryEnvironment{.set = {{"KESTROM_ALLOW_LOOPBACK_ISSUER", "1"}}};
  }
  // Approves the code the session shows through the fake's controls.
  void approve(TerminalSession& session) {
    ASSERT_TRUE(session.wait_for("Waiting for approval")) << session.screen();
    std::smatch code;
    const std::string screen = session.screen();
    ASSERT_TRUE(std::regex_search(screen, code, std::regex("enter the code ([A-Z0-9-]+)")));
    control_post(address, "/__fake/sign-in/device-approvals",
                 R"({"userCode":")" + code[1].str() + R"(","accountId":")" + account_id + R"("})");
  }

  // The sync runs so far, each of which reads the account's snapshot or its change feed once.
  int account_reads() const {
    int reads = 0;
    for (const std::string path : {"%2Fsync%2Fsnapshot", "%2Fsync%2Fchanges"}) {
      const std::string answer = fake_service::program_request(
                                     "GET", address + "/__fake/succeeded?method=GET&path=" + path)
                                     .body;
      auto parsed = contracts::json::value_from_json(answer);
      if (!parsed || parsed->find("count") == nullptr) return -1;
      reads += static_cast<int>(parsed->find("count")->as_i64().value_or(-1000));
    }
    return reads;
  }

  fake_service::FakeServiceProgram fake;
  std::string address;
  std::string account_id;
  BinaryHome first;
  BinaryHome second;
};

TEST_F(OnboardEndToEnd, ANewPersonsFirstRunEndsWithTheChosenSkillsSyncing) {
  for (const std::string name : {"alpha", "bravo", "charlie"}) {
    write_skill(first.root() / ".claude" / "skills", name);
  }
  for (const std::string name : {"delta", "echo"}) {
    write_skill(first.root() / ".codex" / "skills", name);
  }
  // No session bus here: the sign-in is kept in a passphrase vault, made before setup, which
  // setup asks to unlock.
  ASSERT_EQ(first
                .run({"auth", "vault", "passphrase", "--issuer", address}, OutputTarget::Pipes,
                     environment())
                .status,
            0);
  BinaryEnvironment unlock = environment();
  unlock.descriptor_three = kPassphrase + "\n";
  ASSERT_EQ(
      first.run({"auth", "unlock", "--passphrase-fd", "3"}, OutputTarget::Pipes, unlock).status, 0);
  auto session = first.start_on_terminal({"onboard", "--issuer", address}, environment());
  ASSERT_TRUE(session->wait_for("Connect your account")) << session->screen();
  EXPECT_NE(session->screen().find("Found 5 skills on this computer. Nothing has been changed."),
            std::string::npos)
      << session->screen();
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  session->type("2\n");
  ASSERT_TRUE(session->wait_for("Unlock your passphrase vault now?")) << session->screen();
  session->type("y\n");
  ASSERT_TRUE(session->wait_for("Vault passphrase: ")) << session->screen();
  session->type(kPassphrase + "\n");
  approve(*session);
  ASSERT_TRUE(session->wait_for("Signed in as Ann on this device.")) << session->screen();
  ASSERT_TRUE(session->wait_for("Choose skills to start syncing", 60000)) << session->screen();
  const int reads_before_choice = account_reads();
  session->type("1 2 4\n");
  session->type("\n");
  ASSERT_TRUE(session->wait_for("Sync these 3 skills across your computers?")) << session->screen();
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  session->type("\n");
  ASSERT_TRUE(session->wait_for("(3/3).", 60000)) << session->screen();
  ASSERT_TRUE(session->wait_for("3 skills added to your account.")) << session->screen();
  EXPECT_EQ(session->finish(), 0) << session->screen();
  const std::string& screen = session->screen();
  EXPECT_NE(screen.find("Check progress with `kestrom status"), std::string::npos) << screen;
  EXPECT_FALSE(fs::exists(first.local_app_data() / "kestrom" / "default" / "onboarding.pending"));

  // The three were added first and then sent by one sync: one read of the account's changes.
  EXPECT_EQ(account_reads() - reads_before_choice, 1) << screen;

  const BinaryRun status = first.run({"status"}, OutputTarget::Pipes, environment());
  EXPECT_NE(status.out.find("Signed in as Ann.\n3 skills are set up to sync on this computer.\n"),
            std::string::npos)
      << status.out << status.err;
  // Nothing is moved: each skill syncs from its agent's folder.
  for (const fs::path& skill : {first.root() / ".claude" / "skills" / "alpha" / "SKILL.md",
                                first.root() / ".codex" / "skills" / "delta" / "SKILL.md"}) {
    EXPECT_TRUE(fs::is_regular_file(skill)) << skill;
  }

  // A second home of the same account receives the three.
  ASSERT_EQ(second
                .run({"auth", "vault", "passphrase", "--issuer", address}, OutputTarget::Pipes,
                     environment())
                .status,
            0);
  ASSERT_EQ(
      second.run({"auth", "unlock", "--passphrase-fd", "3"}, OutputTarget::Pipes, unlock).status,
      0);
  auto login = second.start_on_terminal(
      {"auth", "login", "--device-code", "--device-name", "other", "--issuer", address},
      environment());
  approve(*login);
  login->finish();
  ASSERT_EQ(second.run({"sync", "once"}, OutputTarget::Pipes, environment()).status, 0);
  const BinaryRun listed = second.run({"sync", "status"}, OutputTarget::Pipes, environment());
  for (const std::string name : {"alpha", "bravo", "delta"}) {
    EXPECT_NE(listed.out.find(name), std::string::npos) << listed.out;
  }
  for (const std::string name : {"charlie", "echo"}) {
    EXPECT_EQ(listed.out.find(name), std::string::npos) << listed.out;
  }
  // Each arrives with the bytes its folder held when it was reviewed.
  const auto skill_md_bytes = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::map<std::string, std::string> received;
  for (const auto& entry : fs::recursive_directory_iterator(second.root())) {
    const fs::path& path = entry.path();
    if (path.filename() != "SKILL.md" ||
        path.string().starts_with(second.local_app_data().string())) {
      continue;
    }
    received[path.parent_path().filename().string()] = skill_md_bytes(path);
  }
  const std::pair<std::string, fs::path> sent[] = {
      {"alpha", first.root() / ".claude" / "skills" / "alpha" / "SKILL.md"},
      {"bravo", first.root() / ".claude" / "skills" / "bravo" / "SKILL.md"},
      {"delta", first.root() / ".codex" / "skills" / "delta" / "SKILL.md"}};
  for (const auto& [name, file] : sent) {
    ASSERT_TRUE(received.contains(name)) << name;
    EXPECT_EQ(received.at(name), skill_md_bytes(file)) << name;
  }
  EXPECT_EQ(received.size(), 3u);
}

}  // namespace onboard_end_to_end
}  // namespace kestrom::tests
