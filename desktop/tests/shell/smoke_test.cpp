// The real shell under a virtual X server against a real host that it starts itself, on a home
// with twenty skills: the page loads in the WebKit view, calls the commands through the bridge,
// is refused what the grant does not hold, is screenshot, is placed for each height it sets, has
// a Codex tile switched by the X server's own pointer, and quits with status 0.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>

#include "core/commands.hpp"
#include "core/engine_launch.hpp"
#include "desktop_test_support.hpp"

namespace kestrom::desktop {
namespace {

using namespace testing;

constexpr const char* kXvfbRun = "/usr/bin/xvfb-run";
constexpr const char* kDbusRunSession = "/usr/bin/dbus-run-session";

// The rectangle the X server gave the popover ("x,y WxH") is 344 wide, `height` high when that is
// not 0, and at the default corner of a 1920 x 1080 screen for the height it has then:
// x = 1920 - 48 - 172 limited to 1568, y = 1080 - H - 56.
void expect_at_default_corner(const fs::path& file, int height) {
  const std::string seen = read_text(file);
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  ASSERT_EQ(std::sscanf(seen.c_str(), "%d,%d %dx%d", &x, &y, &w, &h), 4)
      << file.filename() << ": " << seen;
  EXPECT_EQ(w, 344) << file.filename();
  if (height != 0) {
    EXPECT_EQ(h, height) << file.filename();
  }
  EXPECT_EQ(x, 1568) << file.filename() << ": " << seen;
  EXPECT_EQ(y, 1080 - h - 56) << file.filename() << ": " << seen;
}

class ShellSmoke : public ::testing::Test {
 protected:
  void TearDown() override {
    // The temporary host the page's first load started is stopped by request.
    const auto settings = settings_of(folder);
    AppState state;
    state_init(state, folder);
    if (auto connection =
            engine_connect_or_start(settings, EngineStart::NotAllowed, state.launcher)) {
      (void)engine_call(*connection, "service.stop", Json::object(), kRequestDeadline);
    }
    const std::string lock = os::path_join(settings.profile_dir, "host.lock");
    for (int i = 0; i < 200 && os::lock_probe(lock) == os::LockProbe::Held; ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }

  // Twenty skills and a Codex home; the shell runs under Xvfb behind `wrapper` (a command and
  // its arguments, or nothing), itself behind `inner` inside Xvfb, and writes what it saw into
  // `out`. Gives the wait status, or none when it could not be started or did not quit within 60 s.
  std::optional<int> shell_run(const std::vector<std::string>& wrapper,
                               const std::vector<std::string>& inner = {}) {
    for (int i = 1; i <= 20; ++i) {
      const std::string name = fmt::format("skill-{:02}", i);
      write_text(folder / ("home/.agents/skills/" + name + "/SKILL.md"),
                 "---\nname: " + name + "\ndescription: Helps with " + name + ".\n---\n",
                 fs::perms(0644));
    }
    fs::create_directories(folder / "home/.codex");
    folder.variables()["KESTROM_ISSUER"] = "https://example.test";
    folder.variables()["KESTROM_ENGINE_BIN"] = KESTROM_CLI_BINARY;
    folder.variables()["PATH"] = "/usr/bin:/bin";
    fs::remove_all(out);
    fs::create_directories(out);

    const auto entries = folder.environment_entries();
    std::vector<char*> envp;
    for (const auto& e : entries) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<std::string> args = wrapper;
    for (std::string arg : {std::string(kXvfbRun), std::string("-a"), std::string("-s"),
                            std::string("-screen 0 1920x1080x24")}) {
      args.push_back(std::move(arg));
    }
    args.insert(args.end(), inner.begin(), inner.end());
    args.push_back(KESTROM_SHELL_SMOKE_BINARY);
    args.push_back(out.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // xvfb-run -a takes the first display without a lock file, so two started at the same
    // moment (other test programs run at once) can pick the same one and one X server fails:
    // that run is tried again.
    for (int attempt = 0;; ++attempt) {
      const auto status = shell_run_once(argv, envp);
      const bool display_taken =
          status && WIFEXITED(*status) && WEXITSTATUS(*status) != 0 &&
          read_text(out / "stderr.txt").find("Xvfb failed to start") != std::string::npos;
      if (!display_taken || attempt == 2) return status;
    }
  }

  std::optional<int> shell_run_once(std::vector<char*>& argv, std::vector<char*>& envp) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Kept beside the screenshot, and shown when a test fails.
    posix_spawn_file_actions_addopen(&files, 2, (out / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &files, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1200 && !ended; ++i) {
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    return status;
  }

  TestFolder folder;
  // The screenshot stays in the build folder for whoever looks at a failed run; each test has its
  // own, as the test program's shards may run them at once.
  fs::path out = fs::path(KESTROM_BINARY_DIR) / "desktop/shell-smoke";
};

TEST_F(ShellSmoke, TheShellShowsThePageAnswersItsCallsAndQuits) {
  if (!fs::exists(kXvfbRun)) GTEST_SKIP() << "no xvfb-run here: the shell's smoke test needs Xvfb";
  const auto status = shell_run({});
  ASSERT_TRUE(status) << "the shell could not be started or did not quit within 60 s";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(out / "stderr.txt");

  std::string expected_commands;
  for (const CommandRow& row : desktop_command_table())
    expected_commands += std::string(row.name) + "\n";
  EXPECT_EQ(read_text(out / "commands.txt"), expected_commands);
  EXPECT_GT(fs::file_size(out / "popover.png"), 1000u);
  // WebKit's libraries call their own copies of the standard library's shared count functions,
  // not the shell's: in the sanitizer build the shell's check the type of the objects they are
  // given, and JavaScriptCore's carry no type information, so its release of a shared count taken
  // by the shell's copy stopped the shell with a false report.
  EXPECT_NE(read_text(out / "shared-count-release.txt"), "the program");
  EXPECT_EQ(read_text(out / "menu.txt"),
            "Open Kestrom\nSync Now\nCheck for Updates...\n\nQuit Kestrom\n");
  // The page sets its own height; the width stays 344, and the default corner of a 1920 x 1080
  // screen is x = 1920 - 48 - 172 limited to 1568, y = 1080 - height - 56.
  int width = 0;
  int height = 0;
  ASSERT_EQ(std::sscanf(read_text(out / "size.txt").c_str(), "%dx%d", &width, &height), 2);
  EXPECT_EQ(width, 344);
  EXPECT_TRUE(height >= 160 && height <= 640) << height;
  EXPECT_EQ(read_text(out / "position.txt"), fmt::format("1568,{}", 1080 - height - 56));
  // Where the X server has the window, after Open and after each height the page set while it
  // was shown: at the corner of the size it has then, not of the size it had before.
  expect_at_default_corner(out / "open.txt", 0);
  expect_at_default_corner(out / "height-259.txt", 259);
  expect_at_default_corner(out / "height-595.txt", 595);

  // The pointer rested on a Codex tile and clicked it: once the switch's answer and the
  // snapshot after it are drawn, the tooltip shown reads the tile's new title, not its old one.
  const auto tooltip = json_parse(read_text(out / "tooltip.json"));
  ASSERT_TRUE(tooltip && tooltip->find("after")) << read_text(out / "tooltip.json");
  const std::string title_after = tooltip->find("after")->string_at("title").value_or("");
  EXPECT_EQ(tooltip->string_at("tooltipBefore"), tooltip->string_at("titleBefore"))
      << json_write(*tooltip);
  EXPECT_NE(title_after, tooltip->string_at("titleBefore")) << json_write(*tooltip);
  EXPECT_TRUE(title_after.starts_with("Codex: ")) << json_write(*tooltip);
  EXPECT_EQ(tooltip->string_at("tooltipAfter"), title_after) << json_write(*tooltip);

  const auto calls = json_parse(read_text(out / "calls.json"));
  ASSERT_TRUE(calls) << read_text(out / "calls.json");
  EXPECT_EQ(calls->string_at("bridge"), "object");
  const Json* snapshot = calls->find("snapshot");
  ASSERT_NE(snapshot, nullptr);
  EXPECT_TRUE(snapshot->find("hostAvailable") && snapshot->find("hostAvailable")->is_true())
      << json_write(*snapshot);
  EXPECT_EQ(json_write(*calls->find("resize")), "null");
  EXPECT_EQ(calls->string_at("resizeRefused"),
            "invalid args `height` for command `resize_popover`: invalid type: integer `-1`, "
            "expected u32");
  EXPECT_EQ(calls->string_at("showRefused"), "Command plugin:window|show not allowed by ACL");
  EXPECT_EQ(calls->string_at("updaterRefused"), "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(calls->string_at("notFound"), "Command Quit_App not found");
  EXPECT_EQ(calls->string_at("listen"), "ok");
  EXPECT_EQ(json_write(*calls->find("inlineScriptRan")), "false");
  EXPECT_EQ(json_write(*calls->find("skillRows")), "20");
  EXPECT_TRUE(calls->find("statusPill")->is_true());
}

// With a panel's indicator host on the session bus the tray is an AppIndicator: it registers
// with the watcher and exports its menu over dbusmenu, and the menu's Open item still shows the
// popover in the default corner. Also when the tray library's own registration is lost: its bus
// lookup answering after its watch of the watcher (a busy computer's order, forced here by a
// preloaded library) leaves it never registering by itself, and the shell registers the item.
TEST_F(ShellSmoke, TheIndicatorRegistersItsMenuWithThePanelsWatcher) {
  if (!fs::exists(kXvfbRun) || !fs::exists(kDbusRunSession)) {
    GTEST_SKIP() << "no xvfb-run or dbus-run-session here: the indicator's test needs both";
  }
  const std::string preload = std::string("LD_PRELOAD=") + KESTROM_INDICATOR_BUS_LATE_LIBRARY;
  // A preloaded library comes before the sanitizer's runtime in the sanitizer build; the test's
  // own options stay in force beside that one.
  std::string asan_options = "ASAN_OPTIONS=";
  if (const auto own = folder.variables().find("ASAN_OPTIONS"); own != folder.variables().end()) {
    asan_options += own->second + ":";
  }
  asan_options += "verify_asan_link_order=0";
  struct Case {
    const char* name;
    std::vector<std::string> inner;
  };
  const Case cases[] = {
      {"in the library's own order", {}},
      {"with the library's bus lookup after its watch", {"/usr/bin/env", preload, asan_options}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out = fs::path(KESTROM_BINARY_DIR) / "desktop/shell-smoke-indicator";
    const auto status = shell_run(
        {kDbusRunSession, "--", KESTROM_FAKE_WATCHER_BINARY, out.string(), "--"}, c.inner);
    ASSERT_TRUE(status) << "the shell could not be started or did not quit within 60 s";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0) << read_text(out / "stderr.txt");
    const std::string seen = read_text(out / "indicator.txt");
    const std::string item = seen.substr(0, seen.find('\n'));
    // Nothing read means nothing registered: stop before reading the menu's lines.
    ASSERT_TRUE(item.starts_with("/org/ayatana/NotificationItem/")) << seen;
    EXPECT_EQ(seen.substr(item.size() + 1),
              "Open Kestrom\nSync Now\nCheck for Updates...\n\nQuit Kestrom\n");
    int width = 0;
    int height = 0;
    ASSERT_EQ(std::sscanf(read_text(out / "size.txt").c_str(), "%dx%d", &width, &height), 2);
    EXPECT_EQ(read_text(out / "position.txt"), fmt::format("1568,{}", 1080 - height - 56));
    const auto calls = json_parse(read_text(out / "calls.json"));
    ASSERT_TRUE(calls && calls->find("skillRows")) << read_text(out / "calls.json");
    EXPECT_EQ(json_write(*calls->find("skillRows")), "20");
  }
}

}  // namespace
}  // namespace kestrom::desktop
