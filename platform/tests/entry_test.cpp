/*
 * Exercises the root-relative file operations on real folders and holds them to exact error text
 * as well as to what is left on disk. Typically a test builds a tree with TempFolder, opens it as
 * a root, passes that root and a relative path to an operation, then reads the tree back. Links on
 * the way are refused, creating and moving do not overwrite, and lookups often answer absence with
 * an empty optional inside a successful result, which is why many checks dereference twice. Seams
 * and the openat2 switch force the less common routes, and are undone within the test that sets
 * them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/platform.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "posix/internal.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

TEST(Entries, NoOperationFollowsALinkOnTheWay) {
  TempFolder tmp;
  tmp.mkdirs("root/sub");
  tmp.write("outside/secret", "s");
  tmp.symlink(tmp / "outside", "root/link");
  tmp.write("root/plain", "p");
  // The root is one level below the temporary folder, so "outside" is its sibling and can be
  // reached from it only through the link.
  auto root = root_open(tmp / "root");
  ASSERT_TRUE(root);

  // The message names the component that is the link, not the path asked for: "link/secret" is
  // reported as "link".
  const std::string via_link = "unsafe filesystem state: link is a symbolic link";
  EXPECT_EQ(entry_stat(*root, "link/secret").error().message(), via_link);
  EXPECT_EQ(read_file_limited(*root, "link/secret", 100).error().message(), via_link);
  EXPECT_EQ(list_dir(*root, "link").error().message(), via_link);
  EXPECT_EQ(write_new_file(*root, "link/new", "x").error().message(), via_link);
  EXPECT_EQ(create_dir(*root, "link/d").error().message(), via_link);
  // Retried operations carry the refusal inside their own error.
  EXPECT_EQ(remove_file(*root, "link/secret").error().message(), "remove link/secret: " + via_link);
  // A regular file in the middle of a path is told apart from a link there, with its own wording.
  EXPECT_EQ(entry_stat(*root, "plain/x").error().message(),
            "unsafe filesystem state: plain is not a directory");

  // A link at the target is the link itself.
  EXPECT_EQ(*entry_stat(*root, "link"), EntryKind::Special);
  // At the end of the path the wording depends on the operation: those that need a file say it is
  // not one, while the rename below names the link.
  EXPECT_EQ(read_file_limited(*root, "link", 100).error().message(),
            "unsafe filesystem state: link is not a regular file");
  auto moved = rename_entry(*root, "link", "link2", RenameMode::Move);
  EXPECT_EQ(moved.error().message(), "unsafe filesystem state: link is a symbolic link");
  EXPECT_EQ(set_executable(*root, "link", ExecutableBit::On).error().message(),
            "unsafe filesystem state: link is not a regular file");

  // remove_tree over a link, and over a folder holding one, leaves the target untouched.
  tmp.symlink(tmp / "outside", "root/sub/inner-link");
  ASSERT_TRUE(remove_tree(*root, "sub"));
  ASSERT_TRUE(remove_tree(*root, "link"));
  EXPECT_FALSE(tmp.exists("root/sub"));
  EXPECT_FALSE(tmp.exists("root/link"));
  EXPECT_EQ(tmp.read("outside/secret"), "s");
  // Removing what is already gone succeeds, even when its parent is missing too, so a removal can
  // be repeated.
  EXPECT_TRUE(remove_tree(*root, "absent/deeper"));
  // The empty path means the root itself. Stat and listing accept it, but removal must not.
  EXPECT_EQ(remove_tree(*root, "").error().message(),
            "unsafe filesystem state: refusing to remove the root");
}

TEST(Entries, ComponentWalkServesKernelsWithoutOpenat2) {
  TempFolder tmp;
  tmp.write("a/b/c/file", "bytes");
  tmp.symlink(tmp / "a", "a/b/up");
  auto root = tmp.open();
  // The four calls below run without openat2 and only store their results. The switch goes back on
  // before the first assertion, because a failing ASSERT leaves the test at once and would leave
  // it off for later tests.
  detail::set_openat2_enabled(false);
  auto read = read_file_limited(root, "a/b/c/file", 100);
  auto listed = list_dir(root, "a/b");
  auto through_link = entry_stat(root, "a/b/up/b");
  auto digest = destination_digest(root, "a/b/c");
  detail::set_openat2_enabled(true);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->bytes, "bytes");
  ASSERT_TRUE(listed);
  // The two entries are "c" and the link "up"; listing a folder counts a link without following
  // it.
  EXPECT_EQ(listed->size(), 2u);
  // The path is reported up to and including the link, so the trailing "b" of "a/b/up/b" is absent
  // from the message.
  EXPECT_EQ(through_link.error().message(), "unsafe filesystem state: a/b/up is a symbolic link");
  ASSERT_TRUE(digest && digest->has_value());
  // The right-hand digest is taken with openat2 back on, so both ways of reaching the folder must
  // give the same digest.
  EXPECT_EQ((*digest)->digest, (*destination_digest(root, "a/b/c"))->digest);
}

TEST(Entries, RenamesNeverReplace) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("a", "A");
  tmp.write("b", "B");
  tmp.mkdirs("d1/x");
  tmp.mkdirs("d2");
  // A plain POSIX rename would silently overwrite "b", so the move needs a form that fails when
  // the target exists.
  auto r = rename_entry(root, "a", "b", RenameMode::Move);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rename a -> b: entity already exists");
  // "d2" is empty on purpose: a plain rename may replace an empty folder, so a full one would not
  // show the difference.
  EXPECT_EQ(rename_entry(root, "d1", "d2", RenameMode::Move).error().message(),
            "rename d1 -> d2: entity already exists");
  EXPECT_EQ(tmp.read("b"), "B");
  // This also shows that the refused move left "a" in place with its content.
  ASSERT_TRUE(rename_entry(root, "a", "d2/a", RenameMode::Move));
  EXPECT_EQ(tmp.read("d2/a"), "A");

  // replace_file does replace a file, never a folder.
  tmp.write("c", "C");
  ASSERT_TRUE(replace_file(root, "c", "b"));
  EXPECT_EQ(tmp.read("b"), "C");
  EXPECT_FALSE(tmp.exists("c"));
  EXPECT_EQ(replace_file(root, "b", "d1").error().message(),
            "unsafe filesystem state: d1 is not a regular file");
  // With nothing to replace, replace_file acts as a simple move, so callers need not check for the
  // target first.
  ASSERT_TRUE(replace_file(root, "b", "fresh"));
  EXPECT_EQ(tmp.read("fresh"), "C");
}

TEST(Entries, ExchangeSwapsTwoFolders) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("old/f", "old");
  tmp.write("new/f", "new");
  ASSERT_TRUE(rename_entry(root, "old", "new", RenameMode::Exchange));
  EXPECT_EQ(tmp.read("old/f"), "new");
  EXPECT_EQ(tmp.read("new/f"), "old");
  {
    PlatformSeams seams;
    // The seam makes the platform look unable to exchange, and lasts only to the end of this
    // block.
    seams.exchange_unsupported = true;
    ScopedPlatformSeams scoped(seams);
    EXPECT_EQ(exchange_entries(root, "old", root, "new").error().kind(),
              PlatformErrorKind::Unsupported);
    // An invalid path is reported first.
    EXPECT_EQ(exchange_entries(root, "../x", root, "new").error().kind(),
              PlatformErrorKind::Unsafe);
  }
  // An exchange needs both names to exist. The seam is gone by now, so this failure comes from the
  // absent side.
  EXPECT_FALSE(exchange_entries(root, "old", root, "absent"));
  // A link on either side is refused, never swapped into place.
  tmp.symlink(tmp / "old", "link");
  EXPECT_EQ(exchange_entries(root, "new", root, "link").error().message(),
            "unsafe filesystem state: link is a symbolic link");
  // After the first swap "old/f" holds "new", and the link points at "old". Had the link been
  // followed, "new/f" would now read "new".
  EXPECT_EQ(tmp.read("new/f"), "old");
}

TEST(Entries, MoveBetweenVolumesIsCrossVolume) {
  TempFolder here;
  // The second folder goes under the system's temporary directory in the hope of another volume;
  // where both share one, there is nothing to test and the case is skipped.
  TempFolder there(std::filesystem::temp_directory_path().string());
  auto a = here.open();
  auto b = there.open();
  if (a.identity().volume == b.identity().volume) {
    GTEST_SKIP() << "the temporary folders share one volume here";
  }
  here.write("f", "x");
  auto moved = move_entry(a, "f", b, "f");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), PlatformErrorKind::CrossVolume);
  // Each path is relative to its own root, so both sides read "f" although they are different
  // places.
  EXPECT_EQ(moved.error().message(), "f -> f are on different volumes");
  // The source stays where it was: the call reports the volume boundary and leaves it to the
  // caller to decide what to do.
  EXPECT_TRUE(here.exists("f"));
}

TEST(Entries, CreateOnlyAndPortableNames) {
  TempFolder tmp;
  auto root = tmp.open();
  ASSERT_TRUE(create_dir(root, "d"));
  // An existing folder is an error here, so success tells the caller that this call made it.
  EXPECT_EQ(create_dir(root, "d").error().message(), "create directory d: entity already exists");
  ASSERT_TRUE(write_new_file(root, "d/f", "x"));
  EXPECT_EQ(write_new_file(root, "d/f", "y").error().message(),
            "create d/f: entity already exists");
  EXPECT_EQ(tmp.read("d/f"), "x");
  // Missing parents are not created, and the error names the folder that could not be opened
  // rather than the one to be made.
  EXPECT_EQ(create_dir(root, "missing/d").error().message(),
            "open missing: No such file or directory (os error 2)");
  // Device names are refused in either case and with extensions: "nul.tar.gz" is judged by its
  // part before the first dot. A trailing dot or blank is refused whatever the rest of the name
  // is.
  for (const char* name : {"aux", "AUX", "LPT3.txt", "nul.tar.gz", "trailing.", "blank ", "com1"}) {
    auto made = create_dir(root, name);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().text(), std::string(name) + " cannot be represented on Windows");
  }
  // Near misses must pass, since the whole stem has to match: "com10" has a digit too many, "com0"
  // is outside the range, and "console" merely starts like a device name.
  for (const char* name : {"auxiliary", "com10", "com0", "console"}) {
    EXPECT_TRUE(create_dir(root, name)) << name;
  }
  EXPECT_EQ(create_dir(root, "").error().message(), "unsafe filesystem state: empty relative path");
  // remove_file wraps the refusal in its own error together with the path, which is empty here,
  // hence the blank before the colon.
  EXPECT_EQ(remove_file(root, "").error().message(),
            "remove : unsafe filesystem state: empty relative path");
  // Linux file systems commonly allow 255 bytes in a name, so 256 is the first length over the
  // limit.
  EXPECT_EQ(create_dir(root, std::string(256, 'n')).error().message(),
            "create directory " + std::string(256, 'n') + ": name too long");
}

TEST(Entries, ModesAndExecutableBit) {
  TempFolder tmp;
  auto root = tmp.open();
  ::umask(022);
  // The umask is fixed so that the modes do not depend on who runs the tests: 0777 and 0666 less
  // 022 give the 0755 and 0644 expected below.
  ASSERT_TRUE(write_new_file_mode(root, "run.sh", "#!/bin/sh\n", ExecutableBit::On));
  ASSERT_TRUE(write_new_file_mode(root, "data", "d", ExecutableBit::Off));
  struct stat st;
  ASSERT_EQ(::stat((tmp / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((tmp / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(read_file_limited(root, "run.sh", 100)->executable);
  EXPECT_FALSE(read_file_limited(root, "data", 100)->executable);
  ASSERT_TRUE(set_executable(root, "data", ExecutableBit::On));
  // Two dereferences: the outer one for a call that succeeded, the inner one for an entry that
  // exists.
  EXPECT_TRUE((*entry_details(root, "data"))->executable);
  ASSERT_TRUE(set_executable(root, "run.sh", ExecutableBit::Off));
  ASSERT_EQ(::stat((tmp / "run.sh").c_str(), &st), 0);
  // Turning the bit off clears it for owner, group and others alike, taking 0755 to 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The empty path is the root, a folder. Its empty name leaves two blanks in a row in the
  // message.
  EXPECT_EQ(set_executable(root, "", ExecutableBit::On).error().message(),
            "unsafe filesystem state:  is not a regular file");
  // An absent file gets the same refusal as a wrong kind of entry, so callers cannot tell the two
  // apart here by the message.
  EXPECT_EQ(set_executable(root, "absent", ExecutableBit::On).error().message(),
            "unsafe filesystem state: absent is not a regular file");
}

TEST(Entries, ABatchOfNewFilesOnThreads) {
  // More files than one batch holds open, on a pool and on the caller alone, each flushed, or
  // flushed afterwards by the caller's batch (by fsyncs or by the file system's one flush): every
  // file gets its bytes and mode; the first failure in the given order is the one reported. The
  // last pool flushes on more helpers than it writes on.
  const TargetFlush flushes[] = {TargetFlush::EachFile, TargetFlush::ByCaller,
                                 TargetFlush::ByFileSystemFlush};
  // Three pools times three ways to flush make nine rounds, each in a fresh folder, because the
  // writes are create-only and would fail on names left from an earlier round.
  for (auto [helpers, compute] : {std::pair{0u, 0u}, {3u, 3u}, {6u, 1u}}) {
    for (TargetFlush flush : flushes) {
      SCOPED_TRACE(static_cast<int>(flush));
      TempFolder tmp;
      auto root = tmp.open();
      ::umask(022);
      WorkerPool pool(helpers, compute);
      std::vector<std::string> paths, bytes;
      for (int i = 0; i < 300; ++i) {
        // Neighbours in the list go to different folders: file 7 is "d2/f7" and file 250 is
        // "d0/f250".
        paths.push_back("d" + std::to_string(i % 5) + "/f" + std::to_string(i));
        // Size and letter both follow the index, so content written to the wrong file is noticed.
        // File 0 is empty, and file 299 holds 11063 bytes.
        bytes.push_back(
            std::string(static_cast<std::size_t>(i) * 37, static_cast<char>('a' + i % 26)));
      }
      for (int d = 0; d < 5; ++d) ASSERT_TRUE(create_dir(root, "d" + std::to_string(d)));
      std::vector<NewFile> files;
      for (std::size_t i = 0; i < paths.size(); ++i)
        files.push_back({paths[i], bytes[i], i % 2 == 0});
      ASSERT_TRUE(write_new_files(root, files, pool, flush));
      // In the other two modes the write leaves flushing to the caller. The folders are flushed as
      // well as the files, with "" for the root, which holds the entries d0 to d4.
      if (flush != TargetFlush::EachFile) {
        ASSERT_TRUE(flush_files_and_dirs(root, paths, {"d0", "d1", "d2", "d3", "d4", ""}, pool));
      }
      for (std::size_t i = 0; i < paths.size(); ++i) {
        ASSERT_EQ(tmp.read(paths[i]), bytes[i]) << paths[i];
        struct stat st;
        ASSERT_EQ(::stat((tmp / paths[i]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, i % 2 == 0 ? 0755u : 0644u) << paths[i];
      }
      // Create-only: names taken at 7 and 250 fail the batch, and 7 is the one named.
      std::vector<NewFile> again{
          {"d0/new", "n", false}, {paths[7], "x", false}, {paths[250], "y", false}};
      auto failed = write_new_files(root, again, pool);
      ASSERT_FALSE(failed);
      // The index counts in the list as given. Entry 0 is a free name and entries 1 and 2 are both
      // taken, so 1 must be reported even if a thread reaches entry 2 first.
      EXPECT_EQ(failed.error().index, 1u);
      EXPECT_EQ(failed.error().error.message(), "create " + paths[7] + ": entity already exists");
      EXPECT_EQ(tmp.read(paths[7]), bytes[7]);
      // A folder of the batch that is a link is never written through, whichever file names it.
      ASSERT_EQ(::symlink((tmp / "d1").c_str(), (tmp / "link").c_str()), 0);
      std::vector<NewFile> linked{
          {"d0/new2", "n", false}, {"link/x", "x", false}, {"link/y", "y", false}};
      // Both files below the link fail, and the error must be that of the earlier one, at index 1.
      auto refused = write_new_files(root, linked, pool, flush);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().index, 1u);
      EXPECT_EQ(refused.error().error.message(),
                "unsafe filesystem state: link is a symbolic link");
      // The link points at "d1", so a write that went through it would have left the files there.
      EXPECT_FALSE(std::filesystem::exists(tmp / "d1/x"));
      EXPECT_FALSE(std::filesystem::exists(tmp / "d1/y"));
    }
  }
}

// A caller's batch of new files is one flush of the file system from the size at which
// flush_files_and_dirs gives it one (the kernels these tests run on report syncfs errors).
TEST(Entries, TheCallersFlushOfALargeBatchIsTheFileSystems) {
  // The rows 127 and 128 sit on either side of the threshold, and the outer two show that the
  // choice holds further away from it.
  const std::pair<std::size_t, TargetFlush> cases[] = {{1, TargetFlush::ByCaller},
                                                       {127, TargetFlush::ByCaller},
                                                       {128, TargetFlush::ByFileSystemFlush},
                                                       {10000, TargetFlush::ByFileSystemFlush}};
  for (const auto& [files, flush] : cases) EXPECT_EQ(target_flush_by_caller(files), flush) << files;
}

TEST(Entries, ReadsStopAtTheirCaps) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("f", std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass with a cap of 100. With 99 the read below fails outright
  // rather than returning a shortened file.
  auto whole = read_file_limited(root, "f", 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes.size(), 100u);
  // The read returns the identity of the file it read, in a form that matches a separate lookup,
  // so a caller can later tell whether the name still leads to that file.
  EXPECT_TRUE(file_identity_equal(whole->identity, **entry_identity(root, "f")));
  auto over = read_file_limited(root, "f", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "unsupported: f exceeds its size limit");
  EXPECT_EQ(read_file_limited(root, "", 10).error().message(),
            "unsafe filesystem state: empty relative path");
  tmp.mkdirs("dir");
  EXPECT_EQ(read_file_limited(root, "dir", 10).error().message(),
            "unsafe filesystem state: dir is not a regular file");
  ASSERT_EQ(::link((tmp / "f").c_str(), (tmp / "hard").c_str()), 0);
  EXPECT_TRUE(read_file_limited(root, "f", 100, HardLinks::Allowed));
  // The link count belongs to the file, not to a name, so "f" is refused although only "hard" was
  // added.
  EXPECT_EQ(read_file_limited(root, "f", 100, HardLinks::Refused).error().message(),
            "unsafe filesystem state: f has other hard links");
  auto absent = read_file_limited(root, "nope", 10);
  // Reading an absent file is an error with its own not-found test, unlike entry_stat, which
  // succeeds with an empty answer.
  EXPECT_EQ(absent.error().op(), "open");
  EXPECT_TRUE(absent.error().is_not_found());
}

TEST(Entries, AFileWhoseSizeDiffersFromItsBytesChangedWhileRead) {
  // procfs reports size 0 for files that hold text: the read sees more than the size promised.
  auto proc = root_open("/proc/self");
  ASSERT_TRUE(proc);
  // The cap of 1048576 bytes is far above what this file holds, so the failure comes from the size
  // mismatch and not from the cap.
  auto read = read_file_limited(*proc, "status", 1 << 20);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "unsafe filesystem state: status changed while it was read");
}

TEST(Entries, FifoIsSpecialAndNeverBlocksARead) {
  TempFolder tmp;
  auto root = tmp.open();
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(*entry_stat(root, "pipe"), EntryKind::Special);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang this test instead of failing it.
  auto read = read_file_limited(root, "pipe", 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "unsafe filesystem state: pipe is not a regular file");
  EXPECT_EQ(set_executable(root, "pipe", ExecutableBit::On).error().kind(),
            PlatformErrorKind::Unsafe);
  // Despite its name, remove_tree also removes a single entry that is not a folder.
  ASSERT_TRUE(remove_tree(root, "pipe"));
}

TEST(Entries, ASocketIsNotARegularFile) {
  TempFolder tmp;
  auto root = tmp.open();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string path = tmp / "sock";
  // The socket address holds its path in a small fixed array. The strict comparison leaves room
  // for the terminating zero that the copy below includes.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Binding is what creates the socket's entry in the folder; the descriptor is needed for nothing
  // else.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(*entry_stat(root, "sock"), EntryKind::Special);
  EXPECT_EQ(read_file_limited(root, "sock", 10).error().message(),
            "unsafe filesystem state: sock is not a regular file");
  ::close(fd);
}

TEST(Entries, APortableNameRefusalShowsInvalidBytesAsReplacementCharacters) {
  TempFolder tmp;
  auto root = tmp.open();
  // The trailing dot causes the refusal. The byte 0xff is never valid in UTF-8, so the text shows
  // it as U+FFFD, three bytes, and keeps the other characters.
  auto made = create_dir(root, "bad\xff.");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "bad\xef\xbf\xbd. cannot be represented on Windows");
}

TEST(Entries, IdentitiesOfManyEntriesAnswerAsEachAlone) {
  // One answer per path, in order, equal to entry_identity's: nested files, an absent file, an
  // absent folder, a root entry, and a link on the way refused, never followed.
  TempFolder tmp;
  tmp.write("root/skill/a", "a");
  tmp.write("root/skill/sub/b", "b");
  tmp.write("root/top", "t");
  tmp.write("outside/c", "c");
  tmp.symlink(tmp / "outside", "root/skill/link");
  auto root = root_open(tmp / "root");
  ASSERT_TRUE(root);
  // The paths jump between folders and depths, so an implementation that groups them by folder
  // must still put each answer back at its own index.
  const std::vector<std::string> paths{"skill/sub/b", "skill/a",   "skill/absent", "skill/gone/x",
                                       "top",         "skill/sub", "skill/link/c"};
  auto all = entry_identities(*root, paths);
  ASSERT_EQ(all.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto alone = entry_identity(*root, paths[i]);
    // Success is compared first, so that the branches below read a value or an error only where
    // both sides have one.
    ASSERT_EQ(all[i].has_value(), alone.has_value()) << paths[i];
    if (alone) {
      EXPECT_EQ(*all[i], *alone) << paths[i];
    } else {
      EXPECT_EQ(all[i].error().message(), alone.error().message()) << paths[i];
    }
  }
  // Here the outer dereference gives an optional and its truth means the entry exists. Index 5 is
  // a folder, which has an identity just as files do.
  EXPECT_TRUE(*all[0] && *all[1] && *all[4] && *all[5]);
  // A missing file and a missing folder on the way both count as absent, not as errors.
  EXPECT_FALSE(*all[2]);
  EXPECT_FALSE(*all[3]);
  EXPECT_EQ(all[6].error().message(), "unsafe filesystem state: skill/link is a symbolic link");
}

TEST(Entries, LinkTargetsReadThroughTheRootAsTheWholePathReadsThem) {
  // The stored text as path_link_target gives it, absolute, relative and longer than a first
  // read's buffer; none for an absent entry, a file, a folder and an absent folder on the way; a
  // link on the way is refused, never followed.
  TempFolder tmp;
  tmp.write("root/file", "f");
  tmp.mkdirs("root/sub");
  tmp.mkdirs("outside");
  // The text is 504 bytes long. A link stores its text without resolving it, so the target need
  // not exist or even be a name that could.
  const std::string long_target = "../" + std::string(300, 'x') + "/" + std::string(200, 'y');
  tmp.symlink(tmp / "outside", "root/absolute");
  tmp.symlink("file", "root/relative");
  tmp.symlink(long_target, "root/sub/long");
  tmp.symlink(tmp / "outside", "root/sub/outside");
  tmp.symlink(tmp / "root/sub", "root/via");
  auto root = root_open(tmp / "root");
  ASSERT_TRUE(root);
  const struct {
    const char* path;
    // No value means that the call succeeds but there is no link to read, which covers files,
    // folders, the root and absent paths alike.
    std::optional<std::string> target;
  } cases[] = {
      {"absolute", tmp / "outside"}, {"relative", "file"},
      {"sub/long", long_target},     {"sub/outside", tmp / "outside"},
      {"absent", std::nullopt},      {"file", std::nullopt},
      {"sub", std::nullopt},         {"", std::nullopt},
      {"gone/deeper", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = entry_link_target(*root, c.path);
    ASSERT_TRUE(read) << c.path << ": " << read.error().message();
    EXPECT_EQ(*read, c.target) << c.path;
    if (c.target) {
      EXPECT_EQ(*path_link_target((tmp / "root/") + c.path), *c.target) << c.path;
    }
  }
  // "via" leads to a folder inside the same root and is still refused: the rule is about links on
  // the way, not about where they end.
  EXPECT_EQ(entry_link_target(*root, "via/long").error().message(),
            "unsafe filesystem state: via is a symbolic link");
  EXPECT_EQ(entry_link_target(*root, "file/x").error().message(),
            "unsafe filesystem state: file is not a directory");
}

TEST(Entries, StatListAndNames) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("B", "");
  tmp.write("a", "");
  tmp.mkdirs("sub");
  tmp.symlink("a", "z-link");
  EXPECT_EQ(*entry_stat(root, ""), EntryKind::Directory);
  EXPECT_FALSE(*entry_stat(root, "absent"));
  // A missing folder on the way is answered like a missing entry, so callers need not check
  // parents first.
  EXPECT_FALSE(*entry_stat(root, "absent/deeper"));
  auto listed = list_dir(root, "");
  ASSERT_TRUE(listed);
  // The order is by byte value, not by alphabet: "B" is 0x42 and comes before "a", 0x61. The link
  // is listed as itself and does not take the kind of its target.
  std::vector<ListEntry> expected = {{"B", EntryKind::File},
                                     {"a", EntryKind::File},
                                     {"sub", EntryKind::Directory},
                                     {"z-link", EntryKind::Special}};
  EXPECT_EQ(*listed, expected);
  EXPECT_TRUE(list_dir(root, "sub")->empty());
  EXPECT_EQ(**entry_exact_name(root, "a"), "a");
  // The lookup is exact in case: "a" exists, yet asking for "A" finds nothing.
  EXPECT_FALSE(*entry_exact_name(root, "A"));
  // A longer path matches no listed name: absent gives none, present is refused.
  auto absent_nested = entry_exact_name(root, "sub/x");
  ASSERT_TRUE(absent_nested);
  EXPECT_EQ(*absent_nested, std::nullopt);
  tmp.write("sub/x", "");
  EXPECT_EQ(entry_exact_name(root, "sub/x").error().message(),
            "unsafe filesystem state: sub/x resolves to an entry that is not listed");
  ASSERT_TRUE(flush_dir(root, ""));
  ASSERT_TRUE(flush_dir(root, "sub"));
  EXPECT_EQ(*absolute_entry_path(root, "sub/x"), tmp / "sub/x");
}

// The stored name its own lookups prove equals the one a listing of the folder finds, for names
// the probe decides (ASCII with a letter, the other-case name absent, another entry or a hard
// link of the same) and names it leaves to the listing.
TEST(Entries, ExactNameWithoutListingEqualsTheListingsAnswer) {
  TempFolder tmp;
  tmp.mkdirs("Skill-one");
  tmp.write("pair-a", "lower");
  tmp.write("Pair-a", "upper");
  tmp.write("linked", "");
  // Both spellings now lead to one file with one identity, so identity alone cannot tell which
  // spelling is stored, while "pair-a" and "Pair-a" are two separate files.
  ASSERT_EQ(::link((tmp / "linked").c_str(), (tmp / "LINKED").c_str()), 0);
  // This name has no letter, so it has no other-case spelling to look up. The next one is outside
  // ASCII.
  tmp.write("2024-01", "");
  tmp.write("\xc3\xa9t\xc3\xa9", "");
  tmp.write("sub/x", "");
  auto root = root_open(tmp.path());
  ASSERT_TRUE(root);
  const struct {
    std::string name;
    std::optional<std::string> stored;
  } kCases[] = {
      {"Skill-one", "Skill-one"}, {"skill-one", std::nullopt},
      {"pair-a", "pair-a"},       {"Pair-a", "Pair-a"},
      {"linked", "linked"},       {"LINKED", "LINKED"},
      {"2024-01", "2024-01"},     {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"absent", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto probed = entry_exact_name(*root, c.name);
    ASSERT_TRUE(probed);
    EXPECT_EQ(*probed, c.stored);
    PlatformSeams seams;
    // Marking folders as folding case sends the second call to the listing, so each name is
    // answered both ways and compared with the same expected value.
    seams.folders_fold_case = true;
    ScopedPlatformSeams scoped(seams);
    auto listed = entry_exact_name(*root, c.name);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, c.stored);
  }
  EXPECT_EQ(entry_exact_name(*root, "sub/x").error().message(),
            "unsafe filesystem state: sub/x resolves to an entry that is not listed");
}

TEST(Entries, InsideGitRepositoryLooksUpward) {
  TempFolder tmp;
  tmp.mkdirs("repo/deep/er");
  // The root is opened two levels below "repo", so the search has to look above the root itself to
  // find anything.
  auto below = root_open(tmp / "repo/deep/er");
  ASSERT_TRUE(below);
  // The temporary folder lives where no ancestor holds a ".git".
  EXPECT_FALSE(inside_git_repository(*below));
  tmp.write("repo/.git", "gitdir: elsewhere\n");  // a work tree with a separate git directory
  // The same open root now gives a different answer, so the result must not be remembered from the
  // first call. A ".git" that is a file counts just like a folder.
  EXPECT_TRUE(inside_git_repository(*below));
}

}  // namespace
}  // namespace kestrom::platform
