// The standalone commands as an unkind user runs them: every kind of thing a --state path can
// name, and arguments and folders made to break the commands. Each case runs the real binary and
// compares the names, bytes and modes of every entry of the test's folder before and after: a
// refusal changes nothing at all, a command that works changes only what it owns.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "binary_run.hpp"
#include "test_files.hpp"

namespace kestrom::tests {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Parents that are missing are made too, but with the default mode; only the last folder gets
// `mode`. The separate chmod is needed because the umask would otherwise cut the bits down, and it
// also resets the mode of a folder that was already there.
void make_folder(const fs::path& path, unsigned mode = 0755) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

// One entry as a snapshot keeps it: its kind, its mode and its bytes (a link's target; the first
// MiB of a file, with its size, so a sparse giant is never read whole).
struct Entry {
  // Set by snapshot_into to 'l' for a link, 'f' for a regular file, 'd' for a folder and 's' for
  // everything else. The '?' is left only in an entry nobody filled, such as the one operator[]
  // adds for a path that is missing from a snapshot.
  char kind = '?';
  unsigned mode = 0;
  // Stays empty for folders and for special files, so those two are compared by kind and mode
  // alone.
  std::string bytes;
  // Compares kind, mode and bytes. Times, owner and inode are not kept, so a file rewritten with
  // the same content and mode counts as unchanged.
  friend bool operator==(const Entry&, const Entry&) = default;
};
using Snapshot = std::map<std::string, Entry>;

// Walks depth first and adds one entry for each path, keyed relative to `top`; `top` itself has
// the key "". Each level keeps its folder open while it goes down, so the case that nests 200
// folders holds a little over two hundred descriptors at once.
void snapshot_into(const fs::path& top, const std::string& relative, Snapshot& out) {
  // Joining an empty path would leave a slash at the end, and lstat on a link written with a slash
  // at the end looks at what the link leads to instead of the link itself.
  const fs::path at = relative.empty() ? top : top / relative;
  struct stat st {};
  // A path that cannot be examined gets no entry, so if the other snapshot has it, changed_paths
  // reports it as removed or added.
  if (::lstat(at.c_str(), &st) != 0) return;
  Entry entry;
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: a folder
  // whose st_mode is 040755 is stored as 0755.
  entry.mode = st.st_mode & 07777;
  if (S_ISLNK(st.st_mode)) {
    entry.kind = 'l';
    std::string target(4096, '\0');
    // readlink writes no null at the end and returns the length, or -1 on failure. The resize cuts
    // the 4096 byte buffer to that length, so a failed read gives an empty target and not a string
    // of nulls.
    const auto n = ::readlink(at.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    entry.bytes = target;
  } else if (S_ISREG(st.st_mode)) {
    entry.kind = 'f';
    std::ifstream in(at, std::ios::binary);
    // A file shorter than the buffer ends the read early, and gcount then says how much really
    // arrived. A file that cannot be opened gives 0, which leaves only the size below as its
    // content.
    entry.bytes.resize(1 << 20);
    in.read(entry.bytes.data(), static_cast<std::streamsize>(entry.bytes.size()));
    entry.bytes.resize(static_cast<std::size_t>(in.gcount()));
    // The size from lstat shows growth or truncation beyond the part that was read. A file holding
    // "x\n" is kept as "x\n|2".
    entry.bytes += "|" + std::to_string(st.st_size);
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = 'd';
  } else {
    // A fifo, socket or device is recorded but never opened, since opening a fifo that nobody
    // writes to would block the test.
    entry.kind = 's';
  }
  out[relative] = entry;
  // Links were classed as 'l' by lstat, so they stop here as well. The walk therefore never leaves
  // `top` through a link and cannot loop.
  if (entry.kind != 'd') return;
  DIR* dir = ::opendir(at.c_str());
  // A folder that cannot be listed keeps its own entry, recorded above, but nothing below it is
  // seen.
  if (dir == nullptr) return;
  while (const dirent* child = ::readdir(dir)) {
    const std::string name = child->d_name;
    if (name == "." || name == "..") continue;
    // Children of the top get no leading slash, which gives keys like "play" and "play/e". The
    // paths in may_change and modes are written in that same form and would match nothing
    // otherwise.
    snapshot_into(top, relative.empty() ? name : relative + "/" + name, out);
  }
  ::closedir(dir);
}

Snapshot snapshot_of(const fs::path& top) {
  Snapshot out;
  snapshot_into(top, "", out);
  return out;
}

// The paths added, removed or changed between two snapshots.
std::vector<std::string> changed_paths(const Snapshot& before, const Snapshot& after) {
  // Removed and changed paths come first, then added ones. The second loop takes only paths that
  // `before` lacks, so no path is listed twice.
  std::vector<std::string> changed;
  for (const auto& [path, entry] : before) {
    auto found = after.find(path);
    if (found == after.end() || !(found->second == entry)) changed.push_back(path);
  }
  for (const auto& [path, entry] : after) {
    if (!before.count(path)) changed.push_back(path);
  }
  return changed;
}

// The slash makes the prefix match whole names: "play/s" covers "play/s" and
// "play/s/state.sqlite3" but not "play/s2".
bool under(const std::string& path, const std::string& prefix) {
  return path == prefix || path.starts_with(prefix + "/");
}

// One case: the command line, and what it must end with. `play` is the case's own folder inside
// the home; paths in `may_change` are relative to the home, each with everything below it.
struct Case {
  // The defaults let a case stop after the last part it cares about. The parts are positional, so
  // a case that needs a working directory has to write {} for each part it skips before it. For
  // `err_`, "" demands an empty standard error, while std::nullopt accepts any single failure
  // line.
  Case(Args arguments_, int status_, std::optional<std::string> err_,
       std::vector<std::string> out_ = {}, std::vector<std::string> may_change_ = {},
       std::map<std::string, unsigned> modes_ = {}, fs::path working_directory_ = {})
      : arguments(std::move(arguments_)),
        status(status_),
        err(std::move(err_)),
        out(std::move(out_)),
        may_change(std::move(may_change_)),
        modes(std::move(modes_)),
        working_directory(std::move(working_directory_)) {}
  Args arguments;
  int status = 0;
  std::optional<std::string> err;  // standard error exactly; none: a failure line of any words
  std::vector<std::string> out;    // texts standard output holds (none: it is empty)
  // A permission and not a demand: a path listed here that stays as it was is no failure. When the
  // list is empty, any change in the home fails the case.
  std::vector<std::string> may_change;
  std::map<std::string, unsigned> modes;  // modes of entries afterwards, by home path
  fs::path working_directory;             // the test's own when empty
};
using CaseMaker = std::function<Case(const fs::path& play)>;

// The fixture holds no state between cases. Tables of single commands go through run_cases; tests
// that need several commands in one home create their own BinaryHome and check the results
// themselves.
class Hostile : public ::testing::Test {
 protected:
  // Runs each case in a home of its own and checks it.
  void run_cases(const std::vector<std::pair<std::string, CaseMaker>>& cases) {
    for (const auto& [name, make] : cases) {
      // Adds the case's name to each failure below, which would otherwise point only at the shared
      // checking code.
      SCOPED_TRACE(name);
      BinaryHome home;
      const fs::path play = home.root() / "play";
      make_folder(play);
      // The maker has to run before the first snapshot: it creates the files, links and modes the
      // case starts from, and these would otherwise be reported as changes made by the command.
      const Case c = make(play);
      const Snapshot before = snapshot_of(home.root());
      // A case sets its own folder when a relative path, or a word that could be mistaken for one,
      // is part of what it tests.
      const BinaryRun run = c.working_directory.empty()
                                ? home.run(c.arguments)
                                : home.run_in_folder(c.working_directory, c.arguments);
      const Snapshot after = snapshot_of(home.root());

      EXPECT_EQ(run.status, c.status) << run.err << run.out;
      if (c.err) {
        EXPECT_EQ(run.err, *c.err);
      } else {
        // Exactly one line feed, and at the end, means exactly one line. A message that let a raw
        // line feed through from a path or an argument would count two and fail.
        EXPECT_TRUE(run.err.starts_with("kestrom: ") && run.err.ends_with("\n") &&
                    std::count(run.err.begin(), run.err.end(), '\n') == 1)
            << run.err;
      }
      if (c.out.empty()) {
        EXPECT_EQ(run.out, "");
      }
      // Each text may stand anywhere in the output, and the order of the texts is not checked.
      for (const auto& text : c.out) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << " in:\n" << run.out;
      }
      for (const auto& [path, mode] : c.modes) {
        auto found = after.find(path);
        // This must be an ASSERT, since the next line dereferences the iterator. It returns from
        // run_cases, so the cases after this one in the table are not run.
        ASSERT_NE(found, after.end()) << path;
        EXPECT_EQ(found->second.mode, mode) << path;
      }
      // Every difference needs a prefix that covers it, and any_of over an empty list is false.
      // That is how a refusal with no may_change proves that not even a lock file was written.
      for (const auto& path : changed_paths(before, after)) {
        const bool allowed =
            std::any_of(c.may_change.begin(), c.may_change.end(),
                        [&](const std::string& prefix) { return under(path, prefix); });
        EXPECT_TRUE(allowed) << "changed: " << path;
      }
    }
  }
};

// Relative to the home, as may_change needs it. Cases list it when the command may write there
// even though it fails or leaves no state folder; cases that leave it out also prove that nothing
// appears under it.
const std::string kClaims = "local/kestrom";

// Every kind of thing a --state path can name, for a command that only reads and one that
// changes something.
TEST_F(Hostile, StateFolderKinds) {
  // Builds the whole line expected on standard error. Each `why` starts with its own space,
  // because the path is put directly in front of it.
  const auto refused = [](const fs::path& state, const std::string& why) {
    return "kestrom: " + state.string() + why + "\n";
  };
  const std::string foreign =
      " holds files of its own and is not a kestrom state folder; give an empty folder or one "
      "that does not exist yet";
  const std::string link =
      " is a symbolic link, and a state folder is never reached through one; give the folder "
      "itself";
  // Building the table touches no disk. Each lambda runs later, inside run_cases, with the play
  // folder of its own fresh home, so the same short names can be used again in every case.
  std::vector<std::pair<std::string, CaseMaker>> cases = {
      {"an empty folder serves, its own mode kept",
       [](const fs::path& p) {
         make_folder(p / "e", 0755);
         // The entries are named one by one, not as "play/e", so that any unexpected file in the
         // folder fails the case. The "-wal" and "-shm" files need entries of their own because
         // under() matches whole names only.
         return Case{{"roots", "list", "--state", (p / "e").string()},
                     0,
                     "",
                     {"No roots recorded."},
                     {"play/e/engine.lock", "play/e/state.sqlite3", "play/e/state.sqlite3-wal",
                      "play/e/state.sqlite3-shm", "play/e/snapshots", "play/e/recovery",
                      "play/e/trash", "play/e/config.lock", "play/e/runtime"},
                     {{"play/e", 0755}, {"play/e/state.sqlite3", 0600}}};
       }},
      {"a missing folder is not created by a command that only reads",
       [](const fs::path& p) {
         // Two parents are missing as well as the folder. Nothing is listed as allowed to change,
         // so creating even "m1" would fail the case.
         const std::string state = (p / "m1" / "m2" / "s").string();
         return Case{{"roots", "list", "--state", state},
                     0,
                     "",
                     {"There is no kestrom state at " + state + "; nothing was created.\n"}};
       }},
      {"status and recover create nothing either",
       [](const fs::path& p) {
         const std::string state = (p / "m1" / "s").string();
         return Case{
             {"status", "--state", state, "--json"},
             0,
             "",
             {R"({"ok":true,"result":{"operations":[]},"schema":"kestrom.cli.preview.v0"})"}};
       }},
      {"recover with nothing recorded",
       [](const fs::path& p) {
         const std::string state = (p / "m1" / "s").string();
         return Case{{"recover", "--state", state},
                     0,
                     "",
                     {"There is no kestrom state at " + state + "; nothing was created.\n"}};
       }},
      {"a missing folder with missing parents is created by a command that changes something",
       [](const fs::path& p) {
         make_folder(p / "r");
         // "play/m1" covers the whole new chain down to the state folder. The modes are checked at
         // each level because the parents made on the way have to be private too, not only the
         // last folder.
         return Case{{"library", "scan", (p / "r").string(), "--state", (p / "m1/m2/s").string()},
                     0,
                     "",
                     {"No skill folders."},
                     {"play/m1", kClaims},
                     {{"play/m1", 0700},
                      {"play/m1/m2", 0700},
                      {"play/m1/m2/s", 0700},
                      {"play/m1/m2/s/state.sqlite3", 0600}}};
       }},
      {"a command that fails leaves no state folder behind, nor the folders made for it",
       [](const fs::path& p) {
         // "play/m1" is left out of the allowed changes, so if the command makes those folders
         // before it fails, it must have removed them all by the time it ends.
         return Case{{"library", "scan", (p / "absent").string(), "--state",
                      (p / "m1" / "m2" / "s").string()},
                     2,
                     "kestrom: " + (p / "absent").string() + ": resolve " +
                         (p / "absent").string() + ": No such file or directory (os error 2)\n",
                     {},
                     {kClaims}};
       }},
      {"nor does a refused review or apply",
       [](const fs::path& p) {
         make_folder(p / "r");
         // The state path carries a slash at the end, so that spelling must leave nothing behind
         // either.
         return Case{{"install", "apply", "nothing-reviewed", "--state", (p / "s").string() + "/"},
                     2,
                     "kestrom: unknown review nothing-reviewed\n",
                     {},
                     {kClaims}};
       }},
      {"nor an adoption of a folder that is no skill",
       [](const fs::path& p) {
         make_folder(p / "r" / "plain");
         return Case{
             {"library", "adopt", (p / "r").string(), "plain", "--state",
              (p / "m1" / "s").string()},
             2,
             "kestrom: " + (p / "r" / "plain").string() + " is not a skill folder (no SKILL.md)\n",
             {},
             {kClaims}};
       }},
      {"a state folder is used",
       [](const fs::path& p) {
         make_folder(p / "r");
         // The scan runs inside the maker, before the first snapshot, so all it creates counts as
         // already there. Only what `roots list` then does in the folder is measured.
         BinaryHome other;  // the folder is made a state folder by an earlier command
         const std::string state = (p / "s").string();
         (void)other.run({"library", "scan", (p / "r").string(), "--state", state});
         return Case{
             {"roots", "list", "--state", state}, 0, "", {"No roots recorded."}, {"play/s"}};
       }},
      {"a non-empty folder that is not a state folder, read",
       [=](const fs::path& p) {
         write_file(p / "v" / "a", "x\n");
         return Case{
             {"roots", "list", "--state", (p / "v").string()}, 2, refused(p / "v", foreign)};
       }},
      {"a non-empty folder that is not a state folder, changed",
       [=](const fs::path& p) {
         // Without kClaims in the allowed changes, this shows that the refusal comes before a
         // changing command writes anything, in the folder or elsewhere in the home.
         write_file(p / "v" / "a", "x\n", 0600);
         make_folder(p / "r");
         return Case{{"library", "scan", (p / "r").string(), "--state", (p / "v").string()},
                     2,
                     refused(p / "v", foreign)};
       }},
      {"a link to a state folder",
       [=](const fs::path& p) {
         // The target holds a config.lock and has an unusual mode, 0750. The snapshot records the
         // target beside the link, so a mode or file changed through the link would show even
         // though the link itself stayed the same.
         make_folder(p / "target", 0750);
         write_file(p / "target" / "config.lock", "");
         fs::create_directory_symlink(p / "target", p / "l");
         return Case{{"roots", "list", "--state", (p / "l").string()}, 2, refused(p / "l", link)};
       }},
      {"a link to a folder, changed",
       [=](const fs::path& p) {
         make_folder(p / "target", 0755);
         make_folder(p / "r");
         fs::create_directory_symlink(p / "target", p / "l");
         return Case{{"library", "scan", (p / "r").string(), "--state", (p / "l").string()},
                     2,
                     refused(p / "l", link)};
       }},
      {"a file",
       [=](const fs::path& p) {
         write_file(p / "f", "x\n");
         return Case{{"status", "--state", (p / "f").string()},
                     2,
                     refused(p / "f", " is a file, not a state folder")};
       }},
      {"a file on the way",
       [=](const fs::path& p) {
         write_file(p / "f", "x\n");
         make_folder(p / "r");
         const std::string state = (p / "f" / "s").string();
         return Case{{"library", "scan", (p / "r").string(), "--state", state},
                     2,
                     "kestrom: cannot create state directory " + state +
                         ": Not a directory (os "
                         "error 20)\n"};
       }},
      {"a fifo",
       [=](const fs::path& p) {
         ::mkfifo((p / "q").c_str(), 0600);
         make_folder(p / "r");
         return Case{{"library", "scan", (p / "r").string(), "--state", (p / "q").string()},
                     2,
                     refused(p / "q", " is a fifo, socket or device, not a state folder")};
       }},
      {"a path longer than the system allows leaves no folder behind",
       [=](const fs::path& p) {
         // Each piece is a slash and 26 letters, 27 bytes, added until the path has at least 5000
         // and then cut to exactly 5000, the number the message gives. No name comes near 255
         // bytes, so it is the total length that is refused.
         std::string state = (p / "long").string();
         while (state.size() < 5000) state += "/abcdefghijklmnopqrstuvwxyz";
         state.resize(5000);
         make_folder(p / "r");
         return Case{{"library", "scan", (p / "r").string(), "--state", state},
                     2,
                     "kestrom: the state folder path is too long for this system (5000 bytes, or "
                     "a name above 255): " +
                         state + "\n"};
       }},
  };
  // Only root may give a folder to another user, and the expected text names the current user as
  // 0, so the case is added only when the test runs as root.
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user", [=](const fs::path& p) {
                       make_folder(p / "theirs", 0755);
                       (void)::chown((p / "theirs").c_str(), 65534, 65534);
                       return Case{{"roots", "list", "--state", (p / "theirs").string()},
                                   2,
                                   refused(p / "theirs",
                                           " belongs to user 65534, not to the current user 0, so "
                                           "it is not used as a state folder")};
                     }});
  }
  run_cases(cases);
}

// Every kind of thing a --profile-dir path can name, refused before anything is written anywhere
// (no profile, no lock, no mode changed), as --state is.
TEST_F(Hostile, ProfileFolderKinds) {
  const auto refused = [](const fs::path& folder, const std::string& why) {
    return "kestrom: " + folder.string() + why + "\n";
  };
  const std::string foreign =
      " holds files of its own and is not a kestrom profile folder; give an empty folder or one "
      "that does not exist yet";
  const std::string link =
      " is a symbolic link, and a profile folder is never reached through one; give the folder "
      "itself";
  // Creates the folder and returns its path, so it can stand directly in a case's arguments: it
  // runs while the Case is built, before the first snapshot. The chmod fixes the folder's mode, so
  // a command that tightened it to 0700 would be noticed.
  const auto foreign_folder = [](const fs::path& p) {
    write_file(p / "d" / "notes.txt", "mine\n", 0644);
    ::chmod((p / "d").c_str(), 0755);
    return (p / "d").string();
  };
  std::vector<std::pair<std::string, CaseMaker>> cases = {
      {"a foreign folder, listed",
       [=](const fs::path& p) {
         return Case{
             {"library", "list", "--profile-dir", foreign_folder(p)}, 2, refused(p / "d", foreign)};
       }},
      {"a foreign folder, served",
       [=](const fs::path& p) {
         return Case{{"serve", "--profile-dir", foreign_folder(p)}, 2, refused(p / "d", foreign)};
       }},
      {"a foreign folder, given a library home",
       [=](const fs::path& p) {
         // `p` is an existing folder and so a usable library home, which leaves the profile folder
         // as the only reason to refuse.
         return Case{{"profile", "library-home", p.string(), "--profile-dir", foreign_folder(p)},
                     2,
                     refused(p / "d", foreign)};
       }},
      {"a foreign folder, changed through its host",
       [=](const fs::path& p) {
         return Case{{"library", "recovery", "run", "--profile-dir", foreign_folder(p)},
                     2,
                     refused(p / "d", foreign)};
       }},
      {"a link to a profile folder",
       [=](const fs::path& p) {
         // The target is private and holds a config.lock, and the answer must still be about the
         // link, which shows that the link is judged before what it leads to.
         make_folder(p / "target", 0700);
         write_file(p / "target" / "config.lock", "", 0600);
         fs::create_directory_symlink(p / "target", p / "l");
         return Case{
             {"library", "list", "--profile-dir", (p / "l").string()}, 2, refused(p / "l", link)};
       }},
      {"a link, served",
       [=](const fs::path& p) {
         make_folder(p / "target", 0755);
         fs::create_directory_symlink(p / "target", p / "l");
         return Case{{"serve", "--profile-dir", (p / "l").string()}, 2, refused(p / "l", link)};
       }},
      {"a file",
       [=](const fs::path& p) {
         write_file(p / "f", "x\n");
         return Case{{"library", "list", "--profile-dir", (p / "f").string()},
                     2,
                     refused(p / "f", " is a file, not a profile folder")};
       }},
      {"a fifo",
       [=](const fs::path& p) {
         ::mkfifo((p / "q").c_str(), 0600);
         return Case{{"serve", "--profile-dir", (p / "q").string()},
                     2,
                     refused(p / "q", " is a fifo, socket or device, not a profile folder")};
       }},
      {"a missing folder is not made by a command that only reads",
       [=](const fs::path& p) {
         // Unlike a missing --state folder, which `roots list` reports with status 0, a missing
         // profile is a failure with status 2.
         const std::string folder = (p / "m1" / "m2").string();
         return Case{{"library", "show", "x", "--profile-dir", folder},
                     2,
                     "kestrom: there is no kestrom profile at " + folder +
                         ", and a command that changes nothing creates none\n"};
       }},
      {"a relative path is named as the folder it is",
       [=](const fs::path& p) {
         // The argument is just "d", resolved against the working directory given last, while the
         // message must hold the full path.
         write_file(p / "d" / "notes.txt", "mine\n");
         return Case{{"library", "list", "--profile-dir", "d"},
                     2,
                     refused(p / "d", foreign),
                     {},
                     {},
                     {},
                     p};
       }},
  };
  run_cases(cases);
}

// A --profile-dir that is missing is made by a command that changes something, private from the
// start; the folder it became, and an empty folder, are then used by a command that only reads.
TEST_F(Hostile, ProfileFolderMadeAndUsed) {
  // One home serves all the commands, since the later ones have to find the folder that the first
  // one made.
  BinaryHome home;
  const fs::path made = home.root() / "m1" / "p";
  const fs::path empty = home.root() / "e";
  make_folder(empty, 0700);
  const BinaryRun changed =
      home.run({"library", "recovery", "run", "--profile-dir", made.string()});
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_TRUE(fs::exists(made / "profile.json"));
  // The key "" is the folder itself. If it were missing, operator[] would add an entry with mode
  // 0, so the check would fail and not throw.
  EXPECT_EQ(snapshot_of(made)[""].mode, 0700u);
  EXPECT_EQ(snapshot_of(home.root() / "m1")[""].mode, 0700u);
  for (const fs::path& folder : {made, empty}) {
    const BinaryRun listed = home.run({"library", "list", "--profile-dir", folder.string()});
    EXPECT_EQ(listed.status, 0) << folder << listed.err;
    EXPECT_NE(listed.out.find("No skills yet."), std::string::npos) << listed.out;
    (void)home.run({"rpc", "service.stop", "--profile-dir", folder.string()});
    // The next folder's host claims the same library home: this one must have ended first.
    EXPECT_TRUE(host_lock_wait_free(folder)) << folder;
  }
}

// The library home is a folder, once its links are resolved; a file is refused with its path.
TEST_F(Hostile, LibraryHomeIsAFolder) {
  std::vector<std::pair<std::string, CaseMaker>> cases = {
      {"a file, pinned",
       [](const fs::path& p) {
         write_file(p / "f", "x\n");
         // The whole of "local" may change, which is wider than kClaims. The pinning command ends
         // with 2, while `serve` in the next case ends with 7 for the same kind of fault.
         return Case{{"profile", "library-home", (p / "f").string()},
                     2,
                     "kestrom: " + (p / "f").string() +
                         " is not a folder, so it cannot be the library home\n",
                     {},
                     {"local"}};
       }},
      {"a link to a file, served",
       [](const fs::path& p) {
         write_file(p / "f", "x\n");
         // The message must name the link as the user typed it, not the file it resolves to.
         fs::create_symlink(p / "f", p / "l");
         return Case{{"serve", "--library-home", (p / "l").string()},
                     7,
                     "kestrom: " + (p / "l").string() +
                         " is not a folder, so it cannot be the library home\n",
                     {},
                     {"local"}};
       }},
  };
  run_cases(cases);
}

// A token file that is no regular file, or is too large, is refused with the reason, unread.
TEST_F(Hostile, TokenFilesThatCannotBeRead) {
  const auto refused = [](const std::string& path, const std::string& why) {
    return "kestrom: Could not read token file " + path + ": " + why + "\n";
  };
  const std::string not_regular =
      "it is not a regular file (a fifo, device or folder is never read)";
  std::vector<std::pair<std::string, CaseMaker>> cases = {
      {"a device",
       [=](const fs::path&) {
         // /dev/zero never ends, so a command that tried to read the token to its end would not
         // return.
         return Case{{"pull", "--token-file", "/dev/zero"}, 2, refused("/dev/zero", not_regular)};
       }},
      {"a fifo nobody writes",
       [=](const fs::path& p) {
         ::mkfifo((p / "q").c_str(), 0600);
         // Opening a fifo to read waits for a writer, and none ever comes. The command has to look
         // at the file's type first, or this case would hang.
         return Case{{"pull", "--token-file", (p / "q").string()},
                     2,
                     refused((p / "q").string(), not_regular)};
       }},
      {"a folder",
       [=](const fs::path& p) {
         return Case{{"pull", "--token-file", p.string()}, 2, refused(p.string(), not_regular)};
       }},
      {"a file of 50 MiB",
       [=](const fs::path& p) {
         { std::ofstream big(p / "big"); }
         // Extends the empty file to 52428800 bytes without writing them, far above the 65536
         // limit. The braces above close the stream before the size is changed.
         fs::resize_file(p / "big", 50ull << 20);
         return Case{{"pull", "--token-file", (p / "big").string()},
                     2,
                     refused((p / "big").string(), "it is larger than the limit of 65536 bytes")};
       }},
  };
  run_cases(cases);
}

// Inside the state, what the engine makes is the user's alone (folders 0700, files 0600), even in
// an empty folder of the person's own mode and for the staging folder that ends in the trash; the
// previous version it keeps, and the installed skill, keep the person's modes, and the installed
// bundle's digest still counts its script.
TEST_F(Hostile, StateEntriesArePrivateAndTheLibraryKeepsItsModes) {
  BinaryHome home;
  const fs::path p = home.root() / "play";
  const fs::path state = p / "s";
  make_folder(state, 0755);
  make_folder(p / "r", 0755);
  write_file(p / "b" / "SKILL.md", kDemoSkill, 0644);
  write_file(p / "b" / "scripts" / "run.sh", "#!/bin/sh\necho hi\n", 0755);
  // Reviews and applies the bundle as it stands on disk and returns the digest that apply prints.
  // Both commands need the same --state, since apply finds the review there by its id.
  const auto installed = [&]() {
    const BinaryRun review = home.run({"install", "review", (p / "b").string(), "--into",
                                       (p / "r").string(), "--state", state.string()});
    EXPECT_EQ(review.status, 0) << review.err;
    const auto at = review.out.find("Review ");
    // "Review " has 7 characters, and the id runs from there to the end of the line. With "Review
    // abc\n" at position 0 the line feed is at 10, so 10 - 0 - 7 = 3 characters are taken.
    const std::string id = review.out.substr(at + 7, review.out.find('\n', at) - at - 7);
    const BinaryRun apply = home.run({"install", "apply", id, "--state", state.string()});
    EXPECT_EQ(apply.status, 0) << apply.err;
    // Skips the 10 characters of "Installed " at the start of the output and takes the 64 that
    // follow.
    return apply.out.substr(std::string("Installed ").size(), 64);
  };
  (void)installed();
  // The bytes must differ, so that the second install has an older version to replace and keep.
  // The mode stays 0644, the value expected of both versions below.
  write_file(p / "b" / "SKILL.md", kDemoSkill + "More.\n", 0644);
  const std::string hash = installed();  // replaces the first: a snapshot and a kept copy

  const Snapshot after = snapshot_of(state);
  std::size_t kept = 0;
  std::size_t snapshots = 0;
  for (const auto& [path, entry] : after) {
    if (path.empty()) continue;  // the person's own folder, the state's once it was one
    // recovery/<op> is the person's previous skill folder, moved there as it was.
    const auto slash = path.find('/');
    // The "recovery" folder itself has no slash in its key, so it falls through and must be 0700
    // like everything else the engine makes.
    if (path.starts_with("recovery/") && slash != std::string::npos) {
      ++kept;
      // The || binds tighter than the ?:, so folders and run.sh must be 0755 and other files 0644,
      // the modes the bundle was created with.
      EXPECT_EQ(entry.mode, path.ends_with("run.sh") || entry.kind == 'd' ? 0755u : 0644u) << path;
      continue;
    }
    if (path.starts_with("snapshots/")) ++snapshots;
    // Whatever is not a folder must be 0600, with no exception for a kind that is not expected
    // here.
    EXPECT_EQ(entry.mode, entry.kind == 'd' ? 0700u : 0600u) << path;
  }
  EXPECT_EQ(kept, 4u);  // the folder, SKILL.md, scripts, run.sh
  // A lower bound keeps the mode checks above from passing just because nothing was stored under
  // snapshots.
  EXPECT_GE(snapshots, 3u);
  const Snapshot library = snapshot_of(p / "r");
  // at() throws when the entry is missing, so a skill that was not installed cannot pass
  // unnoticed.
  EXPECT_EQ(library.at("b").mode, 0755u);
  EXPECT_EQ(library.at("b/SKILL.md").mode, 0644u);
  EXPECT_EQ(library.at("b/scripts/run.sh").mode, 0755u);
  // The scan computes the digest again from the installed files, and it must equal the one apply
  // printed. A lost or altered script would give another value.
  const BinaryRun scan =
      home.run({"library", "scan", (p / "r").string(), "--state", state.string()});
  EXPECT_NE(scan.out.find(" b " + hash), std::string::npos) << scan.out << hash;
}

// Hostile arguments and folders beside the state folder.
TEST_F(Hostile, ArgumentsAndFolders) {
  const auto state_of = [](const fs::path& p) { return (p / "s").string(); };
  std::vector<std::pair<std::string, CaseMaker>> cases = {
      {"a folder name that is not UTF-8 is refused at adoption",
       [=](const fs::path& p) {
         // The byte 0xFF occurs nowhere in valid UTF-8. The message shows it as EF BF BD, the
         // replacement character U+FFFD, so the output stays valid text.
         write_file(p / "r" / "\xff" / "SKILL.md", kDemoSkill);
         return Case{
             {"library", "adopt", (p / "r").string(), "\xff", "--state", state_of(p)},
             2,
             "kestrom: the folder name \"\xef\xbf\xbd\" is not valid UTF-8, so it cannot be "
             "recorded; rename the folder first\n",
             {},
             {"play/s", kClaims}};
       }},
      {"a line feed in a destination cannot forge a line",
       [=](const fs::path& p) {
         write_file(p / "b" / "SKILL.md", kDemoSkill);
         // The folder's name holds a real line feed, and the expected text holds a backslash and
         // an n. Printed raw, "Installed fake" would start a line of its own and look like a
         // report from the command.
         make_folder(p / "r\nInstalled fake");
         return Case{{"install", "review", (p / "b").string(), "--into",
                      (p / "r\nInstalled fake").string(), "--state", state_of(p)},
                     0,
                     "",
                     {"  install " + (p / "r").string() + "\\nInstalled fake/b\n"},
                     {"play/s", kClaims}};
       }},
      {"a line feed in an argument of a failure",
       [=](const fs::path& p) {
         return Case{{"install", "apply", "a\nb", "--state", state_of(p)},
                     2,
                     "kestrom: unknown review a\\nb\n",
                     {},
                     {"play/s", kClaims}};
       }},
      {"a skill nested too deep is noted, the rest of the root scanned",
       [=](const fs::path& p) {
         fs::path deep = p / "r" / "deep";
         write_file(deep / "SKILL.md", kDemoSkill);
         fs::path at = deep;
         // Adds 200 levels at two characters each, about 400 characters, so it is the depth that
         // is tested and not the length of the path. The scan still ends with 0, and "fine" is
         // listed with its digest.
         for (int i = 0; i < 200; ++i) at /= "d";
         write_file(at / "f.txt", "x");
         // The 64 digits expected for this folder are fixed in the text below and depend on
         // kDemoSkill, so a change to that constant needs a new value there.
         write_file(p / "r" / "fine" / "SKILL.md", kDemoSkill);
         return Case{{"library", "scan", (p / "r").string(), "--state", state_of(p)},
                     0,
                     "",
                     {"- unadopted    deep (not portable)\n    not portable: ",
                      "- unadopted    fine "
                      "337d7c6d7e35ee5ba9e33f9beb84a997ead0f8c2f63689243ceeb62f411ecc87\n"},
                     {"play/s", kClaims}};
       }},
      {"an option word is never a value",
       [=](const fs::path& p) {
         // Taken as a value, "--json" would name a state folder in the working directory. Running
         // in `p` with nothing allowed to change would reveal it. The word still works as an
         // option, so the failure arrives as JSON on standard output and standard error stays
         // empty.
         return Case{{"status", "--state", "--json"},
                     2,
                     "",
                     {R"({"error":{"code":"invalid_input","host":null,"message":"--state needs a )"
                      R"(value","recorded":null},"ok":false,"schema":"kestrom.cli.preview.v0"})"},
                     {},
                     {},
                     p};
       }},
      {"a linked skill folder is named in a note",
       [=](const fs::path& p) {
         write_file(p / "repo" / "theme" / "SKILL.md", kDemoSkill);
         make_folder(p / "r");
         // The real skill lies outside the scanned root, and only the link is inside it. The scan
         // must report the link by name and still succeed.
         fs::create_directory_symlink(p / "repo" / "theme", p / "r" / "theme");
         return Case{
             {"library", "scan", (p / "r").string(), "--state", state_of(p)},
             0,
             "",
             {"- unadopted    theme (not portable)\n    left out: theme is a symbolic link"},
             {"play/s", kClaims}};
       }},
      {"adopting a linked skill folder says symbolic link",
       [=](const fs::path& p) {
         write_file(p / "repo" / "theme" / "SKILL.md", kDemoSkill);
         make_folder(p / "r");
         fs::create_directory_symlink(p / "repo" / "theme", p / "r" / "theme");
         return Case{{"library", "adopt", (p / "r").string(), "theme", "--state", state_of(p)},
                     2,
                     "kestrom: unsafe filesystem state: theme is a symbolic link\n",
                     {},
                     {"play/s", kClaims}};
       }},
      {"adopting a skill whose SKILL.md is a link says symbolic link",
       [=](const fs::path& p) {
         write_file(p / "repo" / "SKILL.md", kDemoSkill);
         make_folder(p / "r" / "theme");
         // This time the folder is real and only its SKILL.md is a link, so the message differs
         // from the one for a linked folder.
         fs::create_symlink(p / "repo" / "SKILL.md", p / "r" / "theme" / "SKILL.md");
         return Case{{"library", "adopt", (p / "r").string(), "theme", "--state", state_of(p)},
                     2,
                     "kestrom: " + (p / "r" / "theme").string() +
                         " is not a skill folder: its SKILL.md is a symbolic link, which is not "
                         "followed\n",
                     {},
                     {"play/s", kClaims}};
       }},
      {"a damaged database is refused and left as it was",
       [=](const fs::path& p) {
         make_folder(p / "s", 0700);
         // These 15 characters and the null form the 16 byte header of an SQLite file, so the file
         // passes for a database at first sight. The 4096 letters fill offsets 16 to 4111, where
         // the two bytes set below lie.
         std::string garbage = "SQLite format 3";
         garbage.push_back('\0');
         garbage += std::string(4096, 'x');
         garbage[18] = 2;  // says write-ahead log, so a reader would want "-wal" and "-shm"
         garbage[19] = 2;
         write_file(p / "s" / "state.sqlite3", garbage, 0600);
         // Put there beforehand, so it does not count as new. Only config.lock may appear; a
         // "-wal" or "-shm" file, or one changed byte of the database, fails the case.
         write_file(p / "s" / "engine.lock", "", 0600);
         return Case{{"roots", "list", "--state", state_of(p)},
                     7,
                     std::nullopt,
                     {},
                     {"play/s/config.lock"}};
       }},
      {"a name that is not UTF-8 is reported with the folder that holds it",
       [=](const fs::path& p) {
         write_file(p / "b" / "SKILL.md", kDemoSkill);
         // The message names the folder and not the entry, whose name cannot be printed as text.
         write_file(p / "b" / "\xff", "x");
         return Case{{"validate", (p / "b").string()},
                     2,
                     "kestrom: unsafe filesystem state: non-UTF-8 name in \"" + (p / "b").string() +
                         "\"\n"};
       }},
  };
  run_cases(cases);
}

// One fault, one kind: an oversize file is the same failure for every command that reads it.
TEST_F(Hostile, AnOversizeFileIsOneKindOfFailure) {
  // Both commands read the same bundle in one home, and the status of the review is compared with
  // that of validate, so the two cannot drift apart.
  BinaryHome home;
  const fs::path b = home.root() / "b";
  write_file(b / "SKILL.md", kDemoSkill);
  { std::ofstream big(b / "big.bin", std::ios::binary); }
  // 8 GiB is 8589934592 bytes by its recorded size, which is enough to meet the limit without
  // filling the disk.
  fs::resize_file(b / "big.bin", 8ull << 30);  // sparse: nothing of it is on disk
  fs::create_directories(home.root() / "r");
  const BinaryRun validate = home.run({"validate", b.string()});
  const BinaryRun review =
      home.run({"install", "review", b.string(), "--into", (home.root() / "r").string(), "--state",
                (home.root() / "s").string()});
  EXPECT_EQ(validate.status, 2) << validate.err;
  EXPECT_EQ(review.status, validate.status) << review.err;
  EXPECT_NE(validate.err.find("big.bin"), std::string::npos) << validate.err;
}

}  // namespace
}  // namespace kestrom::tests
