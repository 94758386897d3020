/*
 * These tests build real folders on disk and check how the platform layer reads, lists and digests
 * them, and how it refuses bad ones. The tests start from a TempFolder, fill it, then pass either
 * an opened root with a relative path or an absolute path to the reader under test. Limits are
 * tried at the exact bound and then one past it, and refusals are often matched by their full
 * message, so rewording an error breaks tests here. Where two readers should agree, both run over
 * the same folders and their values or errors are compared. Several tests change one folder step
 * by step and undo each change, so the order of their statements matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/platform.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

// SHA-256 of no bytes at all. It is the digest of an empty folder, since a folder without entries
// contributes no lines to hash.
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Makes a file of the given length without writing its data; the bytes read back as zeros. Mode
// "wb" empties an existing file first, so a second call on the same path replaces its size. The
// parent folder must already exist, because fopen does not create it. A failed ASSERT here leaves
// this helper, not the test that called it.
void sparse_file(const std::string& path, off_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::ftruncate(::fileno(f), size), 0);
  std::fclose(f);
}

// Folds a failed read and an absent folder into the word "error", which can't equal a real digest
// of 64 hex digits.
std::string digest_of(const RootHandle& root, const std::string& path) {
  auto review = destination_digest(root, path);
  if (!review || !review->has_value()) return "error";
  return (*review)->digest;
}

// The same ignored names are put before four readers, which treat them alike but differ in what
// they report about them.
TEST(SkillTree, SkipsIgnoredNamesAndNeverEntersThem) {
  TempFolder tmp;
  tmp.write("skill/SKILL.md", "---\nname: a\ndescription: b\n---\n");
  tmp.write("skill/.git/config", "x");
  tmp.symlink("/etc", "skill/.git/link");  // never met: .git is not entered
  tmp.write("skill/.DS_Store", "x");
  tmp.write("skill/._SKILL.md", "x");
  auto root = tmp.open();
  auto tree = read_skill_tree(root, "skill");
  ASSERT_TRUE(tree) << tree.error().message();
  ASSERT_EQ(tree->files.size(), 1u);
  EXPECT_EQ(tree->files[0].path, "SKILL.md");
  // The skipped paths come in byte order: after the dot, "D" (0x44) sorts before "_" (0x5f), and
  // that before "g" (0x67). The .git folder gives one entry, with nothing from inside it.
  EXPECT_EQ(tree->skipped, (std::vector<std::string>{".DS_Store", "._SKILL.md", ".git"}));
  // This reader leaves its skipped list empty for the very folder where read_skill_tree reports
  // three names.
  EXPECT_TRUE(read_skill_files(root, "skill")->skipped.empty());

  auto review = destination_digest(root, "skill");
  ASSERT_TRUE(review && review->has_value());
  EXPECT_EQ((*review)->skipped, tree->skipped);
  EXPECT_EQ((*review)->file_count, 1u);
  EXPECT_TRUE(listing_has_git(**review));
  auto listing = list_folder_tree(root, "skill");
  ASSERT_TRUE(listing);
  // The listing drops ignored names without a trace, so a single entry is left.
  EXPECT_EQ(*listing, (std::vector<FolderTreeEntry>{{"SKILL.md", EntryKind::File}}));
}

// One folder gets one bad entry at a time. Each is unlinked before the next is made, or the
// earlier refusal could hide the one being tested.
TEST(SkillTree, RefusesLinksFifosHardLinksAndBadNames) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("s/SKILL.md", "x");
  tmp.mkdirs("s/sub");
  tmp.symlink("../SKILL.md", "s/sub/link");
  // Here the message names the path below the skill folder, "sub/link". The digest call further
  // down names it from the root, "s/sub/link".
  EXPECT_EQ(read_skill_tree(root, "s").error().message(),
            "unsafe filesystem state: sub/link is a symbolic link or special file");
  EXPECT_EQ(list_folder_tree(root, "s").error().message(),
            "unsafe filesystem state: sub/link is a symbolic link or special file");
  EXPECT_EQ(destination_digest(root, "s").error().message(),
            "unsafe filesystem state: s/sub/link is a symbolic link or special file");
  ::unlink((tmp / "s/sub/link").c_str());

  ASSERT_EQ(::mkfifo((tmp / "s/sub/pipe").c_str(), 0644), 0);
  EXPECT_EQ(read_skill_tree(root, "s").error().kind(), PlatformErrorKind::Unsafe);
  EXPECT_EQ(destination_digest(root, "s").error().kind(), PlatformErrorKind::Unsafe);
  ::unlink((tmp / "s/sub/pipe").c_str());

  // Both names now share one inode with a link count of 2, so the refusal falls on SKILL.md
  // although the added name is sub/hard.
  ASSERT_EQ(::link((tmp / "s/SKILL.md").c_str(), (tmp / "s/sub/hard").c_str()), 0);
  EXPECT_EQ(read_skill_tree(root, "s").error().message(),
            "unsafe filesystem state: s/SKILL.md has other hard links");
  // Hard links are no obstacle to a digest: it accepts the folder that the skill reader has just
  // refused.
  EXPECT_TRUE(destination_digest(root, "s"));
  ::unlink((tmp / "s/sub/hard").c_str());

  // CON is a device name on Windows, reserved there even with an extension, so the skill reader
  // refuses a file that is perfectly valid on this host.
  tmp.write("s/sub/CON.md", "x");
  EXPECT_EQ(read_skill_tree(root, "s").error().message(), "unsupported path sub/CON.md (Reserved)");
  ::unlink((tmp / "s/sub/CON.md").c_str());

  // The byte 0xff occurs nowhere in valid UTF-8. Such a name can't be printed as text, so the
  // messages give the folder that holds it instead.
  tmp.write("s/sub/bad\xff", "x");
  EXPECT_EQ(read_skill_tree(root, "s").error().message(),
            "unsafe filesystem state: non-UTF-8 name in \"sub/\"");
  EXPECT_EQ(list_folder_tree(root, "s").error().message(),
            "unsafe filesystem state: non-Unicode name in \"sub/\"");
  EXPECT_TRUE(destination_digest(root, "s"));  // digested like any other name

  // For the skill reader a missing folder is an error from its open step; destination_digest
  // treats the same case as a success without a value.
  EXPECT_EQ(read_skill_tree(root, "absent").error().op(), "open");
  EXPECT_EQ(read_skill_tree(root, "s/SKILL.md").error().message(),
            "unsafe filesystem state: s/SKILL.md is not a directory");
}

TEST(SkillTree, CountLimitsAtAndOnePastTheirBounds) {
  TempFolder tmp;
  auto root = tmp.open();
  // 2,048 folders and 256 files.
  tmp.mkdirs("t");
  for (int d = 0; d < 2048; ++d) ::mkdir((tmp / ("t/d" + std::to_string(d))).c_str(), 0755);
  tmp.write("t/SKILL.md", "s");
  // Counting from 1 makes 255 files, which with SKILL.md gives 256. Folder d0 stays empty to take
  // the extra entries below.
  for (int f = 1; f < 256; ++f) tmp.write("t/d" + std::to_string(f) + "/f", "f");
  auto full = read_skill_tree(root, "t");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->files.size(), 256u);

  // The 257th file. It is removed again before the 2,049th folder is made, so that each refusal
  // comes from its own limit.
  tmp.write("t/d0/one-more", "x");
  EXPECT_EQ(read_skill_tree(root, "t").error().message(), "a bundle has 1 to 256 files");
  ::unlink((tmp / "t/d0/one-more").c_str());

  ::mkdir((tmp / "t/d0/extra").c_str(), 0755);
  EXPECT_EQ(read_skill_tree(root, "t").error().message(), "unsupported: too many directories");
}

TEST(SkillTree, ByteLimitsAtAndOnePastTheirBounds) {
  TempFolder tmp;
  auto root = tmp.open();
  // 16,777,216 bytes in all: SKILL.md of one byte, three files of 4 MiB and one a byte short.
  tmp.write("t/SKILL.md", "s");
  for (int f = 0; f < 3; ++f) sparse_file(tmp / ("t/f" + std::to_string(f)), 4194304);
  tmp.mkdirs("t/sub");
  // The sum is 1 + 3 * 4,194,304 + 4,194,303 = 16,777,216. The sub folder is made first because
  // sparse_file needs it.
  sparse_file(tmp / "t/sub/last", 4194303);
  ASSERT_TRUE(read_skill_tree(root, "t"));
  // One more byte brings the total to 16,777,217 while the file itself is still within its own 4
  // MiB, so the total limit is what refuses.
  sparse_file(tmp / "t/sub/last", 4194304);
  EXPECT_EQ(read_skill_tree(root, "t").error().message(), "bundle exceeds the total byte limit");

  TempFolder sizes;
  auto sroot = sizes.open();
  // 262,144 bytes is the most a SKILL.md at the top of the skill may hold; the next size up is
  // refused further down.
  sizes.write("s/SKILL.md", std::string(262144, 'm'));
  sizes.write("s/sub/SKILL.md", std::string(262145, 'm'));  // a nested SKILL.md has the 4 MiB limit
  sparse_file(sizes / "s/big", 4194304);
  ASSERT_TRUE(read_skill_tree(sroot, "s"));
  sizes.write("s/SKILL.md", std::string(262145, 'm'));
  EXPECT_EQ(read_skill_tree(sroot, "s").error().message(),
            "unsupported: s/SKILL.md exceeds its size limit");
  // SKILL.md is made small again so that the refusal that follows can only be about s/big, now one
  // byte over 4 MiB.
  sizes.write("s/SKILL.md", "m");
  sparse_file(sizes / "s/big", 4194305);
  EXPECT_EQ(read_skill_tree(sroot, "s").error().message(),
            "unsupported: s/big exceeds its size limit");
}

TEST(SkillTree, ReadBundleMatchesTheManifest) {
  TempFolder tmp;
  tmp.write("s/SKILL.md", "---\nname: a\ndescription: b\n---\n");
  tmp.write("s/bin/run", "#!/bin/sh\n", 0755);
  // The _at readers take an absolute path and need no opened root.
  auto read = read_bundle_at(tmp / "s");
  ASSERT_TRUE(read) << read.error().message();
  const auto& files = read->bundle.manifest().files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "SKILL.md");
  EXPECT_EQ(files[1].path, "bin/run");
  // The executable flag comes from the 0755 mode that the file was written with.
  EXPECT_TRUE(files[1].executable);
  EXPECT_TRUE(read_bundle_parts_at(tmp / "s"));

  tmp.write("e/notes.md", "no skill file");
  auto refused = read_bundle_at(tmp / "e");
  ASSERT_FALSE(refused);
  // A folder that reads well but breaks a bundle rule fails with kind Bundle, and the error then
  // carries the bundle error itself.
  EXPECT_EQ(refused.error().kind(), PlatformErrorKind::Bundle);
  ASSERT_NE(refused.error().bundle_error(), nullptr);
}

// The manifest read without keeping bytes proves what the bundle read proves: the same entries,
// the same left-out paths, and the same refusal in the same order for every kind of bad folder.
TEST(SkillTree, ManifestReadAgreesWithTheBundleRead) {
  TempFolder tmp;
  tmp.write("s/SKILL.md", "---\nname: a\ndescription: b\n---\n");
  tmp.write("s/bin/run", "#!/bin/sh\n", 0755);
  // 3 MiB, a large file that still fits the 4 MiB limit for one file.
  tmp.write("s/big.bin", std::string(3 << 20, 'x'));
  tmp.write("s/.DS_Store", "x");
  tmp.write("nonutf/SKILL.md", "\xff\xfe");
  tmp.write("e/notes.md", "no skill file");
  tmp.mkdirs("empty");
  tmp.write("link/SKILL.md", "s");
  tmp.symlink("SKILL.md", "link/alias");
  for (const char* folder : {"s", "nonutf", "e", "empty", "link", "absent"}) {
    SCOPED_TRACE(folder);
    auto bundle = read_bundle_at(tmp / folder);
    auto manifest = read_manifest_at(tmp / folder);
    // Asserted before anything else is read: past this point both results hold a value or both
    // hold an error, so the accesses below are valid for the two alike.
    ASSERT_EQ(manifest.has_value(), bundle.has_value());
    if (!bundle) {
      EXPECT_EQ(manifest.error().message(), bundle.error().message());
      EXPECT_EQ(manifest.error().kind(), bundle.error().kind());
      continue;
    }
    EXPECT_EQ(manifest->manifest.files(), bundle->bundle.manifest().files());
    EXPECT_EQ(manifest->skipped, bundle->skipped);
  }
}

// Read on a pool, in batches, a folder gives the bundle of a read in turn, and the same refusal
// where a read in turn meets its first failure, also when that lies in a later batch or the walk
// fails after files still waiting to be read.
TEST(SkillTree, BundleReadOnThreadsAgreesWithAReadInTurn) {
  TempFolder tmp;
  for (const char* folder : {"many", "late-fifo", "late-hard", "late-link", "total"}) {
    const std::string top = folder;
    tmp.write(top + "/SKILL.md", "---\nname: a\ndescription: b\n---\n");
    // The files are spread over d0 to d6, and f7 lands in d0 because 7 % 7 is 0. The hard link and
    // the symbolic link made below rely on that.
    for (int i = 0; i < 150; ++i) {
      tmp.write(top + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::to_string(i),
                i % 5 == 0 ? 0755 : 0644);
    }
  }
  tmp.write("many/.DS_Store", "ignored");
  // The name zz sorts after all the f names in d0, which puts the bad entry behind good files of
  // the same folder.
  ASSERT_EQ(::mkfifo((tmp / "late-fifo/d0/zz").c_str(), 0644), 0);
  ASSERT_EQ(::link((tmp / "late-hard/d0/f7").c_str(), (tmp / "late-hard/d0/zz").c_str()), 0);
  tmp.symlink("f7", "late-link/d0/zz");
  // Four files of exactly 4 MiB fill the 16,777,216 bytes by themselves. The small files push the
  // sum over, though no single file is too large.
  for (int f = 0; f < 4; ++f) sparse_file(tmp / ("total/d0/big" + std::to_string(f)), 4194304);
  tmp.write("e/notes.md", "no skill file");
  WorkerPool pool(3);
  for (const char* folder : {"many", "late-fifo", "late-hard", "late-link", "total", "e"}) {
    SCOPED_TRACE(folder);
    auto alone = read_bundle_at(tmp / folder);
    auto shared = read_bundle_at(tmp / folder, pool);
    ASSERT_EQ(alone.has_value(), shared.has_value());
    if (!alone) {
      EXPECT_EQ(shared.error().message(), alone.error().message());
      EXPECT_EQ(shared.error().kind(), alone.error().kind());
      continue;
    }
    EXPECT_EQ(shared->bundle, alone->bundle);
    EXPECT_EQ(shared->skipped, alone->skipped);
  }
  // 150 numbered files and SKILL.md; the ignored .DS_Store is not counted.
  EXPECT_EQ(read_bundle_at(tmp / "many", pool)->bundle.manifest().files().size(), 151u);
  // The loop proves that both reads agree; this pins which error they agree on.
  EXPECT_EQ(read_bundle_at(tmp / "total", pool).error().message(),
            "bundle exceeds the total byte limit");
}

TEST(TreeDigest, FolderAndManifestAgree) {
  TempFolder tmp;
  auto root = tmp.open();
  // The call succeeds and yields an empty optional, so absence is an answer here and not an error.
  EXPECT_FALSE(*destination_digest(root, "absent"));
  tmp.write("file", "x");
  EXPECT_EQ(destination_digest(root, "file").error().message(),
            "unsafe filesystem state: file is not a directory");
  tmp.mkdirs("empty");
  auto empty = destination_digest(root, "empty");
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->digest, kEmptySha);
  EXPECT_EQ((*empty)->file_count, 0u);
  // The review also records the identity of the digested folder itself.
  EXPECT_TRUE(file_identity_equal((*empty)->identity, **entry_identity(root, "empty")));

  // One file at a/b/c: lines for a, a/b and a/b/c.
  tmp.write("one/a/b/c", "hello");
  std::vector<contracts::WireEntry> one = {{"a/b/c", 5, contracts::sha256_hex("hello"), false}};
  EXPECT_EQ(digest_of(root, "one"), manifest_tree_digest_no_modes(one));
  std::string expected_bytes;
  // Builds the hashed bytes by hand. A path key holds each name in UTF-16LE with a single "/" byte
  // between names; then come a NUL, "d" for a folder or the file line for a file, and a newline.
  // The lengths are given because these literals contain NULs, which would otherwise cut them
  // short: "a\0/b\0" is 5 bytes.
  expected_bytes += std::string("a\0", 2) + std::string("\0d\n", 3);
  expected_bytes += std::string("a\0/b\0", 5) + std::string("\0d\n", 3);
  expected_bytes += std::string("a\0/b\0/c\0", 8) + '\0' +
                    digest_file_line(5, contracts::sha256_hex("hello"), false) + '\n';
  EXPECT_EQ(manifest_tree_digest_no_modes(one), contracts::sha256_hex(expected_bytes));

  // A folder holding exactly a bundle, executable flags counted.
  tmp.write("b/SKILL.md", "---\nname: a\ndescription: b\n---\n");
  tmp.write("b/scripts/run.sh", "#!/bin/sh\n", 0755);
  auto bundle = read_bundle(root, "b");
  ASSERT_TRUE(bundle);
  const auto& entries = bundle->bundle.manifest().files();
  const std::string base = digest_of(root, "b");
  EXPECT_EQ(base, manifest_tree_digest(entries, ExecutableBits::Counted));
  // run.sh is executable, so leaving the modes out gives another digest. In the folder "one" no
  // file was executable and the form without modes matched.
  EXPECT_NE(base, manifest_tree_digest_no_modes(entries));

  // Applies a change, expects another digest, undoes it and expects the first digest again. The
  // second check shows that the undo was complete, so the next case starts from the same folder.
  auto changes = [&](const char* what, auto change, auto undo) {
    change();
    EXPECT_NE(digest_of(root, "b"), base) << what;
    undo();
    EXPECT_EQ(digest_of(root, "b"), base) << what;
  };
  // A manifest lists files and implies their parent folders, so an empty folder is something that
  // no manifest entry accounts for; the digest still has to notice it.
  changes(
      "empty folder", [&] { tmp.mkdirs("b/extra"); }, [&] { ::rmdir((tmp / "b/extra").c_str()); });
  changes(
      "extra file", [&] { tmp.write("b/extra.txt", ""); },
      [&] { ::unlink((tmp / "b/extra.txt").c_str()); });
  // "sh" becomes "sH" at the same length and mode, which leaves the content hash as the one thing
  // that differs.
  changes(
      "changed byte", [&] { tmp.write("b/scripts/run.sh", "#!/bin/sH\n", 0755); },
      [&] { tmp.write("b/scripts/run.sh", "#!/bin/sh\n", 0755); });
  changes(
      "executable bit", [&] { ::chmod((tmp / "b/scripts/run.sh").c_str(), 0644); },
      [&] { ::chmod((tmp / "b/scripts/run.sh").c_str(), 0755); });
  // Ignored names change nothing but are reported.
  tmp.write("b/.DS_Store", "junk");
  tmp.write("b/sub/.git", "gitdir: x");
  auto with_junk = destination_digest(root, "b");
  EXPECT_EQ((*with_junk)->digest, digest_of(root, "b"));
  EXPECT_EQ((*with_junk)->skipped, (std::vector<std::string>{".DS_Store", "sub/.git"}));
  // A .git file inside sub is skipped but does not count as git here. The .GIT folder made next at
  // the top does, so letter case makes no difference.
  EXPECT_FALSE(listing_has_git(**with_junk));
  tmp.mkdirs("b/.GIT");
  EXPECT_TRUE(listing_has_git(**destination_digest(root, "b")));
}

TEST(TreeDigest, NamesThatAreNotUtf8KeepDistinctKeys) {
  // Each stray byte keys as its own lone surrogate, so two such names never digest alike.
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("one/a\xff", "x");
  tmp.write("two/a\xfe", "x");
  // A decoder that replaced bad bytes with U+FFFD would give all three folders the same key.
  tmp.write("three/a\xef\xbf\xbd", "x");  // U+FFFD itself
  EXPECT_NE(digest_of(root, "one"), digest_of(root, "two"));
  EXPECT_NE(digest_of(root, "one"), digest_of(root, "three"));
  // The letter a is 61 00 in UTF-16LE. The stray byte 0xff becomes 0xDC00 + 0xff = 0xDCFF, stored
  // low byte first as ff dc.
  EXPECT_EQ(digest_path_key(std::vector<std::string>{"a\xff"}), std::string("a\0\xff\xdc", 4));
}

TEST(TreeDigest, EntryLimitsOfListingsAndReviews) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.mkdirs("t");
  for (int i = 0; i < 20000; ++i) {
    int fd = ::open((tmp / ("t/" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  tmp.write("t/.DS_Store", "");  // ignored names count against no limit
  auto listing = list_folder_tree(root, "t");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->size(), 20000u);
  auto review = destination_digest(root, "t");
  ASSERT_TRUE(review && review->has_value());
  EXPECT_EQ((*review)->file_count, 20000u);

  // The entry met after 20,000 fails the listing whatever its kind.
  for (const std::string extra : {"file", "dir", "link"}) {
    // "z" sorts after the digits, so this name comes behind the 20,000 numbered files.
    const std::string path = tmp / "t/zz-extra";
    if (extra == "file") tmp.write("t/zz-extra", "");
    if (extra == "dir") tmp.mkdirs("t/zz-extra");
    // Elsewhere a link is refused as unsafe; here the entry count is what gets reported.
    if (extra == "link") tmp.symlink("0", "t/zz-extra");
    EXPECT_EQ(list_folder_tree(root, "t").error().message(),
              "unsupported: folder has too many entries")
        << extra;
    if (extra == "file") {
      EXPECT_EQ(destination_digest(root, "t").error().message(),
                "unsupported: destination has too many entries to review");
    }
    ::remove(path.c_str());
  }
}

TEST(TreeDigest, ByteLimitOfAReview) {
  TempFolder tmp;
  auto root = tmp.open();
  tmp.write("d/a", "x");
  // With the single byte of d/a this makes 268,435,456 bytes, exactly the most a review accepts.
  sparse_file(tmp / "d/big", 268435455);
  auto at_bound = destination_digest(root, "d");
  ASSERT_TRUE(at_bound) << at_bound.error().message();
  EXPECT_EQ((*at_bound)->total_bytes, 268435456u);
  sparse_file(tmp / "d/big", 268435456);
  EXPECT_EQ(destination_digest(root, "d").error().message(),
            "unsupported: d/big exceeds its size limit");
}

// The pool changes who hashes, never what comes out: the same digest, counts and skipped names,
// and the same first error in walk order, over trees of several batches and many folders.
TEST(TreeDigest, ThreadsGiveTheDigestAndErrorsOfOneThread) {
  TempFolder tmp;
  auto root = tmp.open();
  // The 300 files fall into folders d0 to d22, about 13 in each, and every third one is
  // executable.
  for (int i = 0; i < 300; ++i) {
    tmp.write("many/d" + std::to_string(i % 23) + "/f" + std::to_string(i), std::to_string(i),
              i % 3 == 0 ? 0755 : 0644);
  }
  tmp.write("many/.DS_Store", "ignored");
  // Folders without files have nothing to hash but still belong to the digest, so the pooled run
  // must place them too.
  tmp.mkdirs("many/empty/inner");
  tmp.write("fifo/a", "a");
  tmp.write("fifo/m/z", "z");
  ASSERT_EQ(::mkfifo((tmp / "fifo/m/p").c_str(), 0644), 0);
  tmp.write("link/a", "a");
  tmp.symlink("a", "link/b");
  tmp.write("big/a", "x");
  // Files a and b together use up the 268,435,456 bytes, leaving nothing for the one byte of c.
  sparse_file(tmp / "big/b", 268435455);
  tmp.write("big/c", "y");
  WorkerPool pool(3);
  for (const std::string path : {"many", "many/d4", "fifo", "link", "big", "absent"}) {
    auto alone = destination_digest(root, path);
    auto shared = destination_digest(root, path, pool);
    ASSERT_EQ(alone.has_value(), shared.has_value()) << path;
    if (!alone) {
      EXPECT_EQ(alone.error().message(), shared.error().message()) << path;
      continue;
    }
    ASSERT_EQ(alone->has_value(), shared->has_value()) << path;
    // For "absent" both calls succeed without a value, and there is nothing further to compare.
    if (!alone->has_value()) continue;
    EXPECT_EQ((*alone)->digest, (*shared)->digest) << path;
    EXPECT_EQ((*alone)->file_count, (*shared)->file_count) << path;
    EXPECT_EQ((*alone)->total_bytes, (*shared)->total_bytes) << path;
    EXPECT_EQ((*alone)->skipped, (*shared)->skipped) << path;
  }
  EXPECT_EQ((*destination_digest(root, "many", pool))->file_count, 300u);
  // The one-byte file c is named as too large because a file's limit is what the files before it
  // in the walk have left of the total.
  EXPECT_EQ(destination_digest(root, "big", pool).error().message(),
            "unsupported: big/c exceeds its size limit");
}

// The digest that keeps each file's identity is the same digest with the same errors, and the
// identities are the files' own.
TEST(TreeDigest, FileIdentitiesComeWithTheSameDigest) {
  TempFolder tmp;
  auto root = tmp.open();
  for (int i = 0; i < 40; ++i) {
    tmp.write("many/d" + std::to_string(i % 7) + "/f" + std::to_string(i), std::to_string(i));
  }
  tmp.write("many/.DS_Store", "ignored");
  tmp.write("link/a", "a");
  tmp.symlink("a", "link/b");
  WorkerPool pool(3);
  for (const std::string path : {"many", "link", "absent"}) {
    auto plain = destination_digest(root, path, pool);
    auto kept = destination_digest_with_file_identities(root, path, pool);
    ASSERT_EQ(plain.has_value(), kept.has_value()) << path;
    if (!plain) {
      EXPECT_EQ(plain.error().message(), kept.error().message()) << path;
      continue;
    }
    ASSERT_EQ(plain->has_value(), kept->has_value()) << path;
    if (!plain->has_value()) continue;
    EXPECT_EQ((*plain)->digest, (*kept)->review.digest) << path;
    EXPECT_EQ((*plain)->skipped, (*kept)->review.skipped) << path;
    EXPECT_EQ((*plain)->identity, (*kept)->review.identity) << path;
  }
  // The first value() unwraps the result and the second the optional; either would throw if its
  // value were absent.
  auto kept = destination_digest_with_file_identities(root, "many", pool).value().value();
  ASSERT_EQ(kept.files.size(), 40u);
  std::set<std::string> paths;
  for (const DigestedFileIdentity& file : kept.files) {
    paths.insert(file.path);
    // Paths in the list are relative to the digested folder, so "many/" is put in front to look
    // the file up from the root.
    EXPECT_EQ(file.identity, entry_identity(root, "many/" + file.path).value().value())
        << file.path;
  }
  // Forty distinct paths among forty entries means that no file was reported twice. File 10 sits
  // in d3 because 10 % 7 is 3.
  EXPECT_EQ(paths.size(), 40u);
  EXPECT_TRUE(paths.contains("d3/f10"));
}

}  // namespace
}  // namespace kestrom::platform
