/*
 * Checks where profiles, claims, the home folder, the runtime folder and the socket are placed.
 * The environment is passed in as data, so the folder rules can be tried without changing the
 * variables of the process. The first test compares computed paths, the second makes real folders
 * and inspects their mode and owner, and the last pins hashes and socket names to exact values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "kestrom/platform.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

FolderEnvironment environment_of(std::map<std::string, std::string> variables) {
  FolderEnvironment environment;
  // The map is captured by value, so the callback stays valid after this function returns. A name
  // not in the map gives nullopt while an empty value stays an empty string, which keeps unset and
  // set-but-empty apart.
  environment.variable = [variables](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
  // The real effective user, so that folders the tests create count as the user's own.
  environment.user_id = static_cast<std::uint32_t>(::geteuid());
  return environment;
}

TEST(Paths, ProfilesClaimsAndHomeFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string profiles;  // "" for the refusal
    std::string home;
  };
  // For profiles LOCALAPPDATA comes first, then XDG_STATE_HOME, then HOME; an empty LOCALAPPDATA
  // or a relative XDG_STATE_HOME is passed over. USERPROFILE beats HOME for the home folder only.
  // The slash ending "/h/" is not doubled, and with XDG_STATE_HOME alone profiles are found while
  // home is refused.
  const Case cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/l/kestrom", "/h"},
      {{{"LOCALAPPDATA", ""}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/kestrom", "/h"},
      {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/state/kestrom", "/h"},
      {{{"HOME", "/h/"}, {"USERPROFILE", "/u"}}, "/h/.local/state/kestrom", "/u"},
      {{{"XDG_STATE_HOME", "/x"}}, "/x/kestrom", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    const FolderEnvironment environment = environment_of(c.variables);
    auto profiles = profiles_folder(environment);
    auto home = home_folder(environment);
    if (c.profiles.empty()) {
      ASSERT_FALSE(profiles);
      EXPECT_EQ(profiles.error().text(), "HOME is not set");
    } else {
      ASSERT_TRUE(profiles) << c.profiles;
      EXPECT_EQ(*profiles, c.profiles);
      EXPECT_EQ(*profile_folder(environment, "work"), c.profiles + "/work");
      EXPECT_EQ(*claims_folder(environment), c.profiles + "/.claims");
    }
    if (c.home.empty()) {
      ASSERT_FALSE(home);
      EXPECT_EQ(home.error().text(), "HOME is not set");
    } else {
      EXPECT_EQ(*home, c.home);
    }
  }
}

TEST(Paths, TheRuntimeFolderIsPrivateOwnedAndNoLink) {
  TempFolder tmp;
  FolderEnvironment environment = environment_of({{"XDG_RUNTIME_DIR", tmp.path()}});
  auto made = runtime_folder(environment);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, tmp / "kestrom");
  struct stat st;
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Without XDG_RUNTIME_DIR: a folder of the user's own in the temporary folder; a wider mode
  // left there is narrowed again.
  FolderEnvironment shared = environment_of({});
  shared.temporary_folder = tmp / "shared";
  tmp.mkdirs("shared");
  const std::string own = tmp / ("shared/kestrom-" + std::to_string(shared.user_id));
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  // mkdir is subject to the umask, and one of 077 would already have made the folder 0700. Setting
  // the mode again ensures there is something to narrow.
  ASSERT_EQ(::chmod(own.c_str(), 0755), 0);
  EXPECT_EQ(*runtime_folder(shared), own);
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Someone else's folder, or a link planted under the name, is refused.
  FolderEnvironment stranger = shared;
  // Raising the expected id by one makes a folder of this process look like a stranger's, without
  // needing a second account.
  stranger.user_id = shared.user_id + 1;
  const std::string theirs = tmp / ("shared/kestrom-" + std::to_string(stranger.user_id));
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  EXPECT_EQ(runtime_folder(stranger).error().message(),
            "unsafe filesystem state: " + theirs + " is owned by user " +
                std::to_string(shared.user_id) + ", not by the current user " +
                std::to_string(stranger.user_id));
  ASSERT_EQ(::rmdir(own.c_str()), 0);
  // The link takes the name just freed and leads to a real folder of the same user, so being a
  // link is the only ground for refusal.
  tmp.symlink(tmp / "shared", "shared/kestrom-" + std::to_string(shared.user_id));
  EXPECT_EQ(runtime_folder(shared).error().message(),
            "unsafe filesystem state: " + own + " is a link or not a directory");
}

TEST(Paths, SocketEndpointNamesAndTheirShortForm) {
  // FNV-1a 64 of nothing is its offset basis; the folder text is lower-cased first.
  EXPECT_EQ(folder_hash_hex(""), "cbf29ce484222325");
  EXPECT_EQ(folder_hash_hex("a"), "af63dc4c8601ec8c");
  // Lower-casing goes beyond ASCII: Ä and ä have to hash alike too.
  EXPECT_EQ(folder_hash_hex("/Home/ÄB"), folder_hash_hex("/home/äb"));
  EXPECT_NE(folder_hash_hex("/home/a"), folder_hash_hex("/home/b"));

  // The socket's hash takes the bytes as they are: the published vector, and two folders that
  // differ only in case get two sockets.
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
  EXPECT_EQ(*socket_endpoint_path("/run/user/1000/kestrom", "default", "foobar"),
            "/run/user/1000/kestrom/default-85944171f73967e8.sock");
  EXPECT_NE(*socket_endpoint_path("/r", "default", "/tmp/A"),
            *socket_endpoint_path("/r", "default", "/tmp/a"));

  // 108 bytes or more: the short name, whose own hash is over the first file name.
  const std::string runtime(70, 'r');
  const std::string profile(30, 'p');
  // The full name would take 1 + 70 + 1 + 30 + 1 + 16 + 5 = 124 bytes. The short form drops the
  // profile and takes 95.
  auto shortened = socket_endpoint_path("/" + runtime, profile, "/f");
  ASSERT_TRUE(shortened);
  EXPECT_LT(shortened->size(), 108u);
  EXPECT_EQ(shortened->rfind("/" + runtime + "/p-", 0), 0u);
  EXPECT_TRUE(shortened->ends_with(".sock"));
  EXPECT_EQ(shortened->size(), 1 + runtime.size() + 1 + 2 + 16 + 5);

  // Here even the short form is too long: 91 + 1 + 2 + 16 + 5 = 115 bytes, so the call fails and
  // no name is cut.
  auto refused = socket_endpoint_path("/" + std::string(90, 'r'), profile, "/f");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "runtime directory path is too long for a socket");
}

}  // namespace
}  // namespace kestrom::platform
