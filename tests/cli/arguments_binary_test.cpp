// The command line given what people and scripts really type: bytes that are not UTF-8, names
// where ids belong, values of every length, links where folders belong, and another profile than
// the default one. The real binary runs against a real host it started; each refusal ends with
// the status of its kind and a sentence that names the argument, and the host is still there to
// answer afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_run.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr std::string_view kSkillId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
const std::string kNotUtf8 = "caf\xe9\xff";

void write_skill(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  std::ofstream(folder / "SKILL.md")
      << "---\nname: " << name << "\ndescription: Helps with " << name << ".\n---\nSteps.\n";
}

class Arguments : public ::testing::Test {
 protected:
  void SetUp() override {
    h = fs::weakly_canonical(home.root());
    write_skill(h / ".agents" / "skills" / "notes", "notes");
    fs::create_directories(h / "elsewhere");
    fs::create_directory_symlink(h / "elsewhere", h / "link-to-folder");
  }
  void TearDown() override { (void)home.run({"rpc", "service.stop", "--issuer", kTestIssuer}); }
  BinaryRun run(Args arguments, const BinaryEnvironment& environment = {}) const {
    arguments.insert(arguments.end(), {"--issuer", kTestIssuer});
    return home.run(arguments, OutputTarget::Pipes, environment);
  }

  BinaryHome home;
  fs::path h;
};

// Every command that takes a name, an id or a folder, given what cannot go into a request: each is
// refused as input (or as what it is), with a sentence naming the argument, and nothing reaches
// the host that would break the conversation with it.
TEST_F(Arguments, HostileArgumentsEndWithTheirStatusAndASentenceNamingThem) {
  // A real host, started by the first command, serves every case below.
  const BinaryRun listed = run({"library", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string id(kSkillId);
  const std::string long_value(100000, 'a');
  const std::string link = (h / "link-to-folder").string();
  const std::string skills = (h / ".agents" / "skills").string();
  // A relative folder that is not UTF-8, as the refusal shows it: absolute, with U+FFFD.
  const std::string shown_path = "the folder " + fs::current_path().string() + "/caf\uFFFD\uFFFD";
  struct Case {
    Args arguments;
    int status;
    std::string said;
  };
  const auto not_utf8 = [](std::string_view argument, std::string_view command) {
    return "the argument " + std::string(argument) + " of `kestrom " + std::string(command) +
           "` is not valid UTF-8";
  };
  const auto not_an_id = [](std::string_view argument, std::string_view command) {
    return "the argument " + std::string(argument) + " of `kestrom " + std::string(command) +
           "` takes a full id";
  };
  const std::vector<Case> cases = {
      // Bytes that are not UTF-8, in every place a name or id goes.
      {{"library", "disable", kNotUtf8}, 2, not_utf8("<name-or-id>", "library disable")},
      {{"library", "enable", kNotUtf8}, 2, not_utf8("<name-or-id>", "library enable")},
      {{"library", "show", kNotUtf8}, 2, not_utf8("<name-or-id>", "library show")},
      {{"library", "materialize", kNotUtf8}, 2, not_utf8("<name-or-id>", "library materialize")},
      {{"library", "agent", "enable", "claude", kNotUtf8},
       2,
       not_utf8("<name-or-id>", "library agent enable")},
      {{"library", "agent", "disable", kNotUtf8}, 2, not_utf8("<agent>", "library agent disable")},
      {{"sync", "delete", kNotUtf8}, 2, not_utf8("<skill-id>", "sync delete")},
      {{"sync", "history", kNotUtf8}, 2, not_utf8("<skill-id>", "sync history")},
      {{"sync", "send", kNotUtf8}, 2, not_utf8("<skill-id>", "sync send")},
      {{"sync", "start", kNotUtf8}, 2, not_utf8("<skill-id>", "sync start")},
      {{"sync", "stop", kNotUtf8}, 2, not_utf8("<skill-id>", "sync stop")},
      {{"sync", "compare", kNotUtf8}, 2, not_utf8("<skill>", "sync compare")},
      {{"groups", "enable", kNotUtf8}, 2, not_utf8("<group-id>", "groups enable")},
      {{"groups", "follow", kNotUtf8}, 2, not_utf8("<group-id>", "groups follow")},
      {{"groups", "unfollow", kNotUtf8}, 2, not_utf8("<group-id>", "groups unfollow")},
      {{"groups", "stop", kNotUtf8}, 2, not_utf8("<group-id>", "groups stop")},
      {{"devices", "revoke", kNotUtf8}, 2, not_utf8("<device>", "devices revoke")},
      {{"sync", "enroll", skills, kNotUtf8}, 2, not_utf8("<folder>", "sync enroll")},
      // A folder whose path is not UTF-8 is named whole, with what cannot be shown replaced.
      {{"sync", "export", kNotUtf8}, 2, "has a name that is not valid Unicode text"},
      {{"roots", "add", kNotUtf8}, 2, shown_path + " has a name that is not valid UTF-8"},
      {{"sync", "enroll", "/tmp/" + kNotUtf8, "notes"},
       2,
       "the folder /tmp/caf\uFFFD\uFFFD has a name that is not valid UTF-8"},
      {{"sync", "install", id, "--into", kNotUtf8, "--name", "x"},
       2,
       shown_path + " has a name that is not valid UTF-8"},
      {{"sync", "rename", id, "--display-name", kNotUtf8},
       2,
       "the value of --display-name is not valid UTF-8"},
      {{"library", "list", "--agent", kNotUtf8}, 2, "the value of --agent is not valid UTF-8"},
      // A name, a part of an id, an empty or a long value where an id belongs.
      {{"sync", "history", "docx"}, 2, not_an_id("<skill-id>", "sync history")},
      {{"sync", "restore", id, "4806834e"}, 2, not_an_id("<revision-id>", "sync restore")},
      {{"groups", "follow", "Team"}, 2, not_an_id("<group-id>", "groups follow")},
      {{"sync", "history", ""}, 2, not_an_id("<skill-id>", "sync history")},
      {{"sync", "delete", long_value}, 2, not_an_id("<skill-id>", "sync delete")},
      {{"devices", "delete", "laptop"}, 2, "Use the full device ID from: kestrom devices --all"},
      // An empty or a long name: nothing of that name.
      {{"library", "disable", ""}, 2, "no skill"},
      {{"library", "show", long_value}, 2, "no skill"},
      // A link where a folder is asked for is named as one, never followed.
      {{"sync", "export", link}, 2, link + " is a symbolic link, which kestrom does not follow"},
      {{"library", "list", "--profile-dir", link},
       2,
       link + " is a symbolic link, and a profile folder is never reached through one"},
  };
  for (const Case& c : cases) {
    const BinaryRun refused = run(c.arguments);
    EXPECT_EQ(refused.status, c.status) << ::testing::PrintToString(c.arguments) << refused.err;
    EXPECT_TRUE(refused.err.starts_with("kestrom: ")) << refused.err;
    EXPECT_NE(refused.err.find(c.said), std::string::npos)
        << ::testing::PrintToString(c.arguments) << "\n"
        << refused.err;
    EXPECT_EQ(refused.err.find("out of order"), std::string::npos) << refused.err;
  }
  // A passphrase that is not UTF-8 is refused before it is sent.
  ASSERT_EQ(run({"auth", "vault", "passphrase"}).status, 0);
  BinaryEnvironment passphrase;
  passphrase.descriptor_three = kNotUtf8 + "\n";
  const BinaryRun unlock = run({"auth", "unlock", "--passphrase-fd", "3"}, passphrase);
  EXPECT_EQ(unlock.status, 2) << unlock.err;
  EXPECT_EQ(unlock.err, "kestrom: the passphrase is not valid UTF-8\n");
  // The host still answers, and the library is as it was.
  const BinaryRun after = run({"library", "list"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out, listed.out);
  EXPECT_TRUE(fs::is_empty(h / "elsewhere"));
}

// On another profile, each command the program prints for the person to type back keeps that
// profile's arguments, quoted as one shell word each: typed back, it acts on the same profile.
TEST_F(Arguments, PrintedCommandsKeepTheProfileInUse) {
  const fs::path folder = h / "profiles" / "it's mine";
  const auto on_profile = [&](Args arguments) {
    arguments.insert(arguments.end(), {"--profile", "work", "--profile-dir", folder.string()});
    return arguments;
  };
  const std::string shown =
      " --profile 'work' --profile-dir '" + (h / "profiles").string() + "/it'\"'\"'s mine'";
  const BinaryRun chosen = run(on_profile({"auth", "vault", "passphrase"}));
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_NE(chosen.out.find("Create it with: kestrom auth unlock" + shown + "\n"),
            std::string::npos)
      << chosen.out;
  const BinaryRun signed_out = run(on_profile({"status"}));
  EXPECT_EQ(signed_out.status, 0) << signed_out.err;
  EXPECT_NE(signed_out.out.find("Sign in with `kestrom auth login" + shown + "`"),
            std::string::npos)
      << signed_out.out;
  // Typed back, the printed command reaches the vault of that profile, not the default one's.
  BinaryEnvironment passphrase;
  passphrase.descriptor_three = "correct horse battery\n";
  EXPECT_EQ(run(on_profile({"auth", "unlock", "--passphrase-fd", "3"}), passphrase).status, 0);
  EXPECT_TRUE(fs::exists(folder / "credentials.vault"));
  EXPECT_FALSE(fs::exists(home.local_app_data() / "kestrom" / "default"));
  (void)run(on_profile({"rpc", "service.stop"}));
}

// A profile that never signed in, on a computer without a session bus, holds no sign-in: its
// uninstall finds nothing to remove there and goes on.
TEST_F(Arguments, UninstallingAProfileThatNeverSignedInFindsNoSignInToRemove) {
  ASSERT_EQ(run({"library", "list"}).status, 0);
  const BinaryRun gone = run({"self", "uninstall", "--yes"});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  EXPECT_EQ(gone.err.find("secure storage"), std::string::npos) << gone.err;
}

// Onboarding on a profile folder that does not exist yet makes it, marks it, and goes on with it;
// the resume line it prints names that folder, and the folder serves the commands typed back.
TEST_F(Arguments, OnboardingTakesANewProfileFolderAndSaysHowToResume) {
  const fs::path folder = h / "new" / "profile";
  auto session = home.start_on_terminal(
      {"onboard", "--profile-dir", folder.string(), "--issuer", kTestIssuer});
  ASSERT_TRUE(session->wait_for("Connect your account")) << session->screen();
  EXPECT_NE(session->screen().find("Resume this setup with: kestrom onboard --profile 'default' "
                                   "--profile-dir '" +
                                   folder.string() + "'"),
            std::string::npos)
      << session->screen();
  ASSERT_TRUE(session->wait_for("Choose a number [1]:")) << session->screen();
  session->type("q\n");
  EXPECT_EQ(session->finish(), 2) << session->screen();
  EXPECT_EQ(session->screen().find("not a kestrom profile folder"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder / "onboarding.pending"));
  const BinaryRun status = run({"status", "--profile-dir", folder.string()});
  EXPECT_EQ(status.status, 0) << status.err;
  (void)run({"rpc", "service.stop", "--profile-dir", folder.string()});
}

}  // namespace
}  // namespace kestrom::tests
