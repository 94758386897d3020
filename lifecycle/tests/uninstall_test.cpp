// The uninstall plan against real folders: the dry run changes nothing and names what it would do,
// a service of another installation is left alone and listed, the real run turns background sync
// off through the service verbs, and the program file is deleted only when asked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/lifecycle/installation.hpp"
#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/lifecycle/uninstall.hpp"

namespace kestrom::lifecycle {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;

// Logs the calls that change the service, but not status(). An empty log after a real run
// therefore means that the service was left alone.
class UninstallBackend final : public ServiceBackend {
 public:
  ServiceStatus state;
  std::vector<std::string> calls;
  std::string_view name() const override { return "fake manager"; }
  Result<ServiceStatus, core::LibraryError> status(const LifecycleProfile&) override {
    return state;
  }
  Result<bool, core::LibraryError> install(const LifecycleProfile&) override {
    calls.emplace_back("install");
    return false;
  }
  Result<void, core::LibraryError> start(const LifecycleProfile&, const ServiceStatus&) override {
    calls.emplace_back("start");
    return {};
  }
  Result<void, core::LibraryError> stop(const LifecycleProfile&, const ServiceStatus&) override {
    calls.emplace_back("stop");
    state.running = false;
    return {};
  }
  Result<bool, core::LibraryError> uninstall(const LifecycleProfile&) override {
    calls.emplace_back("uninstall");
    // After this the service reads as not installed, so a later plan would have nothing to turn
    // off.
    state = ServiceStatus{};
    return true;
  }
};

// Starts no process at all. Both calls return at once with fixed values, so an uninstall in these
// tests cannot reach the real service manager or a package manager.
class NothingRuns final : public CommandRunner {
 public:
  Result<ProgramOutput, platform::ProcessRunError> run(std::string_view,
                                                       const std::vector<std::string>&) override {
    return ProgramOutput{"", "", 1};
  }
  Result<std::uint32_t, platform::ProcessRunError> spawn(std::string_view,
                                                         const std::vector<std::string>&) override {
    return 1u;
  }
};

// The home folder, profile folder and environment are made up, but the program is the running test
// itself, found by the real detection. That is why SetUp checks the channel before any test may
// apply an uninstall.
class Uninstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/kestrom-uninstall-XXXXXX";
    // Resolves links in the temporary path, as on macOS where the temporary folder lies behind
    // one. Otherwise the same file could appear under two spellings and not be shortened to ~.
    root = fs::canonical(::mkdtemp(pattern.data()));
    home = root / "home";
    // The skills folder exists so that the "kept" list has a real folder to name.
    fs::create_directories(home / ".claude" / "skills");
    profile_folder = home / ".local" / "state" / "kestrom" / "default";
    fs::create_directories(profile_folder);
    variables = {{"HOME", home.string()}, {"LOCALAPPDATA", (home / ".local" / "state").string()}};
    // The environment is read from the map and not from the process, so variables of the machine
    // running the tests have no influence.
    auto lookup = [this](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(std::string(name));
      // Both branches need a common type, so the value is wrapped explicitly to match the empty
      // optional.
      return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    env = *lifecycle_env_from_lookup(lookup, LifecycleOs::Linux);
    program = *installation_detect_current(env);
    // The real runs delete the running program unless it is a development build: a test
    // program built outside a "build" folder would delete itself.
    if (program.channel != InstallationChannel::Development) {
      // A skip in SetUp keeps the test body from running, while TearDown still removes the folder.
      GTEST_SKIP() << program.executable << " is not a development build";
    }
  }
  void TearDown() override { fs::remove_all(root); }
  Result<UninstallReport, core::LibraryError> run(UninstallMode mode) {
    const LifecycleContext context{runner, env, std::chrono::milliseconds(200)};
    UninstallOptions options;
    options.mode = mode;
    // Set for every run, so each test also asks for the program to be deleted. A development build
    // must survive that.
    options.remove_binary = true;
    return lifecycle_uninstall(context, options, &backend);
  }

  fs::path root;
  fs::path home;
  fs::path profile_folder;
  std::map<std::string, std::string> variables;
  LifecycleEnv env;
  Installation program;
  NothingRuns runner;
  UninstallBackend backend;
};

TEST_F(Uninstall, TheDryRunNamesThePlanAndChangesNothing) {
  backend.state.installed = true;
  // A service counts as ours when its executable is the detected program, so the plan offers to
  // turn it off.
  backend.state.executable = program.executable;
  auto plan = run(UninstallMode::DryRun);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // The service is installed and ours, yet a dry run may only read its status.
  EXPECT_TRUE(backend.calls.empty());
  // A development build is never deleted, even with --remove-binary.
  EXPECT_EQ(plan->text,
            "Your skills stay where they are, on this computer and in your account. Uninstalling "
            "never removes them.\n\nThis will:\n  - Turn off background sync\nAlso kept:\n"
            "  - Local records, reviews and recovery copies in ~/.local/state/kestrom/default. "
            "Reinstalling offers to continue this setup or start fresh\nThen:\n"
            "  - Remove the program: " +
                package_manager_removal_hint(program.channel,
                                             display_path_home_relative(env, program.executable)) +
                "\nRun `kestrom self uninstall --yes` to go ahead.\n");
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan->json.as_object()) keys.push_back(std::string(key));
  // Fixes the full set of top-level keys and their alphabetical order. A key added to the report
  // has to be added here as well.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"channel", "done", "dryRun", "kept", "next", "planned"}));
  EXPECT_EQ(plan->json.find("channel")->as_string(), "development");
  EXPECT_TRUE(plan->json.find("dryRun")->as_bool());
  EXPECT_EQ(contracts::json::to_json(*plan->json.find("done")), "[]");
  // The JSON lists more than the text above, which shows only the local records under "Also kept".
  // The two lists must be updated separately.
  EXPECT_EQ(
      contracts::json::to_json(*plan->json.find("kept")),
      R"(["Claude Code skills in ~/.claude/skills: untouched","Every skill folder kestrom managed stays where it is, with its current contents","Local records, reviews and recovery copies in ~/.local/state/kestrom/default. Reinstalling offers to continue this setup or start fresh","Your synced skills in your Kestrom account"])");
  EXPECT_TRUE(fs::exists(program.executable));
  EXPECT_TRUE(fs::exists(profile_folder));
}

TEST_F(Uninstall, AnotherInstallationsServiceIsLeftAloneAndTheRealRunTurnsOursOff) {
  const fs::path other = home / "other" / "kestrom";
  fs::create_directories(other.parent_path());
  std::ofstream(other) << "#!/bin/sh\n";
  backend.state.installed = true;
  // The path is the only thing that makes this service foreign; the rest of the state is the same
  // as for our own.
  backend.state.executable = other.string();
  auto theirs = run(UninstallMode::Apply);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
  // This was a real run and not a dry one, so the empty log shows that ownership alone held it
  // back.
  EXPECT_TRUE(backend.calls.empty());
  EXPECT_NE(theirs->text.find("Also kept:\n  - The background service, which belongs to another "
                              "installation (~/other/kestrom)\n"),
            std::string::npos)
      << theirs->text;
  EXPECT_NE(theirs->text.find("To uninstall:\n"), std::string::npos);

  // Now the same service runs our program, so the next run must act on it.
  backend.state.executable = program.executable;
  backend.state.running = true;
  auto ours = run(UninstallMode::Apply);
  ASSERT_TRUE(ours.has_value()) << ours.error().message();
  // The service runs, so it is stopped first and its definition is removed after that.
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"stop", "uninstall"}));
  EXPECT_FALSE(ours->json.find("dryRun")->as_bool());
  EXPECT_EQ(contracts::json::to_json(*ours->json.find("done")),
            R"(["Turned off background sync"])");
  EXPECT_NE(ours->text.find("Done:\n  - Turned off background sync\n"), std::string::npos);
  // The closing hint to add --yes belongs to the dry run; after a real run it would be misleading.
  EXPECT_EQ(ours->text.find("to go ahead"), std::string::npos);
}

TEST_F(Uninstall, TheDesktopsAutostartEntryGoesAndTheSystemsMenuEntryStays) {
  const fs::path autostart = home / ".config" / "autostart" / "kestrom-desktop.desktop";
  // What the install placed in the system's folders is the package's to remove, never ours.
  const fs::path menu_entry = root / "usr" / "share" / "applications" / "kestrom-desktop.desktop";
  // Both entries have the same file name and contents and differ only in the folder, so a cleanup
  // that searched by name would be caught.
  for (const fs::path& entry : {autostart, menu_entry}) {
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << "[Desktop Entry]\n";
  }
  auto plan = run(UninstallMode::DryRun);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // The raw string needs the delimiter j because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(
      contracts::json::to_json(*plan->json.find("planned")),
      R"j(["Stop starting the Kestrom tray at sign-in (remove ~/.config/autostart/kestrom-desktop.desktop)"])j");
  // The plan names the entry but leaves the file. The real run below removes it and reports the
  // same path in the past tense.
  EXPECT_TRUE(fs::exists(autostart));
  auto done = run(UninstallMode::Apply);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(
      contracts::json::to_json(*done->json.find("done")),
      R"j(["Stopped starting the Kestrom tray at sign-in (removed ~/.config/autostart/kestrom-desktop.desktop)"])j");
  EXPECT_FALSE(fs::exists(autostart));
  // Lies outside the home folder, in a made-up system tree, and must remain after the real run.
  EXPECT_TRUE(fs::exists(menu_entry));
  // Under XDG_CONFIG_HOME when that is set.
  const fs::path config = root / "config";
  fs::create_directories(config / "autostart");
  std::ofstream(config / "autostart" / "kestrom-desktop.desktop") << "[Desktop Entry]\n";
  // Changed directly in env, since the lookup ran only once in SetUp. The next run copies the new
  // value into its context.
  env.config_home = config.string();
  ASSERT_TRUE(run(UninstallMode::Apply).has_value());
  EXPECT_FALSE(fs::exists(config / "autostart" / "kestrom-desktop.desktop"));
}

TEST_F(Uninstall, TheProgramFileIsDeletedOnlyWhereItIs) {
  // A stand-alone file is used because the detected program is this test and must not be deleted.
  const fs::path copy = root / "kestrom";
  std::ofstream(copy) << "x";
  auto deleted = binary_remove_or_rename(LifecycleOs::Linux, copy.string());
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(*deleted, "Deleted " + copy.string());
  EXPECT_FALSE(fs::exists(copy));
  // The second call finds no file and must fail, unlike remove_file_if_exists, which treats a
  // missing file as a success.
  auto missing = binary_remove_or_rename(LifecycleOs::Linux, copy.string());
  ASSERT_FALSE(missing.has_value());
  // Only the action and the path are fixed. The reason after the colon is left open, as its
  // wording comes from the system.
  EXPECT_TRUE(missing.error().message().starts_with("delete " + copy.string() + ": "));
}

}  // namespace
}  // namespace kestrom::lifecycle
