// The desktop core against a real `kestrom serve` that it starts itself, on a home with twenty
// skills: the snapshot lists them all, a switch turns one off for Codex as the host then lists
// it, and a change to a SKILL.md on disk reaches the page through the event stream.
#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "core/engine_launch.hpp"
#include "core/event_pump.hpp"
#include "desktop_test_support.hpp"

namespace kestrom::desktop {
namespace {

using namespace testing;

class RealHost : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 20; ++i) {
      const std::string name = fmt::format("skill-{:02}", i);
      write_text(
          folder / ("home/.agents/skills/" + name + "/SKILL.md"),
          "---\nname: " + name + "\ndescription: Helps with " + name + ".\n---\n\n# " + name + "\n",
          fs::perms(0644));
    }
    fs::create_directories(folder / "home/.codex");
    fs::create_directories(folder / "home/.claude");
    folder.variables()["KESTROM_ISSUER"] = "https://example.test";
    folder.variables()["KESTROM_ENGINE_BIN"] = KESTROM_CLI_BINARY;
    folder.variables()["PATH"] = "/usr/bin:/bin";
    state_init(state, folder, kEngineStartWindow);
    const auto entries = folder.environment_entries();
    state.launcher.spawn = [entries](const std::string& program,
                                     const std::vector<std::string>& arguments) {
      return os::process_spawn_detached_with_environment(program, arguments, entries);
    };
  }
  void TearDown() override {
    // The temporary hosts are stopped by request, as the desktop does before an update: the one
    // of the test's settings and one a failed case may have started in the default folder.
    for (const auto& settings : {state.host_settings, settings_of(folder)}) {
      if (auto connection =
              engine_connect_or_start(settings, EngineStart::NotAllowed, state.launcher)) {
        (void)engine_call(*connection, "service.stop", Json::object(), kRequestDeadline);
      }
      const std::string lock = os::path_join(settings.profile_dir, "host.lock");
      for (int i = 0; i < 200 && os::lock_probe(lock) == os::LockProbe::Held; ++i) {
        std::this_thread::sleep_for(50ms);
      }
    }
  }

  Json snapshot_loaded() {
    AppContext context{state, app};
    auto text = load_snapshot(context, false);
    EXPECT_TRUE(text.has_value());
    auto value = json_parse(text ? *text : "null");
    EXPECT_TRUE(value.has_value());
    return value ? *value : Json();
  }
  static const Json* skill_named(const Json& snapshot, const std::string& name) {
    const Json* skills =
        snapshot.find("library") ? snapshot.find("library")->find("skills") : nullptr;
    if (skills == nullptr || !skills->is_array()) return nullptr;
    for (const auto& skill : skills->as_array()) {
      if (skill.string_at("name") == name) return &skill;
    }
    return nullptr;
  }
  static bool has_agent(const Json& skill, const std::string& agent) {
    const Json* agents = skill.find("agents");
    if (agents == nullptr || !agents->is_array()) return false;
    for (const auto& a : agents->as_array()) {
      if (a.is_string() && a.as_string() == agent) return true;
    }
    return false;
  }

  TestFolder folder;
  AppState state;
  RecordingApp app;
};

TEST_F(RealHost, SnapshotSwitchAndEventsAgainstARealHost) {
  const Json first = snapshot_loaded();
  ASSERT_TRUE(first.find("hostAvailable") && first.find("hostAvailable")->is_true())
      << json_write(first);
  ASSERT_TRUE(first.find("library")->find("skills")->is_array());
  EXPECT_EQ(first.find("library")->find("skills")->as_array().size(), 20u);
  EXPECT_EQ(*first.string_at("issuer"), "https://example.test");
  EXPECT_EQ(*first.string_at("libraryHome"), (folder / "home").string());
  EXPECT_EQ(app.tooltips(), (std::vector<std::string>{"Kestrom · Signed out"}));

  const Json* skill = skill_named(first, "skill-07");
  ASSERT_NE(skill, nullptr);
  ASSERT_TRUE(has_agent(*skill, "codex")) << json_write(*skill);
  auto request = set_skill_agent_request_read(
      *json_parse(R"({"kind":"personal","skillId":)" + json_write(*skill->find("id")) +
                  R"(,"agentId":"codex","enabled":false,"expectedFingerprint":)" +
                  json_write(*skill->find("fingerprint")) + "}"));
  ASSERT_TRUE(request.has_value());
  auto switched = set_skill_agent(state, *request);
  ASSERT_TRUE(switched.has_value()) << switched.error();
  const Json after = snapshot_loaded();
  const Json* changed = skill_named(after, "skill-07");
  ASSERT_NE(changed, nullptr);
  EXPECT_FALSE(has_agent(*changed, "codex")) << json_write(*changed);
  EXPECT_TRUE(has_agent(*skill_named(after, "skill-08"), "codex"));
  // The same switch with the fingerprint the person saw before is stale now.
  EXPECT_EQ(set_skill_agent(state, *request).error(),
            "That skill changed just now. Refresh and try again.");

  EngineEventPump pump(app, state.host_settings, state.launcher);
  pump.start();
  ASSERT_TRUE(app.wait_for_payload(R"({"reason":"resync"})"));
  // Once subscribed, a touch of a SKILL.md on disk comes back as an event.
  const fs::path touched = folder / "home/.agents/skills/skill-03/SKILL.md";
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    write_text(touched, read_text(touched) + "\nMore steps.\n", fs::perms(0644));
    seen = app.wait_for_payload(R"({"reason":"library.changed"})", 500ms);
  }
  pump.stop();
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace kestrom::desktop

namespace kestrom::desktop {
namespace {

// The settings start-up falls back to (a profile folder in the temporary folder, which is not the
// engine's own) still reach the engine they start.
TEST_F(RealHost, TheFallbackSettingsReachTheEngineTheyStart) {
  folder.variables()["TMPDIR"] = (folder / "tmp").string();
  fs::create_directories(folder / "tmp");
  state.host_settings = host_connection_settings_fallback(folder.environment());
  state.host_settings.issuer = "https://example.test";
  ASSERT_EQ(state.host_settings.profile_dir, (folder / "tmp/kestrom-default").string());
  const Json snapshot = snapshot_loaded();
  EXPECT_TRUE(snapshot.find("hostAvailable")->is_true()) << json_write(snapshot);
  EXPECT_TRUE(fs::exists(folder / "tmp/kestrom-default/host.lock"));
}

}  // namespace
}  // namespace kestrom::desktop
