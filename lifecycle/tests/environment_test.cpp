/*
 * Pins how the lifecycle turns environment variables into a LifecycleEnv, and what it then derives
 * from that value: folders, service unit names, profile checks and home-relative display paths.
 * Variables arrive through an injected lookup and the platform is passed as an argument, so
 * Windows and macOS rules are exercised on a Linux build without touching the real environment.
 * Most tests walk a table of inputs and expected results. The last one needs real files and links
 * on disk, because comparing locations depends on what the file system resolves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <map>
#include <string>

#include "kestrom/lifecycle/environment.hpp"

namespace kestrom::lifecycle {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// The lambda holds its own copy of the map, so the lookup stays valid when it is built from a
// temporary, as the optional-folders test does. An absent name gives nullopt while a variable set
// to "" gives an empty string; the tests for USERPROFILE and the proxy depend on that difference.
EnvironmentLookup lookup_of(const Variables& variables) {
  return [variables](std::string_view name) -> std::optional<std::string> {
    // Searching by string_view without building a std::string works because the map uses the
    // transparent comparator std::less<>.
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

// USERPROFILE is looked at first on every platform, and HOME counts only when USERPROFILE is
// absent. What is absolute depends on the platform passed in: Windows takes a drive with a
// separator or a \\server\share path, but refuses "C:Users" (relative to the drive's current
// folder) and "\Users\ann" (no drive).
TEST(Environment, HomeComesFromTheVariableThatExists) {
  struct Case {
    Variables variables;
    LifecycleOs os;
    std::optional<std::string> home;  // none: "the home folder is not set"
  };
  const Case cases[] = {
      {{{"HOME", "/home/ann"}}, LifecycleOs::Linux, "/home/ann"},
      {{{"USERPROFILE", "/u/ann"}, {"HOME", "/home/ann"}}, LifecycleOs::Linux, "/u/ann"},
      // A relative or empty USERPROFILE is not replaced by HOME.
      {{{"USERPROFILE", "ann"}, {"HOME", "/home/ann"}}, LifecycleOs::Linux, std::nullopt},
      {{{"USERPROFILE", ""}, {"HOME", "/home/ann"}}, LifecycleOs::Linux, std::nullopt},
      {{{"HOME", "home/ann"}}, LifecycleOs::Linux, std::nullopt},
      {{}, LifecycleOs::Linux, std::nullopt},
      {{{"USERPROFILE", "C:\\Users\\ann"}}, LifecycleOs::Windows, "C:\\Users\\ann"},
      {{{"USERPROFILE", "C:Users"}}, LifecycleOs::Windows, std::nullopt},
      {{{"USERPROFILE", "\\Users\\ann"}}, LifecycleOs::Windows, std::nullopt},
      {{{"USERPROFILE", "\\\\server\\share"}}, LifecycleOs::Windows, "\\\\server\\share"},
  };
  for (const auto& c : cases) {
    auto env = lifecycle_env_from_lookup(lookup_of(c.variables), c.os);
    if (c.home) {
      ASSERT_TRUE(env.has_value());
      EXPECT_EQ(env->home, *c.home);
    } else {
      ASSERT_FALSE(env.has_value());
      EXPECT_EQ(env.error(), core::LibraryError::input("the home folder is not set"));
    }
  }
}

// Unlike a bad home, a relative XDG_CONFIG_HOME does not fail the whole call; the field is just
// left unset. The proxy and D-Bus flags are true even for empty values. The empty entry in
// "/usr/bin::/bin" is dropped, leaving two, and state_home "/state" becomes the root of both the
// log and the profile folder.
TEST(Environment, OptionalFoldersMustBeAbsoluteAndProxyNeedsOnlyPresence) {
  auto env = lifecycle_env_from_lookup(lookup_of({{"HOME", "/home/ann"},
                                                  {"XDG_CONFIG_HOME", "relative"},
                                                  {"XDG_STATE_HOME", "/state"},
                                                  {"all_proxy", ""},
                                                  {"PATH", "/usr/bin::/bin"},
                                                  {"USER", "ann"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", ""}}),
                                       LifecycleOs::Linux);
  ASSERT_TRUE(env.has_value());
  EXPECT_FALSE(env->config_home.has_value());
  EXPECT_EQ(env->state_home, "/state");
  EXPECT_TRUE(env->proxy_configured);
  EXPECT_TRUE(env->dbus_available);
  EXPECT_EQ(env->user_name, "ann");
  EXPECT_EQ(env->path_entries, (std::vector<std::string>{"/usr/bin", "/bin"}));
  EXPECT_FALSE(env->process_environment);
  EXPECT_EQ(log_folder_for(*env), "/state/kestrom/logs");
  EXPECT_EQ(profile_folder_for(*env, "work"), "/state/kestrom/work");
}

// The other tests name their platform explicitly; this one ties the suite to a Linux build and
// fails when built for another.
TEST(Environment, TheBuildIsForLinux) { EXPECT_EQ(lifecycle_os_of_build(), LifecycleOs::Linux); }

// The name becomes a path segment, as in /state/kestrom/work, so "../x" must not pass. The 32 and
// 33 letter rows fix the upper bound on both sides, and the refusal quotes the name as it was
// given.
TEST(Environment, ProfileNamesFollowTheHostsRule) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"default", true},
      {"work-2", true},
      {"7", true},
      {"ends-", true},
      {"-leading", true},  // the host accepts it for its folders, so the lifecycle does too
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"", false},
      {"Work", false},
      {"wörk", false},
      {"a b", false},
      {"a_b", false},
      {"../x", false},
  };
  for (const auto& c : cases) {
    auto profile =
        lifecycle_profile_new(c.name, "/usr/bin/kestrom", std::nullopt, LifecycleOs::Linux);
    EXPECT_EQ(profile.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(profile.error(), core::LibraryError::input("profile '" + c.name +
                                                           "' must be 1-32 lowercase letters, "
                                                           "digits or '-'"));
    }
  }
}

TEST(Environment, ProfileFolderMustBeAbsoluteAndTheNameIsCheckedFirst) {
  auto relative = lifecycle_profile_new("work", "/k", "rel/dir", LifecycleOs::Linux);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(), "--profile-dir must be an absolute path");
  // Both arguments are bad here, and only the name is reported; swapping the two checks would
  // change the message a user sees.
  auto both = lifecycle_profile_new("Work", "/k", "rel/dir", LifecycleOs::Linux);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), "profile 'Work' must be 1-32 lowercase letters, digits or '-'");
  auto fine = lifecycle_profile_new("work", "/k", "/p/work", LifecycleOs::Linux);
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->profile_folder, "/p/work");
}

// The default profile adds nothing to the unit name, while another profile is appended with '-' on
// Windows and Linux and with '.' on macOS. On Linux the ".service" suffix comes after the profile.
TEST(Environment, ServiceUnitNames) {
  struct Case {
    std::string profile;
    LifecycleOs os;
    std::string want;
  };
  const Case cases[] = {
      {"default", LifecycleOs::Windows, "kestrom-host"},
      {"default", LifecycleOs::Linux, "kestrom-host.service"},
      {"default", LifecycleOs::MacOs, "kestromai.host"},
      {"work", LifecycleOs::Windows, "kestrom-host-work"},
      {"work", LifecycleOs::Linux, "kestrom-host-work.service"},
      {"work", LifecycleOs::MacOs, "kestromai.host.work"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_unit_name(LifecycleProfile{c.profile, "/k", std::nullopt}, c.os), c.want);
  }
}

// Trailing separators are trimmed from the home before comparing, and a match must end at a
// separator, so "/home/ann" does not shorten "/home/annex". Windows ignores letter case but keeps
// the rest of the path as written. A home of "///" trims to nothing and must match nothing, or
// "/etc" would be shown as "~/etc".
TEST(Environment, HomeRelativeDisplay) {
  struct Case {
    std::string home;
    LifecycleOs os;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"C:\\Users\\ann\\", LifecycleOs::Windows, "c:\\users\\ann\\x", "~\\x"},
      {"C:\\Users\\Ann", LifecycleOs::Windows, "C:\\Users\\ann\\AppData", "~\\AppData"},
      {"/home/ann/", LifecycleOs::Linux, "/home/ann", "~"},
      {"/home/ann", LifecycleOs::Linux, "/home/annex", "/home/annex"},
      {"/home/ann", LifecycleOs::Linux, "/home/ann/.config/x", "~/.config/x"},
      {"/home/ann", LifecycleOs::Linux, "/HOME/ann/x", "/HOME/ann/x"},
      {"///", LifecycleOs::Linux, "/etc", "/etc"},
  };
  for (const auto& c : cases) {
    LifecycleEnv env;
    env.home = c.home;
    env.os = c.os;
    EXPECT_EQ(display_path_home_relative(env, c.path), c.want) << c.path;
  }
}

// With no state folder set, the paths are built from the home alone. macOS is the platform here
// where logs and profiles have different roots.
TEST(Environment, FolderFallbacksPerPlatform) {
  LifecycleEnv env;
  env.home = "/home/ann";
  env.os = LifecycleOs::Linux;
  EXPECT_EQ(log_folder_for(env), "/home/ann/.local/state/kestrom/logs");
  EXPECT_EQ(profile_folder_for(env, "default"), "/home/ann/.local/state/kestrom/default");
  env.os = LifecycleOs::MacOs;
  EXPECT_EQ(log_folder_for(env), "/home/ann/Library/Logs/kestrom");
  EXPECT_EQ(profile_folder_for(env, "w"), "/home/ann/Library/Application Support/kestromai/w");
  env.os = LifecycleOs::Windows;
  env.home = "C:\\Users\\ann";
  EXPECT_EQ(log_folder_for(env), "C:\\Users\\ann\\AppData\\Local\\kestrom\\logs");
  // A folder given with the profile wins over the one derived from the environment.
  const LifecycleProfile explicit_folder{"w", "/k", "D:\\p"};
  EXPECT_EQ(lifecycle_profile_folder(explicit_folder, env), "D:\\p");
}

TEST(Environment, SameLocationThroughLinksButNotByGuessing) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("kestrom-same-location-" + std::to_string(::getpid()));
  // The process id keeps concurrent runs apart, but ids are reused, so a folder left by an earlier
  // run is cleared first; otherwise creating the link would throw.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "real");
  std::ofstream(folder / "real" / "file") << "x";
  std::filesystem::create_directory_symlink(folder / "real", folder / "link");
  EXPECT_TRUE(paths_same_location(LifecycleOs::Linux, (folder / "real" / "file").string(),
                                  (folder / "link" / "file").string()));
  EXPECT_TRUE(paths_same_location(LifecycleOs::Linux, (folder / "real").string(),
                                  (folder / "real" / "." / "").string()));
  // On a case-sensitive file system "File" does not exist, so the comparison falls back to the
  // text, where the two differ.
  EXPECT_FALSE(paths_same_location(LifecycleOs::Linux, (folder / "real" / "File").string(),
                                   (folder / "real" / "file").string()));
  // Paths that do not exist are compared as written, a relative form included.
  EXPECT_FALSE(paths_same_location(LifecycleOs::Linux, "missing/x",
                                   (std::filesystem::current_path() / "missing/x").string()));
  // Windows spellings: the verbatim prefix dropped, letters lower-cased beyond ASCII too.
  EXPECT_TRUE(
      paths_same_location(LifecycleOs::Windows, "\\\\?\\C:\\Users\\ÄNN\\x", "c:\\users\\änn\\X"));
  EXPECT_FALSE(paths_same_location(LifecycleOs::Windows, "c:\\users\\a", "c:\\users\\b"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kestrom::lifecycle
