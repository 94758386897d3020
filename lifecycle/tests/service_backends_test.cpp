// The three backends against recording runners and real definition files in a temporary home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kestrom/lifecycle/service_backends.hpp"
#include "kestrom/lifecycle/supervisor.hpp"
#include "kestrom/platform/process.hpp"
#include "recording_runner.hpp"

namespace kestrom::lifecycle {
namespace {

using namespace std::chrono_literals;
using testing::RecordingRunner;

// Splits at CRLF only, so a bare LF stays inside its line; the plist test relies on that. A tail
// without CRLF is marked, which makes a comparison fail visibly. A final CRLF adds no empty line:
// `a\r\nb\r\n` gives two.
std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back("<no CRLF>" + text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// Binary mode keeps CR bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with real content still fails.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns a new, uniquely named folder that serves as the user's home and deletes it with all its
// contents at the end of the scope, also when an ASSERT leaves the test early. Paths built from it
// are valid only as long as the object lives.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-svc-XXXXXX");
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and `pattern` holds the real path only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~TempHome() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// The operating system is plain data here, so the launchd and systemd backends can be tested on
// the same machine. The other fields keep their defaults; a test that needs one sets it
// afterwards.
LifecycleEnv env_for(const TempHome& home, LifecycleOs os) {
  LifecycleEnv env;
  env.home = home.root().string();
  env.os = os;
  return env;
}

// Leaving out the folder means that no `--profile-dir` appears in the rendered command.
LifecycleProfile profile_of(std::string name, std::string executable,
                            std::optional<std::string> folder = std::nullopt) {
  return LifecycleProfile{std::move(name), std::move(executable), std::move(folder)};
}

// ---- systemd ---------------------------------------------------------------------------------

constexpr const char* kSystemdAnalyze = "/usr/bin/systemd-analyze";

// systemd's own reading of user units, as the user's manager would load them; it needs no running
// systemd, only a runtime folder of its own. Empty when systemd accepts every unit.
std::string systemd_verify_complaints(const TempHome& home,
                                      const std::vector<std::filesystem::path>& units) {
  const auto runtime = home.root() / "verify-run";
  std::filesystem::create_directories(runtime);
  // A runtime folder is meant to be accessible to its owner alone, hence mode 0700.
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // `--man=no` turns off the check that man pages named in a unit exist, which has no bearing on
  // whether the unit is well formed.
  std::vector<std::string> arguments = {"--user", "verify", "--man=no"};
  for (const auto& unit : units) arguments.push_back(unit.string());
  platform::ProcessRunLimits limits;
  limits.time_limit = 60s;
  // HOME and XDG_RUNTIME_DIR point into the temporary home, so the check does not depend on the
  // real user's folders.
  limits.environment = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "HOME=" + home.root().string(), "XDG_RUNTIME_DIR=" + runtime.string()};
  auto verified = platform::process_run_captured_limited(kSystemdAnalyze, arguments, limits);
  if (!verified) return "systemd-analyze did not run";
  // systemd-analyze can print a warning and still exit with 0, so a unit counts as accepted only
  // if standard error is empty too.
  if (verified->exit_status == 0 && verified->err.empty()) return {};
  return "exit " + std::to_string(verified->exit_status) + ": " + verified->out + verified->err;
}

// A program at `path` that systemd can run.
void executable_write(const std::filesystem::path& path) {
  // An output stream creates no folders, so without this the write below would silently produce no
  // file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(Systemd, UnitIsTwentyCrlfLinesRunningTheSupervisedHost) {
  const auto unit = systemd_unit_render(profile_of("work", "/opt/k/kestrom"));
  const auto lines = crlf_lines(unit);
  // Fatal on purpose: the checks below index into the vector, counting from zero, and would read
  // past its end if lines were missing.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[2], "Description=kestrom background host (profile work)");
  EXPECT_EQ(lines[3], "Documentation=https://kestrom.dev/docs/cli");
  EXPECT_EQ(lines[7], R"(ExecStart="/opt/k/kestrom" "serve" "--profile" "work" "--supervised")");
  EXPECT_EQ(lines[13], "Restart=always");
  EXPECT_EQ(lines[14], "RestartSec=10");
  // Restart=always would bring the host back after any exit; this line exempts status 7, so a host
  // that ends with it stays down.
  EXPECT_EQ(lines[15], "RestartPreventExitStatus=7");
  EXPECT_EQ(lines[16], "NoNewPrivileges=yes");
  EXPECT_EQ(lines[19], "WantedBy=default.target");
  // The profile named `default` adds no `--profile` argument; any other name does, as `work` shows
  // above.
  EXPECT_EQ(crlf_lines(systemd_unit_render(profile_of("default", "/k")))[7],
            R"(ExecStart="/k" "serve" "--supervised")");
  EXPECT_EQ(
      crlf_lines(systemd_unit_render(profile_of("work", "/k", "/data/my work")))[7],
      R"(ExecStart="/k" "serve" "--profile" "work" "--profile-dir" "/data/my work" "--supervised")");
}

// systemd expands specifiers in every word of ExecStart, but variables only after the first,
// so "%" is doubled everywhere and "$" only in the arguments.
TEST(Systemd, DollarIsDoubledOnlyInArguments) {
  EXPECT_EQ(crlf_lines(systemd_unit_render(profile_of("work", "/opt/a$b%c/k", "/d/$x%y")))[7],
            R"(ExecStart="/opt/a$b%%c/k" "serve" "--profile" "work" "--profile-dir" "/d/$$x%%y" )"
            R"("--supervised")");
}

TEST(Systemd, ExecutableQuotingReadsBackUnchanged) {
  // Each path holds something the unit syntax treats specially: a space, a quote, a backslash, a
  // percent or a dollar sign. Rendering and reading back must cancel out even for the quote and
  // the backslash, which only install refuses.
  for (const std::string path : {"/opt/my kestrom/kestrom", "/opt/a\"b/kestrom", "/opt/a\\b/k",
                                 "/opt/100%/k", "/opt/$HOME/k", "/opt/%%$$/k"}) {
    const auto unit = systemd_unit_render(profile_of("default", path));
    EXPECT_EQ(systemd_unit_executable(unit), path) << unit;
  }
  struct Case {
    std::string unit;
    std::optional<std::string> executable;
  };
  // Quotes around the program are optional, blanks after the equals sign are skipped and the first
  // ExecStart wins. A quote that never closes, an empty value and a missing line each give no
  // executable rather than a partial one.
  const Case cases[] = {
      {"ExecStart=/usr/bin/kestrom serve\n", "/usr/bin/kestrom"},
      {"[Service]\r\nExecStart=  \"/a b\" serve\r\nExecStart=/other\r\n", "/a b"},
      {"ExecStart=\"/a\\", std::nullopt},
      {"ExecStart=   \n", std::nullopt},
      {"[Service]\nType=simple\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(systemd_unit_executable(c.unit), c.executable) << c.unit;
}

TEST(Systemd, InstallWritesTheUnitAndRunsSystemctlInOrder) {
  TempHome home;
  LifecycleEnv env = env_for(home, LifecycleOs::Linux);
  // With this set the unit lands below `cfg`; the tests that leave it unset find theirs below
  // `.config` in the home folder.
  env.config_home = (home.root() / "cfg").string();
  RecordingRunner runner;
  // `answer` puts each rule in front of the earlier ones, so the general rule has to be added
  // first. In the reverse order it would also catch `is-enabled` and answer 0, and the enable call
  // would never be tested.
  runner.answer("systemctl", {"--user"}, 0);
  runner.answer("systemctl", {"--user", "is-enabled"}, 1, "disabled\n");
  const LifecycleContext context{runner, env, 0ms};
  SystemdBackend backend(context);
  const std::string executable = (home.root() / "opt/k/kestrom").string();
  // The program must exist and be executable, or systemd-analyze would complain about the unit
  // that starts it.
  executable_write(executable);
  const auto profile = profile_of("work", executable);

  // The value tells whether install changed anything, not whether it succeeded: a failure would
  // compare as an empty optional and match neither true nor false.
  ASSERT_EQ(testing::ok_value(backend.install(profile)), true);
  const auto unit_path = home.root() / "cfg/systemd/user/kestrom-host-work.service";
  EXPECT_EQ(file_text(unit_path), systemd_unit_render(profile));
  if (std::filesystem::exists(kSystemdAnalyze)) {
    EXPECT_EQ(systemd_verify_complaints(home, {unit_path}), "");
  }
  // The replace leaves no temporary sibling beside the unit.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(unit_path.parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"kestrom-host-work.service"}));
  // The order matters: the probe for a usable manager comes before any change, and the reload lets
  // systemd learn of the new file before it is asked about it. The enable follows only because
  // `is-enabled` answered `disabled`.
  EXPECT_EQ(runner.calls, (std::vector<std::string>{
                              "systemctl --user show-environment", "systemctl --user daemon-reload",
                              "systemctl --user is-enabled kestrom-host-work.service",
                              "systemctl --user enable kestrom-host-work.service"}));

  // Enabled and unchanged: nothing written, no enable.
  runner.calls.clear();
  // Goes in front of the earlier `disabled` rule and so replaces it for the rest of the test.
  runner.answer("systemctl", {"--user", "is-enabled"}, 0, "enabled\n");
  struct stat before {};
  ::stat(unit_path.c_str(), &before);
  ASSERT_EQ(testing::ok_value(backend.install(profile)), false);
  struct stat after {};
  ::stat(unit_path.c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  // The inode is the stronger evidence: replacing the file through a temporary sibling would give
  // it a new one, even if the content and the timestamp came out the same.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(runner.calls.size(), 3u);

  // The scripted `systemctl --user` rule answers with empty output, so what is checked here can
  // only come from the unit file and the profile.
  auto status = backend.status(profile);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->current);
  EXPECT_EQ(status->executable, executable);

  // Uninstall removes the file; a second one runs nothing.
  runner.calls.clear();
  EXPECT_EQ(testing::ok_value(backend.uninstall(profile)), true);
  EXPECT_FALSE(std::filesystem::exists(unit_path));
  EXPECT_EQ(runner.calls.size(), 3u);
  runner.calls.clear();
  EXPECT_EQ(testing::ok_value(backend.uninstall(profile)), false);
  EXPECT_TRUE(runner.calls.empty());
}

TEST(Systemd, StatusReadsShowOutputAndNeverFails) {
  TempHome home;
  const LifecycleEnv env = env_for(home, LifecycleOs::Linux);
  const std::string executable = (home.root() / "bin/kestrom").string();
  executable_write(executable);
  const auto profile = profile_of("default", executable);
  const auto unit = home.root() / ".config/systemd/user/kestrom-host.service";
  std::filesystem::create_directories(unit.parent_path());
  // Written directly rather than through install, so the runners below need no rules for install
  // and each case varies nothing but the answer to `show`.
  std::ofstream(unit, std::ios::binary) << systemd_unit_render(profile);
  if (std::filesystem::exists(kSystemdAnalyze)) {
    EXPECT_EQ(systemd_verify_complaints(home, {unit}), "");
  }
  struct Case {
    std::optional<ProgramOutput> show;  // none: systemctl is missing
    bool loaded, running;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> detail;
  };
  // MainPID=0 means no process and must give no pid; `+77` reads as 77; `x` gives no pid but
  // leaves the service running. `activating` counts as running as well. A failed query or a
  // missing systemctl clears loaded and running and puts the reason into the detail.
  const Case cases[] = {
      {ProgramOutput{"LoadState=loaded\nActiveState=failed\nMainPID=0\nUnitFileState=enabled\n", "",
                     0},
       true, false, std::nullopt,
       "the last run failed; see `journalctl --user -u kestrom-host.service`"},
      {ProgramOutput{"LoadState=loaded\nActiveState=active\nMainPID=+77\nUnitFileState=disabled\n",
                     "", 0},
       true, true, 77u, "not enabled at login (unit file state: disabled)"},
      {ProgramOutput{"LoadState=loaded\nActiveState=activating\nMainPID=x\nUnitFileState=enabled\n",
                     "", 0},
       true, true, std::nullopt, std::nullopt},
      {ProgramOutput{"", "Failed to connect to bus: No medium found\n", 1}, false, false,
       std::nullopt,
       "systemd user manager unavailable (exit 1: Failed to connect to bus: No medium found)"},
      {std::nullopt, false, false, std::nullopt,
       "systemctl is not installed; use `kestrom serve` under your own supervisor"},
  };
  for (const auto& c : cases) {
    RecordingRunner runner;
    // Without a rule the recording runner reports every program as not found, which is how the
    // last case plays a computer without systemctl.
    if (c.show) runner.script.push_back({"systemctl", {"--user", "show"}, *c.show});
    const LifecycleContext context{runner, env, 0ms};
    auto status = SystemdBackend(context).status(profile);
    ASSERT_TRUE(status);
    // Stays true in all cases, even without systemctl, because the unit file is on disk.
    EXPECT_TRUE(status->installed);
    EXPECT_EQ(status->loaded, c.loaded);
    EXPECT_EQ(status->running, c.running);
    EXPECT_EQ(status->pid, c.pid);
    EXPECT_EQ(status->detail, c.detail);
  }
}

TEST(Systemd, UnusableManagerAndMissingSystemctlRefuseInstallAndStart) {
  TempHome home;
  const LifecycleEnv env = env_for(home, LifecycleOs::Linux);
  const auto profile = profile_of("default", "/k");
  RecordingRunner runner;
  runner.answer("systemctl", {"--user"}, 0);
  // Added last, so it is tried before the general rule: only the probe fails, and any other
  // `systemctl --user` call would succeed. The refusal therefore has to come from the probe's
  // result.
  runner.answer("systemctl", {"--user", "show-environment"}, 1, "", "No user manager\n");
  const LifecycleContext context{runner, env, 0ms};
  SystemdBackend backend(context);
  auto installed = backend.install(profile);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind(), core::LibraryErrorKind::Unsupported);
  EXPECT_EQ(installed.error().message(),
            "systemd user services are not available in this session (exit 1: No user manager). "
            "Run `kestrom serve` under your own supervisor instead; on a server, an administrator "
            "can enable a user manager with `loginctl enable-linger <user>`");
  // start makes the same availability check as install, so it fails here although the start
  // command itself would be answered with 0.
  EXPECT_FALSE(backend.start(profile, {}));
  EXPECT_TRUE(backend.stop(profile, {})) << "stop runs without the availability check";

  // An empty script means systemctl itself is not found. That gives a different message from a
  // manager that is present but unusable, since the advice about lingering would not help.
  RecordingRunner none;
  const LifecycleContext bare{none, env, 0ms};
  auto missing = SystemdBackend(bare).install(profile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "systemctl is not available on this computer");
}

TEST(Systemd, ControlCharactersInPathsAreRefusedBeforeAnythingIsWritten) {
  TempHome home;
  const LifecycleEnv env = env_for(home, LifecycleOs::Linux);
  RecordingRunner runner;
  runner.answer("systemctl", {"--user"}, 0);
  const LifecycleContext context{runner, env, 0ms};
  // One newline in the executable, one carriage return in the folder and one NUL. In a unit file a
  // newline starts a new directive, so the text after it would take effect as an ExecStartPre of
  // its own. The length 8 keeps the NUL and the `x` behind it, which a plain C string would cut
  // off.
  for (const auto& profile : {profile_of("default", "/opt/k\nExecStartPre=/bin/evil"),
                              profile_of("work", "/k", std::string("/data/a\rb")),
                              profile_of("default", std::string("/opt/k\0x", 8))}) {
    auto installed = SystemdBackend(context).install(profile);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), core::LibraryErrorKind::Input);
    EXPECT_NE(installed.error().message().find("holds a control character"), std::string::npos);
    // The same refusal must hold for the plist; the Linux setting in the environment does not
    // matter, as the backend class is chosen directly.
    auto plist = LaunchdBackend(context).install(profile);
    ASSERT_FALSE(plist);
    EXPECT_EQ(plist.error().kind(), core::LibraryErrorKind::Input);
  }
  // Not even the parent folders may appear, so the path check has to come before any folder is
  // created. The empty call list below puts it before the availability probe too.
  EXPECT_FALSE(std::filesystem::exists(home.root() / ".config/systemd"));
  EXPECT_FALSE(std::filesystem::exists(home.root() / "Library/LaunchAgents"));
  EXPECT_TRUE(runner.calls.empty());
}

// systemd refuses to run an executable whose path holds a quote or a backslash, whatever the
// quoting: such a path is refused at install, with nothing written and nothing run.
TEST(Systemd, QuotesAndBackslashesInTheExecutableAreRefusedBeforeAnythingIsWritten) {
  TempHome home;
  const LifecycleEnv env = env_for(home, LifecycleOs::Linux);
  RecordingRunner runner;
  // Every systemctl call would succeed, so an install that got past the path check would go
  // through and show up in the folder and in the call list.
  runner.answer("systemctl", {"--user"}, 0);
  const LifecycleContext context{runner, env, 0ms};
  for (const std::string path : {"/opt/a\"b/kestrom", "/opt/it's/kestrom", "/opt/a\\b/kestrom"}) {
    auto installed = SystemdBackend(context).install(profile_of("default", path));
    ASSERT_FALSE(installed) << path;
    EXPECT_EQ(installed.error().kind(), core::LibraryErrorKind::Input);
    EXPECT_EQ(installed.error().message(),
              "the executable " + path +
                  " holds a quote or a backslash, which systemd cannot run; move kestrom to a "
                  "plain path first")
        << path;
  }
  EXPECT_FALSE(std::filesystem::exists(home.root() / ".config/systemd"));
  EXPECT_TRUE(runner.calls.empty());
}

// Every unit the backend would install for awkward but allowed paths, checked by systemd itself.
TEST(Systemd, SystemdAcceptsTheUnitsItIsGiven) {
  if (!std::filesystem::exists(kSystemdAnalyze)) GTEST_SKIP() << "systemd-analyze is not installed";
  TempHome home;
  const auto bin = home.root() / "bin";
  struct Case {
    std::string executable;
    std::optional<std::string> folder;
  };
  // `$HOME` and `%h` are names systemd would expand if they were not doubled. The last folder
  // holds quotes and a backslash: these are refused in the executable only, and as an argument
  // they just need escaping.
  const Case cases[] = {
      {(bin / "plain/kestrom").string(), std::nullopt},
      {(bin / "my kestrom/kestrom").string(), (home.root() / "data/my work").string()},
      {(bin / "a$b/kestrom").string(), (home.root() / "d/$HOME/$$x").string()},
      {(bin / "100%/kestrom").string(), (home.root() / "d/%h%%").string()},
      {(bin / "gr\u00fc/kestrom").string(), (home.root() / "d/it's \"q\" a\\b").string()},
  };
  const auto units = home.root() / "units";
  std::filesystem::create_directories(units);
  std::vector<std::filesystem::path> written;
  int n = 0;
  for (const Case& c : cases) {
    executable_write(c.executable);
    // The counter gives the profiles the names p1 to p5, so each unit gets a file name of its own
    // and all of them can be checked in one systemd-analyze run.
    const auto profile = profile_of("p" + std::to_string(++n), c.executable, c.folder);
    const auto unit = units / service_unit_name(profile, LifecycleOs::Linux);
    std::ofstream(unit, std::ios::binary) << systemd_unit_render(profile);
    EXPECT_EQ(systemd_unit_executable(systemd_unit_render(profile)), c.executable);
    written.push_back(unit);
  }
  EXPECT_EQ(systemd_verify_complaints(home, written), "");
}

TEST(Systemd, LingerIsOnOnlyForExactlyLingerYes) {
  struct Case {
    std::optional<ProgramOutput> output;
    LingerState state;
  };
  // Blanks around the line are ignored. Exit status 1 gives Unknown even though the text says yes,
  // and so does a missing loginctl: Off is reserved for an answer that really says no.
  const Case cases[] = {
      {ProgramOutput{"  Linger=yes \n", "", 0}, LingerState::On},
      {ProgramOutput{"Linger=no\n", "", 0}, LingerState::Off},
      {ProgramOutput{"Linger=yes\n", "", 1}, LingerState::Unknown},
      {std::nullopt, LingerState::Unknown},
  };
  for (const auto& c : cases) {
    RecordingRunner runner;
    if (c.output) runner.script.push_back({"loginctl", {"show-user", "ann"}, *c.output});
    EXPECT_EQ(loginctl_linger_state(runner, "ann"), c.state);
    EXPECT_EQ(runner.calls, std::vector<std::string>{"loginctl show-user ann --property=Linger"});
  }
}

// ---- launchd ---------------------------------------------------------------------------------

TEST(Launchd, PlistIsThirtyThreeCrlfLinesRunningTheSupervisor) {
  TempHome home;
  const LifecycleEnv env = env_for(home, LifecycleOs::MacOs);
  const auto plist = launchd_plist_render(env, profile_of("work", "/Apps/k", "/data/w"));
  const auto lines = crlf_lines(plist);
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[8], "\t<string>kestromai.host.work</string>");
  // The arguments are joined with bare LF, so all eight strings and the closing tag count as one
  // CRLF line. The total of 33 therefore does not change with the number of arguments.
  EXPECT_EQ(lines[11],
            "\t\t<string>/Apps/k</string>\n\t\t<string>service</string>\n"
            "\t\t<string>supervise</string>\n\t\t<string>serve</string>\n"
            "\t\t<string>--profile</string>\n\t\t<string>work</string>\n"
            "\t\t<string>--profile-dir</string>\n\t\t<string>/data/w</string>\n\t</array>");
  // The log file is named after the label, so two profiles in the same home do not write to the
  // same log.
  EXPECT_EQ(lines[28], "\t<string>" + home.root().string() +
                           "/Library/Logs/kestrom/kestromai.host.work.log</string>");
  EXPECT_EQ(lines[3].substr(0, 5), "     ");
  EXPECT_EQ(launchd_argument_lines({}), "");
}

TEST(Launchd, SubstitutionIsOnePassAndEscapingRoundTrips) {
  TempHome home;
  // A home folder whose name holds the other placeholders: each lands in the file as written.
  const auto odd_home = home.root() / "@ARGUMENTS@ & @LABEL@";
  std::filesystem::create_directories(odd_home);
  LifecycleEnv env = env_for(home, LifecycleOs::MacOs);
  env.home = odd_home.string();
  // Holds all the characters XML treats specially except `&`, which the home folder supplies, and
  // one more placeholder that must survive as plain text.
  const std::string executable = odd_home.string() + "/a<b>\"c'@LOG@/kestrom";
  const auto profile = profile_of("default", executable);
  const auto plist = launchd_plist_render(env, profile);
  EXPECT_EQ(crlf_lines(plist)[8], "\t<string>kestromai.host</string>");
  // A second pass over text already inserted would turn this `@LABEL@` into `kestromai.host` and
  // the log path would point to a folder that does not exist.
  EXPECT_NE(plist.find("&amp; @LABEL@/Library/Logs"), std::string::npos) << plist;
  EXPECT_NE(plist.find("a&lt;b&gt;&quot;c'@LOG@/kestrom"), std::string::npos) << plist;
  EXPECT_EQ(launchd_plist_executable(plist), executable);
  // The ampersands brought in by the other escapes must not be escaped again: `<` gives `&lt;`,
  // not `&amp;lt;`. The apostrophe is left alone.
  EXPECT_EQ(xml_escape("&<>\"'"), "&amp;&lt;&gt;&quot;'");

  RecordingRunner runner;
  // The user id is needed for the launchd domain, `gui/501` with this answer.
  runner.answer("id", {"-u"}, 0, "501\n");
  // A `print` that fails means the agent is not loaded. Status turns that into `loaded` being
  // false and does not report an error.
  runner.answer("launchctl", {"print"}, 113);
  const LifecycleContext context{runner, env, 0ms};
  LaunchdBackend backend(context);
  ASSERT_EQ(testing::ok_value(backend.install(profile)), true);
  // The second install finds the same text in the file and reports that nothing changed, which
  // also shows that rendering the odd paths gives the same result each time.
  ASSERT_EQ(testing::ok_value(backend.install(profile)), false);
  auto status = backend.status(profile);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->current);
  EXPECT_FALSE(status->loaded);
  EXPECT_EQ(status->executable, executable);
}

TEST(Launchd, StatusStartAndStopThroughLaunchctl) {
  TempHome home;
  const LifecycleEnv env = env_for(home, LifecycleOs::MacOs);
  const auto profile = profile_of("default", "/Applications/Kestrom.app/Contents/MacOS/kestrom");
  RecordingRunner runner;
  runner.answer("id", {"-u"}, 0, "501\n");
  runner.answer("launchctl", {"print"}, 0,
                "gui/501/kestromai.host = {\n\tstate = running\n\tpid = 4242\n}\n");
  runner.answer("launchctl", {"kickstart"}, 0);
  // launchd gives this answer where the user has no graphical session, as over SSH. It must become
  // Unsupported, not Internal, because the command did run and the session is what does not fit.
  runner.answer("launchctl", {"bootstrap"}, 5, "",
                "Bootstrap failed: 125: Domain does not support specified action\n");
  runner.answer("launchctl", {"bootout"}, 0);
  const LifecycleContext context{runner, env, 0ms};
  LaunchdBackend backend(context);
  auto status = backend.status(profile);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->loaded);
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->pid, 4242u);
  // No plist was written in this test: `installed` follows the file and `loaded` follows
  // launchctl, so an agent can be loaded without being installed.
  EXPECT_FALSE(status->installed);

  runner.calls.clear();
  // start chooses its command by the status passed in and does not ask launchctl again. A loaded
  // agent is kicked off by its service name; one that is not loaded is bootstrapped from its plist
  // path.
  EXPECT_TRUE(backend.start(profile, *status));
  EXPECT_EQ(runner.calls.back(), "launchctl kickstart gui/501/kestromai.host");
  ServiceStatus unloaded;
  auto ssh = backend.start(profile, unloaded);
  ASSERT_FALSE(ssh);
  EXPECT_EQ(ssh.error().kind(), core::LibraryErrorKind::Unsupported);
  EXPECT_EQ(runner.calls.back(), "launchctl bootstrap gui/501 " + home.root().string() +
                                     "/Library/LaunchAgents/kestromai.host.plist");
  runner.calls.clear();
  EXPECT_TRUE(backend.stop(profile, unloaded));
  // The list is empty altogether, so not even the `id -u` lookup runs when there is nothing to
  // stop.
  EXPECT_TRUE(runner.calls.empty()) << "an unloaded agent needs no bootout";
  EXPECT_TRUE(backend.stop(profile, *status));
  EXPECT_EQ(runner.calls.back(), "launchctl bootout gui/501/kestromai.host");

  RecordingRunner named;
  // The exit status is 0 but the output is no number. It must be refused, or `gui/ann` would be
  // used as a domain; the error therefore reads `exit 0`.
  named.answer("id", {"-u"}, 0, "ann\n");
  auto domain = launchd_gui_domain(named);
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().message(), "id -u failed (exit 0: ann)");
}

// ---- Run key ---------------------------------------------------------------------------------

TEST(RunKey, QuotingAndSplittingRoundTrip) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  // Only an empty argument or one with a blank, a tab or a quote is quoted. Backslashes stand for
  // themselves unless a quote follows: the last one in `C:\My Profiles\` is doubled so that it
  // does not escape the closing quote, and in `a\"b c` the backslash is doubled and the quote gets
  // one more, three in all.
  const Case cases[] = {
      {"serve", "serve"},
      {"", "\"\""},
      {"C:\\My Profiles\\", "\"C:\\My Profiles\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b c", "\"a\\\\\\\"b c\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\plain\\path", "C:\\plain\\path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_command_line_argument(c.argument), c.quoted) << c.argument;
    // The program name in front puts the tested text in second place, where the rules for
    // arguments apply; the first word of a command line is split by simpler ones.
    const auto split = split_command_line("prog.exe " + c.quoted);
    ASSERT_EQ(split.size(), 2u) << c.quoted;
    EXPECT_EQ(split[1], c.argument);
  }
  struct SplitCase {
    std::string line;
    std::vector<std::string> arguments;
  };
  // An empty line still gives one empty word. The quoted program ends at its closing quote, so
  // `next` starts a new word without a blank between them. A doubled quote inside quotes gives one
  // quote, and three backslashes before a quote give one backslash and a literal quote.
  const SplitCase splits[] = {
      {"", {""}},
      {"\"C:\\a b\\x.exe\"next arg", {"C:\\a b\\x.exe", "next", "arg"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \\\\\\\"x", {"p", "\\\"x"}},
      {"p \"\"", {"p", ""}},
      {"  p a\\b  ", {"p", "a\\b"}},
  };
  for (const auto& s : splits) EXPECT_EQ(split_command_line(s.line), s.arguments) << s.line;

  LifecycleEnv env;
  env.os = LifecycleOs::Windows;
  env.home = "C:\\Users\\ann";
  // With no system root set, C:\Windows is used. The two program paths are quoted even without
  // blanks, while plain arguments such as `serve` are not.
  EXPECT_EQ(run_key_command_line(env, profile_of("default", "C:\\Tools\\kestrom.exe")),
            "\"C:\\Windows\\System32\\conhost.exe\" --headless \"C:\\Tools\\kestrom.exe\" serve "
            "--supervised");
  const auto line = run_key_command_line(
      env, profile_of("work", "C:\\Tools\\kestrom.exe", "C:\\Data\\My Profiles\\work"));
  // Compared after splitting, so the test checks what the started program receives: the folder
  // with a blank must come back as one argument.
  EXPECT_EQ(
      split_command_line(line),
      (std::vector<std::string>{"C:\\Windows\\System32\\conhost.exe", "--headless",
                                "C:\\Tools\\kestrom.exe", "serve", "--profile", "work",
                                "--profile-dir", "C:\\Data\\My Profiles\\work", "--supervised"}));
}

TEST(RunKey, RegQueryOutputIsParsed) {
  // The first row's name merely begins with the wanted one, so names must match as a whole. The
  // second has the right name but another type and is passed over, not taken as the answer. The
  // last ends in blanks and CRLF, which must not become part of the value.
  const std::string output =
      "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
      "    kestrom-host-work    REG_SZ    \"C:\\w\\conhost.exe\" --headless \"C:\\k.exe\" serve\r\n"
      "    kestrom-host    REG_EXPAND_SZ    x\r\n"
      "    kestrom-host    REG_SZ    \"C:\\Windows\\System32\\conhost.exe\" --headless "
      "\"C:\\Tools\\kestrom.exe\" serve --supervised  \r\n";
  EXPECT_EQ(reg_query_value_data(output, "kestrom-host"),
            "\"C:\\Windows\\System32\\conhost.exe\" --headless \"C:\\Tools\\kestrom.exe\" serve "
            "--supervised");
  EXPECT_EQ(reg_query_value_data(output, "kestrom-host-work"),
            "\"C:\\w\\conhost.exe\" --headless \"C:\\k.exe\" serve");
  EXPECT_EQ(reg_query_value_data("    kestrom-host    REG_EXPAND_SZ    x\r\n", "kestrom-host"),
            std::nullopt);

  LifecycleEnv env;
  env.os = LifecycleOs::Windows;
  env.home = "C:\\Users\\ann";
  RecordingRunner runner;
  runner.answer("reg", {"query"}, 0, output);
  // An empty list of leading arguments matches any call. The empty output means no host process
  // was found, hence `running` is false below.
  runner.answer("powershell", {}, 0, "");
  const LifecycleContext context{runner, env, 0ms};
  RunKeyBackend backend(context);
  auto status = backend.status(profile_of("default", "C:\\Tools\\kestrom.exe"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->installed);
  EXPECT_TRUE(status->current);
  // The registered command starts with conhost.exe, but the executable reported is the one behind
  // `--headless`.
  EXPECT_EQ(status->executable, "C:\\Tools\\kestrom.exe");
  EXPECT_EQ(status->definition,
            "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\kestrom-host");
  EXPECT_FALSE(status->running);
}

TEST(RunKey, ProcessQueryRefusesNamesThatWouldChangeIt) {
  // The name is placed inside a single-quoted filter value within a double-quoted PowerShell
  // string. A single quote would end the value, a double quote would end the string, and `$` or a
  // backtick would be interpreted by PowerShell.
  for (const std::string name :
       {"kes'trom.exe", "kes$trom.exe", "kes`trom.exe", "kes\"trom.exe", "", "a\nb.exe"}) {
    EXPECT_EQ(run_key_process_query(name), std::nullopt) << name;
  }
  const auto query = run_key_process_query("kestrom.exe");
  ASSERT_TRUE(query);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test; what follows the pipe sign is left open.
  EXPECT_EQ(query->rfind("Get-CimInstance Win32_Process -Filter \"Name='kestrom.exe'\" |", 0), 0u);

  LifecycleEnv env;
  env.os = LifecycleOs::Windows;
  env.home = "C:\\Users\\ann";
  RecordingRunner runner;
  const LifecycleContext context{runner, env, 0ms};
  RunKeyBackend backend(context);
  // The refused name comes back as a successful, empty list, so the caller sees no running host
  // instead of an error.
  auto found = backend.host_processes(profile_of("default", "C:\\T\\kes$trom.exe"));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(runner.calls.empty()) << "no PowerShell runs for such a name";
}

TEST(RunKey, HostProcessLinesMatchOnlyThisProfilesHeadlessHosts) {
  const auto work = profile_of("work", "C:\\Tools\\kestrom.exe", "C:\\Data\\Work");
  // Forward slashes and different letter case on purpose: the paths must be compared the way
  // Windows treats them, not byte by byte.
  const std::string parent =
      "\"C:\\Windows\\System32\\conhost.exe\" --headless \"c:/tools/KESTROM.exe\" serve";
  struct Case {
    std::string line;
    std::optional<std::uint32_t> id;
  };
  // A line holds the process id, the parent's command line and the process's own, separated by
  // tabs. The first two match despite a trailing CR, a plus sign, a trailing backslash and another
  // order of options. The others fail on another profile, a `--temporary` host, a parent that is
  // empty or no headless conhost, an unreadable id or missing tabs.
  const Case cases[] = {
      {"812\t" + parent +
           "\tkestrom.exe serve --profile work --profile-dir c:\\data\\work\\ --supervised\r",
       812u},
      {"+813\t" + parent +
           "\tkestrom.exe serve --supervised --profile-dir C:/Data/Work --profile work",
       813u},
      {"814\t" + parent + "\tkestrom.exe serve --profile other --profile-dir C:\\Data\\Work",
       std::nullopt},
      {"815\t" + parent +
           "\tkestrom.exe serve --profile work --profile-dir C:\\Data\\Work --temporary",
       std::nullopt},
      {"816\t\tkestrom.exe serve --profile work --profile-dir C:\\Data\\Work", std::nullopt},
      {"817\tcmd.exe /c x\tkestrom.exe serve --profile work --profile-dir C:\\Data\\Work",
       std::nullopt},
      {"99\t" + parent + "\tkestrom.exe serve --profile work --profile-dir C:\\Data\\Work",
       std::nullopt},
      {"x1\t" + parent + "\tkestrom.exe serve --profile work", std::nullopt},
      {"818 no tabs", std::nullopt},
  };
  for (const auto& c : cases) {
    // The last argument is an id to leave out, here that of the row starting with 99, which has
    // the right parent, profile and folder.
    EXPECT_EQ(host_process_line_match(c.line, work, 99), c.id) << c.line;
  }
}

TEST(RunKey, InstallStopAndUninstallThroughReg) {
  LifecycleEnv env;
  env.os = LifecycleOs::Windows;
  env.home = "C:\\Users\\ann";
  // Replaces the default C:\Windows, so the conhost path in the registry value and in the spawned
  // command must both begin with this folder.
  env.system_root = "D:\\Win";
  const auto profile = profile_of("default", "C:\\Tools\\kestrom.exe");
  RecordingRunner runner;
  // A failed query stands for a value that does not exist, so install has something to write and
  // uninstall, at the end, has nothing to delete.
  runner.answer("reg", {"query"}, 1);
  runner.answer("reg", {"add"}, 0);
  runner.answer(
      "powershell", {}, 0,
      "700\t\"D:\\Win\\System32\\conhost.exe\" --headless \"C:\\Tools\\kestrom.exe\" serve\t"
      "C:\\Tools\\kestrom.exe serve --supervised\r\n");
  // A failing taskkill must not fail the stop: the call below is still expected to succeed with
  // this answer.
  runner.answer("taskkill", {}, 128);
  const LifecycleContext context{runner, env, 0ms};
  RunKeyBackend backend(context);
  ASSERT_EQ(testing::ok_value(backend.install(profile)), true);
  // The recorder joins arguments with blanks and adds no quotes, so the quotes seen here belong to
  // the registered command line itself.
  EXPECT_EQ(runner.calls[2],
            "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v kestrom-host /t "
            "REG_SZ /d \"D:\\Win\\System32\\conhost.exe\" --headless \"C:\\Tools\\kestrom.exe\" "
            "serve --supervised /f");
  ASSERT_TRUE(backend.start(profile, {}));
  // No quotes this time: spawn gets the program and its arguments as separate strings, so nothing
  // has to be quoted for a later split.
  EXPECT_EQ(runner.spawned.back(),
            "D:\\Win\\System32\\conhost.exe --headless C:\\Tools\\kestrom.exe serve --supervised");
  // No host answers on the pipe (no such folder here), so the processes are ended with taskkill.
  runner.calls.clear();
  ASSERT_TRUE(backend.stop(profile, {}));
  // The id is the first field of the line scripted for PowerShell above, so this also shows that
  // the line was recognised as a host of this profile.
  EXPECT_EQ(runner.calls.back(), "taskkill /PID 700 /F");
  runner.calls.clear();
  EXPECT_EQ(testing::ok_value(backend.uninstall(profile)), false);
  EXPECT_EQ(runner.calls.size(), 1u) << "no value, no delete";
}

}  // namespace
}  // namespace kestrom::lifecycle
