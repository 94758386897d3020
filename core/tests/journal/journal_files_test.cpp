// The plain-path file helpers of the journals, on real temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "journal_test_support.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/journal/files.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core::detail {
namespace {

namespace fs = std::filesystem;
using contracts::sha256_hex;
using journal_test::read_text;
using journal_test::TempDir;
using journal_test::write_text;

TEST(JournalFiles, FingerprintIsExactTextOfTheTree) {
  TempDir dir;
  fs::path tree = dir.path() / "t";
  fs::create_directories(tree / "b");
  write_text(tree / "a", "x");
  // One line per entry gives its name, kind and hash. The lines stand in name order: `a` is first
  // although `b` was created before it. The tree's own fingerprint is the hash of these lines
  // joined.
  std::string listing = "a:file:" + sha256_hex("x") + "\n" + "b:dir:" + sha256_hex("") + "\n";
  auto fingerprint = tree_fingerprint(tree);
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(*fingerprint, "dir:" + sha256_hex(listing));
  // An absent path is a value, "missing", and not an error, so callers can compare it like any
  // other state.
  EXPECT_EQ(*tree_fingerprint(dir.path() / "nothing"), "missing");
  fs::create_symlink("../elsewhere", tree / "l");
  // A link is described by its stored target text. Nothing exists at `../elsewhere`, so this also
  // shows that the target isn't looked up.
  EXPECT_EQ(*tree_fingerprint(tree / "l"), "link:../elsewhere");
  EXPECT_NE(*tree_fingerprint(tree), *fingerprint);
}

TEST(JournalFiles, FifosAndDevicesAreRefusedWithoutBeingOpened) {
  TempDir dir;
  fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a fifo for reading with no writer would block forever; each of these must refuse.
  auto fingerprint = tree_fingerprint(dir.path());
  ASSERT_FALSE(fingerprint);
  EXPECT_EQ(fingerprint.error().kind(), platform::PlatformErrorKind::Unsafe);
  EXPECT_FALSE(file_sha256_if_present(fifo));
  EXPECT_FALSE(platform::path_read_file_limited(fifo.native(), kJournalReadLimit));
  EXPECT_FALSE(platform::path_read_file_limited("/dev/zero", kJournalReadLimit));
  EXPECT_FALSE(tree_copy_preserving_links(dir.path(), dir.path() / "copy"));
  // A link is never followed to a file either.
  write_text(dir.path() / "f", "data");
  fs::create_symlink(dir.path() / "f", dir.path() / "lf");
  // The target is a plain file of four bytes, far below the cap, so the link alone is the reason
  // for the refusal.
  EXPECT_FALSE(platform::path_read_file_limited((dir.path() / "lf").native(), kJournalReadLimit));
}

TEST(JournalFiles, ReadsStopAtTheirCap) {
  TempDir dir;
  write_text(dir.path() / "f", std::string(100, 'x'));
  // The cap is inclusive: 100 bytes pass a cap of 100. With 99 the read fails as Unsupported and
  // doesn't return a shortened text that could be taken for the whole file.
  EXPECT_TRUE(platform::path_read_file_limited((dir.path() / "f").native(), 100));
  auto over = platform::path_read_file_limited((dir.path() / "f").native(), 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), platform::PlatformErrorKind::Unsupported);
  EXPECT_FALSE(platform::path_file_sha256((dir.path() / "f").native(), 99));
  // 256 * 1024 * 1024 bytes, or 256 MiB.
  EXPECT_EQ(kJournalReadLimit, 268'435'456u);
}

TEST(JournalFiles, CopyKeepsLinksAsLinksAndModes) {
  TempDir dir;
  fs::path source = dir.path() / "s";
  fs::create_directories(source / "inner");
  write_text(source / "inner" / "run.sh", "#!/bin/sh\n");
  fs::permissions(source / "inner" / "run.sh", fs::perms(0755));
  write_text(source / "ro", "read only");
  // The mode is set after the text is written, since an ordinary user couldn't open a 0444 file
  // for writing.
  fs::permissions(source / "ro", fs::perms(0444));
  // A copy that followed links would fail on this one, and would turn `alias` below into a second
  // copy of `inner`.
  fs::create_symlink("/does/not/exist", source / "dangling");
  fs::create_symlink("inner", source / "alias");
  ASSERT_TRUE(tree_copy_preserving_links(source, dir.path() / "d"));
  // Equal fingerprints cover names, contents and link targets. Modes aren't part of a fingerprint
  // line, so they are checked one by one below.
  EXPECT_EQ(*tree_fingerprint(source), *tree_fingerprint(dir.path() / "d"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "d" / "alias"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "d" / "dangling"), "/does/not/exist");
  EXPECT_EQ(fs::status(dir.path() / "d" / "inner" / "run.sh").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir.path() / "d" / "ro").permissions(), fs::perms(0444));
  // An existing destination is an error, never merged into.
  EXPECT_FALSE(tree_copy_preserving_links(source, dir.path() / "d"));
}

TEST(JournalFiles, RemovalsNeverFollowLinks) {
  TempDir dir;
  fs::path target = dir.path() / "target";
  fs::create_directories(target);
  write_text(target / "keep", "k");
  fs::create_symlink(target, dir.path() / "link");
  fs::create_directories(dir.path() / "tree");
  // This link lies inside a tree that is removed recursively. If the removal descended through it,
  // `target/keep` would be deleted as well.
  fs::create_symlink(target, dir.path() / "tree" / "inner-link");
  ASSERT_TRUE(entry_remove_any(dir.path() / "link"));
  ASSERT_TRUE(entry_remove_any(dir.path() / "tree"));
  // Removing what is already gone succeeds, so a removal can be repeated.
  EXPECT_TRUE(entry_remove_any(dir.path() / "absent"));
  EXPECT_EQ(read_text(target / "keep"), "k");
  EXPECT_FALSE(platform::path_exists((dir.path() / "link").native()));
  EXPECT_FALSE(platform::path_exists((dir.path() / "tree").native()));
  fs::create_symlink(target, dir.path() / "link2");
  ASSERT_TRUE(link_remove(dir.path() / "link2"));
  EXPECT_TRUE(fs::exists(target / "keep"));
}

TEST(JournalFiles, AtomicWriteKeepsTheReplacedFilesModeAndLeavesNoTemporary) {
  TempDir dir;
  fs::path file = dir.path() / "sub" / "settings.json";
  // The folder `sub` doesn't exist yet, so the write has to create it.
  ASSERT_TRUE(file_write_atomic(file, "one"));
  EXPECT_EQ(read_text(file), "one");
  // The mode is changed between the two writes, so the second must take 0640 over from the file it
  // replaces and not apply a default.
  fs::permissions(file, fs::perms(0640));
  ASSERT_TRUE(file_write_atomic(file, "two"));
  EXPECT_EQ(read_text(file), "two");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  // Counting entries catches a leftover temporary whatever its name.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  // A bare file name has an empty parent path. It is refused instead of being resolved against the
  // working directory.
  auto no_parent = file_write_atomic("settings.json", "x");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "invalid input: no parent folder");
  // A folder in the way fails with the path and the system's text, and leaves no temporary.
  fs::create_directories(dir.path() / "taken");
  auto blocked = file_write_atomic(dir.path() / "taken", "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), LibraryErrorKind::Internal);
  // rfind with position 0 tests for a prefix, which leaves the system's own wording after the path
  // open.
  EXPECT_EQ(blocked.error().message().rfind((dir.path() / "taken").string() + ": ", 0), 0u);
  // The two entries are `sub` and `taken`.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(JournalFiles, PathTextHelpers) {
  // The prefix is dropped only before a drive letter and only if the rest is short enough: `D:\`
  // and 244 letters make 247 characters and lose it, while 248 keep it. The UNC form stays whole,
  // as `UNC\server\share` alone would be a relative path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\\\?\\D:\\skills\\a", "D:\\skills\\a"},
      {"\\\\?\\UNC\\server\\share", "\\\\?\\UNC\\server\\share"},
      {"\\\\?\\1:\\x", "\\\\?\\1:\\x"},
      {"\\\\?\\D:\\" + std::string(244, 'a'), "D:\\" + std::string(244, 'a')},
      {"\\\\?\\D:\\" + std::string(245, 'a'), "\\\\?\\D:\\" + std::string(245, 'a')},
      {"/home/a", "/home/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_verbatim_prefix(in).native(), out) << in;
  EXPECT_EQ(partial_sibling_path("/j/kept/abc"), fs::path("/j/kept/abc.partial"));
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "via");
  // Only the parent is resolved, so `x` need not exist. The expected side is made canonical as
  // well, because the temporary folder may itself be reached through a link.
  EXPECT_EQ(path_with_resolved_parent(dir.path() / "via" / "x"),
            fs::canonical(dir.path()) / "real" / "x");
}

TEST(JournalFiles, ErrorAppendKeepsTheKind) {
  // The text is joined with no separator of its own, so "x" and "y" give "xy" and the caller
  // supplies any punctuation. A refusal also keeps its reason, which callers can still test.
  auto busy = library_error_append(LibraryError::busy("a"), "; b");
  EXPECT_EQ(busy.display(), "busy: a; b");
  auto refused = library_error_append(LibraryError::refused("git_checkout", "x"), "y");
  EXPECT_EQ(refused.reason(), "git_checkout");
  EXPECT_EQ(refused.message(), "xy");
  // The given context and the system's text make up the message. The operation "open" and the path
  // `/x` don't appear in it.
  EXPECT_EQ(journal_error_from_platform(
                "keep", platform::PlatformError::io("open", "/x", platform::Cause::os(ENOENT)))
                .display(),
            "internal error: keep: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrom::core::detail
