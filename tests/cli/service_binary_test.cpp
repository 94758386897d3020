// `kestrom service` and `kestrom service supervise` as a person runs them: a copy of the real
// binary outside any build folder (so it counts as a manual copy), fake systemctl programs on
// PATH that log their arguments and answer from a script, and a real supervised host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "binary_run.hpp"
#include "kestrom/platform/lock.hpp"
#include "kestrom/platform/paths.hpp"
#include "kestrom/platform/process.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An unreadable file gives an empty string rather than an error: the /proc walk below counts on
// that when a process ends between being listed and being read. Reading to end of stream also
// suits /proc files, which report a size of zero, and binary mode keeps CR LF as it is on disk.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// systemctl as a script: logs "systemctl <args>" and answers the verbs a service install uses.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
echo "systemctl $*" >> "$FAKE_LOG"
case "$2" in
  is-enabled) if [ -e "$FAKE_LOG.enabled" ]; then echo enabled; exit 0; fi; echo disabled; exit 1 ;;
  enable) : > "$FAKE_LOG.enabled" ;;
  show) printf 'LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\nUnitFileState=enabled\n' ;;
esac
exit 0
)";

// A fresh root folder for each test holds the copied binary, the fake tools, their log and the
// folders the environment points at, so what one test installs can't show up in another.
class ServiceBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and afterwards it holds the folder's real name.
    std::string pattern = (fs::temp_directory_path() / "kestrom-svcbin-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Symlinks in the temporary path are resolved before exe_ is built from it, because the tests
    // compare exe_ byte for byte with the paths the binary writes.
    root_ = fs::canonical(pattern);
    for (const char* sub : {"bin", "fake", "empty", "home", "local", "cfg", "run"}) {
      fs::create_directories(root_ / sub);
    }
    exe_ = (root_ / "bin/kestrom").string();
    fs::copy_file(KESTROM_CLI_BINARY, exe_);
    ::chmod(exe_.c_str(), 0755);
    // The unnamed stream closes at the end of this statement, so the script is complete and no
    // longer open for writing before anything executes it.
    std::ofstream(root_ / "fake/systemctl") << kFakeSystemctl;
    ::chmod((root_ / "fake/systemctl").c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  // PATH names path_dir alone: root_/fake offers the scripted systemctl and root_/empty offers
  // none. The script gets by with that PATH because it calls nothing but shell builtins.
  platform::ProcessOutput run(const std::vector<std::string>& arguments, const fs::path& path_dir) {
    platform::ProcessRunLimits limits;
    limits.time_limit = 60s;
    limits.environment = std::vector<std::string>{"HOME=" + (root_ / "home").string(),
                                                  "LOCALAPPDATA=" + (root_ / "local").string(),
                                                  "XDG_CONFIG_HOME=" + (root_ / "cfg").string(),
                                                  "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                                  "PATH=" + path_dir.string(),
                                                  "FAKE_LOG=" + (root_ / "calls.log").string()};
    auto out = platform::process_run_captured_limited(exe_, arguments, limits);
    // ASSERT_* can't be used in a function that returns a value, so a failed launch is recorded
    // here and the caller goes on with a default ProcessOutput.
    EXPECT_TRUE(out.has_value());
    return out ? *out : platform::ProcessOutput{};
  }
  // Returns the logged calls in order, from all runs of the test so far, since the fake appends.
  // With no log file the result is empty.
  std::vector<std::string> verb_calls() const {
    std::vector<std::string> verbs;
    std::ifstream in(root_ / "calls.log");
    for (std::string line; std::getline(in, line);) {
      // The spaces around the word matter: "systemctl --user show kestrom-host-work.service" is
      // dropped, while "systemctl --user show-environment" stays. How often the state is queried
      // is therefore not pinned.
      if (line.find(" show ") == std::string::npos) verbs.push_back(line);
    }
    return verbs;
  }

  fs::path root_;
  std::string exe_;
};

TEST_F(ServiceBinary, InstallWritesTheUnitAndTheOwnerRecordOnce) {
  const auto installed = run({"service", "install", "--profile", "work"}, root_ / "fake");
  ASSERT_EQ(installed.exit_status, 0) << installed.err;
  // "Not running" comes from the fake's `show` answer, which reports ActiveState=inactive and
  // MainPID=0 even after `enable`.
  EXPECT_EQ(installed.out,
            "Background sync will start when you log in.\n"
            "Background sync (profile work): set up but not running. Start it with `kestrom "
            "service start --profile 'work'`\n");
  // The fake answers is-enabled with "disabled" until its marker file exists, which is why
  // `enable` follows here. That call creates the marker, so the second install below is told
  // "enabled".
  EXPECT_EQ(verb_calls(), (std::vector<std::string>{
                              "systemctl --user show-environment", "systemctl --user daemon-reload",
                              "systemctl --user is-enabled kestrom-host-work.service",
                              "systemctl --user enable kestrom-host-work.service"}));

  const fs::path unit = root_ / "cfg/systemd/user/kestrom-host-work.service";
  const std::string text = read_all(unit);
  std::vector<std::string> lines;
  // Bytes left after the last CR LF, or a line ending in a bare LF at the end, find no terminator
  // and fail the assertion.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  // The exact count comes first and is fatal, so the fixed zero-based indexes below are in range.
  // A line added to the unit shifts them: lines[7] is the eighth line.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[7],
            "ExecStart=\"" + exe_ + "\" \"serve\" \"--profile\" \"work\" \"--supervised\"");
  // systemd restarts the host ten seconds after it exits, except with status 7, which
  // RestartPreventExitStatus exempts even from Restart=always.
  EXPECT_EQ(lines[13], "Restart=always");
  EXPECT_EQ(lines[14], "RestartSec=10");
  EXPECT_EQ(lines[15], "RestartPreventExitStatus=7");
  EXPECT_EQ(lines[16], "NoNewPrivileges=yes");

  const fs::path owner = root_ / "local/kestrom/work/installation-owner.json";
  EXPECT_EQ(read_all(owner), "{\n  \"channel\": \"manual\",\n  \"executable\": \"" + exe_ +
                                 "\",\n  \"recordedBy\": \"0.2.36\",\n  \"schema\": 1,\n"
                                 "  \"service\": \"kestrom-host-work.service\"\n}\n");
  const auto before = fs::last_write_time(owner);
  // The pause gives a rewrite a later timestamp even where file times are coarse; without it, a
  // second write could go unnoticed by the comparison below.
  std::this_thread::sleep_for(20ms);
  const auto again = run({"service", "install", "--profile", "work"}, root_ / "fake");
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.out.substr(0, again.out.find('\n')), "Background sync was already set up.");
  EXPECT_EQ(fs::last_write_time(owner), before);

  // systemd's own check of the unit as the user's manager loads it, where Debian's systemd is
  // installed; it needs no running systemd, only a runtime folder.
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The XDG rules ask for a runtime folder with mode 0700, whereas create_directories leaves it to
  // the umask, commonly giving 0755.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  platform::ProcessRunLimits limits;
  limits.time_limit = 60s;
  limits.environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
                               "XDG_RUNTIME_DIR=" + (root_ / "run").string()};
  auto verified = platform::process_run_captured_limited(
      "/usr/bin/systemd-analyze", {"--user", "verify", "--man=no", unit.string()}, limits);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->exit_status, 0) << verified->out << verified->err;
  // Verification can print a warning and still exit 0, so a message naming this unit fails the
  // test too. Messages about other units on the machine are tolerated.
  EXPECT_EQ(verified->err.find(unit.filename().string()), std::string::npos) << verified->err;
}

TEST_F(ServiceBinary, StatusWithoutSystemctlSaysHowToRunTheHost) {
  // With no --profile the unit name has no suffix: the label below is kestrom-host.service, not
  // kestrom-host-work.service.
  const auto status = run({"service", "status"}, root_ / "empty");
  ASSERT_EQ(status.exit_status, 0) << status.err;
  EXPECT_EQ(status.out,
            "Background sync: off. Turn it on with `kestrom service enable`\n"
            "  systemctl is not installed; use `kestrom serve` under your own supervisor\n");
  const auto json = run({"service", "status", "--json"}, root_ / "empty");
  ASSERT_EQ(json.exit_status, 0) << json.err;
  EXPECT_NE(json.out.find(R"("ok":true)"), std::string::npos) << json.out;
  EXPECT_NE(
      json.out.find(
          R"("detail":"systemctl is not installed; use `kestrom serve` under your own supervisor")"),
      std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("installed":false)"), std::string::npos);
  EXPECT_NE(json.out.find(R"("label":"kestrom-host.service")"), std::string::npos);
  // A missing service is a normal answer for `status`, which exits 0, but an error for `start`,
  // which exits 2 and explains itself on standard error.
  const auto start = run({"service", "start"}, root_ / "empty");
  EXPECT_EQ(start.exit_status, 2);
  EXPECT_EQ(start.err,
            "kestrom: background sync isn't set up; turn it on with `kestrom service enable`\n");
}

// Whether a child of `parent` runs `kestrom serve --supervised`.
bool supervised_host_runs_under(int parent) {
  std::error_code ec;
  // The error_code forms keep a changing /proc from throwing; an error ends the walk and the
  // answer is then false.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stat = read_all(it->path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. From "42 (a) b) S 17 1", the text after it is "S 17 1",
    // giving state S and parent 17.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    const std::string cmdline = read_all(it->path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes. The explicit length, 1+5+1+12+1 = 20, keeps
    // them in the needle; without it the string would end at the first NUL and, being empty, match
    // any process.
    if (cmdline.find(std::string("\0serve\0--supervised\0", 20)) != std::string::npos) return true;
  }
  return false;
}

TEST(SupervisorBinary, SupervisesARealHostAndStopsItOnSigterm) {
  BinaryHome home;
  ASSERT_EQ(home.run({"service", "supervise"}).err,
            "kestrom: usage: kestrom service supervise serve [--profile <p>] [--profile-dir "
            "<dir>]\n");
  const BinaryRun unknown = home.run({"service", "supervise", "serve", "--verbose"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "kestrom: unknown argument --verbose\n");

  // The profile exists once a temporary host has served it.
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", "https://example.test"}).status, 0);
  (void)home.run({"rpc", "service.stop"});
  const std::string lock = (home.local_app_data() / "kestrom/default/host.lock").string();
  // Up to five seconds for the temporary host to let go of the profile. Otherwise the later wait
  // could take its lock for that of the supervised host.
  for (int i = 0; i < 500 && platform::lock_is_held_elsewhere(lock); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(platform::lock_is_held_elsewhere(lock));

  const int supervisor = home.start({"service", "supervise", "serve"});
  for (int i = 0; i < 1000 && !platform::lock_is_held_elsewhere(lock); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(platform::lock_is_held_elsewhere(lock)) << "the supervised host holds the profile";
  // Stopped once it listens, so the stop goes by request rather than by signal.
  const fs::path socket =
      home.root() / "run/kestrom" /
      ("default-" +
       platform::fnv1a64_hex(fs::canonical(home.local_app_data() / "kestrom/default").string()) +
       ".sock");
  // The socket's name carries a hash of the canonical profile folder, and canonical needs that
  // folder to exist, so the path is built after the lock is seen held.
  for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(socket)) << socket;
  EXPECT_TRUE(supervised_host_runs_under(supervisor)) << "the host runs as `serve --supervised`";

  ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(binary_wait(supervisor), 0);
  // There is no polling here: the lock must already be free when the supervisor's exit is
  // collected, so the supervisor has to outlast its host.
  EXPECT_FALSE(platform::lock_is_held_elsewhere(lock)) << "the host stopped with its supervisor";
}

}  // namespace
}  // namespace kestrom::tests
