// The runtime commands of the real binary: its identity as other engines probe it, the status of
// a profile with and without a host, and the refusals made before anything is copied or selected.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binary_run.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/host/endpoint.hpp"
#include "kestrom/platform/paths.hpp"
#include "scripted_host.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

std::string binary_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

contracts::json::Value result_of(const BinaryRun& run) {
  auto envelope = contracts::json::value_from_json(run.out);
  EXPECT_TRUE(envelope.has_value()) << run.out << run.err;
  const auto* result = envelope ? envelope->find("result") : nullptr;
  return result != nullptr ? *result : contracts::json::Value();
}

class RuntimeBinary : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(profile); }
  // Only a running host is asked to stop: asking would start one.
  void TearDown() override {
    const auto held = host::host_lock_is_held(profile);
    if (held && *held) (void)home.run({"rpc", "service.stop", "--profile-dir", profile});
  }

  Args in_profile(Args arguments) const {
    arguments.insert(arguments.end(), {"--profile-dir", profile});
    return arguments;
  }
  // Where the profile's host listens, with its folder made as a host would make it.
  std::string host_socket() const {
    fs::create_directories(home.root() / "run" / "kestrom");
    fs::permissions(home.root() / "run" / "kestrom", fs::perms::owner_all);
    return (home.root() / "run" / "kestrom" /
            ("default-" + platform::fnv1a64_hex(fs::canonical(profile).string()) + ".sock"))
        .string();
  }
  // host.lock, held by this test process as a host holds it.
  std::optional<host::HostLock> host_lock_hold() const {
    auto lock = host::host_lock_acquire(profile);
    EXPECT_TRUE(lock && std::holds_alternative<host::HostLock>(*lock));
    if (!lock || !std::holds_alternative<host::HostLock>(*lock)) return std::nullopt;
    return std::move(std::get<host::HostLock>(*lock));
  }

  // A copy of this binary that another build made: an engine of its own digest.
  fs::path other_engine() const {
    const fs::path other = home.root() / "kestrom-other";
    fs::copy_file(KESTROM_CLI_BINARY, other);
    std::ofstream(other, std::ios::app) << "another build";
    return other;
  }
  // That copy selected for the profile.
  void other_engine_select() const {
    ASSERT_EQ(home.run(in_profile(
                           {"runtime", "select", other_engine().string(), "--issuer", kTestIssuer}))
                  .status,
              0);
  }

  BinaryHome home;
  std::string profile = (home.root() / "profile").string();
};

TEST_F(RuntimeBinary, IdentityIsTheDigestOfTheExecutableItself) {
  const BinaryRun json = home.run({"runtime", "identity", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto identity = result_of(json);
  const std::string digest = contracts::sha256_hex(binary_file_bytes(KESTROM_CLI_BINARY));
  EXPECT_EQ(identity.find("runtimeId")->as_string(), "sha256:" + digest);
  EXPECT_TRUE(identity.find("compatibility")->is_object());

  const BinaryRun text = home.run({"runtime", "identity"});
  EXPECT_TRUE(
      std::regex_match(text.out, std::regex(R"(kestrom engine \S+ \(.+\) sha256:[0-9a-f]{12}\n)")))
      << text.out;
  EXPECT_EQ(text.out.substr(text.out.size() - 13, 12), digest.substr(0, 12));
}

TEST_F(RuntimeBinary, WithoutASelectionStatusSaysSoAndSwitchingIsRefusedBeforeAnyCopy) {
  const BinaryRun status = home.run(in_profile({"runtime", "status"}));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out,
            "No engine is selected for this profile; any kestrom may serve it.\n"
            "Running: no host\n");
  EXPECT_EQ(home.run(in_profile({"runtime", "status", "--json"})).out,
            R"({"ok":true,"result":{"confirmed":false,"recordedFormats":[],"returnPath":null,)"
            R"("running":null,"selection":null},"schema":"kestrom.cli.preview.v0"})"
            "\n");

  const BinaryRun switched = home.run(in_profile({"runtime", "switch", "/bin/true"}));
  EXPECT_EQ(switched.status, 3);
  EXPECT_EQ(switched.err,
            "kestrom: no engine is selected for this profile yet: first select the engine serving "
            "it now as the baseline (for example the Stable app's Contents/Helpers/kestrom) with "
            "`kestrom runtime select --profile-dir '" +
                profile + "' <path>`, then switch\n");
  const BinaryRun returned = home.run(in_profile({"runtime", "return"}));
  EXPECT_EQ(returned.status, 3);
  EXPECT_EQ(returned.err,
            "kestrom: no engine is selected for this profile, so there is none to return to\n");
  EXPECT_FALSE(fs::exists(fs::path(profile) / "runtime"));
}

TEST_F(RuntimeBinary, InspectProbesACopyAndRefusesWhatIsNotAnEngine) {
  const fs::path fake = home.root() / "fake.sh";
  std::ofstream(fake) << "#!/bin/sh\necho '{}'\n";
  fs::permissions(fake, fs::perms(0755));
  const BinaryRun refused = home.run(in_profile({"runtime", "inspect", fake.string()}));
  EXPECT_EQ(refused.status, 6);
  EXPECT_EQ(refused.err,
            "kestrom: " + fake.string() + " is not an engine that supports runtime selection\n");

  // A second copy of this very engine can serve the profile as it is.
  const fs::path copy = home.root() / "kestrom-copy";
  fs::copy_file(KESTROM_CLI_BINARY, copy);
  const BinaryRun inspected = home.run(in_profile({"runtime", "inspect", copy.string()}));
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_TRUE(inspected.out.ends_with(
      "\nCompatible with this profile's stored state; nothing would be migrated.\n"))
      << inspected.out;
  const auto report =
      result_of(home.run(in_profile({"runtime", "inspect", copy.string(), "--json"})));
  EXPECT_TRUE(report.find("compatible")->as_bool());
  EXPECT_TRUE(report.find("returnAfterSwitch")->is_null());
}

TEST_F(RuntimeBinary, StatusNamesTheRunningHostWithoutSendingItARequest) {
  // A request through connect-or-start leaves a temporary host running for the profile.
  const BinaryRun asked =
      home.run(in_profile({"rpc", "runtime.status", "--json", "--issuer", kTestIssuer}));
  ASSERT_EQ(asked.status, 0) << asked.err;
  const auto host_status = result_of(asked);
  const auto* running = host_status.find("running");
  ASSERT_NE(running, nullptr) << asked.out;
  EXPECT_EQ(running->find("admission")->as_string(), "open");
  EXPECT_TRUE(host_status.find("selection")->is_null());

  const BinaryRun status = home.run(in_profile({"runtime", "status"}));
  EXPECT_EQ(status.status, 0) << status.err;
  const std::string identity = home.run({"runtime", "identity"}).out;
  EXPECT_EQ(status.out,
            "No engine is selected for this profile; any kestrom may serve it.\n"
            "Running: " +
                identity);
  const auto json = result_of(home.run(in_profile({"runtime", "status", "--json"})));
  EXPECT_EQ(contracts::json::to_json(*json.find("running")->find("pid")),
            contracts::json::to_json(*running->find("pid")));
  EXPECT_FALSE(json.find("confirmed")->as_bool());
}

TEST_F(RuntimeBinary, SelectPinsAnInstalledCopyAgainstTheGenerationItSaw) {
  const fs::path fake = home.root() / "fake.sh";
  std::ofstream(fake) << "#!/bin/sh\necho '{}'\n";
  fs::permissions(fake, fs::perms(0755));
  const BinaryRun refused = home.run(in_profile({"runtime", "select", fake.string()}));
  EXPECT_EQ(refused.status, 6) << refused.err;
  EXPECT_FALSE(fs::exists(fs::path(profile) / "runtime" / "selection.json"));

  const BinaryRun stale =
      home.run(in_profile({"runtime", "select", KESTROM_CLI_BINARY, "--expect-generation", "4"}));
  EXPECT_EQ(stale.status, 3);
  EXPECT_EQ(stale.err,
            "kestrom: the selection changed meanwhile (now generation 0); check `kestrom runtime "
            "status --profile-dir '" +
                profile + "'` and try again\n");

  const BinaryRun selected = home.run(in_profile({"runtime", "select", KESTROM_CLI_BINARY}));
  EXPECT_EQ(selected.status, 0) << selected.err;
  EXPECT_TRUE(
      selected.out.ends_with(" (generation 1). It serves this profile from its next start.\n"))
      << selected.out;
  const auto status = result_of(home.run(in_profile({"runtime", "status", "--json"})));
  const auto& executable = status.find("selection")->find("executable")->as_string();
  EXPECT_TRUE(std::string(executable).starts_with(profile + "/runtime/")) << executable;
  struct stat copied {};
  ASSERT_EQ(::stat(std::string(executable).c_str(), &copied), 0);
  EXPECT_EQ(copied.st_mode & 0777, 0555u);
  // The same engine again writes nothing.
  const BinaryRun again = home.run(in_profile({"runtime", "select", KESTROM_CLI_BINARY}));
  EXPECT_TRUE(again.out.find("(generation 1)") != std::string::npos) << again.out;
}

TEST_F(RuntimeBinary, SelectWhileAHostRunsOnlyTakesTheEngineThatServes) {
  ASSERT_EQ(home.run(in_profile({"rpc", "runtime.status", "--issuer", kTestIssuer})).status, 0);
  const fs::path other = other_engine();
  fs::permissions(other, fs::perms(0755));
  const BinaryRun refused = home.run(in_profile({"runtime", "select", other.string()}));
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err,
            "kestrom: another engine is serving this profile; use `kestrom runtime switch "
            "--profile-dir '" +
                profile + "'` to hand over to this one\n");

  const BinaryRun selected =
      home.run(in_profile({"runtime", "select", KESTROM_CLI_BINARY, "--json"}));
  EXPECT_EQ(selected.status, 0) << selected.out;
  const auto result = result_of(selected);
  EXPECT_FALSE(result.find("confirmed")->as_bool());
  EXPECT_TRUE(result.find("restartRequired")->as_bool());
  EXPECT_EQ(home.run(in_profile({"runtime", "select", KESTROM_CLI_BINARY})).out.substr(0, 8),
            "Selected");
}

// A host that serves this very engine lets the selection be written, and then stops answering:
// the selection stands, and the answer says it is not confirmed instead of failing.
TEST_F(RuntimeBinary, SelectWhoseHostStopsAnsweringAfterTheWriteIsUnconfirmed) {
  const std::string digest =
      "sha256:" + contracts::sha256_hex(binary_file_bytes(KESTROM_CLI_BINARY));
  std::optional<host::HostLock> held = host_lock_hold();
  ASSERT_TRUE(held.has_value());
  auto listener = platform::socket_listen_replacing_stale(host_socket());
  ASSERT_TRUE(listener.has_value());
  std::optional<platform::SocketListener> open(std::move(*listener));
  // One welcome, for the commit's check; the host is gone before the command looks again.
  std::thread once([&] {
    auto accepted = open->accept();
    if (!accepted) return;
    host::PipeConnection connection(std::move(*accepted));
    if (!host::frame_read(connection)) return;
    open.reset();
    (void)host::frame_write_bytes(
        connection, R"({"welcome":{"capabilities":["runtime","runtime.handover"],"engine":)"
                    R"({"runtimeId":")" +
                        digest +
                        R"("},"hostPid":4242,"hostVersion":"0.2.36","methods":[],)"
                        R"("profile":"default","protocol":1,)"
                        R"("runtime":{"managedBy":"temporary"}}})");
    while (host::frame_read(connection)) {
    }
  });
  const BinaryRun selected = home.run(
      in_profile({"runtime", "select", KESTROM_CLI_BINARY, "--issuer", kTestIssuer, "--json"}));
  once.join();
  EXPECT_EQ(selected.status, 0) << selected.out << selected.err;
  const auto result = result_of(selected);
  EXPECT_FALSE(result.find("confirmed")->as_bool());
  EXPECT_EQ(contracts::json::to_json(*result.find("selection")->find("generation")), "1");
  EXPECT_TRUE(fs::exists(fs::path(profile) / "runtime" / "selection.json"));
}

// A host that holds the profile but never answers is given 5 s at the commit, not a fresh
// connection's 30: the selection is refused as a host that started meanwhile, and nothing is
// written.
TEST_F(RuntimeBinary, ACommitWaitsFiveSecondsForAHostThatHoldsTheProfile) {
  // A folder is no engine; refusing it leaves the profile's record written.
  ASSERT_EQ(
      home.run(in_profile({"runtime", "select", home.root().string(), "--issuer", kTestIssuer}))
          .status,
      2);
  std::optional<host::HostLock> held = host_lock_hold();
  ASSERT_TRUE(held.has_value());
  // Listening, never accepting: a connection is made and its hello is never answered.
  auto silent = platform::socket_listen_replacing_stale(host_socket());
  ASSERT_TRUE(silent.has_value());
  const auto started = std::chrono::steady_clock::now();
  const BinaryRun refused = home.run(in_profile({"runtime", "select", KESTROM_CLI_BINARY}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err,
            "kestrom: a kestrom host started for this profile meanwhile; nothing was selected, "
            "try again\n");
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(fs::path(profile) / "runtime" / "selection.json"));
}

// Under load: clients keep asking while the profile is handed to a second copy of this engine.
// Each request is answered by the old host or the new one; the only refusal is the retryable
// engine_switching of the hold.
TEST_F(RuntimeBinary, ASwitchUnderLoadAnswersEveryRequest) {
  fs::create_directories(home.root() / "home");
  const fs::path first = home.root() / "kestrom-first";
  const fs::path second = home.root() / "kestrom-second";
  fs::copy_file(KESTROM_CLI_BINARY, first);
  fs::copy_file(KESTROM_CLI_BINARY, second);
  std::ofstream(second, std::ios::app) << "second build";
  ASSERT_EQ(
      home.run(in_profile({"runtime", "select", first.string(), "--issuer", kTestIssuer})).status,
      0);
  ASSERT_EQ(home.run(in_profile({"rpc", "library.list"})).status, 0);

  std::atomic<bool> switched{false};
  std::atomic<int> answered{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int after = 0; after < 3;) {
        if (switched) ++after;
        const BinaryRun run = home.run(in_profile({"rpc", "library.list", "--json"}));
        if (run.status == 0) {
          ++answered;
        } else if (run.out.find(R"("code":"engine_switching")") == std::string::npos) {
          const std::lock_guard guard(failures_lock);
          failures.push_back(run.out + run.err);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const BinaryRun run = home.run(in_profile({"runtime", "switch", second.string()}));
  switched = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("(generation 2).\nIt is now serving this profile.\n")) << run.out;
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(answered.load(), 8 * 3);
  const auto status = result_of(home.run(in_profile({"runtime", "status", "--json"})));
  EXPECT_TRUE(status.find("confirmed")->as_bool()) << contracts::json::to_json(status);
  EXPECT_TRUE(status.find("returnPath")->find("compatible")->as_bool());

  // And back: the engine it left is the previous one, and a return goes to it.
  const BinaryRun returned = home.run(in_profile({"runtime", "return"}));
  EXPECT_EQ(returned.status, 0) << returned.err;
  EXPECT_TRUE(returned.out.ends_with("(generation 3).\nIt is now serving this profile.\n"))
      << returned.out;
  const auto back = result_of(home.run(in_profile({"runtime", "status", "--json"})));
  EXPECT_EQ(back.find("running")->find("runtimeId")->as_string(),
            "sha256:" + contracts::sha256_hex(binary_file_bytes(first)));
}

// A client that finds no host between two of the switch's looks at host.lock starts the selected
// engine itself: the lock is never seen free, but its holder is another host, and the switch is
// confirmed by it rather than waiting for an exit it already missed.
TEST_F(RuntimeBinary, AHostStartedByAClientDuringTheHandoverConfirmsTheSwitch) {
  const fs::path second = home.root() / "kestrom-second";
  fs::copy_file(KESTROM_CLI_BINARY, second);
  std::ofstream(second, std::ios::app) << "second build";
  const std::string first_id =
      "sha256:" + contracts::sha256_hex(binary_file_bytes(KESTROM_CLI_BINARY));
  const std::string second_id = "sha256:" + contracts::sha256_hex(binary_file_bytes(second));
  ASSERT_EQ(home.run(in_profile({"runtime", "select", KESTROM_CLI_BINARY, "--issuer", kTestIssuer}))
                .status,
            0);
  std::optional<host::HostLock> held = host_lock_hold();
  ASSERT_TRUE(held.has_value());
  const std::string socket = host_socket();
  const auto welcome = [](const std::string& id, int generation) {
    return R"({"welcome":{"capabilities":["runtime","runtime.handover"],"engine":{"runtimeId":")" +
           id + R"("},"hostPid":4242,"hostVersion":"0.2.36","methods":[],"profile":"default",)" +
           R"("protocol":1,"runtime":{"admission":"open","generation":)" +
           std::to_string(generation) + R"(,"managedBy":"temporary"}}})";
  };
  auto old_host = std::make_unique<testing::ScriptedHost>(
      socket, welcome(first_id, 1),
      std::vector<testing::ScriptStep>{
          {{R"({"id":{id},"result":{"handoverId":"h"}})"}},
          {{R"({"id":{id},"result":{"running":{"admission":"drained"}}})"}},
          {{R"({"id":{id},"result":{"stopping":true}})"}, true}});
  std::unique_ptr<testing::ScriptedHost> new_host;
  std::thread client([&] {
    const auto said = [&](const std::string& text) {
      for (const auto& frame : old_host->received()) {
        if (frame.find(text) != std::string::npos) return true;
      }
      return false;
    };
    for (int i = 0; i < 400 && !said("runtime.handover.finish"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The old host is gone and the new one listens and records itself, all while host.lock
    // stays held, as when a host starts between two of the switch's looks.
    old_host.reset();
    new_host = std::make_unique<testing::ScriptedHost>(socket, welcome(second_id, 2),
                                                       std::vector<testing::ScriptStep>{});
    std::ofstream(fs::path(profile) / "host.endpoint")
        << R"({"pid":4343,"socket":")" << socket << R"("})";
  });
  const BinaryRun run =
      home.run(in_profile({"runtime", "switch", second.string(), "--wait-seconds", "5"}));
  client.join();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(run.out.ends_with("(generation 2).\nIt is now serving this profile.\n")) << run.out;
}

// An engine that describes itself as this one does but cannot serve: once the selection is
// written its host never answers, and the failure says what was recorded.
TEST_F(RuntimeBinary, ASwitchWhoseHostDoesNotStartIsRecordedButUnconfirmed) {
  fs::create_directories(home.root() / "home");
  const auto identity = result_of(home.run({"runtime", "identity", "--json"}));
  const fs::path fake = home.root() / "fake-engine";
  std::ofstream(fake) << "#!/bin/sh\n"
                         "[ \"$1 $2\" = \"runtime identity\" ] || exit 1\n"
                         "id=$(sha256sum \"$0\" | cut -c1-64)\n"
                         "printf '{\"ok\":true,\"result\":{\"channel\":null,\"commit\":null,"
                         "\"compatibility\":%s,\"dirty\":null,\"runtimeId\":\"sha256:%s\","
                         "\"version\":\"0.2.36\"}}' '"
                      << contracts::json::to_json(*identity.find("compatibility")) << "' \"$id\"\n";
  fs::permissions(fake, fs::perms(0755));
  ASSERT_EQ(home.run(in_profile({"runtime", "select", KESTROM_CLI_BINARY, "--issuer", kTestIssuer}))
                .status,
            0);
  const BinaryRun run = home.run(in_profile({"runtime", "switch", fake.string(), "--json"}));
  EXPECT_EQ(run.status, 5) << run.out << run.err;
  const auto envelope = contracts::json::value_from_json(run.out);
  ASSERT_TRUE(envelope.has_value()) << run.out;
  const auto* error = envelope->find("error");
  EXPECT_EQ(error->find("code")->as_string(), "busy");
  EXPECT_TRUE(std::string(error->find("message")->as_string()).find("but its host did not start") !=
              std::string::npos)
      << run.out;
  const auto* recorded = error->find("recorded");
  ASSERT_TRUE(recorded != nullptr && recorded->is_object()) << run.out;
  EXPECT_FALSE(recorded->find("confirmed")->as_bool());
  EXPECT_EQ(contracts::json::to_json(*recorded->find("selection")->find("generation")), "2");
}

// Ensure keeps a pin until the person asks for the installed release with the generation and the
// engine they were shown; once asked, the profile follows this installation.
// A profile folder that holds only what a host or a runtime selection wrote there is the host's:
// its runtime commands answer, while one file of somebody else's still makes it foreign.
TEST_F(RuntimeBinary, AFolderOfOnlyTheHostsAndTheSelectionsFilesIsAProfile) {
  ASSERT_NO_FATAL_FAILURE(other_engine_select());
  ASSERT_EQ(home.run(in_profile({"rpc", "service.stop"})).status, 0);
  ASSERT_TRUE(host_lock_wait_free(profile));
  // A host killed before it could tidy up leaves where it listened.
  std::ofstream(fs::path(profile) / "host.endpoint") << host_socket();
  const struct {
    std::vector<std::string> kept;
    int status;
  } cases[] = {
      {{"runtime"}, 0},
      {{"runtime", "profile.json"}, 0},
      {{"host.endpoint", "host.log", "profile.json"}, 0},
      {{"runtime", "notes.txt"}, 2},
  };
  int n = 0;
  for (const auto& item : cases) {
    const fs::path copy = home.root() / ("copy-" + std::to_string(n++));
    fs::create_directory(copy);
    fs::permissions(copy, fs::perms::owner_all);
    for (const std::string& name : item.kept) {
      if (name == "notes.txt") {
        std::ofstream(copy / name) << "mine\n";
        continue;
      }
      fs::copy(fs::path(profile) / name, copy / name, fs::copy_options::recursive);
    }
    const BinaryRun status = home.run({"runtime", "status", "--profile-dir", copy.string()});
    EXPECT_EQ(status.status, item.status) << item.kept.front() << ": " << status.err;
    if (item.status == 0) {
      EXPECT_NE(status.out.find("Running: no host"), std::string::npos);
    }
  }
}

// The process whose parent is `parent`, or 0; and whether a process still runs (a zombie that
// nobody reaped has ended).
int child_of(int parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == parent) return std::stoi(entry.path().filename());
  }
  return 0;
}
bool process_runs(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return false;
  return line[line.rfind(')') + 2] != 'Z';
}

// The launcher of a selected engine is killed outright (nothing of its own runs): the engine it
// runs as its child ends with it, and the profile is free for the next host.
TEST_F(RuntimeBinary, AKilledLauncherTakesItsSelectedEngineWithIt) {
  ASSERT_NO_FATAL_FAILURE(other_engine_select());
  (void)home.run(in_profile({"rpc", "service.stop"}));
  ASSERT_TRUE(host_lock_wait_free(profile));
  const int launcher = home.start(in_profile({"serve"}));
  int engine = 0;
  for (int i = 0; i < 500 && engine == 0; ++i) {
    const auto held = host::host_lock_is_held(profile);
    if (held && *held) engine = child_of(launcher);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(engine, 0) << home.started_stderr();
  EXPECT_NE(binary_file_bytes(fs::path("/proc") / std::to_string(engine) / "cmdline")
                .find("/runtime/engines/"),
            std::string::npos);
  ASSERT_EQ(::kill(launcher, SIGKILL), 0);
  EXPECT_EQ(binary_wait(launcher), 128 + SIGKILL);
  bool ended = false;
  for (int i = 0; i < 250 && !ended; ++i) {
    ended = !process_runs(engine);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended) << "the selected engine " << engine << " outlived its launcher";
  if (!ended) ::kill(engine, SIGKILL);
  EXPECT_TRUE(host_lock_wait_free(profile));
}

TEST_F(RuntimeBinary, EnsureKeepsAPinUntilTheInstalledReleaseIsAskedFor) {
  const BinaryRun idle = home.run(in_profile({"runtime", "ensure"}));
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "The installed engine will start when needed.\n");
  EXPECT_FALSE(fs::exists(fs::path(profile) / "runtime"));

  ASSERT_NO_FATAL_FAILURE(other_engine_select());
  const BinaryRun pinned = home.run(in_profile({"runtime", "ensure"}));
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  EXPECT_EQ(pinned.out,
            "This profile is pinned to kestrom 0.2.36. Restarting keeps that choice. Use `kestrom "
            "runtime ensure --profile-dir '" +
                profile +
                "' --use-installed --expect-generation 1` to follow this installation "
                "instead. Local files and queued work are preserved; older engines may no longer "
                "read upgraded state.\n");
  const auto shown = result_of(home.run(in_profile({"runtime", "ensure", "--json"})));
  EXPECT_TRUE(shown.find("needsConfirmation")->as_bool());
  EXPECT_EQ(contracts::json::to_json(*shown.find("generation")), "1");

  const std::string digest =
      "sha256:" + contracts::sha256_hex(binary_file_bytes(KESTROM_CLI_BINARY));
  struct Stale {
    Args arguments;
    std::string err;
  };
  const Stale stale[] = {
      {{"--expect-generation", "7"},
       "kestrom: The engine selection changed. Review it again before continuing.\n"},
      {{"--expect-generation", "1", "--expect-runtime", "sha256:00"},
       "kestrom: The installed engine changed. Review the update again.\n"},
  };
  for (const auto& c : stale) {
    Args arguments = {"runtime", "ensure", "--use-installed"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const BinaryRun refused = home.run(in_profile(arguments));
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(refused.err, c.err);
  }
  const BinaryRun accepted =
      home.run(in_profile({"runtime", "ensure", "--use-installed", "--expect-generation", "1",
                           "--expect-runtime", digest}));
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_TRUE(accepted.out.ends_with("(generation 2).\nIt is now serving this profile.\n"))
      << accepted.out;
  const auto status = result_of(home.run(in_profile({"runtime", "status", "--json"})));
  EXPECT_TRUE(status.find("confirmed")->as_bool()) << contracts::json::to_json(status);
  EXPECT_TRUE(status.find("selection")->find("followInstalled")->as_bool());
  EXPECT_EQ(status.find("selection")->find("runtimeId")->as_string(), digest);
  EXPECT_EQ(home.run(in_profile({"runtime", "ensure"})).out,
            "This profile follows the installed release.\n");
}

// systemctl as a script: logs its arguments, answers `show`, and starts the registered engine as
// the service's host would run.
constexpr const char* kRuntimeFakeSystemctl = R"(#!/bin/sh
echo "systemctl $*" >> "$FAKE_LOG"
case "$2" in
  show) printf 'LoadState=loaded\nActiveState=inactive\nSubState=dead\nMainPID=0\nUnitFileState=enabled\n' ;;
  start) setsid "$FAKE_EXE" serve --profile-dir "$FAKE_PROFILE" --supervised </dev/null >/dev/null 2>&1 & ;;
esac
exit 0
)";

class RuntimeService : public RuntimeBinary {
 protected:
  // The profile's service unit and the record of the installation that set it up.
  void service_registered(const fs::path& executable) {
    fs::create_directories(home.root() / ".config/systemd/user");
    std::ofstream(home.root() / ".config/systemd/user/kestrom-host.service")
        << "[Service]\nExecStart=\"" << executable.string() << "\" \"serve\" \"--profile-dir\" \""
        << profile << "\" \"--supervised\"\n";
    std::ofstream(fs::path(profile) / "installation-owner.json")
        << R"({"channel":"manual","executable":")" << executable.string()
        << R"(","recordedBy":"0.2.36","schema":1,"service":"kestrom-host.service"})";
    fs::create_directories(home.root() / "fake");
    std::ofstream(home.root() / "fake/systemctl") << kRuntimeFakeSystemctl;
    fs::permissions(home.root() / "fake/systemctl", fs::perms(0755));
  }
  BinaryEnvironment with_service(const fs::path& executable) const {
    BinaryEnvironment environment;
    environment.set = {{"PATH", (home.root() / "fake").string() + ":/usr/bin:/bin"},
                       {"FAKE_LOG", (home.root() / "calls.log").string()},
                       {"FAKE_EXE", executable.string()},
                       {"FAKE_PROFILE", profile}};
    return environment;
  }
};

TEST_F(RuntimeService, AServiceThatWouldIgnoreTheSelectionRefusesIt) {
  const fs::path fake = home.root() / "fake.sh";
  std::ofstream(fake) << "#!/bin/sh\necho '{}'\n";
  fs::permissions(fake, fs::perms(0755));
  // The service was set up for this profile, whose record a first (refused) selection wrote.
  ASSERT_EQ(
      home.run(in_profile({"runtime", "select", fake.string(), "--issuer", kTestIssuer})).status,
      6);
  service_registered(fake);
  const Args select = in_profile({"runtime", "select", KESTROM_CLI_BINARY});
  const BinaryRun refused = home.run(select, OutputTarget::Pipes, with_service(fake));
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err,
            "kestrom: the background service runs ~/fake.sh, which does not know about engine "
            "selection and would start it instead; update that installation or run `kestrom "
            "service install --profile-dir '" +
                profile + "' --take-over` first\n");
  EXPECT_FALSE(fs::exists(fs::path(profile) / "runtime" / "selection.json"));
  // A service whose executable is gone starts nothing.
  fs::remove(fake);
  EXPECT_EQ(home.run(select, OutputTarget::Pipes, with_service(fake)).status, 0);
}

// A host the background service ran is followed by one the service starts again: the registered
// executable hands the profile on to the newly selected engine.
TEST_F(RuntimeService, AServiceHostIsStartedAgainByTheService) {
  const fs::path first = home.root() / "kestrom-first";
  const fs::path second = home.root() / "kestrom-second";
  fs::copy_file(KESTROM_CLI_BINARY, first);
  fs::copy_file(KESTROM_CLI_BINARY, second);
  std::ofstream(second, std::ios::app) << "second build";
  ASSERT_EQ(
      home.run(in_profile({"runtime", "select", first.string(), "--issuer", kTestIssuer})).status,
      0);
  service_registered(first);
  const int old_host = home.start(in_profile({"serve", "--supervised"}));
  for (int i = 0; i < 200; ++i) {
    const auto held = host::host_lock_is_held(profile);
    if (held && *held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto before = result_of(home.run(in_profile({"runtime", "status", "--json"})));
  ASSERT_TRUE(before.find("running")->is_object()) << home.started_stderr();
  EXPECT_EQ(before.find("running")->find("managedBy")->as_string(), "service");

  const BinaryRun run = home.run(in_profile({"runtime", "switch", second.string()}),
                                 OutputTarget::Pipes, with_service(first));
  EXPECT_EQ(binary_wait(old_host), 0) << home.started_stderr();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("(generation 2).\nIt is now serving this profile.\n")) << run.out;
  EXPECT_NE(binary_file_bytes(home.root() / "calls.log")
                .find("systemctl --user start kestrom-host.service"),
            std::string::npos);
  const auto after = result_of(home.run(in_profile({"runtime", "status", "--json"})));
  EXPECT_TRUE(after.find("confirmed")->as_bool()) << contracts::json::to_json(after);
  EXPECT_EQ(after.find("running")->find("managedBy")->as_string(), "service");
}

// The service starts a host again, but the one that answers runs the selected engine under the
// generation before the switch: the switch is recorded and unconfirmed, not reported as done.
TEST_F(RuntimeService, AHostUnderAnOlderGenerationLeavesTheSwitchUnconfirmed) {
  const fs::path second = home.root() / "kestrom-second";
  fs::copy_file(KESTROM_CLI_BINARY, second);
  std::ofstream(second, std::ios::app) << "second build";
  const std::string second_id = "sha256:" + contracts::sha256_hex(binary_file_bytes(second));
  ASSERT_EQ(home.run(in_profile({"runtime", "select", KESTROM_CLI_BINARY, "--issuer", kTestIssuer}))
                .status,
            0);
  service_registered(KESTROM_CLI_BINARY);
  fs::remove(fs::path(profile) / "installation-owner.json");

  // A service-managed host of the second engine, still at generation 1, holding the profile.
  std::optional<host::HostLock> held = host_lock_hold();
  ASSERT_TRUE(held.has_value());
  const std::string socket = host_socket();
  const std::string welcome =
      R"({"welcome":{"capabilities":["runtime","runtime.handover"],"engine":{"runtimeId":")" +
      second_id +
      R"("},"hostPid":4242,"hostVersion":"0.2.36","methods":[],"profile":"default","protocol":1,)"
      R"("runtime":{"admission":"open","generation":1,"managedBy":"service"}}})";
  testing::ScriptedHost old_host(socket, welcome,
                                 {{{R"({"id":{id},"result":{"handoverId":"h"}})"}},
                                  {{R"({"id":{id},"result":{"running":{"admission":"drained"}}})"}},
                                  {{R"({"id":{id},"result":{"stopping":true}})"}}});
  // It "exits" once asked to finish, and "comes back" when the service is started again.
  std::thread service([&] {
    const auto said = [&](const std::string& text) {
      for (const auto& frame : old_host.received()) {
        if (frame.find(text) != std::string::npos) return true;
      }
      return false;
    };
    for (int i = 0; i < 400 && !said("runtime.handover.finish"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    held.reset();
    for (int i = 0; i < 400; ++i) {
      if (binary_file_bytes(home.root() / "calls.log").find(" start ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    held = host_lock_hold();
  });
  const BinaryRun run =
      home.run(in_profile({"runtime", "switch", second.string(), "--wait-seconds", "5", "--json"}),
               OutputTarget::Pipes, with_service("/bin/true"));
  service.join();
  EXPECT_EQ(run.status, 5) << run.out << run.err;
  const auto envelope = contracts::json::value_from_json(run.out);
  ASSERT_TRUE(envelope.has_value()) << run.out;
  const auto* error = envelope->find("error");
  EXPECT_NE(std::string(error->find("message")->as_string())
                .find("but the host that answered runs \"" + second_id + "\" under generation 1."),
            std::string::npos)
      << run.out;
  const auto* recorded = error->find("recorded");
  ASSERT_TRUE(recorded != nullptr && recorded->is_object()) << run.out;
  EXPECT_FALSE(recorded->find("confirmed")->as_bool());
  EXPECT_EQ(contracts::json::to_json(*recorded->find("selection")->find("generation")), "2");
  EXPECT_EQ(recorded->find("previous")->find("managedBy")->as_string(), "service");
  held.reset();
}

}  // namespace
}  // namespace kestrom::tests
