// Profiles on real folders: profile.json, origins, library homes and config.lock.
#include <gtest/gtest.h>

#include <filesystem>

#include "kestrom/platform/paths.hpp"
#include "profile_fixture.hpp"

namespace kestrom::host {
namespace {

using testing::ProfileFixture;
using testing::read_text;
using testing::write_text;

// Valid names have 1 to 32 characters from lowercase letters, digits and the hyphen. The cases sit
// on both sides of the length limit, 32 and 33, and a lone hyphen is allowed.
TEST(ProfileNames, FollowTheNameRule) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {{"", false},        {std::string(33, 'a'), false},
               {"Work", false},    {"my_profile", false},
               {".claims", false}, {"a", true},
               {"-", true},        {std::string(32, '7'), true},
               {"work-2", true}};
  for (const auto& c : cases) EXPECT_EQ(profile_name_valid(c.name), c.valid) << c.name;
}

TEST(ServiceOrigins, OnlyHttpsOriginsUnlessLoopbackIsAccepted) {
  const struct {
    std::string url;
    LoopbackOrigin loopback;
    std::optional<std::string> normalised;
  } cases[] = {
      {"https://svc.test///", LoopbackOrigin::Refused, "https://svc.test"},
      {"https://[::1]:8443", LoopbackOrigin::Refused, "https://[::1]:8443"},
      {"https://svc.test/api", LoopbackOrigin::Refused, std::nullopt},
      {"https://user@svc.test", LoopbackOrigin::Refused, std::nullopt},
      {"https://svc..test", LoopbackOrigin::Refused, std::nullopt},
      {"https://", LoopbackOrigin::Refused, std::nullopt},
      {"http://svc.test", LoopbackOrigin::Refused, std::nullopt},
      {"http://127.0.0.1:8080", LoopbackOrigin::Refused, std::nullopt},
      {"http://127.0.0.1:8080", LoopbackOrigin::Accepted, "http://127.0.0.1:8080"},
      {"http://localhost", LoopbackOrigin::Accepted, "http://localhost"},
      {"http://[::1]:+80", LoopbackOrigin::Accepted, "http://[::1]:+80"},
      {"http://127.0.0.1:65536", LoopbackOrigin::Accepted, std::nullopt},
      {"http://10.0.0.1:80", LoopbackOrigin::Accepted, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = service_origin_normalize(c.url, c.loopback);
    // The assertion on has_value comes first because the value or the error may be read only when
    // it is there.
    if (c.normalised) {
      ASSERT_TRUE(got.has_value()) << c.url << ": " << got.error().message;
      EXPECT_EQ(*got, *c.normalised);
    } else {
      ASSERT_FALSE(got.has_value()) << c.url;
    }
  }
  // The message quotes the URL with its trailing slash already removed, so trimming happens before
  // the scheme is judged.
  const auto refused = service_origin_normalize("http://127.0.0.1:8080/", LoopbackOrigin::Refused);
  EXPECT_EQ(refused.error().message, "http://127.0.0.1:8080 is not an https origin");
  EXPECT_EQ(refused.error().kind, ProfileErrorKind::Invalid);
}

TEST(ProfileConfigs, NewProfileWritesOnlyTheIssuerInAPrivateFolder) {
  ProfileFixture f;
  // Nothing has created this folder yet, so the call below has to make it as well as the file.
  const auto at = profile_location_new("work", f.path("local/kestrom/work"));
  auto issuer = profile_config_load_or_create(f.context(), at, "https://svc.test///");
  ASSERT_TRUE(issuer.has_value()) << issuer.error().message;
  EXPECT_EQ(*issuer, "https://svc.test");
  // Only the issuer is written; default values such as format 1 are left out, and the text ends
  // without a newline.
  EXPECT_EQ(read_text(at.folder + "/profile.json"), "{\n  \"issuer\": \"https://svc.test\"\n}");
  // Exact modes: the folder is open to its owner alone and the file is readable and writable by
  // its owner alone.
  EXPECT_EQ(testing::mode_of(at.folder), 0700u);
  EXPECT_EQ(testing::mode_of(at.folder + "/profile.json"), 0600u);

  // The stored issuer is compared after normalising, so a trailing slash still matches. A
  // different origin is refused and does not overwrite the pinned one.
  EXPECT_EQ(profile_config_load_or_create(f.context(), at, "https://svc.test/").value(),
            "https://svc.test");
  EXPECT_EQ(profile_config_load_or_create(f.context(), at, "https://other.test").error().message,
            "profile work is pinned to https://svc.test; use another --profile for "
            "https://other.test");
  EXPECT_EQ(read_text(at.folder + "/profile.json"), "{\n  \"issuer\": \"https://svc.test\"\n}");
  // Nothing but profile.json and config.lock: no temporary sibling stays behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(at.folder)) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.lock", "profile.json"}));
}

// With no issuer given, the names default and staging fall back to built-in origins, while another
// name has to supply one. Separate folders keep the three first uses independent.
TEST(ProfileConfigs, IssuerNeededUnlessDefaultOrStaging) {
  ProfileFixture f;
  EXPECT_EQ(profile_config_load_or_create(f.context(),
                                          profile_location_new("work", f.path("local/w")), {})
                .error()
                .message,
            "profile work needs --issuer the first time it is used");
  EXPECT_EQ(profile_config_load_or_create(f.context(),
                                          profile_location_new("default", f.path("local/d")), {})
                .value(),
            "https://api.kestrom.dev");
  EXPECT_EQ(profile_config_load_or_create(f.context(),
                                          profile_location_new("staging", f.path("local/s")), {})
                .value(),
            "https://staging.api.kestrom.dev");
}

TEST(ProfileConfigs, LoopbackIssuerOnlyWithTheVariable) {
  ProfileFixture f;
  const auto at = profile_location_new("test", f.path("local/kestrom/test"));
  EXPECT_EQ(profile_config_load_or_create(f.context(), at, "http://127.0.0.1:8080").error().message,
            "http://127.0.0.1:8080 is not an https origin");
  // The origin is judged before anything is stored, so a refused first use leaves no profile.json
  // that would pin the profile.
  EXPECT_FALSE(std::filesystem::exists(at.folder + "/profile.json"));

  f.set("KESTROM_ALLOW_LOOPBACK_ISSUER", "1");
  EXPECT_EQ(profile_config_load_or_create(f.context(), at, "http://127.0.0.1:8080").value(),
            "http://127.0.0.1:8080");
  // The permission is needed for reading too: with it the stored loopback issuer is returned
  // although none is passed. The value "yes" set below does not count as permission.
  EXPECT_EQ(profile_config_load_or_create(f.context(), at, {}).value(), "http://127.0.0.1:8080");

  // Without the variable a profile created for a test service is refused.
  f.set("KESTROM_ALLOW_LOOPBACK_ISSUER", "yes");
  EXPECT_EQ(profile_config_load_or_create(f.context(), at, {}).error().message,
            "profile test uses an isolated test issuer; set KESTROM_ALLOW_LOOPBACK_ISSUER=1");
}

// The braces list issuer, format, vault and library home. An absent format reads as 1 and unknown
// members are ignored. The library home may be an object with marker 2, whose path is taken if
// present; marker 3 and a bare number are errors, and null equals absent.
TEST(ProfileConfigs, RecordForms) {
  const struct {
    std::string text;
    std::optional<ProfileConfig> config;
    std::string error;
  } cases[] = {
      {R"({"issuer":"https://a.test","format":1,"extra":[1]})",
       ProfileConfig{"https://a.test", 1, {}, {}}, ""},
      {R"({"issuer":"https://a.test","libraryHome":{"hubProfile":2,"path":"/h"}})",
       ProfileConfig{"https://a.test", 1, {}, "/h"}, ""},
      {R"({"issuer":"https://a.test","libraryHome":{"hubProfile":2}})",
       ProfileConfig{"https://a.test", 1, {}, {}}, ""},
      {R"({"issuer":"https://a.test","libraryHome":{"hubProfile":3,"path":"/h"}})",
       {},
       "unsupported hub profile marker"},
      {R"({"issuer":"https://a.test","libraryHome":7})",
       {},
       "data did not match any variant of untagged enum Home"},
      {R"({"issuer":"https://a.test","vault":"passphrase","libraryHome":null})",
       ProfileConfig{"https://a.test", 1, "passphrase", {}}, ""},
  };
  for (const auto& c : cases) {
    auto got = profile_config_from_text(c.text);
    if (c.config) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, *c.config) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // Writing uses the plain string form for the library home, never the object form read above, and
  // leaves out format 1. The single backslash in the path becomes two in the JSON text.
  EXPECT_EQ(
      profile_config_to_text(ProfileConfig{"https://a.test", 1, "passphrase", "/h\\x"}),
      "{\n  \"issuer\": \"https://a.test\",\n  \"vault\": \"passphrase\",\n  \"libraryHome\": "
      "\"/h\\\\x\"\n}");
}

TEST(ProfileConfigs, NewerFormatIsRefusedAndLeftAlone) {
  ProfileFixture f;
  const auto at = profile_location_new("work", f.path("p"));
  std::filesystem::create_directories(at.folder);
  // One above the highest format this build reads, in a document that is otherwise valid, so the
  // format number alone causes the refusal.
  const std::string newer = R"({"issuer":"https://a.test","format":2})";
  write_text(at.folder + "/profile.json", newer);
  EXPECT_EQ(profile_config_load_or_create(f.context(), at, {}).error().message,
            at.folder +
                "/profile.json: written by a newer kestrom (profile format 2); this build reads up "
                "to format 1. Use the newer kestrom for this profile");
  // The bytes must be unchanged, since a rewrite could lose what the newer program stored. The
  // format number stays readable on its own even though the profile as a whole is refused.
  EXPECT_EQ(read_text(at.folder + "/profile.json"), newer);
  EXPECT_EQ(profile_format_read(at.folder).value(), std::optional<std::uint32_t>(2));
}

TEST(ProfileConfigs, HalfWrittenFileIsReadAgainBeforeItsErrorStands) {
  ProfileFixture f;
  const auto at = profile_location_new("work", f.path("p"));
  std::filesystem::create_directories(at.folder);
  // Text cut off after the colon looks like a file caught in the middle of a write.
  write_text(at.folder + "/profile.json", "{\"issuer\":");
  const auto start = std::chrono::steady_clock::now();
  auto read = profile_file_read(f.context(), at);
  ASSERT_FALSE(read.has_value());
  // The fixture sets the reread window to 200 ms. The error may be reported only after that
  // window, because a real writer could have finished in the meantime.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(read.error().message.starts_with(at.folder + "/profile.json: "))
      << read.error().message;
}

TEST(ProfileConfigs, TwoProcessesCreatingOneProfileEndWithOneRecord) {
  ProfileFixture f;
  const auto at = profile_location_new("work", f.path("local/kestrom/work"));
  std::vector<pid_t> children;
  // Four processes race to create the same profile, and all must succeed whether they write the
  // file or find it there.
  for (int i = 0; i < 4; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child reports through its exit status and leaves with _exit, so it never runs the
      // fixture's destructor, which would delete the folder its siblings are still using.
      auto got = profile_config_load_or_create(f.context(), at, "https://svc.test");
      ::_exit(got && *got == "https://svc.test" ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that died from a signal counts as a failure too, not just one with a nonzero status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_text(at.folder + "/profile.json"), "{\n  \"issuer\": \"https://svc.test\"\n}");
}

// Creating never overwrites: the second call succeeds but answers AlreadyThere, and "one" remains.
// Replacing is the separate call that changes an existing file.
TEST(ProfileFiles, CreateLeavesAnExistingFileUntouched) {
  ProfileFixture f;
  const std::string target = f.path("x.json");
  EXPECT_EQ(json_file_create(target, "one").value(), FileCreated::Created);
  EXPECT_EQ(json_file_create(target, "two").value(), FileCreated::AlreadyThere);
  EXPECT_EQ(read_text(target), "one");
  // The two folders made by the fixture plus the target make 3, so a temporary file left beside
  // the target would show up here.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.root()),
                          std::filesystem::directory_iterator()),
            3);  // local, home, x.json
  ASSERT_TRUE(json_file_replace(target, "three").has_value());
  EXPECT_EQ(read_text(target), "three");
}

TEST(ConfigLocks, AnotherProcessHoldingTheLockMakesTheWaitFail) {
  ProfileFixture f;
  const std::string folder = f.path("local/kestrom/work");
  testing::HoldingChild holder([&] {
    // The lock is moved into a static so that it outlives the lambda. A local would be destroyed
    // on return, while the child is still meant to hold it.
    static std::optional<ConfigLock> held;
    auto lock = config_lock_acquire(folder, std::chrono::milliseconds(0));
    if (!lock) return false;
    held.emplace(std::move(*lock));
    return true;
  });
  ASSERT_TRUE(holder.holding());
  const auto start = std::chrono::steady_clock::now();
  // The time is checked from below as well, so the call must use up its 200 ms before it gives up
  // with Busy.
  auto busy = config_lock_acquire(folder, std::chrono::milliseconds(200));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message,
            "another kestrom process is changing this profile's engine or settings");
  EXPECT_EQ(busy.error().kind, ProfileErrorKind::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  // Trying without waiting treats a held lock as an ordinary answer: the outer result succeeds and
  // the inner optional is empty.
  EXPECT_FALSE(config_lock_try_acquire(folder).value().has_value());
  holder.stop();
  // stop() has waited for the child to exit, so the lock is free and a wait of zero is enough.
  EXPECT_TRUE(config_lock_acquire(folder, std::chrono::milliseconds(0)).has_value());
}

TEST(LibraryHomes, PinnedOnFirstResolveAndRefusedOtherwise) {
  ProfileFixture f;
  const auto at = profile_location_new("work", f.path("local/kestrom/work"));
  ASSERT_TRUE(profile_config_load_or_create(f.context(), at, "https://svc.test").has_value());
  std::filesystem::create_directories(f.path("lib/a"));
  std::filesystem::create_directories(f.path("lib/b"));
  // With nothing recorded and nothing requested, the library home is the HOME variable of the
  // context.
  EXPECT_EQ(profile_config_read(f.context(), at, {}).value(), f.path("home"));
  EXPECT_EQ(profile_config_read(f.context(), at, "lib/a").error().message,
            "--library-home must be an absolute path");
  // Resolving stores the folder in profile.json in cleaned form: lib/b/../a becomes lib/a. Later
  // requests are measured against that record.
  EXPECT_EQ(profile_library_home_resolve(f.context(), at, f.path("lib/b/../a")).value(),
            f.path("lib/a"));
  // A trailing slash still names the pinned folder, while a different one is refused with both
  // paths in the message.
  EXPECT_EQ(profile_config_read(f.context(), at, f.path("lib/a/")).value(), f.path("lib/a"));
  EXPECT_EQ(profile_config_read(f.context(), at, f.path("lib/b")).error().message,
            "profile work manages the library home " + f.path("lib/a") + ", not " +
                f.path("lib/b") +
                "; change it with `kestrom profile library-home <dir>` or use another --profile");
  // Setting an empty home removes the pin, so HOME applies again and the file returns to its first
  // form with the issuer alone.
  EXPECT_EQ(profile_library_home_set(f.context(), at, {}).value(), f.path("home"));
  EXPECT_EQ(read_text(at.folder + "/profile.json"), "{\n  \"issuer\": \"https://svc.test\"\n}");
}

TEST(CredentialScopes, DefaultFolderGivesTheNameElseTheFolderHash) {
  ProfileFixture f;
  EXPECT_EQ(platform::folder_hash_hex(""), "cbf29ce484222325");
  // The folder LOCALAPPDATA/kestrom/<name> is the default place for a profile, and there the bare
  // name is the scope.
  EXPECT_EQ(profile_credential_scope(f.context(), "work", f.path("local/kestrom/work")), "work");
  const std::string elsewhere = f.path("profiles/work");
  std::filesystem::create_directories(elsewhere);
  const auto scope = profile_credential_scope(f.context(), "work", elsewhere);
  // The name, a dot and 16 hex digits: 5 + 16 = 21 characters here. The hash keeps profiles with
  // the same name in different folders apart.
  ASSERT_EQ(scope.size(), std::string("work.").size() + 16);
  EXPECT_EQ(scope, "work." + platform::folder_hash_hex(elsewhere));
  // Another spelling of the same folder must give the same scope, or credentials stored under one
  // spelling would not be found under the other.
  EXPECT_EQ(profile_credential_scope(f.context(), "work", f.path("profiles/../profiles/work")),
            scope);
}

}  // namespace
}  // namespace kestrom::host
