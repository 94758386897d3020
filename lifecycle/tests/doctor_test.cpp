// The doctor against real folders in a temporary home: the order of its report, the home shown as
// "~" in text and JSON, the offline run, the linger note only for a service that is set up, the
// network problem with its proxy note, and the direct network probe itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/lifecycle/doctor.hpp"
#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/lifecycle/service.hpp"

namespace kestrom::lifecycle {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;

// Records each program run; `loginctl` answers as scripted, every other program is missing.
class DoctorRunner final : public CommandRunner {
 public:
  // One entry for each run, the program and its arguments joined by single spaces, so a test can
  // compare a whole command line.
  std::vector<std::string> calls;
  // While this is unset, loginctl is reported as missing like every other program.
  std::optional<std::string> linger_answer;
  Result<ProgramOutput, platform::ProcessRunError> run(
      std::string_view program, const std::vector<std::string>& arguments) override {
    std::string call(program);
    for (const auto& a : arguments) call += " " + a;
    // Recorded before the answer is chosen, so calls also shows programs that were not found.
    calls.push_back(call);
    if (program == "loginctl" && linger_answer) return ProgramOutput{*linger_answer, "", 0};
    return unexpected(platform::ProcessRunError{platform::ProcessRunError::Kind::NotFound,
                                                platform::Cause::os(ENOENT)});
  }
  Result<std::uint32_t, platform::ProcessRunError> spawn(std::string_view,
                                                         const std::vector<std::string>&) override {
    // A fixed process number; nothing is started, and spawns are not added to calls.
    return 1u;
  }
};

// A service manager that reports whatever the test has put into state. The other operations
// succeed without changing it, so the doctor sees the same service however often it asks.
class DoctorBackend final : public ServiceBackend {
 public:
  ServiceStatus state;
  std::string_view name() const override { return "fake manager"; }
  Result<ServiceStatus, core::LibraryError> status(const LifecycleProfile&) override {
    return state;
  }
  Result<bool, core::LibraryError> install(const LifecycleProfile&) override { return false; }
  Result<void, core::LibraryError> start(const LifecycleProfile&, const ServiceStatus&) override {
    return {};
  }
  Result<void, core::LibraryError> stop(const LifecycleProfile&, const ServiceStatus&) override {
    return {};
  }
  Result<bool, core::LibraryError> uninstall(const LifecycleProfile&) override { return false; }
};

// Takes the place of the real probe through DoctorSeams, so the fixture's tests need no network.
// It has the shape of a failed check: a detail and a host, but no ms.
Value unreachable_probe(std::string_view host) {
  Value record = Value::object();
  record.set("detail", Value::string("name lookup failed: nope"));
  record.set("host", Value::string(std::string(host)));
  record.set("reachable", Value::boolean(false));
  return record;
}

// Each test gets its own temporary home, variables and os-release file. A test changes these
// members or the fake backend first and then calls run, which builds the environment anew from
// them.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's final name over the six X characters, so the pattern has to be a
    // writable string.
    std::string pattern = fs::temp_directory_path().string() + "/kestrom-doctor-XXXXXX";
    // Resolves symbolic links in the temporary path, so that paths built from root match paths a
    // program has resolved.
    root = fs::canonical(::mkdtemp(pattern.data()));
    home = root / "home";
    // These two folders are the ones the report is expected to call ready, and the test of
    // agentRoots counts exactly two.
    fs::create_directories(home / ".claude" / "skills");
    fs::create_directories(home / ".agents" / "skills");
    // The profiles live under the home, as they do by default on Linux.
    variables = {{"HOME", home.string()},
                 {"LOCALAPPDATA", (home / ".local" / "state").string()},
                 {"USER", "ann"},
                 {"PATH", "/nonexistent-bin"}};
    os_release = root / "os-release";
    // The quotes and the carriage return are deliberate: the report must show the name without
    // either.
    std::ofstream(os_release) << "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12\"\r\n";
  }
  void TearDown() override { fs::remove_all(root); }

  // Runs the doctor as on Linux with every outside source replaced: variables, programs, service
  // manager, network and os-release. With proxy set, the lookup also answers for HTTPS_PROXY.
  Result<LifecycleOutput, core::LibraryError> run(const DoctorOptions& options,
                                                  bool proxy = false) {
    auto lookup = [this, proxy](std::string_view name) -> std::optional<std::string> {
      if (proxy && name == "HTTPS_PROXY") return std::string();
      auto it = variables.find(std::string(name));
      return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    env = *lifecycle_env_from_lookup(lookup, LifecycleOs::Linux);
    const LifecycleContext context{runner, env, std::chrono::seconds(1)};
    DoctorSeams seams;
    seams.backend = &backend;
    seams.network_check = &unreachable_probe;
    seams.os_release_path = os_release.string();
    return run_doctor(context, options, seams);
  }

  fs::path root;
  fs::path home;
  fs::path os_release;
  std::map<std::string, std::string> variables;
  LifecycleEnv env;
  DoctorRunner runner;
  DoctorBackend backend;
};

TEST_F(Doctor, ChecksRunInOrderAndTheHomeIsShownAsTilde) {
  auto report = run(DoctorOptions{.offline = true});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const std::string& text = report->text;
  // The first piece spells out the version and the machine type, so this list has to change with
  // either of them.
  const std::vector<std::string> in_order = {
      "kestrom 0.2.36 (preview) on Debian GNU/Linux 12 (x86_64)\n",
      "This program: ",
      "Engine: follows this installation\n",
      "Background sync: off; turn it on with `kestrom service enable`\n",
      "Skill folders:\n  Claude Code: ~/.claude/skills (ready)\n",
      "  Shared library: ~/.agents/skills (ready)\n",
      "Sign-in is kept in: passphrase vault\n",
      "Connection to api.kestrom.dev: not checked (--offline)\n",
      "\nNo problems found.\n",
      "Note: This program's folder is not in your PATH\n",
      "Your home folder is shown as ~. Add --include-paths to show full paths.\n",
      "Add --verbose for the technical details.\n"};
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    // Each search starts where the previous match ended, so a piece that is present but too early
    // in the text fails as well.
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\n---\n" << text;
    at = found + piece.size();
  }
  const Value& json = report->json;
  EXPECT_TRUE(json.find("redacted")->as_bool());
  EXPECT_EQ(json.find("stateDir")->as_string(), "~/.local/state/kestrom/default");
  // Offline, the key stays and holds an empty array.
  EXPECT_EQ(contracts::json::to_json(*json.find("network")), "[]");
  const auto& roots = json.find("filesystem")->find("agentRoots")->as_array();
  ASSERT_EQ(roots.size(), 2u);
  // The JSON calls this folder's agent Agents, while the text above shows the same folder as
  // "Shared library".
  EXPECT_EQ(roots[1].find("agent")->as_string(), "Agents");
  for (const Value& root_item : roots) {
    EXPECT_TRUE(root_item.find("path")->as_string().starts_with("~/"))
        << root_item.find("path")->as_string();
  }
  // The loginctl question belongs to a service that is set up: none is, so none was asked.
  EXPECT_TRUE(runner.calls.empty());

  // The same home again, now with full paths: redacted turns false, stateDir starts at the real
  // home, and the note about ~ is gone.
  auto full = run(DoctorOptions{.offline = true, .include_paths = true});
  ASSERT_TRUE(full.has_value());
  EXPECT_FALSE(full->json.find("redacted")->as_bool());
  EXPECT_EQ(full->json.find("stateDir")->as_string(),
            (home / ".local" / "state" / "kestrom" / "default").string());
  EXPECT_EQ(full->text.find("Your home folder is shown as ~."), std::string::npos);
}

TEST_F(Doctor, ProblemsAreFindingsAndLingerFollowsTheService) {
  // Without a PRETTY_NAME line the report falls back to plain Linux, although NAME is present.
  std::ofstream(os_release, std::ios::trunc) << "NAME=Plain\n";
  // Installed and current, but not marked as running, which gives "set up but not running" below.
  backend.state.installed = true;
  backend.state.current = true;
  // This path is never created, so the report must find that the service's program no longer
  // exists.
  backend.state.executable = (home / "gone" / "kestrom").string();
  runner.linger_answer = "Linger=no\n";
  auto report = run(DoctorOptions{.verbose = true}, /*proxy=*/true);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  const std::string& text = report->text;
  EXPECT_NE(text.find("on Linux (x86_64)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Background sync: set up but not running"), std::string::npos);
  EXPECT_NE(text.find("  Network: api.kestrom.dev name lookup failed: nope\n"
                      "  Network: staging.api.kestrom.dev name lookup failed: nope\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Needs attention:\n  - The background service runs ~/gone/kestrom, which no "
                      "longer exists"),
            std::string::npos)
      << text;
  // The finding comes from the failed probe, and its second half appears because this run has a
  // proxy variable.
  EXPECT_NE(text.find("  - api.kestrom.dev is not reachable from here; a proxy is configured, "
                      "which this direct check does not use\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Note: The host stops when you log out."), std::string::npos) << text;
  ASSERT_EQ(runner.calls.size(), 1u);
  // The user name comes from USER in the fixture's variables, not from the account running the
  // test.
  EXPECT_EQ(runner.calls[0], "loginctl show-user ann --property=Linger");
  EXPECT_EQ(report->json.find("network")->as_array().size(), 2u);
  // Two problems, the missing program and the unreachable api.kestrom.dev. The staging host failed
  // too and is among the two network records, but it adds no problem.
  EXPECT_EQ(report->json.find("problems")->as_array().size(), 2u);
}

// The capital W breaks the profile name rule, so the caller gets an input error and no report,
// instead of a finding inside one.
TEST_F(Doctor, AnInvalidProfileEndsTheRun) {
  auto report = run(DoctorOptions{.profile = std::string("Work"), .offline = true});
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind(), core::LibraryErrorKind::Input);
}

TEST(DoctorPieces, PrettyNameAndTheNetworkProbe) {
  // The first PRETTY_NAME line wins over the later x, and its quotes and carriage return are
  // removed.
  EXPECT_EQ(os_release_pretty_name("A=1\nPRETTY_NAME=\"Debian 12\"\r\nPRETTY_NAME=x\n"),
            "Debian 12");
  EXPECT_EQ(os_release_pretty_name("PRETTY_NAME"), std::nullopt);  // shorter than 12: no line
  // An empty value is still a value: the result is an empty string, whereas a text without the
  // line gives nullopt.
  EXPECT_EQ(os_release_pretty_name("PRETTY_NAME="), "");
  EXPECT_EQ(os_release_pretty_name("PRETTY_NAME=a"), "a");
  EXPECT_EQ(os_release_pretty_name("NAME=Debian\n"), std::nullopt);

  // The .invalid ending is reserved and never registered, so the lookup fails with or without a
  // network.
  const Value missing = doctor_network_check("doctor-probe.invalid");
  EXPECT_FALSE(missing.find("reachable")->as_bool());
  // The time is present only for a host that was reached, so a reader must check for the key
  // first.
  EXPECT_EQ(missing.find("ms"), nullptr);
  EXPECT_EQ(missing.find("host")->as_string(), "doctor-probe.invalid");
  EXPECT_TRUE(missing.find("detail")->as_string().starts_with("name lookup failed: "));
  // Nothing listens on this computer's port 443 in a test: the connection is refused.
  const Value local = doctor_network_check("127.0.0.1");
  // Both outcomes are accepted, because some computers do have a server on port 443. A refusal
  // must name the connect step, and a success must carry its time.
  if (!local.find("reachable")->as_bool()) {
    EXPECT_TRUE(local.find("detail")->as_string().starts_with("could not connect to port 443: "))
        << local.find("detail")->as_string();
  } else {
    EXPECT_NE(local.find("ms"), nullptr);
  }
}

}  // namespace
}  // namespace kestrom::lifecycle
