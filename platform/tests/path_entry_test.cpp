// Whole-path entry operations on real folders: nothing at the end of a path is followed, reads
// are capped and refuse what is not a regular file, and busy entries are retried.
#include "kestrom/platform/path_entry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>

#include <cerrno>

#include "kestrom/contracts/sha256.hpp"
#include "kestrom/platform/private_files.hpp"
#include "kestrom/platform/seams.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

// Uses lstat, so a link would report its own mode and not its target's. A failed lookup gives 0,
// the same answer as an entry with no permission bits, so a check is only meaningful against a
// nonzero mode.
mode_t entry_mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(PathEntries, DetailsDoNotFollowTheFinalLink) {
  TempFolder tmp;
  tmp.write("f", "data", 0640);
  tmp.mkdirs("d");
  tmp.symlink(tmp / "d", "l");
  auto file = path_entry_details(tmp / "f");
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->kind, EntryKind::File);
  EXPECT_EQ((*file)->mode, 0640u);
  EXPECT_EQ((*file)->size, 4u);
  auto link = path_entry_details(tmp / "l");
  ASSERT_TRUE(link && *link);
  // The link leads to a folder, yet its kind is Special with symbolic_link set; a lookup that
  // followed it would describe d instead.
  EXPECT_EQ((*link)->kind, EntryKind::Special);
  EXPECT_TRUE((*link)->symbolic_link);
  EXPECT_EQ(*path_link_target(tmp / "l"), tmp / "d");
  // Nothing there, or a file on the way, is a missing entry rather than an error.
  EXPECT_FALSE(*path_entry_details(tmp / "absent"));
  // The star unwraps a successful result, so the check is on the optional inside it. A missing
  // entry is therefore success holding nothing, and callers have to test both layers.
  EXPECT_FALSE(*path_entry_details(tmp / "f/below"));
  EXPECT_FALSE(path_link_target(tmp / "f"));
}

TEST(PathEntries, ChecksAnswerWithOrWithoutFollowingLinks) {
  TempFolder tmp;
  tmp.write("f", "data");
  tmp.mkdirs("d");
  tmp.symlink(tmp / "d", "ld");
  tmp.symlink(tmp / "f", "lf");
  tmp.symlink(tmp / "absent", "dangling");
  struct Case {
    std::string name;
    // Only exists and link judge the entry itself; the three following columns judge what it leads
    // to. A dangling link therefore exists and is a link, but is false in the other three columns.
    bool exists, exists_following, folder_following, file_following, link;
  };
  const Case cases[] = {
      {"f", true, true, false, true, false},          {"d", true, true, true, false, false},
      {"ld", true, true, true, false, true},          {"lf", true, true, false, true, true},
      {"dangling", true, false, false, false, true},  {"absent", false, false, false, false, false},
      {"f/below", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / c.name;
    EXPECT_EQ(path_exists(path), c.exists);
    EXPECT_EQ(path_exists_following(path), c.exists_following);
    EXPECT_EQ(path_is_folder_following(path), c.folder_following);
    EXPECT_EQ(path_is_file_following(path), c.file_following);
    EXPECT_EQ(path_is_link(path), c.link);
  }
  EXPECT_EQ(path_resolved_or_given(tmp / "ld"), tmp / "d");
  // When a path cannot be resolved the text comes back unchanged, still relative if it was
  // relative, so getting a path back does not prove that anything is there.
  EXPECT_EQ(path_resolved_or_given(tmp / "dangling"), tmp / "dangling");
  EXPECT_EQ(path_resolved_or_given("relative/absent"), "relative/absent");
}

TEST(PathEntries, FifosDevicesAndLinksAreRefusedWithoutBeingRead) {
  TempFolder tmp;
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  tmp.write("f", "data");
  tmp.symlink(tmp / "f", "lf");
  // Opening a fifo for reading with no writer would block forever; each of these must refuse.
  for (const std::string& path : {tmp / "pipe", std::string("/dev/zero"), tmp / "lf"}) {
    SCOPED_TRACE(path);
    auto read = path_read_file_limited(path, 100);
    ASSERT_FALSE(read);
    // The kind separates a refusal by type from one by size. /dev/zero never runs out of bytes, so
    // a read that relied on the cap of 100 alone would go over it and report Unsupported instead.
    EXPECT_EQ(read.error().kind(), PlatformErrorKind::Unsafe);
    EXPECT_EQ(read.error().message(),
              "unsafe filesystem state: " + path + " is not a regular file");
    EXPECT_FALSE(path_file_sha256(path, 100));
  }
}

// A read opens the whole path at once where it can; whatever that open cannot reach is told as
// the read through the parent folder tells it.
TEST(PathEntries, ReadsFollowLinkedFoldersAndNameWhatTheyCannotOpen) {
  TempFolder tmp;
  tmp.write("d/f", "data");
  tmp.symlink(tmp / "d", "ld");
  // Only the last part of a path may not be a link. Here ld is a folder on the way and is
  // followed, while a link as the final part is refused even when it leads to a regular file.
  auto through_link = path_read_file_limited(tmp / "ld/f", 100);
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->bytes, "data");
  struct Case {
    std::string path;
    std::string message;
  };
  // Errors name the whole path as given, so a missing file and a missing parent folder read alike.
  // d/.. names a folder that exists, but is turned down as an invalid argument, whereas d itself
  // fails because of its type.
  const Case cases[] = {
      {tmp / "d/absent", "open " + tmp / "d/absent" + ": No such file or directory (os error 2)"},
      {tmp / "absent/f", "open " + tmp / "absent/f" + ": No such file or directory (os error 2)"},
      {tmp / "d/f/below", "open " + tmp / "d/f/below" + ": Not a directory (os error 20)"},
      {tmp / "d/..", "open " + tmp / "d/..: Invalid argument (os error 22)"},
      {tmp / "d", "unsafe filesystem state: " + tmp / "d" + " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = path_read_file_limited(c.path, 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.message);
  }
}

TEST(PathEntries, ReadsStopAtTheirCap) {
  TempFolder tmp;
  tmp.write("f", std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass a cap of 100. With a cap of 99 the read fails outright
  // and hands back no shortened content, and the hash obeys the same limit, so a digest never
  // covers just part of a file.
  auto whole = path_read_file_limited(tmp / "f", 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes, std::string(100, 'x'));
  EXPECT_EQ(*path_file_sha256(tmp / "f", 100), contracts::sha256_hex(std::string(100, 'x')));
  auto over = path_read_file_limited(tmp / "f", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), PlatformErrorKind::Unsupported);
  EXPECT_FALSE(path_file_sha256(tmp / "f", 99));
}

TEST(PathEntries, RemovalsAndMovesActOnLinksAsLinks) {
  TempFolder tmp;
  tmp.write("target/keep", "k");
  tmp.symlink(tmp / "target", "link");
  tmp.mkdirs("tree/inner");
  // This link leads out of the tree. Removing the tree has to unlink it without going through it,
  // or target/keep, which is read back below, would be lost.
  tmp.symlink(tmp / "target", "tree/inner/link");
  tmp.write("tree/inner/f", "f");
  ASSERT_TRUE(path_move_entry(tmp / "link", tmp / "moved"));
  EXPECT_TRUE(tmp.exists("moved"));
  EXPECT_TRUE(path_remove_file(tmp / "moved"));
  ASSERT_TRUE(path_remove_tree(tmp / "tree"));
  EXPECT_TRUE(path_remove_tree(tmp / "tree"));  // nothing there
  EXPECT_FALSE(tmp.exists("tree"));
  EXPECT_EQ(tmp.read("target/keep"), "k");
  // A move never replaces what stands at its destination.
  tmp.write("a", "a");
  tmp.write("b", "b");
  auto taken = path_move_entry(tmp / "a", tmp / "b");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().cause(), Cause::os(EEXIST));
  EXPECT_EQ(tmp.read("b"), "b");
  // This is the call that may overwrite: b ends up with the bytes of a, and the name a is gone.
  ASSERT_TRUE(path_replace_file(tmp / "a", tmp / "b"));
  EXPECT_EQ(tmp.read("b"), "a");
  EXPECT_FALSE(tmp.exists("a"));
}

TEST(PathEntries, BusyRemovalsAreRetriedThenReportedInUse) {
  TempFolder tmp;
  tmp.write("f", "x");
  // Declared ahead of the seams because the sleeper holds a reference to it for as long as they
  // are installed.
  int sleeps = 0;
  PlatformSeams seams;
  // The injected fault makes removing f fail as in use, so no process has to hold the file. The
  // sleeper only counts, which keeps the retries from taking real time.
  seams.fault = fail_as_in_use("remove", tmp / "f");
  seams.sleeper = [&](std::chrono::milliseconds) { ++sleeps; };
  ScopedPlatformSeams scoped(seams);
  auto removed = path_remove_file(tmp / "f");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), PlatformErrorKind::InUse);
  // Waits fall between attempts and none follows the last one: three attempts, for example, would
  // mean two sleeps. The count also shows that the retries come to an end.
  EXPECT_EQ(sleeps, kBusyAttempts - 1);
  EXPECT_TRUE(tmp.exists("f"));
}

TEST(PathEntries, NewFilesFoldersAndModes) {
  TempFolder tmp;
  ASSERT_TRUE(path_create_dirs(tmp / "a/b/c"));
  EXPECT_TRUE(path_create_dirs(tmp / "a/b/c"));  // an existing folder is accepted
  ASSERT_TRUE(path_write_new_file(tmp / "a/b/c/f", "bytes", 0600));
  EXPECT_EQ(tmp.read("a/b/c/f"), "bytes");
  EXPECT_EQ(entry_mode_of(tmp / "a/b/c/f"), 0600u);
  EXPECT_FALSE(path_write_new_file(tmp / "a/b/c/f", "again", 0600));  // create-only
  ASSERT_TRUE(path_set_mode(tmp / "a/b/c/f", 0750));
  EXPECT_EQ(entry_mode_of(tmp / "a/b/c/f"), 0750u);
  // A link at the path is never written through.
  tmp.symlink(tmp / "a/b/c/f", "lf");
  EXPECT_FALSE(path_write_new_file(tmp / "lf", "x", 0600));
  EXPECT_EQ(tmp.read("a/b/c/f"), "bytes");
  auto listed = path_list_dir(tmp / "a/b/c");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<ListEntry>{{"f", EntryKind::File}}));
  // lf leads to a regular file, so there is no folder to list, whether or not the link is
  // followed.
  EXPECT_FALSE(path_list_dir(tmp / "lf"));
  EXPECT_TRUE(path_flush_dir(tmp / "a"));
  ASSERT_TRUE(path_create_dir(tmp / "a/one"));
  // Unlike path_create_dirs, the single-folder call fails when the folder already exists, so a
  // success means that this very call made it.
  EXPECT_FALSE(path_create_dir(tmp / "a/one"));
  EXPECT_TRUE(path_remove_dir(tmp / "a/one"));
  // Resolving does follow a link at the end of the path, in contrast to the create-only write
  // above.
  EXPECT_EQ(*path_resolve(tmp / "lf"), tmp / "a/b/c/f");
}

// A folder far larger than the limit: exactly the limit is read, and what is read comes sorted.
TEST(PathEntry, LimitedListingReadsNoMoreThanItsLimit) {
  testing::TempFolder tmp;
  tmp.mkdirs("big");
  for (int i = 0; i < 3000; ++i) tmp.write("big/" + std::to_string(i), "");
  for (const std::size_t limit :
       {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{3000}, std::size_t{5000}}) {
    auto listed = path_list_dir_limited(tmp / "big", limit);
    ASSERT_TRUE(listed);
    // Zero is a real limit and not a sign for unlimited: it gives an empty list without an error.
    // A limit of 5000 gives the 3000 entries there are.
    EXPECT_EQ(listed->size(), std::min<std::size_t>(limit, 3000));
    // Names are ordered as text, so "10" comes before "2". Which names a short listing holds is
    // not checked, only that those returned are in order.
    EXPECT_TRUE(
        std::is_sorted(listed->begin(), listed->end(),
                       [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; }));
  }
  EXPECT_FALSE(path_list_dir_limited(tmp / "missing", 10));
}

TEST(PathEntry, DetailsCarryTheModificationTime) {
  testing::TempFolder tmp;
  tmp.write("f", "x");
  const std::filesystem::path file = tmp / "f";
  // A time 400 days back cannot be mistaken for the moment the file was written, so a match proves
  // that the stored modification time was read.
  const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  std::filesystem::last_write_time(file, when);
  // The file clock may count from an epoch of its own, so the time is first converted to system
  // time, which counts from 1970. The cast then drops the part below a millisecond: 1234.9 ms
  // becomes 1234.
  const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::file_clock::to_sys(when).time_since_epoch())
                            .count();
  auto details = path_entry_details(file.string());
  ASSERT_TRUE(details && *details);
  EXPECT_EQ((*details)->modified_ms, expected);
}

// A path the system cannot hold is refused before the first folder is made: failing part way
// down would leave the folders above the failure behind.
TEST(PathEntries, PrivateFoldersAreMadeWholeOrNotAtAll) {
  TempFolder tmp;
  ASSERT_TRUE(private_directories_create(tmp / "a/b"));
  // The folder a is only made on the way to b, yet it has to be just as private.
  EXPECT_EQ(entry_mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(entry_mode_of(tmp / "a/b"), 0700u);

  std::string too_long = tmp / "long";
  while (too_long.size() < 5000) too_long += "/abcdefghijklmnopqrstuvwxyz";
  // The two paths break different limits. The first has parts of 26 letters, each fine alone, but
  // passes 5000 bytes in total; this one is far shorter but ends in a name of 256 bytes, one more
  // than the 255 accepted below.
  std::string long_name = tmp / ("named/sub/" + std::string(256, 'n'));
  for (const std::string& path : {too_long, long_name}) {
    EXPECT_FALSE(path_within_system_limits(path));
    auto made = private_directories_create(path);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().cause().kind(), Cause::Kind::NameTooLong);
  }
  // Making folders one at a time would leave named and named/sub behind before failing on the long
  // last name, so the absence of both top folders shows that the check comes first.
  EXPECT_FALSE(path_exists(tmp / "long"));
  EXPECT_FALSE(path_exists(tmp / "named"));
  EXPECT_TRUE(path_within_system_limits(tmp / std::string(255, 'n')));
}

}  // namespace
}  // namespace kestrom::platform
