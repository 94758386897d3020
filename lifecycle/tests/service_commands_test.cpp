// The `service` verbs against an in-memory backend, with real profile folders, real owner records
// and a real `host.lock` held by a child process where a host must seem to run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kestrom/lifecycle/owner.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "recording_runner.hpp"

namespace kestrom::lifecycle {
namespace {

using namespace std::chrono_literals;
using core::LibraryError;

// In-memory service manager. The state field is both what a test arranges and what the verbs read
// back. The log records the four calls that change something but not status(), so an empty log
// means a command altered nothing, even if it asked for the status.
class FakeBackend final : public ServiceBackend {
 public:
  ServiceStatus state;
  std::vector<std::string> calls;
  // The value start() puts into state.running. It says nothing about host.lock, which the fake
  // never touches.
  bool start_brings_up = true;

  std::string_view name() const override { return "fake manager"; }
  Result<ServiceStatus, LibraryError> status(const LifecycleProfile&) override { return state; }
  Result<bool, LibraryError> install(const LifecycleProfile& profile) override {
    calls.emplace_back("install");
    // Compared before the state is overwritten below. A first install gives true. A second one
    // with the same executable finds installed set and the paths equal, so it gives false, and the
    // test then expects "already set up". A different path gives true again.
    const bool changed = !state.installed || state.executable != profile.executable;
    // The running flag is left as it was, which is why a fresh install reads "set up but not
    // running".
    state.installed = state.current = true;
    state.executable = profile.executable;
    return changed;
  }
  Result<void, LibraryError> start(const LifecycleProfile&, const ServiceStatus&) override {
    calls.emplace_back("start");
    state.running = start_brings_up;
    return {};
  }
  Result<void, LibraryError> stop(const LifecycleProfile&, const ServiceStatus&) override {
    calls.emplace_back("stop");
    state.running = false;
    return {};
  }
  Result<bool, LibraryError> uninstall(const LifecycleProfile&) override {
    calls.emplace_back("uninstall");
    // Must be read before the reset on the next line, or every uninstall would report that nothing
    // was there.
    const bool was = state.installed;
    // The reset also drops the definition path that SetUp filled in.
    state = ServiceStatus{};
    return was;
  }
};

// Each test gets its own temporary root that serves as home folder, state folder and installation
// at once. Messages then show short paths: root/bin/kestrom becomes ~/bin/kestrom, whatever the
// random folder name is.
class ServiceVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs this writable string and not the
    // path itself.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrom-verbs-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    env_.home = root_.string();
    env_.os = LifecycleOs::Linux;
    env_.state_home = (root_ / "state").string();
    exe_ = (root_ / "bin/kestrom").string();
    std::filesystem::create_directories(root_ / "bin");
    // Status reports whether the executable is present, so a file has to exist here. It is never
    // run.
    std::ofstream(exe_) << "#!/bin/sh\n";
    // Set although nothing is installed yet. The first test relies on that: the JSON must give
    // null for the definition until a service is installed.
    backend_.state.definition = (root_ / ".config/systemd/user/kestrom-host-work.service").string();
  }
  void TearDown() override {
    // The guard matters: holder_ is -1 until a child exists, and kill(-1, SIGKILL) would signal
    // every process this user may signal. Waiting for the child also means its lock is gone before
    // the folder is removed.
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }

  LifecycleProfile profile(std::string name = "work") const {
    // The third member is an explicit profile folder. Left empty, the folder follows from env_,
    // which is what folder() spells out.
    return LifecycleProfile{std::move(name), exe_, std::nullopt};
  }
  std::string folder() const { return (root_ / "state/kestrom/work").string(); }

  // The context and the profile are built anew for each run, so a test may change exe_ between
  // runs. The timeout is how long a start may wait for a host to take the lock.
  Result<LifecycleOutput, LibraryError> run(ServiceVerb verb, ServiceFlags flags = {},
                                            std::chrono::milliseconds timeout = 1s) {
    const LifecycleContext context{runner_, env_, timeout};
    return run_service_command_with(context, backend_, profile(), verb, flags);
  }

  // Another process holds host.lock, as a running host does.
  void hold_host_lock() {
    // O_CREAT in the child makes the lock file but not its parent folders.
    std::filesystem::create_directories(folder());
    const std::string lock = folder() + "/host.lock";
    // The pipe is a handshake. The child writes its byte only after flock() has returned, so the
    // parent's read blocks until the lock is really held. Without it the verb under test could
    // look at host.lock too early and find it free.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder_ = ::fork();
    // The child must never return into the test framework, or the remaining tests would run twice.
    // It sleeps in pause() until TearDown kills it, and the kernel then drops the lock.
    if (holder_ == 0) {
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      ::flock(fd, LOCK_EX);
      (void)!::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
  }

  std::filesystem::path root_;
  LifecycleEnv env_;
  std::string exe_;
  testing::RecordingRunner runner_;
  FakeBackend backend_;
  pid_t holder_ = -1;
};

TEST_F(ServiceVerbs, StatusOfAProfileNeverSetUp) {
  auto out = run(ServiceVerb::Status);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text,
            "Background sync (profile work): off. Turn it on with `kestrom service enable`\n");
  const auto& j = out->json;
  EXPECT_FALSE(j.find("installed")->as_bool());
  EXPECT_TRUE(j.find("definition")->is_null());
  EXPECT_TRUE(j.find("executable")->is_null());
  // Null, not false: without an installed service there is no path to look for. False is kept for
  // a known path whose file is gone, as in the test of missing definitions.
  EXPECT_TRUE(j.find("executablePresent")->is_null());
  EXPECT_TRUE(j.find("owner")->is_null());
  EXPECT_FALSE(j.find("changed")->as_bool());
  EXPECT_EQ(j.find("label")->as_string(), "kestrom-host-work.service");
  EXPECT_EQ(j.find("manager")->as_string(), "fake manager");
  EXPECT_TRUE(backend_.calls.empty());
}

TEST_F(ServiceVerbs, InstallWritesTheOwnerRecordOnceAndSaysSoTwice) {
  auto first = run(ServiceVerb::Install);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->text,
            "Background sync will start when you log in.\n"
            "Background sync (profile work): set up but not running. Start it with `kestrom "
            "service start`\n");
  const std::string record = folder() + "/installation-owner.json";
  std::ifstream in(record);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // The record is compared byte for byte, so key order, indentation, the final newline and the
  // recordedBy value are all fixed here. Changing any of them in the writer means changing this
  // text too.
  EXPECT_EQ(bytes.str(), "{\n  \"channel\": \"manual\",\n  \"executable\": \"" + exe_ +
                             "\",\n  \"recordedBy\": \"0.2.36\",\n  \"schema\": 1,\n  \"service\": "
                             "\"kestrom-host-work.service\"\n}\n");
  struct stat folder_mode {};
  ::stat(folder().c_str(), &folder_mode);
  // The mask strips the file type bits from st_mode, leaving the permissions: only the owner may
  // enter the profile folder.
  EXPECT_EQ(folder_mode.st_mode & 0777, 0700u);
  struct stat before {};
  ::stat(record.c_str(), &before);

  auto second = run(ServiceVerb::Install);
  ASSERT_TRUE(second);
  // Only the first line belongs to the verb. The status block follows it, as in the full text
  // checked above.
  EXPECT_EQ(second->text.substr(0, second->text.find('\n')), "Background sync was already set up.");
  struct stat after {};
  ::stat(record.c_str(), &after);
  // Together these three checks show that the second install did not write the record at all.
  // Replacing the file through a rename would give a new inode, and rewriting it in place would
  // move the modification time, even within the same second.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(second->json.find("owner")->find("channel")->as_string(), "manual");
}

TEST_F(ServiceVerbs, AnotherInstallationsServiceIsRefusedUnlessTakenOver) {
  const std::string other = (root_ / "other/kestrom").string();
  std::filesystem::create_directories(root_ / "other");
  // The service's executable exists but is not exe_, so this is a working service of someone else
  // and not a broken one of ours.
  std::ofstream(other) << "x";
  backend_.state.installed = true;
  backend_.state.running = true;
  backend_.state.executable = other;

  auto refused = run(ServiceVerb::Install);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::LibraryErrorKind::Conflict);
  EXPECT_EQ(refused.error().message(),
            "the background service already runs ~/other/kestrom (installed by manual copy). "
            "Manage it from that installation, or run `kestrom service install --take-over` to "
            "move it to this one");

  // With if_owned a foreign service is no error: the command succeeds, says so and changes
  // nothing.
  ServiceFlags owned;
  owned.if_owned = true;
  auto left = run(ServiceVerb::Restart, owned);
  ASSERT_TRUE(left);
  EXPECT_EQ(
      left->text.substr(0, left->text.find('\n')),
      "Background sync belongs to another installation (~/other/kestrom); it was left alone.");
  // Checked after both commands, so it covers the refused install as well as the skipped restart.
  EXPECT_TRUE(backend_.calls.empty());

  ServiceFlags take;
  take.take_over = true;
  auto moved = run(ServiceVerb::Install, take);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->text,
            "Moved background sync from ~/other/kestrom to this installation.\n"
            "Background sync will start when you log in.\n"
            "Run `kestrom service restart` to use the new settings.\n"
            "Background sync (profile work): set up but not running. Start it with `kestrom "
            "service start`\n");
  // The other host is stopped before the definition is replaced. Nothing starts the new one:
  // stop() cleared running and install() does not set it, hence "set up but not running" and the
  // hint to restart.
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"stop", "install"}));
}

TEST_F(ServiceVerbs, AStartThatNeverTakesTheLockIsTurnedOffAgain) {
  backend_.state.installed = true;
  backend_.state.executable = exe_;
  // The manager says running, but no host ever holds host.lock.
  const auto begun = std::chrono::steady_clock::now();
  // The fake start() sets running to true, but no process takes host.lock. The verb must therefore
  // believe the lock and not the manager, and give up after the 600ms passed here.
  auto out = run(ServiceVerb::Start, {}, 600ms);
  ASSERT_FALSE(out);
  // Only a lower bound, so a slow machine cannot fail the test. It shows that the whole timeout
  // was used before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 600ms);
  EXPECT_EQ(out.error().kind(), core::LibraryErrorKind::Internal);
  EXPECT_EQ(out.error().message(),
            "background sync did not start, so it was turned off again; run `~/bin/kestrom serve "
            "--profile work` in a terminal to see why");
  // The stop undoes the start. The service stays installed, but no half-started host is left for
  // the manager to keep alive.
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_FALSE(backend_.state.running);
}

TEST_F(ServiceVerbs, StartBesideAHostOutsideTheServiceStillStartsIt) {
  backend_.state.installed = true;
  backend_.state.executable = exe_;
  hold_host_lock();
  // A host outside the service holds the profile and does not answer: Linux starts the service,
  // whose host waits for the lease.
  auto out = run(ServiceVerb::Start);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->text.substr(0, out->text.find('\n')),
            "Kestrom is already running in a terminal or the app, so it was left alone. "
            "Background sync starts as soon as that stops.");
  EXPECT_TRUE(out->json.find("hostRunning")->as_bool());
  // This is the check that shows the service was started. The hostRunning value alone proves
  // little, because the child's lock is held either way.
  EXPECT_TRUE(out->json.find("changed")->as_bool());
}

TEST_F(ServiceVerbs, StopAndUninstallKeepAnotherServicesOwnerRecord) {
  ServiceFlags if_installed;
  // Turns a start without an installed service into a success that does nothing.
  if_installed.if_installed = true;
  auto nothing = run(ServiceVerb::Start, if_installed);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->text.substr(0, nothing->text.find('\n')),
            "Background sync isn't set up; nothing to do.");

  ASSERT_TRUE(run(ServiceVerb::Install));
  auto off = run(ServiceVerb::Disable);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->text.substr(0, off->text.find('\n')),
            "Background sync no longer starts when you log in.");
  // Disable removes the record because it names this profile's own service,
  // kestrom-host-work.service.
  EXPECT_FALSE(std::filesystem::exists(folder() + "/installation-owner.json"));
  // The fake backend was reset by the disable, so its uninstall() now returns false, and the verb
  // still succeeds.
  auto again = run(ServiceVerb::Uninstall);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text.substr(0, again->text.find('\n')), "Background sync was already off.");

  // A record naming another service stays.
  ASSERT_TRUE(
      installation_owner_write(folder(), {"manual", exe_, "kestrom-host.service", "0.2.36"}));
  // The record just written names kestrom-host.service, while this profile's service is
  // kestrom-host-work.service. The names differ, so the record must survive although it lies in
  // this profile's folder.
  ASSERT_TRUE(run(ServiceVerb::Uninstall));
  EXPECT_TRUE(std::filesystem::exists(folder() + "/installation-owner.json"));

  // Nothing is installed any more, but a host holds the profile. Stop must not touch it, and the
  // status line still says "off" because it describes the service and not the host.
  hold_host_lock();
  auto stop = run(ServiceVerb::Stop);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->text,
            "Kestrom is still running in a terminal or the app; it was left alone.\n"
            "Background sync (profile work): off. Turn it on with `kestrom service enable`\n");
}

TEST_F(ServiceVerbs, StatusBlockNamesMissingAndOutdatedDefinitions) {
  backend_.state.installed = true;
  backend_.state.executable = (root_ / "gone/kestrom").string();
  backend_.state.detail = "not enabled at login (unit file state: disabled)";
  // The pid is printed as the manager gave it, even though the state is not running.
  backend_.state.pid = 31;
  ServiceFlags verbose;
  verbose.verbose = true;
  auto out = run(ServiceVerb::Status, verbose);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text,
            "Background sync (profile work): set up but not running. Start it with `kestrom "
            "service start`\n"
            "  It runs ~/gone/kestrom, which is missing. Repair it with `kestrom service install`\n"
            "  fake manager: kestrom-host-work.service\n"
            "  definition: ~/.config/systemd/user/kestrom-host-work.service\n"
            "  runs: ~/gone/kestrom\n"
            "  pid: 31\n"
            "  not enabled at login (unit file state: disabled)\n");
  EXPECT_FALSE(out->json.find("executablePresent")->as_bool());

  // The members are given by position, so a new or moved field in ServiceStatus shifts these
  // values. The right side is built in full before it is assigned, which lets it read the old
  // definition.
  backend_.state = ServiceStatus{
      backend_.state.definition, exe_, std::nullopt, std::nullopt, true, false, false, true};
  auto outdated = run(ServiceVerb::Status);
  ASSERT_TRUE(outdated);
  // "On" follows from the backend's state here: no process holds host.lock in this test.
  EXPECT_EQ(outdated->text,
            "Background sync (profile work): on\n"
            "  It is set up for another version. Update it with `kestrom service install`\n");
}

TEST_F(ServiceVerbs, AnExecutablePathThatIsNotTextIsRefusedBeforeAnythingIsWritten) {
  // The byte 0xFF cannot occur in UTF-8, yet it is legal in a Linux file name. The escape has to
  // end the literal, since a hex digit after it would be read as part of it.
  exe_ = (root_ / "bin/k\xff").string();
  auto out = run(ServiceVerb::Install);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), core::LibraryErrorKind::Input);
  EXPECT_NE(out.error().message().find("is not valid UTF-8 text"), std::string::npos);
  EXPECT_TRUE(backend_.calls.empty());
  // The refusal has to come before the profile folder is created, not just before the backend is
  // called.
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST(ServiceHelpers, HostArgumentsAndDefinitionFiles) {
  // The default profile without an explicit folder needs no options. Another name adds --profile,
  // a folder adds --profile-dir, and the supervised form puts --supervised last.
  EXPECT_EQ(service_host_arguments({"default", "/k", std::nullopt}),
            std::vector<std::string>{"serve"});
  EXPECT_EQ(service_host_arguments_supervised({"work", "/k", std::string("/p")}),
            (std::vector<std::string>{"serve", "--profile", "work", "--profile-dir", "/p",
                                      "--supervised"}));
  const auto root =
      std::filesystem::temp_directory_path() / ("kestrom-defs-" + std::to_string(::getpid()));
  // The process id keeps parallel runs apart. Clearing first handles a folder left by an earlier
  // process that had the same id.
  std::filesystem::remove_all(root);
  const std::string file = (root / "deep/er/unit").string();
  // Neither root nor deep/er exists yet, so the write has to create the parents. The results tell
  // whether the file changed: new is true, the same bytes false, other bytes true.
  EXPECT_EQ(testing::ok_value(write_file_if_changed(file, "a")), true);
  EXPECT_EQ(testing::ok_value(write_file_if_changed(file, "a")), false);
  EXPECT_EQ(testing::ok_value(write_file_if_changed(file, "b")), true);
  EXPECT_EQ(testing::ok_value(remove_file_if_exists(file)), true);
  // Removing what is not there is a success with false, also when the parent folder is missing, as
  // on the next line.
  EXPECT_EQ(testing::ok_value(remove_file_if_exists(file)), false);
  EXPECT_EQ(testing::ok_value(remove_file_if_exists((root / "missing/unit").string())), false);
  // Asking about the lock must not create host.lock, or a mere status query would leave files
  // behind.
  EXPECT_FALSE(host_lock_is_held(root.string()));
  EXPECT_FALSE(std::filesystem::exists(root / "host.lock")) << "the test creates nothing";
  // With no lock file there is nothing to wait for, so even a zero timeout reports the lock as
  // released.
  EXPECT_TRUE(host_lock_release_wait(0ms, root.string()));
  std::filesystem::remove_all(root);

  EXPECT_EQ(executable_location_problem("/private/var/folders/x/k"), "a temporary folder");
  EXPECT_EQ(executable_location_problem("/Volumes/Kestrom/Kestrom.app/Contents/MacOS/k"),
            "a mounted disk image or external volume");
  EXPECT_EQ(executable_location_problem("/Applications/Kestrom.app/Contents/MacOS/k"),
            std::nullopt);
}

}  // namespace
}  // namespace kestrom::lifecycle
