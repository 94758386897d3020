// library.agents.set switches Claude and Codex together: a refusal of either leaves both as they
// were, and a host killed at a random moment of the switch comes back, after recovery, with both
// agents on their old side or both on their new side, the person's settings and Codex
// configuration byte for byte.
//
// KESTROM_AGENTS_KILL_RUNS=<n> runs more than the few that keep CI quick.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "dispatch_fixture.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::host::testing {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;
using Tree = std::map<std::string, std::string>;

// The person's files as they stand: each entry's kind, mode and bytes or link target, the home's
// own path written as {H}; the engine's own state folder is left out (its rows are compared
// through the listing).
Tree tree_of(const fs::path& home) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = it->path().lexically_relative(home).string();
    if (relative.starts_with(".local")) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (it->is_symlink()) {
      // Written with the home as {H}, so two homes' trees compare.
      std::string target = fs::read_symlink(it->path()).string();
      if (target.starts_with(home.string())) target = "{H}" + target.substr(home.string().size());
      out[relative] = "link " + target;
    } else if (it->is_directory()) {
      out[relative] = "dir " + mode;
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes(std::istreambuf_iterator<char>(in), {});
      for (auto at = bytes.find(home.string()); at != std::string::npos;
           at = bytes.find(home.string(), at)) {
        bytes.replace(at, home.string().size(), "{H}");
      }
      out[relative] = "file " + mode + " " + contracts::sha256_hex(bytes);
    }
  }
  return out;
}

// One home with "alpha" on for both agents and Codex's configuration written by a person.
class SwitchHome : public DispatchFixture {
 public:
  SwitchHome() {
    home_.write(".codex/config.toml",
                "# mine\r\nmodel = \"o3\"  # fast\r\n\r\n[tools]\r\nweb = true");
  }
  void TestBody() override {}
  using DispatchFixture::engine_;
  using DispatchFixture::home_;
  using DispatchFixture::ok;
  using DispatchFixture::refusal;

  std::string both_off_params() {
    const Value alpha = entry("alpha");
    return R"({"id":")" + std::string(alpha.find("id")->as_string()) +
           R"(","expectedFingerprint":")" + std::string(alpha.find("fingerprint")->as_string()) +
           R"(","agents":[]})";
  }
  // The files, and what the listing says of the agents.
  std::string side() {
    std::string out;
    for (const auto& [path, what] : tree_of(home_.path())) out += path + ": " + what + "\n";
    const Value alpha = entry("alpha");
    return out + json_text(*alpha.find("agents")) + json_text(*alpha.find("agentAvailability"));
  }
  // Starts the switch in a child with its own engine and kills it after `delay`; true when the
  // child was killed before it finished.
  bool switch_killed_after(const std::string& params, std::chrono::microseconds delay) {
    engine_close();
    int started[2];
    if (::pipe(started) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::close(started[0]);
      engine_open();
      (void)::write(started[1], "s", 1);
      ::_exit(call("library.agents.set", params).has_value() ? 0 : 3);
    }
    ::close(started[1]);
    char byte = 0;
    (void)::read(started[0], &byte, 1);
    ::close(started[0]);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) std::abort();
    engine_open();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return false;
  }
};

int kill_runs() {
  if (const char* runs = std::getenv("KESTROM_AGENTS_KILL_RUNS")) return std::atoi(runs);
  return 12;
}

TEST(AgentsSwitch, ARefusalOfEitherAgentLeavesBothAsTheyWere) {
  SwitchHome home;
  // Codex's configuration cannot be edited; Claude would have been switched off first.
  home.home_.write(".codex/config.toml", "[[skills.config]\nbroken = \n");
  const std::string before = home.side();
  const HostError refused = home.refusal("library.agents.set", home.both_off_params());
  EXPECT_FALSE(refused.code.empty());
  EXPECT_EQ(home.side(), before) << refused.code << " " << refused.message;
}

TEST(AgentsSwitch, EveryKillEndsWithBothAgentsOldOrBothNew) {
  std::string old_side;
  std::string new_side;
  std::chrono::microseconds took{};
  {
    SwitchHome clean;
    old_side = clean.side();
    const std::string params = clean.both_off_params();
    const auto began = std::chrono::steady_clock::now();
    clean.ok("library.agents.set", params);
    took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 began);
    new_side = clean.side();
    ASSERT_NE(old_side, new_side);
  }
  std::mt19937 random(20260611);
  std::uniform_int_distribution<std::int64_t> delay(0, took.count() * 3 / 2 + 200);
  std::map<std::string, int> outcomes;
  for (int run = 0; run < kill_runs(); ++run) {
    SwitchHome home;
    ASSERT_EQ(home.side(), old_side);
    const std::string params = home.both_off_params();
    home.switch_killed_after(params, std::chrono::microseconds(delay(random)));
    auto undone = core::journals_undo_all(*home.engine_);
    ASSERT_TRUE(undone) << undone.error();
    const std::string now = home.side();
    const std::string side = now == old_side ? "old" : now == new_side ? "new" : "torn";
    EXPECT_NE(side, "torn") << "run " << run << ":\n" << now << "\nold:\n" << old_side;
    ++outcomes[side];
  }
  std::printf("library.agents.set killed %d times: old %d, new %d\n", kill_runs(), outcomes["old"],
              outcomes["new"]);
}

}  // namespace
}  // namespace kestrom::host::testing
