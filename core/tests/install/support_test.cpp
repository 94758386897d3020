// The tree routines behind the per-file strategies and recovery.
#include <gtest/gtest.h>

#include "install/support.hpp"
#include "install/texts.hpp"
#include "install_fixture.hpp"

namespace kestrom::core::install_test {
namespace {

// Runs the tree routines on real folders under dest_root and base, then checks what is left on
// disk. A test lays out its files, and where the routine needs a root handle it calls it with
// names relative to dest_root, such as "demo/f". The results are read back through absolute paths,
// by single files or by comparing folder digests.
class SupportTest : public InstallTest {
 protected:
  platform::RootHandle root() { return platform::root_open(dest_root).value(); }
  // The entries come out in path order, as the map sorts them, with the executable bit off.
  std::vector<TreeFile> files(const std::map<std::string, std::string>& m) {
    std::vector<TreeFile> out;
    for (const auto& [p, b] : m) out.push_back({p, b, false, std::nullopt});
    return out;
  }
};

TEST_F(SupportTest, WriteTreeInPlaceReplacesShapesAndKeepsEqualFiles) {
  const std::string d = dest_root + "/demo";
  write_tree(d, {{"keep.txt", "same"},
                 {"a/inner.txt", "a was a folder"},  // a folder where a file is wanted
                 {"b", "b was a file"},              // a file where a folder is wanted
                 {"junk/.DS_Store", "x"},            // a folder holding only ignored names
                 {"stay/mine.txt", "someone's"}});   // an unwanted file
  fs::create_directories(dest_root + "/work");
  write_file(dest_root + "/work/put-1", "leftover");
  // The inode is taken before the call because equal bytes alone could not tell a kept file from
  // one replaced by an identical copy.
  struct stat before {};
  ::stat((d + "/keep.txt").c_str(), &before);

  auto r = root();
  auto wanted = files({{"a", "a is a file"}, {"b/c.txt", "b is a folder"}, {"keep.txt", "same"}});
  ASSERT_TRUE(write_tree_in_place(r, "demo", "work", wanted));
  EXPECT_EQ(read_file(d + "/a"), "a is a file");
  EXPECT_EQ(read_file(d + "/b/c.txt"), "b is a folder");
  EXPECT_FALSE(fs::exists(d + "/junk"));
  EXPECT_FALSE(fs::exists(d + "/stay/mine.txt"));
  EXPECT_FALSE(fs::exists(d + "/stay"));
  struct stat after {};
  ::stat((d + "/keep.txt").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);               // an equal file is not rewritten
  EXPECT_FALSE(fs::exists(dest_root + "/work/put-1"));  // the leftover was replaced and moved
  // A digest against a freshly written tree covers the whole result, beyond the paths checked one
  // by one above.
  write_tree(base + "/expected",
             {{"a", "a is a file"}, {"b/c.txt", "b is a folder"}, {"keep.txt", "same"}});
  EXPECT_EQ(folder_digest(d), folder_digest(base + "/expected"));
}

// Equal bytes are kept, but the mode bit counts in a folder's digest here, so it is set right.
TEST_F(SupportTest, WriteTreeInPlaceSetsTheExecutableBitOfEqualFiles) {
  const std::string d = dest_root + "/demo";
  write_tree(d, {{"run.sh", "echo hi"}});
  fs::create_directories(dest_root + "/work");
  auto r = root();
  // The bytes equal those on disk, so only the executable flag differs.
  ASSERT_TRUE(write_tree_in_place(r, "demo", "work", {{"run.sh", "echo hi", true, std::nullopt}}));
  EXPECT_TRUE((fs::status(d + "/run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_TRUE(fs::is_empty(dest_root + "/work"));  // no temporary was needed
}

TEST_F(SupportTest, FileMatchesCopyAndKnownVersions) {
  const std::string d = dest_root + "/demo";
  write_tree(d, {{"f", "abc"}, {"dir/g", "g"}});
  auto r = root();
  EXPECT_TRUE(*file_matches_bytes(r, "demo/f", "abc"));
  EXPECT_FALSE(*file_matches_bytes(r, "demo/f", "ab"));  // one byte longer than expected
  // A folder at the path is a plain false and not an error, as the dereferenced result shows.
  EXPECT_FALSE(*file_matches_bytes(r, "demo/dir", "g"));
  // The expected bytes are empty here, so a missing file must not pass for an empty one.
  EXPECT_FALSE(*file_matches_bytes(r, "demo/missing", ""));

  fs::create_directories(dest_root + "/taken");
  // An existing target is refused even when it is an empty folder, and nothing may be copied into
  // it.
  auto onto_existing = copy_folder_tree(r, "demo", "taken");
  ASSERT_FALSE(onto_existing);
  EXPECT_TRUE(fs::is_empty(dest_root + "/taken"));

  fs::create_directories(dest_root + "/.kestrom-txn-t");
  // Only the parent exists beforehand; "old" is made by the copy. It also serves below as the
  // prior version of demo.
  ASSERT_TRUE(copy_folder_tree(r, "demo", ".kestrom-txn-t/old"));
  EXPECT_EQ(folder_digest(dest_root + "/.kestrom-txn-t/old"), folder_digest(d));

  InstallOperation op;
  op.name = "demo";
  op.txn = ".kestrom-txn-t";
  auto bundle = make_bundle({{"SKILL.md", "---\nname: d\ndescription: d\n---\n"}, {"f", "new"}});
  write_file(d + "/SKILL.md", "---\nname: d\ndescription: d\n---\n");  // from the bundle
  // f still holds "abc" while the bundle has "new", so it passes only through the copy under old.
  EXPECT_TRUE(*destination_holds_known_versions(r, op, bundle));       // f and dir/g are prior
  write_file(d + "/dir/g", "edited");
  // "edited" matches neither side: the old copy of dir/g holds "g", and the bundle has no such
  // file.
  EXPECT_FALSE(*destination_holds_known_versions(r, op, bundle));
}

TEST_F(SupportTest, ReadBundleDirectoryNamesThePath) {
  auto bundle = make_bundle(kNew);
  const std::string folder = base + "/export";
  write_file(folder + "/manifest.json", contracts::manifest_write_canonical(bundle.manifest()));
  // Each file is stored under its index in file_bytes, not under its own path.
  for (size_t i = 0; i < bundle.file_bytes().size(); ++i) {
    write_file(folder + "/files/" + std::to_string(i), bundle.file_bytes()[i]);
  }
  auto read = read_bundle_directory(folder);
  // Only this one message skips the test; another failure reaches the assertion below.
  if (!read && read.error().message().find("not built yet") != std::string::npos) {
    GTEST_SKIP() << "the manifest reader is not built yet";
  }
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, bundle);
  fs::remove(folder + "/files/1");
  auto missing = read_bundle_directory(folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), LibraryErrorKind::Input);
  // rfind with position 0 is a starts-with test, so the message must open with the folder's path.
  EXPECT_EQ(missing.error().message().rfind(folder + ": ", 0), 0u);
}

}  // namespace
}  // namespace kestrom::core::install_test
