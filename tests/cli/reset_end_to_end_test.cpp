// The reset of a computer's connection and the fresh start of its local setup, run the way a
// person runs them: the real `kestrom reset` and `kestrom self uninstall --fresh-start` against
// the real `kestrom serve` of a computer signed in to the fake's program over HTTP, with a skill
// synced. The service's side (the device revoked), the host's events, what stays on disk and
// what the host answers afterwards are all checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "served_home.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ResetEndToEnd : public SignedInComputer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SignedInComputer::SetUp());
    // One skill synced, so the connection holds the account's skills.
    fs::create_directories(skill.parent_path());
    std::ofstream(skill) << kSkill;
    const Value review = json_of(
        computer
            .run({"sync", "enroll", skill.parent_path().parent_path().string(), "notes", "--json"})
            .out);
    ASSERT_TRUE(review.find("result") != nullptr) << contracts::json::to_json(review);
    const std::string token = text_at(*review.find("result"), "reviewToken");
    ASSERT_EQ(computer.run({"apply", token}).status, 0);
    const BinaryRun synced = computer.run({"sync", "once"});
    ASSERT_EQ(synced.status, 0) << synced.err;
  }

  // The status of this computer's device as the service lists the account's devices.
  std::string device_status_on_service() {
    const auto answer = service_request("GET", "/devices");
    const Value page = json_of(answer.body);
    const Value* items = page.is_object() ? page.find("items") : nullptr;
    if (items == nullptr || !items->is_array()) return "unlisted: " + answer.body;
    for (const Value& item : items->as_array()) {
      if (text_at(item, "deviceId") == device_id) return text_at(item, "status");
    }
    return "missing";
  }

  static constexpr const char* kSkill =
      "---\nname: notes\ndescription: Keeps notes.\n---\nWrite things down.\n";
  const fs::path skill = computer.home().root() / ".agents" / "skills" / "notes" / "SKILL.md";
};

TEST_F(ResetEndToEnd, ResetSignsOutRevokesTheDeviceAndForgetsTheConnectionButNotTheFiles) {
  // The host's own refusals come first: the phrase that matches includeSynced, and no reset
  // while an account is signed in, whatever the client says.
  const struct {
    const char* params;
    const char* message;
  } refusals[] = {
      {R"({"confirm":"reset-empty-connection","includeSynced":true})", "confirmation is required"},
      {R"({"confirm":"disconnect-reviewed-connection"})", "confirmation is required"},
      {R"({})", "confirmation is required"},
      {R"({"confirm":"disconnect-reviewed-connection","includeSynced":true,"fingerprint":"f"})",
       "Sign out first. Unlock an unreadable credential store before resetting."},
  };
  for (const auto& refusal : refusals) {
    const BinaryRun refused = computer.rpc("installation.reset", refusal.params);
    EXPECT_NE(refused.status, 0) << refusal.params;
    EXPECT_NE(refused.err.find(refusal.message), std::string::npos)
        << refusal.params << ": " << refused.err;
  }
  EXPECT_EQ(device_status_on_service(), "active");

  auto events = computer.on_terminal({"events"});
  ASSERT_TRUE(events->wait_for("subscribed")) << events->screen();
  const BinaryRun reset = computer.run({"reset"}, "RESET\n");
  ASSERT_EQ(reset.status, 0) << reset.out << reset.err;
  EXPECT_NE(reset.out.find("This computer is disconnected. Your files are unchanged."),
            std::string::npos)
      << reset.out;
  EXPECT_NE(reset.err.find("Signed out. Server disconnection confirmed."), std::string::npos)
      << reset.err;
  EXPECT_EQ(device_status_on_service(), "revoked");
  ASSERT_TRUE(events->wait_for(R"("reason":"installation.reset")")) << events->screen();
  ASSERT_TRUE(events->wait_for(R"("event":"auth.changed")")) << events->screen();
  EXPECT_NE(events->screen().find(R"("domains":["auth","sync","groups","hosted"])"),
            std::string::npos)
      << events->screen();

  // The stored connection is gone, the files and the host stay.
  const Value after =
      json_of(computer.rpc("installation.resetReview", R"({"includeSynced":true})").out);
  EXPECT_TRUE(after.find("account")->is_null()) << contracts::json::to_json(after);
  EXPECT_EQ(text_at(after, "fingerprint"), contracts::sha256_hex(""));
  const Value status = json_of(computer.rpc("auth.status").out);
  EXPECT_FALSE(status.find("account")->find("signedIn")->as_bool());
  EXPECT_EQ(file_text(skill), kSkill);
  EXPECT_TRUE(fs::exists(computer.profile_folder() / "onboarding.pending"));
  // A second reset has nothing left to reset and says so the same way.
  const Value again = json_of(
      computer
          .rpc("installation.reset", R"({"confirm":"reset-empty-connection","fingerprint":")" +
                                         contracts::sha256_hex("") + R"("})")
          .out);
  EXPECT_TRUE(again.find("reset")->as_bool()) << contracts::json::to_json(again);
}

TEST_F(ResetEndToEnd, AFreshStartKeepsABackupStopsTheHostAndPrintsOneEnvelope) {
  const BinaryRun early = computer.rpc("installation.freshStart", R"({"confirm":"reset"})");
  EXPECT_NE(early.err.find("confirmation is required"), std::string::npos) << early.err;
  const BinaryRun signed_in = computer.rpc("installation.freshStart",
                                           R"({"confirm":"reset-local-setup","fingerprint":"f"})");
  EXPECT_NE(
      signed_in.err.find("Sign out first. Unlock an unreadable credential store before starting "
                         "fresh."),
      std::string::npos)
      << signed_in.err;

  auto events = computer.on_terminal({"events"});
  ASSERT_TRUE(events->wait_for("subscribed")) << events->screen();
  const BinaryRun fresh = computer.run({"self", "uninstall", "--yes", "--fresh-start", "--json"});
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  const Value envelope = json_of(fresh.out);
  ASSERT_TRUE(envelope.find("result") != nullptr) << fresh.out;
  const Value& result = *envelope.find("result");
  EXPECT_TRUE(result.find("freshStart")->as_bool());
  const std::string backup = text_at(result, "backup");
  ASSERT_FALSE(backup.empty()) << fresh.out;
  // The whole former database, in the profile's backups.
  EXPECT_TRUE(fs::is_regular_file(backup)) << backup;
  EXPECT_GT(fs::file_size(backup), 0u) << backup;
  EXPECT_EQ(fs::path(backup).parent_path().parent_path(),
            computer.profile_folder() / "reset-backups");
  EXPECT_TRUE(result.find("signOut")->find("serverRevocationConfirmed")->as_bool());
  EXPECT_EQ(device_status_on_service(), "revoked");

  // The host said it stops, and it did; its events end with the fresh start.
  ASSERT_TRUE(computer.serve_wait_end(20s));
  EXPECT_EQ(computer.served().status, 0) << computer.served().err;
  EXPECT_EQ(events->finish(), 0);
  EXPECT_NE(events->screen().find(R"("reason":"installation.freshStart")"), std::string::npos)
      << events->screen();
  EXPECT_NE(events->screen().find(R"("domains":["auth","sync","groups","hosted","library"])"),
            std::string::npos)
      << events->screen();
  EXPECT_NE(events->screen().find(R"("event":"auth.changed")"), std::string::npos);

  EXPECT_EQ(file_text(skill), kSkill);
  EXPECT_TRUE(fs::exists(computer.profile_folder() / "onboarding.pending"));
  // The next host starts on the fresh setup: nothing of the old connection is left to review.
  const Value review = json_of(computer.rpc("installation.freshReview").out);
  EXPECT_TRUE(review.find("account")->is_null()) << contracts::json::to_json(review);
  EXPECT_TRUE(review.find("setAside")->as_array().empty());
}

}  // namespace
}  // namespace kestrom::tests
