// The real `kestrom` as host and as its client: serve, connect-or-start, a crashed host's socket,
// events, delegation to a selected engine and the library home while a host runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "binary_run.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/paths.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Runs the real program in a home of its own and checks what can be seen from outside: exit
// status, output, files, sockets and the processes listed in /proc. A test usually runs `rpc
// --list --issuer` first, which makes the profile and starts a host; later commands leave the
// issuer out and reach that host or start another. A run blocks until its process ends, so `serve`
// and `events` run on a thread, and their results are read only after the join. The fixture finds
// hosts by working folder and command line, and stops them over RPC after each test.
class HostBinary : public ::testing::Test {
 protected:
  std::string profile_folder() const {
    // The resolved path matters twice: /proc reports a process's folder with links resolved, and
    // the socket's name is a hash of this exact string. The weak form also works before the
    // profile folder exists.
    return fs::weakly_canonical(home.local_app_data() / "kestrom" / "default").string();
  }
  std::string socket_path() const {
    return (home.root() / "run" / "kestrom" /
            ("default-" + platform::fnv1a64_hex(profile_folder()) + ".sock"))
        .string();
  }
  // The host processes of this home: they run from the profile folder.
  std::set<int> host_pids() const {
    std::set<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // Only the all-digit entries of /proc are processes; this check also keeps std::stoi below
      // from being given anything else.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      // A process may end between the listing and this read, and other users' processes may refuse
      // it. The error code turns both into a skip where an exception would end the test.
      const auto cwd = fs::read_symlink(entry.path() / "cwd", ec);
      if (ec || cwd.string() != profile_folder()) continue;
      std::ifstream cmdline(entry.path() / "cmdline");
      const std::string text((std::istreambuf_iterator<char>(cmdline)), {});
      // Arguments in cmdline each end with a zero byte, so the search takes "serve" only at the
      // end of an argument: `serve --profile default` matches, while `rpc service.stop` does not.
      if (text.find(std::string("serve") + '\0') != std::string::npos) pids.insert(std::stoi(name));
    }
    return pids;
  }
  std::set<int> wait_for_hosts(std::size_t count) const {
    // At least five seconds of polling, 500 rounds of 10 ms, before giving up. Running out of time
    // is no failure here: the set returned may have another size, so a caller that depends on the
    // count must check it.
    for (int i = 0; i < 500; ++i) {
      if (host_pids().size() == count) break;
      std::this_thread::sleep_for(10ms);
    }
    return host_pids();
  }
  // Until the socket is there with its final mode: bind makes the file a moment before the host
  // sets its mode (and only then listens), so a check right at its appearance could see the mode
  // the umask gave. A mode never set still fails the check after the wait.
  void wait_for_socket() const {
    const auto ready = [&] {
      // A socket that is not there yet counts as not ready, without an exception.
      std::error_code ec;
      const auto status = fs::status(socket_path(), ec);
      return !ec && (status.permissions() & fs::perms::all) == fs::perms(0600);
    };
    for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  }
  void stop_hosts() {
    // An rpc command can start a host when none runs, so nothing is sent to a home without one.
    if (host_pids().empty()) return;
    (void)home.run({"rpc", "service.stop"});
    // The answer to the request is not the end of the process. Callers go on to change the profile
    // folder or start another host, so this waits until the old one has left /proc, within the
    // limit of wait_for_hosts.
    wait_for_hosts(0);
  }
  // Runs after a failed assertion too, and before `home` is destroyed.
  void TearDown() override { stop_hosts(); }

  // GoogleTest builds a new fixture object for each test, so no test sees another's profile or
  // host.
  BinaryHome home;
};

TEST_F(HostBinary, ServeMakesTheSocketRefusesASecondHostAndStopsOnSigterm) {
  BinaryRun served;
  std::thread host([&] {
    // Stays in this call until the host ends, and `served` is written only then.
    served = home.run({"serve", "--temporary", "--profile", "default", "--issuer", kTestIssuer});
  });
  wait_for_socket();
  ASSERT_TRUE(fs::exists(socket_path())) << socket_path();
  EXPECT_EQ(fs::status(socket_path()).permissions() & fs::perms::all, fs::perms(0600));
  // The socket alone does not tell which process made it; the pid found here is the one signalled
  // and compared with the host's own message below.
  const auto pids = wait_for_hosts(1);
  ASSERT_EQ(pids.size(), 1u);

  const auto before = std::chrono::steady_clock::now();
  const BinaryRun second = home.run({"serve", "--profile", "default"});
  // The refusal must not be immediate: the second host has to hold on for a while before it gives
  // up, and 450 ms is the least accepted.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 450ms);
  EXPECT_EQ(second.status, 5);
  EXPECT_EQ(second.err, "kestrom: another kestrom host is running for " + profile_folder() + "\n");

  ASSERT_EQ(::kill(*pids.begin(), SIGTERM), 0);
  // Must come before `served` is read, as the other thread writes it.
  host.join();
  EXPECT_EQ(served.status, 0) << served.err;
  // The whole of stderr is compared, so any extra line fails, and the pid the host prints must be
  // the one found in /proc.
  EXPECT_EQ(served.err, "host " + std::to_string(*pids.begin()) + ": stopping\n");
  EXPECT_FALSE(fs::exists(socket_path()));
}

TEST_F(HostBinary, TenCommandsAtOnceStartOneHostAndACrashedHostIsReplaced) {
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0) << "the profile exists";
  // The ten commands must begin with no host, or they would merely share the one that made the
  // profile.
  stop_hosts();
  std::vector<std::thread> commands;
  // Sized before the threads start: each lambda keeps a reference to its own element, which a
  // growing vector would invalidate.
  std::vector<BinaryRun> runs(10);
  for (auto& run : runs) commands.emplace_back([&] { run = home.run({"rpc", "--list"}); });
  for (auto& t : commands) t.join();
  for (const auto& run : runs) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("status.snapshot\n"), std::string::npos);
  }
  const auto first = wait_for_hosts(1);
  ASSERT_EQ(first.size(), 1u) << "exactly one host between them";

  // SIGKILL cannot be caught, so the host gets no chance to remove its socket, unlike the SIGTERM
  // stop above.
  ASSERT_EQ(::kill(*first.begin(), SIGKILL), 0);
  wait_for_hosts(0);
  EXPECT_TRUE(fs::exists(socket_path())) << "a killed host leaves its socket file";
  // An unknown method is enough to show recovery: the command meets the leftover socket file, and
  // the refusal is followed by a new host with another pid.
  const BinaryRun after = home.run({"rpc", "nope.method"});
  EXPECT_EQ(after.status, 2);
  EXPECT_EQ(after.err,
            "kestrom: Unknown RPC method \"nope.method\". Run `kestrom rpc --list` to see "
            "available methods.\n");
  const auto second = wait_for_hosts(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(*second.begin(), *first.begin());
}

TEST_F(HostBinary, EventsPrintTheSubscriptionAndEndWhenTheHostStops) {
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  BinaryRun events;
  std::thread stream([&] { events = home.run({"events"}); });
  // Once the subscription is in, stop the host; the stream ends cleanly.
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(home.run({"rpc", "service.stop"}).status, 0);
  stream.join();
  EXPECT_EQ(events.status, 0) << events.err;
  EXPECT_TRUE(events.out.starts_with("{\"subscribed\":{\"cursor\":")) << events.out;
}

TEST_F(HostBinary, ATouchedSkillReachesASubscriberAsLibraryChangedWithinASecond) {
  const fs::path skill = home.root() / ".agents/skills/x";
  fs::create_directories(skill);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next command runs.
  std::ofstream(skill / "SKILL.md") << "---\nname: x\ndescription: x does things\n---\n# x\n";
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  // The first listing starts the watcher.
  const BinaryRun listed = home.run({"rpc", "library.list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  BinaryRun events;
  std::thread stream([&] { events = home.run({"events"}); });
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(20ms);  // the subscription is in
  // Null times set both timestamps to now and leave the content as it was, so the event has to
  // come from the touch alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, (skill / "SKILL.md").c_str(), nullptr, 0), 0);  // `touch`
  // The host stops a second after the touch (more under the sanitizers, which slow the host
  // several times); the event must be out before that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::this_thread::sleep_for(3s);
#else
  std::this_thread::sleep_for(1s);
#endif
  EXPECT_EQ(home.run({"rpc", "service.stop"}).status, 0);
  stream.join();
  EXPECT_NE(events.out.find("library.changed"), std::string::npos) << events.out;
}

// A skill folder that a rename exchange replaced (as sync places a received copy) is still
// watched: a later edit of that skill reaches a subscriber.
TEST_F(HostBinary, EditsOfASkillFolderReplacedByAnExchangeReachASubscriber) {
  const fs::path skill = home.root() / ".agents/skills/x";
  const fs::path staged = home.root() / "staging/x";
  fs::create_directories(skill);
  fs::create_directories(staged / "reference");
  std::ofstream(skill / "SKILL.md") << "---\nname: x\ndescription: x does things\n---\n";
  std::ofstream(staged / "SKILL.md") << "---\nname: x\ndescription: x as received\n---\n";
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  ASSERT_EQ(home.run({"rpc", "library.list"}).status, 0);  // the watcher starts
  // Both folders change places in one step: the path of x now names the directory that was staged,
  // and the old one lives on under staging. A watch tied to the old directory would no longer see
  // edits made at this path.
  ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, skill.c_str(), RENAME_EXCHANGE), 0);
  std::this_thread::sleep_for(500ms);
  const BinaryRun replaced = home.run({"rpc", "library.list"});
  // Makes sure the received copy is the one listed before the edit, so the rest of the test is
  // about the replaced folder.
  ASSERT_NE(replaced.out.find("x as received"), std::string::npos) << replaced.out;
  BinaryRun events;
  std::thread stream([&] { events = home.run({"events"}); });
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(20ms);  // the subscription is in
  std::ofstream(skill / "SKILL.md") << "---\nname: x\ndescription: x edited later\n---\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::this_thread::sleep_for(3s);
#else
  std::this_thread::sleep_for(1s);
#endif
  EXPECT_EQ(home.run({"rpc", "service.stop"}).status, 0);
  stream.join();
  EXPECT_NE(events.out.find("library.changed"), std::string::npos) << events.out;
  // library.changed alone could also stem from the exchange; the new description ties the event to
  // the later edit.
  EXPECT_NE(events.out.find("x edited later"), std::string::npos) << events.out;
}

// The watched listing answers what a full read would, whatever changed behind the host's back
// just before it: each change is followed at once by a watched listing and then a full one,
// which must be the same text (a change the watched one missed would give the full one another
// version and other entries).
TEST_F(HostBinary, WatchedListingIsTheFullListingAfterEveryKindOfChange) {
  const fs::path skills = home.root() / ".agents/skills";
  const fs::path claude = home.root() / ".claude/skills";
  const fs::path elsewhere = home.root() / "elsewhere";
  // Called again for the same folder it is an edit: the folder is kept and the file is
  // overwritten. Folder and name are separate so that they can differ, as when folder b gets the
  // name bee.
  const auto skill = [](const fs::path& folder, const std::string& name, const std::string& what) {
    fs::create_directories(folder);
    std::ofstream(folder / "SKILL.md")
        << "---\nname: " << name << "\ndescription: " << what << "\n---\n";
  };
  skill(skills / "a", "a", "a does things");
  skill(skills / "b", "b", "b does things");
  fs::create_directories(skills / "a/scripts");
  fs::create_directories(skills / "a/reference/deep");
  std::ofstream(skills / "a/scripts/run.sh") << "echo a\n";
  skill(elsewhere / "l", "l", "l lives elsewhere");
  skill(elsewhere / "m", "m", "m lives elsewhere");
  fs::create_directories(claude);
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  ASSERT_EQ(home.run({"rpc", "library.list"}).status, 0);  // the watcher starts

  // The order counts, since the steps build on each other: c is added, renamed to d and then
  // removed, and the link l is made, re-pointed and removed.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"an edit of a SKILL.md", [&] { skill(skills / "a", "a", "a does more"); }},
      {"an edit of a script", [&] { std::ofstream(skills / "a/scripts/run.sh") << "echo b\n"; }},
      {"a script made executable",
       [&] { fs::permissions(skills / "a/scripts/run.sh", fs::perms(0755)); }},
      {"a file deep in a skill",
       [&] { std::ofstream(skills / "a/reference/deep/notes.md") << "notes\n"; }},
      {"a skill added", [&] { skill(skills / "c", "c", "c does things"); }},
      {"a skill renamed", [&] { fs::rename(skills / "c", skills / "d"); }},
      {"a skill removed", [&] { fs::remove_all(skills / "d"); }},
      {"a display name changed", [&] { skill(skills / "b", "bee", "b does things"); }},
      {"a link to a skill elsewhere",
       [&] { fs::create_directory_symlink(elsewhere / "l", claude / "l"); }},
      {"the link re-pointed",
       [&] {
         // The new link is made under another name and renamed over l, which replaces the link
         // itself in one step, so l is never missing in between.
         fs::create_directory_symlink(elsewhere / "m", claude / ".l-new");
         fs::rename(claude / ".l-new", claude / "l");
       }},
      {"a SKILL.md made a link",
       [&] {
         // The file must go first, as a link cannot be made over an existing name. From here a's
         // SKILL.md is the one in elsewhere/l, so the last change, an edit there, still reaches a
         // listed skill although the link in the claude folder is gone by then.
         fs::remove(skills / "a/SKILL.md");
         fs::create_symlink(elsewhere / "l/SKILL.md", skills / "a/SKILL.md");
       }},
      {"the link removed", [&] { fs::remove(claude / "l"); }},
      {"an edit of a linked skill", [&] { skill(elsewhere / "l", "l", "l changed"); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    // No pause after the change: the watched listing must be right even if the host has had no
    // time to follow it. The full listing comes second so that it cannot help the watched one.
    const BinaryRun watched = home.run({"rpc", "library.list", R"({"watched":true})"});
    const BinaryRun full = home.run({"rpc", "library.list"});
    // A fatal check, because the changes after a failed one would start from an unknown state.
    ASSERT_EQ(watched.status, 0) << watched.err;
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(watched.out, full.out);
  }
}

TEST_F(HostBinary, ASkillInAnAgentFolderThatDidNotExistReachesASubscriber) {
  // The case holds only if the agent's folder is absent when the watcher starts with the listing
  // below.
  ASSERT_FALSE(fs::exists(home.root() / ".cursor"));
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  const BinaryRun listed = home.run({"rpc", "library.list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  BinaryRun events;
  std::thread stream([&] { events = home.run({"events"}); });
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(20ms);  // the subscription is in
  // `mkdir -p ~/.cursor/skills/fresh` and its SKILL.md: only the home saw the first folder come.
  const fs::path skill = home.root() / ".cursor/skills/fresh";
  // Makes three levels at once, .cursor, skills and fresh, and the file follows immediately. The
  // host may first look when all of it is already there, so it has to find what is inside a new
  // folder as well as later changes.
  fs::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: fresh\ndescription: fresh does things\n---\n";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::this_thread::sleep_for(3s);
#else
  std::this_thread::sleep_for(1s);
#endif
  EXPECT_EQ(home.run({"rpc", "service.stop"}).status, 0);
  stream.join();
  EXPECT_NE(events.out.find("library.changed"), std::string::npos) << events.out;
  // The quotes make this the whole JSON string "fresh"; the description "fresh does things" would
  // not match.
  EXPECT_NE(events.out.find("\"fresh\""), std::string::npos) << events.out;
}

TEST_F(HostBinary, LibraryRequestsReachTheEngineThroughTheHost) {
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  const BinaryRun created =
      home.run({"rpc", "library.create", R"({"name":"Over The Socket","agents":["claude"]})"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("over-the-socket"), std::string::npos) << created.out;
  const BinaryRun listed = home.run({"rpc", "library.list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"name\": \"over-the-socket\""), std::string::npos) << listed.out;
  // A well-formed token that no review in this test gave out, so the refusal is about the token
  // being unknown, not about its form.
  const BinaryRun stale = home.run(
      {"rpc", "operation.apply", R"({"reviewToken":"0b7e52c4-3f7a-4d0e-9a51-6c2b1f9d8e71"})"});
  EXPECT_EQ(stale.status, 3) << stale.out;
  EXPECT_NE(stale.err.find("unknown or already used review; review again"), std::string::npos)
      << stale.err;
}

TEST_F(HostBinary, LocalSettingsAndReviewsAnswerOnARealHost) {
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  // Nothing stored yet: skills deleted elsewhere are removed here too.
  const BinaryRun first = home.run({"settings"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "remove-deleted-from-computers: true (local)\n");
  const BinaryRun set = home.run({"settings", "set", "remove-deleted-from-computers", "false"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "remove-deleted-from-computers: false (local)\n");
  // The choice is this computer's own: it outlives the host.
  stop_hosts();
  const BinaryRun read = home.run({"settings", "get"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "remove-deleted-from-computers: false (local)\n");

  // With no connection stored, either review has nothing to set aside.
  for (const std::string method : {"installation.resetReview", "installation.freshReview"}) {
    const BinaryRun review = home.run({"rpc", method});
    EXPECT_EQ(review.status, 0) << method << ": " << review.err;
    EXPECT_NE(review.out.find("\"currentAccount\": null"), std::string::npos) << review.out;
    EXPECT_NE(review.out.find("\"fingerprint\": \""), std::string::npos) << review.out;
  }

  // Every method the host announces is served: a group read asks for the sign-in it needs.
  const BinaryRun group_read = home.run({"rpc", "groups.skill.history"});
  EXPECT_EQ(group_read.status, 8);
  EXPECT_EQ(group_read.err, "kestrom: sign in to sync: kestrom auth login\n");
}

TEST_F(HostBinary, HostStartRemovesWhatAnEarlierHostLeftDownloading) {
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  stop_hosts();
  const fs::path library = fs::path(profile_folder()) / "library";
  const fs::path staging = library / "download-staging";
  // Stands in for a download cut short: nested folders, a half-written skill and files with tight
  // modes, all of which the removal has to get through.
  fs::create_directories(staging / "skill-1" / ".git" / "objects");
  std::ofstream(staging / "skill-1" / "SKILL.md") << "---\nname: half\n---\n";
  std::ofstream(staging / "skill-1" / "secret.env") << "TOKEN=x\n";
  ::chmod((staging / "skill-1" / "secret.env").c_str(), 0600);
  ::chmod((staging / "skill-1" / ".git").c_str(), 0700);
  // Tells the removal of the staging folder apart from a removal of the whole library folder.
  std::ofstream(library / "keep.txt") << "beside it\n";

  ASSERT_EQ(home.run({"rpc", "--list"}).status, 0);
  // Checked without waiting: the leftovers must be gone by the time the first command of the new
  // host has its answer.
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(library / "keep.txt")) << "only the staging folder goes";
}

TEST_F(HostBinary, LibraryHomeChangesOnlyWhileNoHostRuns) {
  const std::string target = (home.root() / "elsewhere").string();
  fs::create_directories(target);
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  const BinaryRun refused = home.run({"profile", "library-home", target});
  EXPECT_EQ(refused.status, 5);
  EXPECT_EQ(refused.err,
            "kestrom: a kestrom host is running for this profile; stop it first (`kestrom rpc "
            "service.stop`)\n");
  stop_hosts();

  // A host of the background service comes back after service.stop: the advice names the
  // service.
  BinaryRun supervised;
  std::thread host([&] { supervised = home.run({"serve", "--supervised"}); });
  wait_for_socket();
  // stop_hosts does nothing when it finds no host process. If this one were not yet visible there,
  // it would keep running and the join below would not return.
  wait_for_hosts(1);
  const BinaryRun service = home.run({"profile", "library-home", target});
  EXPECT_EQ(service.status, 5);
  EXPECT_EQ(service.err,
            "kestrom: a kestrom host is running for this profile; stop it first (`kestrom service "
            "stop`)\n");
  stop_hosts();
  // Only after the stop, since the thread ends with the host's process.
  host.join();

  // The trailing slash is given on purpose; the path printed back has none.
  const BinaryRun changed = home.run({"profile", "library-home", target + "/"});
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_EQ(changed.out, "Library home for default: " + target + "\n");
  EXPECT_EQ(home.run({"profile", "library-home", "relative"}).status, 2);
}

TEST_F(HostBinary, ServeHandsTheProfileToItsSelectedEngine) {
  ASSERT_EQ(home.run({"rpc", "--list", "--issuer", kTestIssuer}).status, 0);
  stop_hosts();
  // An engine that says how it was started and ends with its own status.
  const std::string script = (home.root() / "engine.sh").string();
  const std::string seen = (home.root() / "seen").string();
  {
    // The inner scope closes the stream, so the whole script is on disk before it is made
    // executable and installed.
    std::ofstream out(script);
    // The variable and $* are expanded by the shell when the engine runs, while the path of `seen`
    // is written in now. Status 3 is the script's own, so it can be recognised below.
    out << "#!/bin/sh\necho \"$KESTROM_RUNTIME_DELEGATED $*\" > " << seen << "\nexit 3\n";
  }
  ::chmod(script.c_str(), 0755);
  auto engine =
      host::engine_install_into_runtime(profile_folder(), script, contracts::system_random());
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  ASSERT_TRUE(host::runtime_selection_write(profile_folder(), 0, *engine, host::FollowInstalled::No,
                                            contracts::system_clock())
                  .has_value());

  const BinaryRun delegated = home.run({"serve", "--profile", "default"});
  // The script's status comes back as that of `serve`.
  EXPECT_EQ(delegated.status, 3) << delegated.err;
  std::ifstream in(seen);
  const std::string line((std::istreambuf_iterator<char>(in)), {});
  // The leading 1 is the variable set for the engine; after it come the arguments just as `serve`
  // was given them.
  EXPECT_EQ(line, "1 serve --profile default\n");

  // With the variable already set, this process counts as the delegated engine, yet the selected
  // one is the script. It must refuse with status 7 and not hand over once more, which could go on
  // without end.
  const BinaryRun again = home.run({"serve"}, OutputTarget::Pipes,
                                   {.set = {{"KESTROM_RUNTIME_DELEGATED", "1"}}, .unset = {}});
  EXPECT_EQ(again.status, 7);
  EXPECT_TRUE(
      again.err.starts_with("kestrom: selected_engine_changed: the selected engine sha256:"))
      << again.err;
}

}  // namespace
}  // namespace kestrom::tests
