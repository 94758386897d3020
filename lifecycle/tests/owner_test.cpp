// The owner record on disk, the lifecycle's frames, and the host client against a scripted host
// on a real socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/lifecycle/installation.hpp"
#include "kestrom/lifecycle/owner.hpp"
#include "scripted_host.hpp"

namespace kestrom::lifecycle {
namespace {

// mkdtemp replaces the six X characters inside the string itself, so the returned pattern is the
// name of the folder just created. Failure aborts because ASSERT macros cannot be used in a
// function that returns a value. The caller removes the folder.
std::filesystem::path fresh_folder(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("kestrom-" + tag + "-XXXXXX"));
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Schema must be the JSON integer 1: the values 2, 1.0 and "1" and a missing member all make the
// record unreadable, as does a recordedBy that is not a string. An unknown channel name is kept as
// text and extra members are ignored, so such records still read. Every refusal gives nullopt, the
// same answer as for a missing file.
TEST(OwnerRecord, ReadsOnlyWellFormedSchemaOneRecords) {
  const auto folder = fresh_folder("owner");
  struct Case {
    std::string text;
    std::optional<std::string> channel;
  };
  const std::string rest =
      R"("executable":"/k","recordedBy":"0.2.36","service":"kestrom-host.service")";
  const Case cases[] = {
      {R"({"channel":"manual","schema":1,)" + rest + "}", "manual"},
      {R"({"channel":"no-such-channel","extra":[1],"schema":1,)" + rest + "}", "no-such-channel"},
      {R"({"channel":"manual","schema":2,)" + rest + "}", std::nullopt},
      {R"({"channel":"manual","schema":1.0,)" + rest + "}", std::nullopt},
      {R"({"channel":"manual","schema":"1",)" + rest + "}", std::nullopt},
      {R"({"channel":"manual",)" + rest + "}", std::nullopt},
      {R"({"channel":"manual","schema":1,"executable":"/k","recordedBy":2,"service":"s"})",
       std::nullopt},
      {"{not json", std::nullopt},
  };
  for (const auto& c : cases) {
    // The temporary stream is flushed and closed at the end of this statement, so the read below
    // sees the whole text.
    std::ofstream(folder / "installation-owner.json", std::ios::trunc) << c.text;
    const auto owner = installation_owner_read(folder.string());
    EXPECT_EQ(owner ? std::optional<std::string>(owner->channel) : std::nullopt, c.channel)
        << c.text;
  }
  ASSERT_TRUE(installation_owner_remove(folder.string()));
  ASSERT_TRUE(installation_owner_remove(folder.string())) << "a missing record is removed";
  EXPECT_EQ(installation_owner_read(folder.string()), std::nullopt);

  // Backslashes and quotes in the executable check the escaping in both directions. The text form
  // is pinned byte by byte: sorted keys, two-space indent and a final newline.
  const InstallationOwner owner{"deb", "C:\\k \"x\".exe", "kestrom-host", "0.2.36"};
  ASSERT_TRUE(installation_owner_write(folder.string(), owner));
  EXPECT_EQ(installation_owner_read(folder.string()), owner);
  EXPECT_EQ(
      installation_owner_text(owner),
      "{\n  \"channel\": \"deb\",\n  \"executable\": \"C:\\\\k \\\"x\\\".exe\",\n"
      "  \"recordedBy\": \"0.2.36\",\n  \"schema\": 1,\n  \"service\": \"kestrom-host\"\n}\n");
  std::filesystem::remove_all(folder);
}

TEST(LifecycleFrames, LengthsOverTheLimitAreRefusedUnread) {
  auto pair = platform::SocketStream::connected_pair();
  ASSERT_TRUE(pair);
  host::PipeConnection writer(std::move(pair->first));
  host::PipeConnection reader(std::move(pair->second));
  // The raw stream is used because lifecycle_frame_write would not send such a header. Read high
  // byte first, the bytes are 0x00100001 = 1,048,577, one over the limit. The explicit length 4
  // matters, since the literal starts with a NUL and would otherwise give an empty string. No body
  // follows, so a reader that waited for one would hang.
  ASSERT_TRUE(writer.stream().write_all(std::string("\x00\x10\x00\x01", 4)));
  auto refused = lifecycle_frame_read(reader);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::StreamErrorKind::InvalidData);
  EXPECT_EQ(refused.error().message, "frame exceeds limit");

  // A body of exactly the limit is accepted.
  const std::string big = "\"" + std::string(1'048'574, 'a') + "\"";
  ASSERT_EQ(big.size(), 1'048'576u);
  // The body is 1,048,574 letters plus two quotes, exactly 1,048,576 bytes. Sending from a second
  // thread lets the read below drain the socket; on one thread the write could block once the
  // buffers are full, with nobody reading.
  std::thread sender([&] {
    (void)lifecycle_frame_write(writer,
                                contracts::json::Value::string(big.substr(1, big.size() - 2)));
  });
  auto accepted = lifecycle_frame_read(reader);
  // The join comes before the assertion, because a failed ASSERT returns at once and destroying a
  // joinable thread ends the process.
  sender.join();
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->as_string().size(), 1'048'574u);

  // 1,048,576 letters plus two quotes make 1,048,578 bytes. The refusal has to come from the
  // writer itself, as nothing is reading at the other end.
  auto too_large =
      lifecycle_frame_write(writer, contracts::json::Value::string(std::string(1 << 20, 'b')));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "frame too large");
}

// Gives each test a fresh profile folder. The scripted host listens on the socket path derived
// from the same location the client is given, which is how the two meet.
class HostClient : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = fresh_folder("client"); }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  host::ProfileLocation location() const {
    return host::profile_location_new("work", folder_.string());
  }
  std::string socket_path() const {
    return *host::pipe_name_for_profile(host::ProfileContext{}, location());
  }

  std::filesystem::path folder_;
};

// Only the JSON boolean true confirms a stop; false, the string "yes" and an error reply all count
// as unconfirmed. The host must have received exactly two messages: the greeting, which names the
// client "service", and then the stop request with id 1.
TEST_F(HostClient, StopIsConfirmedOnlyByStoppingTrue) {
  struct Case {
    std::string reply;
    bool confirmed;
  };
  const Case cases[] = {
      {R"({"id":{id},"result":{"stopping":true}})", true},
      {R"({"id":{id},"result":{"stopping":false}})", false},
      {R"({"id":{id},"result":{"stopping":"yes"}})", false},
      {R"({"error":{"code":"runtime_managed","message":"no"},"id":{id}})", false},
  };
  for (const auto& c : cases) {
    // The host lives for one pass of the loop, so the same socket path can be used again by the
    // next case.
    testing::ScriptedHost host(socket_path(), testing::scripted_welcome("work", "/home"),
                               {testing::ScriptStep{{c.reply}, true}});
    EXPECT_EQ(host_request_stop(location()), c.confirmed) << c.reply;
    const auto received = host.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_NE(received[0].find(R"("client":"service")"), std::string::npos);
    EXPECT_EQ(received[1], R"({"id":1,"method":"service.stop","params":{}})");
  }
}

// A field of the wrong type is treated as unknown instead of failing the probe: "temporary":"yes"
// gives nullopt while the process id is still read. Likewise, a welcome without "runtime" leaves
// managed_by_service unset rather than false.
TEST_F(HostClient, ProbeReadsTheWelcomeAndAMissingFolderIsNoHost) {
  {
    testing::ScriptedHost host(
        socket_path(),
        R"({"welcome":{"capabilities":[],"hostPid":77,"protocol":1,"temporary":"yes","runtime":{"managedBy":"service"}}})",
        {});
    const auto probe = host_probe(location());
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->host_pid, 77u);
    EXPECT_EQ(probe->temporary, std::nullopt);
    EXPECT_EQ(probe->managed_by_service, true);
  }
  // The block above has ended and taken the host with it, though the profile folder still exists.
  EXPECT_EQ(host_probe(location()), std::nullopt) << "nobody listens now";
  const auto welcome = contracts::json::value_from_json(R"({"hostPid":5,"temporary":true})");
  const HostProbe plain = host_probe_from_welcome(*welcome);
  EXPECT_EQ(plain.temporary, true);
  EXPECT_EQ(plain.managed_by_service, std::nullopt);

  // Asking a profile that was never created to stop must return false and must not create its
  // folder as a side effect.
  const auto missing = folder_ / "no-such-profile";
  EXPECT_FALSE(host_request_stop(host::profile_location_new("work", missing.string())));
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// A versioned Cellar path is swapped for the opt path, but only when that file exists: under
// "brew" it was created above, under "gone" it was not, so the path itself stays. The lower-case
// "cellar" row is still Homebrew yet keeps its own path. The Scoop rows match in any letter case,
// even with the platform set to Linux.
TEST(Installation, ChannelsFromPathsAlone) {
  const auto root = fresh_folder("channels");
  LifecycleEnv env;
  env.home = (root / "home").string();
  env.os = LifecycleOs::Linux;
  std::filesystem::create_directories(root / "brew/opt/kestrom/bin");
  std::ofstream(root / "brew/opt/kestrom/bin/kestrom") << "x";
  const std::string r = root.string();
  struct Case {
    std::string path;
    InstallationChannel channel;
    std::string service_path;  // empty: the path itself
  };
  const Case cases[] = {
      {r + "/brew/Cellar/kestrom/1.2.3/bin/kestrom", InstallationChannel::Homebrew,
       r + "/brew/opt/kestrom/bin/kestrom"},
      {r + "/gone/Cellar/kestrom/1.2.3/bin/kestrom", InstallationChannel::Homebrew, ""},
      {r + "/brew/cellar/kestrom/1.2.3/bin/kestrom", InstallationChannel::Homebrew, ""},
      {"C:\\Users\\a\\Scoop\\Apps\\Kestrom\\1.2.3\\kestrom.exe", InstallationChannel::Scoop, ""},
      {"C:\\Users\\a\\scoop\\apps\\kestrom-nightly\\1\\kestrom.exe", InstallationChannel::Scoop,
       ""},
      {"/Applications/Kestrom.app/Contents/MacOS/kestrom", InstallationChannel::MacApp, ""},
      {"/src/kestrom/target/release/kestrom", InstallationChannel::Development, ""},
      {"/work/kestrom/build/release/cli/kestrom", InstallationChannel::Development, ""},
      {env.home + "/.local/bin/kestrom", InstallationChannel::InstallScript, ""},
      {"/usr/bin/kestrom", InstallationChannel::Manual, ""},
      {"/opt/kestrom/kestrom", InstallationChannel::Manual, ""},
  };
  for (const auto& c : cases) {
    const Installation found = installation_channel_from_path(env, c.path);
    EXPECT_EQ(found.channel, c.channel) << c.path;
    EXPECT_EQ(found.executable, c.path);
    EXPECT_EQ(found.service_path, c.service_path.empty() ? c.path : c.service_path) << c.path;
  }
  // The same .local/bin path means an install script on Linux but a manual copy on Windows.
  env.os = LifecycleOs::Windows;
  EXPECT_EQ(installation_channel_from_path(env, env.home + "/.local/bin/kestrom").channel,
            InstallationChannel::Manual);
  EXPECT_EQ(installation_channel_name(InstallationChannel::InstallScript), "install-script");
  EXPECT_EQ(installation_channel_shown(InstallationChannel::Development), "development build");
  EXPECT_EQ(package_manager_removal_hint(InstallationChannel::Deb, "/usr/bin/kestrom"),
            "sudo apt remove kestrom");
  EXPECT_EQ(package_manager_removal_hint(InstallationChannel::Manual, "~/k"), "delete ~/k");
  // Results are labels, with ".plist" removed and the input order kept. "kestromai.host.other" has
  // the form of another profile's unit and is left out, as are foreign labels, the empty label
  // from ".plist" and a file with another extension.
  EXPECT_EQ(
      launch_agent_strays(
          {"kestromai.host.plist", "kestromai.host.other.plist", "kestromai.helper.plist",
           "homebrew.mxcl.kestrom.plist", "com.apple.x.plist", ".plist", "kestromai.note.txt"},
          "kestromai.host.work"),
      (std::vector<std::string>{"kestromai.host", "kestromai.helper", "homebrew.mxcl.kestrom"}));
  std::filesystem::remove_all(root);
}

// Results follow the order of the PATH entries. The directory named kestrom in "folder-only" is
// not a copy, and b/kestrom is a link to a/kestrom, so it is dropped as a duplicate of the earlier
// entry. That leaves a/kestrom first and the one under the home second.
TEST(Installation, CopiesOnPathAreFoundOnceAndShimsLeadToTheirTarget) {
  const auto root = fresh_folder("found");
  for (const char* sub : {"a", "b", "home/.local/bin", "scoop/apps/kestrom/1.0", "shims"}) {
    std::filesystem::create_directories(root / sub);
  }
  std::ofstream(root / "a/kestrom") << "x";
  std::filesystem::create_symlink(root / "a/kestrom", root / "b/kestrom");
  std::ofstream(root / "home/.local/bin/kestrom") << "x";
  std::filesystem::create_directories(root / "folder-only/kestrom");
  LifecycleEnv env;
  env.os = LifecycleOs::Linux;
  env.home = (root / "home").string();
  env.path_entries = {(root / "folder-only").string(), (root / "a").string(), (root / "b").string(),
                      (root / "home/.local/bin").string()};
  const auto found = installations_find_all(env);
  // Only a minimum is required and the leading entries are pinned, so further copies listed after
  // them do not fail the test.
  ASSERT_GE(found.size(), 2u);
  EXPECT_EQ(found[0].found_at, (root / "a/kestrom").string());
  EXPECT_EQ(found[0].installation.channel, InstallationChannel::Manual);
  EXPECT_EQ(found[1].found_at, (root / "home/.local/bin/kestrom").string());
  EXPECT_EQ(found[1].installation.channel, InstallationChannel::InstallScript);
  const auto json = found_installation_json(env, found[1], PathForm::HomeRelative);
  EXPECT_EQ(
      contracts::json::to_json(json),
      R"({"channel":"install-script","executable":"~/.local/bin/kestrom","foundAt":"~/.local/bin/kestrom","servicePath":"~/.local/bin/kestrom"})");

  // A Scoop shim beside the candidate redirects to its target; foundAt stays the candidate.
  std::ofstream(root / "scoop/apps/kestrom/1.0/kestrom") << "x";
  // The shim text has leading spaces, a quoted value, a CRLF ending and a second key, all of which
  // the reader must cope with. The shims folder has no scoop/apps part in its path, so the Scoop
  // channel expected below can only come from the target.
  std::ofstream(root / "shims/kestrom.shim")
      << "  path = \"" << (root / "scoop/apps/kestrom/1.0/kestrom").string() << "\"\r\nargs =\n";
  std::ofstream(root / "shims/kestrom") << "shim";
  env.path_entries = {(root / "shims").string()};
  const auto shimmed = installations_find_all(env);
  ASSERT_GE(shimmed.size(), 1u);
  EXPECT_EQ(shimmed[0].found_at, (root / "shims/kestrom").string());
  EXPECT_EQ(shimmed[0].installation.channel, InstallationChannel::Scoop);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kestrom::lifecycle
