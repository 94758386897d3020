// Launch at sign-in through an XDG autostart entry and its marker, the snapshot's automatic
// enabling, and opening folders and web addresses through the opener by argument vector.
#include <gtest/gtest.h>

#include "core/commands.hpp"
#include "core/launch_at_signin.hpp"
#include "desktop_test_support.hpp"

namespace kestrom::desktop {
namespace {

using namespace testing;

// Drives launch at sign-in and the opener against real files in a temporary folder, comparing the
// exact text that comes back. A desktop entry in a data folder makes the launch available, and its
// copy under autostart turns it on. The switch stored in the profile and the environment both
// decide whether loading a snapshot may make that copy unasked. Environments are copies, so a
// changed variable counts only after a new `environment()` call.
const std::string kEntry =
    "[Desktop Entry]\nType=Application\nName=Kestrom\nExec=kestrom-desktop\n";

// Folds success and failure into one string, so a single comparison covers either and a mismatch
// prints the error text.
std::string state_text(const Result<BackgroundServiceState, std::string>& state) {
  return state ? background_service_state_json_text(*state) : state.error();
}

// Compared as whole text and searched for inside the snapshot, so key order and spacing must match
// the writer's output exactly.
const std::string kAllOn =
    R"({"available":true,"installed":true,"ownedByThisApp":true,"running":true,"otherOwner":null})";
const std::string kOffAvailable =
    R"({"available":true,"installed":false,"ownedByThisApp":false,"running":false,"otherOwner":null})";
const std::string kAllOff =
    R"({"available":false,"installed":false,"ownedByThisApp":false,"running":false,"otherOwner":null})";

TEST(LaunchAtSignIn, TheAutostartEntryIsACopyOfTheDesktopEntry) {
  TestFolder folder;
  const auto env = folder.environment();
  const fs::path autostart = folder / "home/.config/autostart/kestrom-desktop.desktop";
  EXPECT_EQ(state_text(startup_shortcut_set(env, "status")), kAllOff);
  EXPECT_EQ(state_text(startup_shortcut_set(env, "enable")),
            "Kestrom's desktop entry wasn't found. Reinstall Kestrom to enable background sync.");
  // The mode is given because `write_text` defaults to 0600, while the autostart copy is expected
  // to be 0644.
  write_text(folder / "home/.local/share/applications/kestrom-desktop.desktop", kEntry,
             fs::perms(0644));
  EXPECT_EQ(state_text(startup_shortcut_set(env, "status")), kOffAvailable);
  EXPECT_EQ(state_text(startup_shortcut_set(env, "enable")), kAllOn);
  EXPECT_EQ(read_text(autostart), kEntry);
  EXPECT_EQ(fs::status(autostart).permissions(), fs::perms(0644));
  // Enabling twice succeeds and reports the same state.
  EXPECT_EQ(state_text(startup_shortcut_set(env, "enable")), kAllOn);
  // Only the autostart entry left: still on, and on offer.
  fs::remove(folder / "home/.local/share/applications/kestrom-desktop.desktop");
  EXPECT_EQ(state_text(startup_shortcut_set(env, "status")), kAllOn);
  // With the source entry already gone, removing the autostart copy leaves nothing to enable from,
  // so available turns false too, unlike a switch-off while the source remains.
  EXPECT_EQ(state_text(startup_shortcut_set(env, "disable")), kAllOff);
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_EQ(state_text(startup_shortcut_set(env, "restart")),
            "unsupported service action: restart");
  // No folder named by the environment: every action answers all off.
  folder.variables().erase("HOME");
  // HOME alone is not enough to erase: XDG_CONFIG_HOME names the configuration folder by itself.
  folder.variables().erase("XDG_CONFIG_HOME");
  EXPECT_EQ(state_text(startup_shortcut_set(folder.environment(), "enable")), kAllOff);
}

TEST(LaunchAtSignIn, TheDesktopEntryIsSearchedInTheDataHomeThenEachDataFolder) {
  const struct {
    std::optional<std::string> data_dirs;
    std::vector<std::string> folders;
  } cases[] = {
      // Unset or empty: the base-directory rules' default, /usr/local first.
      {std::nullopt, {"/usr/local/share", "/usr/share"}},
      {"", {"/usr/local/share", "/usr/share"}},
      // In the order given; empty and relative entries are not data folders.
      {"/opt/k/share::relative/share:/srv/share/", {"/opt/k/share", "/srv/share/"}},
  };
  // A new folder for each case, so an erased or replaced variable does not carry over. Only paths
  // are computed; nothing has to exist under /usr or /srv.
  for (const auto& c : cases) {
    TestFolder folder;
    if (c.data_dirs) {
      folder.variables()["XDG_DATA_DIRS"] = *c.data_dirs;
    } else {
      folder.variables().erase("XDG_DATA_DIRS");
    }
    const auto paths = autostart_paths(folder.environment());
    ASSERT_TRUE(paths.has_value());
    // The data home comes first, ahead of the listed folders. The last case thus yields three
    // paths from four list items: the data home, /opt/k/share and /srv/share.
    std::vector<std::string> expected = {
        (folder / "home/.local/share/applications/kestrom-desktop.desktop").string()};
    for (const auto& data : c.folders) {
      expected.push_back(
          (fs::path(data) / "applications/kestrom-desktop.desktop").lexically_normal().string());
    }
    std::vector<std::string> seen;
    for (const auto& entry : paths->desktop_entries) {
      seen.push_back(fs::path(entry).lexically_normal().string());
    }
    EXPECT_EQ(seen, expected) << c.data_dirs.value_or("(unset)");
  }
}

TEST(LaunchAtSignIn, TheSwitchWritesTheMarkerAndTheSnapshotHonoursIt) {
  TestFolder folder;
  write_text(folder / "home/.local/share/applications/kestrom-desktop.desktop", kEntry,
             fs::perms(0644));
  AppState state;
  state_init(state, folder);
  const fs::path marker =
      fs::path(state.host_settings.profile_dir) / "desktop-background-sync-disabled";
  // The profile folder does not exist yet, so switching off must create it to hold the marker.
  ASSERT_FALSE(fs::exists(state.host_settings.profile_dir));
  EXPECT_EQ(*set_launch_at_signin(state, false), kOffAvailable);
  EXPECT_EQ(read_text(marker), "1\n");
  // The switch also refreshes the state kept in `AppState`, not just its returned text.
  EXPECT_EQ(state.service_state_copy().available, true);
  EXPECT_EQ(*set_launch_at_signin(state, true), kAllOn);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(*set_launch_at_signin(state, false), kOffAvailable);

  // The snapshot's automatic enabling: never with the marker, never with KESTROM_NO_AUTO_SERVICE,
  // and only once a host answered.
  RecordingApp app;
  AppContext context{state, app};
  auto snapshot = load_snapshot(context, true);
  EXPECT_NE(snapshot->find(R"("service":)" + kOffAvailable), std::string::npos);
  // With the marker gone, KESTROM_NO_AUTO_SERVICE, which `TestFolder` sets, is the one thing left
  // holding the enabling back.
  fs::remove(marker);
  snapshot = load_snapshot(context, true);
  EXPECT_NE(snapshot->find(R"("service":)" + kOffAvailable), std::string::npos);
  folder.variables().erase("KESTROM_NO_AUTO_SERVICE");
  // The state holds the copy taken in `state_init`; without this assignment it would still see the
  // erased variable.
  state.environment = folder.environment();
  snapshot = load_snapshot(context, true);
  EXPECT_NE(snapshot->find(R"("service":)" + kAllOn), std::string::npos);
  EXPECT_FALSE(state.auto_service_tried.load());  // no host answered: it may try again
  EXPECT_EQ(state.service_state_copy(), (BackgroundServiceState{true, true, true, true, {}}));
}

TEST(Opening, FoldersAndAddressesGoToTheOpenerAsOneArgument) {
  TestFolder folder;
  AppState state;
  state_init(state, folder);
  EXPECT_EQ(*open_external_url(state, " https://a.test/x y; rm -rf ~ \n"), "null");
  // What stands before the @ is user information, so localhost is not the host here. The log read
  // next holds one line, showing that the refused address never reached the opener.
  EXPECT_EQ(open_external_url(state, "http://localhost:@attacker.invalid/").error(),
            "Only web addresses starting with https:// can be opened.");
  EXPECT_EQ(read_text(folder / "opened"), "https://a.test/x y; rm -rf ~\n");
  folder.variables()["OPENER_STATUS"] = "3";
  // The script exits with this value after recording its argument. It is set for the whole test
  // process, so it must be unset before the folder openings below, which expect success.
  setenv("OPENER_STATUS", "3", 1);
  EXPECT_EQ(open_external_url(state, "https://a.test").error(),
            "Kestrom couldn't open your browser.");
  unsetenv("OPENER_STATUS");

  // No host: the skills folder under HOME, else HOME itself; a folder given that exists wins.
  fs::remove(folder / "opened");
  EXPECT_EQ(*open_skills_folder(state, std::nullopt), "null");
  fs::create_directories(folder / "home/.agents/skills");
  // A given folder that does not exist is no error: the skills folder, which exists by now, is
  // opened instead.
  EXPECT_EQ(*open_skills_folder(state, (folder / "gone").string()), "null");
  fs::create_directories(folder / "skill one");
  EXPECT_EQ(*open_skills_folder(state, (folder / "skill one").string()), "null");
  EXPECT_EQ(read_text(folder / "opened"), (folder / "home").string() + "\n" +
                                              (folder / "home/.agents/skills").string() + "\n" +
                                              (folder / "skill one").string() + "\n");
  state.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(open_skills_folder(state, std::nullopt).error(),
            "Kestrom couldn't locate your skills folder.");
  // HOME is named but its folder is missing, which gives a different message from having no HOME
  // at all.
  state.environment = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return (folder / "missing").string();
    return std::nullopt;
  };
  EXPECT_EQ(open_skills_folder(state, std::nullopt).error(),
            "Kestrom couldn't find your skills folder on this computer.");
  // The folder given exists, so the lookup succeeds despite the missing HOME and the failure comes
  // from starting the opener.
  state.opener_program = (folder / "no-such-opener").string();
  EXPECT_EQ(open_skills_folder(state, (folder / "skill one").string()).error(),
            "Kestrom couldn't open that folder.");
}

}  // namespace
}  // namespace kestrom::desktop
