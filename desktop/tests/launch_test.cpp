// Finding and starting the engine: the argument vector a started engine gets, the start window,
// a missing engine, a host.lock already held, and the endpoint rule compared byte for byte with
// the host's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <set>

#include "core/commands.hpp"
#include "core/engine_launch.hpp"
#include "core/error_text.hpp"
#include "desktop_test_support.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/paths.hpp"

namespace kestrom::desktop {
namespace {

using namespace testing;

// An "engine" that writes its arguments, one a line, and never listens.
fs::path recording_engine(const TestFolder& folder) {
  const fs::path engine = folder / "bin/kestrom";
  write_text(engine,
             "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                 (folder / "argv").string() + ".tmp\"\nmv \"" + (folder / "argv").string() +
                 ".tmp\" \"" + (folder / "argv").string() + "\"\n",
             fs::perms(0700));
  return engine;
}

TEST(Launch, WithNoHostTheEngineIsStartedOnceAndTheWaitEndsAfterTenSeconds) {
  TestFolder folder;
  const fs::path engine = recording_engine(folder);
  folder.variables()["KESTROM_ENGINE_BIN"] = engine.string();
  AppState state;
  state_init(state, folder, kEngineStartWindow);
  state.launcher.environment = folder.environment();
  std::atomic<int> spawned{0};
  state.launcher.spawn = [&](const std::string& program,
                             const std::vector<std::string>& arguments) {
    ++spawned;
    return os::process_spawn_detached(program, arguments);
  };
  RecordingApp app;
  AppContext context{state, app};
  const auto before = std::chrono::steady_clock::now();
  auto snapshot = load_snapshot(context, false);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->starts_with(
      R"({"hostAvailable":false,"hostError":"Kestrom took too long to answer. Try again in a moment.",)"
      R"("profile":"default","issuer":"https://api.kestrom.dev","libraryHome":null,"capabilities":[],)"
      R"("status":null,"library":null,"follows":null,)"))
      << *snapshot;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 13s);
  EXPECT_EQ(spawned.load(), 1);
  EXPECT_EQ(app.tooltips(), (std::vector<std::string>{"Kestrom · Unavailable"}));
  EXPECT_EQ(read_text(folder / "argv"), "serve\n--temporary\n--profile\ndefault\n");
}

TEST(Launch, WithNoEngineAnywhereTheSentenceComesAtOnce) {
  TestFolder folder;
  // A folder named as the engine is not one; PATH holds no engine either.
  fs::create_directories(folder / "notanengine");
  folder.variables()["KESTROM_ENGINE_BIN"] = (folder / "notanengine").string();
  folder.variables()["PATH"] = (folder / "empty").string() + "::relative";
  AppState state;
  state_init(state, folder, kEngineStartWindow);
  RecordingApp app;
  AppContext context{state, app};
  const auto before = std::chrono::steady_clock::now();
  auto snapshot = load_snapshot(context, false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_NE(
      snapshot->find(R"("hostError":"Kestrom couldn't find the sync engine on this computer. )"
                     R"(Reinstall Kestrom to fix it.")"),
      std::string::npos);
  EXPECT_EQ(sync_now(state).error(),
            "Kestrom couldn't find the sync engine on this computer. Reinstall Kestrom to fix it.");
  // Connect-only callers never start anything and say the host is not responding.
  auto connect_only =
      engine_connect_or_start(state.host_settings, EngineStart::NotAllowed, state.launcher);
  EXPECT_EQ(connect_only.error().kind, EngineClientErrorKind::NotResponding);
}

TEST(Launch, AHeldHostLockMeansAHostIsStartingAndNoneIsStarted) {
  TestFolder folder;
  folder.variables()["KESTROM_ENGINE_BIN"] = recording_engine(folder).string();
  AppState state;
  state_init(state, folder, 400ms);
  std::atomic<int> spawned{0};
  state.launcher.spawn = [&](const std::string&, const std::vector<std::string>&) {
    ++spawned;
    return Result<int, os::OsError>(1);
  };
  fs::create_directories(state.host_settings.profile_dir);
  const int lock = ::open((fs::path(state.host_settings.profile_dir) / "host.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  auto held = engine_connect_or_start(state.host_settings, EngineStart::Allowed, state.launcher);
  EXPECT_EQ(held.error().detail, "timed out waiting for the local engine");
  EXPECT_EQ(spawned.load(), 0);
  ::close(lock);
  auto started = engine_connect_or_start(state.host_settings, EngineStart::Allowed, state.launcher);
  EXPECT_EQ(started.error().kind, EngineClientErrorKind::TimedOut);
  EXPECT_EQ(spawned.load(), 1);
}

TEST(Endpoint, TheSocketPathIsTheHostsByteForByte) {
  TestFolder folder;
  std::vector<std::string> folders = {(folder / "local/kestrom/default").string(),
                                      (folder / "Case/A").string(), (folder / "Case/a").string()};
  std::string deep = (folder / "d").string();
  while (deep.size() < 90) deep += "/deeper-folder";
  folders.push_back(deep);
  std::set<std::string> seen;
  for (const auto& profile_dir : folders) {
    folder.variables()["KESTROM_PROFILE_DIR"] = profile_dir;
    auto settings = host_connection_settings_from_env(folder.environment());
    ASSERT_TRUE(settings.has_value());
    auto ours = engine_endpoint_for_profile(*settings);
    ASSERT_TRUE(ours.has_value()) << ours.error().detail;
    platform::FolderEnvironment host_environment;
    const auto env = folder.environment();
    host_environment.variable = [env](std::string_view name) { return env(name); };
    host_environment.user_id = os::current_user_id();
    auto runtime = platform::runtime_folder(host_environment);
    ASSERT_TRUE(runtime.has_value());
    auto canonical = platform::canonical_path_of(profile_dir);
    ASSERT_TRUE(canonical.has_value());
    auto theirs = platform::socket_endpoint_path(*runtime, "default", *canonical);
    ASSERT_TRUE(theirs.has_value());
    EXPECT_EQ(*ours, *theirs) << profile_dir;
    seen.insert(*ours);
  }
  // Two folders that differ only in case are two profiles, with two sockets.
  EXPECT_EQ(seen.size(), folders.size());
  // A runtime folder long enough for the short form of the name.
  std::string runtime = (folder / "r").string();
  while (runtime.size() < 72) runtime += "/r";
  fs::create_directories(runtime);
  folder.variables()["XDG_RUNTIME_DIR"] = runtime;
  auto settings = host_connection_settings_from_env(folder.environment());
  auto ours = engine_endpoint_for_profile(*settings);
  ASSERT_TRUE(ours.has_value());
  EXPECT_TRUE(ours->starts_with(runtime + "/kestrom/p-")) << *ours;
  auto theirs = platform::socket_endpoint_path(runtime + "/kestrom", "default",
                                               *platform::canonical_path_of(settings->profile_dir));
  EXPECT_EQ(*ours, *theirs);
}

TEST(Endpoint, ARuntimeFolderTooLongForASocketIsAnIoFailure) {
  TestFolder folder;
  std::string runtime = (folder / "r").string();
  while (runtime.size() < 120) runtime += "/runtime-folder";
  fs::create_directories(runtime);
  folder.variables()["XDG_RUNTIME_DIR"] = runtime;
  auto settings = host_connection_settings_from_env(folder.environment());
  auto endpoint = engine_endpoint_for_profile(*settings);
  ASSERT_FALSE(endpoint.has_value());
  EXPECT_EQ(endpoint.error().kind, EngineClientErrorKind::Io);
  EXPECT_EQ(endpoint.error().detail, "runtime directory path is too long for a socket");
}

}  // namespace
}  // namespace kestrom::desktop
