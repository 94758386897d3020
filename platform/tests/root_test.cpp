/*
 * Checks how a folder is opened as a root, how a root held open is compared with what its path
 * names now, and how identities tell folders apart. A root carries its final path, an identity and
 * the access for new entries, and entry calls take names relative to it. The tests work on real
 * folders and links in a temporary folder, moving or replacing them after the root is opened to
 * see which answers change.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kestrom/platform.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

TEST(RootOpen, MissingPathFailsToResolve) {
  TempFolder tmp;
  auto root = root_open(tmp / "absent");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), PlatformErrorKind::Io);
  // The failure is reported under the resolving step, with the path as the caller gave it.
  EXPECT_EQ(root.error().op(), "resolve");
  EXPECT_EQ(root.error().path(), tmp / "absent");
}

TEST(RootOpen, ThroughALinkRecordsTheTargetsFinalPath) {
  TempFolder tmp;
  tmp.mkdirs("real/inner");
  tmp.symlink(tmp / "real", "link");
  auto through = root_open(tmp / "link/inner/../inner/.");
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(through->path(), tmp / "real/inner");
  // A doubled slash is another spelling of the same folder, so both the recorded path and the
  // identity must agree with the root opened through the link.
  auto direct = root_open(tmp / "real//inner");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->path(), through->path());
  EXPECT_TRUE(file_identity_equal(direct->identity(), through->identity()));
  EXPECT_TRUE(root_verify(*through));
  // Paths written as final paths still go through their links, last or on the way.
  for (const char* given : {"link", "link/inner"}) {
    auto opened = root_open(tmp / given);
    ASSERT_TRUE(opened) << given;
    EXPECT_EQ(opened->path(), std::string(given) == "link" ? tmp / "real" : tmp / "real/inner");
  }
}

TEST(RootOpen, PlainFileIsNotADirectory) {
  TempFolder tmp;
  tmp.write("f", "x");
  auto root = root_open(tmp / "f");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(),
            "unsafe filesystem state: " + (tmp / "f") + " is a symbolic link or not a directory");
}

// A folder below a root opens as a root of its own: its entries are named from it, it keeps the
// root's new-entry access, and a link anywhere on the way, a file or an absent folder is refused
// as every walk from the root refuses it.
TEST(RootOpenBelow, OpensAFolderBelowAndRefusesWhatAWalkRefuses) {
  TempFolder tmp;
  tmp.mkdirs("state/snapshots/h1");
  tmp.write("state/snapshots/h1/0", "x");
  tmp.write("state/file", "x");
  tmp.mkdirs("elsewhere/h1");
  tmp.symlink(tmp / "elsewhere", "state/linked");
  auto state = root_open(tmp / "state");
  ASSERT_TRUE(state);
  // Set before the folder below is opened, since the new root takes its access from this one at
  // that point.
  state->set_new_entry_access(NewEntryAccess::UserOnly);

  auto below = root_open_below(*state, "snapshots");
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_EQ(below->path(), tmp / "state/snapshots");
  EXPECT_EQ(below->new_entry_access(), NewEntryAccess::UserOnly);
  EXPECT_TRUE(root_verify(*below));
  auto kind = entry_stat(*below, "h1/0");
  // Two layers are checked: the outer result says whether the lookup worked, the inner optional
  // whether an entry is there.
  ASSERT_TRUE(kind && *kind);
  EXPECT_EQ(**kind, EntryKind::File);
  ASSERT_TRUE(create_dir(*below, ".tmp-a"));
  struct stat made {};
  ASSERT_EQ(::stat((tmp / "state/snapshots/.tmp-a").c_str(), &made), 0);
  // Under a common umask of 022 a folder made with mode 0777 would end up 0755, so 0700 shows that
  // the inherited access was applied.
  EXPECT_EQ(made.st_mode & 0777, 0700u);
  // The empty path names the root itself, so this yields a second root with the same identity.
  auto itself = root_open_below(*state, "");
  ASSERT_TRUE(itself);
  EXPECT_TRUE(file_identity_equal(itself->identity(), state->identity()));

  struct Case {
    std::string path;
    std::string message;
  };
  // The message names the component that stopped the walk: "linked/h1" does exist through the
  // link, yet the error is about "linked". "../state" would lead back to the same folder, but it
  // is refused for its ".." component.
  const std::vector<Case> cases{
      {"linked", "unsafe filesystem state: linked is a symbolic link"},
      {"linked/h1", "unsafe filesystem state: linked is a symbolic link"},
      {"file", "unsafe filesystem state: file is not a directory"},
      {"absent", "open absent: No such file or directory (os error 2)"},
      {"../state", "unsafe filesystem state: invalid relative path \"../state\""},
  };
  for (const Case& c : cases) {
    auto refused = root_open_below(*state, c.path);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().message(), c.message) << c.path;
  }
}

TEST(RootVerify, DetectsAReplacedFolderButNotNewFiles) {
  TempFolder tmp;
  tmp.mkdirs("r");
  auto root = root_open(tmp / "r");
  ASSERT_TRUE(root);
  // Adding an entry alters the folder's contents and times but not which folder it is, so the root
  // still verifies.
  tmp.write("r/new.txt", "x");
  EXPECT_TRUE(root_verify(*root));
  ASSERT_EQ(std::rename((tmp / "r").c_str(), (tmp / "moved").c_str()), 0);
  // The path names a folder again, so a check for mere existence would pass; the new folder's
  // identity is what differs.
  tmp.mkdirs("r");
  auto verdict = root_verify(*root);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().message(),
            "unsafe filesystem state: " + (tmp / "r") + " was replaced or moved");
  // The handle still reaches the moved folder.
  auto kind = entry_stat(*root, "new.txt");
  ASSERT_TRUE(kind);
  // Comparing the optional with a kind also fails when it is empty, so this covers an absent entry
  // too.
  EXPECT_EQ(*kind, EntryKind::File);
}

TEST(RootVerify, RefusesALinkPutInPlaceOfTheFolder) {
  TempFolder tmp;
  tmp.mkdirs("r");
  auto root = root_open(tmp / "r");
  ASSERT_TRUE(root);
  ASSERT_EQ(std::rename((tmp / "r").c_str(), (tmp / "elsewhere").c_str()), 0);
  // The link leads to the very folder the root holds, so following it would find a matching
  // identity. The check must look at the link itself to refuse it.
  tmp.symlink(tmp / "elsewhere", "r");
  auto verdict = root_verify(*root);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().text(), (tmp / "r") + " is a symbolic link");
}

TEST(Identity, RoundTripsAndChangesWhenAFolderIsMadeAgain) {
  TempFolder tmp;
  auto root = tmp.open();
  ASSERT_TRUE(create_dir(root, "d"));
  auto first = entry_identity(root, "d");
  ASSERT_TRUE(first && first->has_value());
  // An identity written as text and parsed back must still equal the one it came from.
  auto parsed = file_identity_parse(file_identity_format(**first));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(file_identity_equal(*parsed, **first));
  // Renaming keeps the identity.
  ASSERT_TRUE(rename_entry(root, "d", "e", RenameMode::Move));
  EXPECT_TRUE(file_identity_equal(**entry_identity(root, "e"), **first));
  ASSERT_TRUE(remove_dir(root, "e"));
  // Without a birth time, a reused inode number could make the old and new folder look equal. The
  // skip leaves the test here, so the checks below it do not run either.
  if (!(*first)->time) GTEST_SKIP() << "this file system reports no birth times";
  // A folder made again may reuse the inode number; the birth time still tells them apart.
  ASSERT_TRUE(create_dir(root, "d"));
  auto second = entry_identity(root, "d");
  ASSERT_TRUE(second && second->has_value());
  EXPECT_FALSE(file_identity_equal(**first, **second));
  EXPECT_TRUE(file_identity_equal(**entry_identity(root, ""), root.identity()));
  // A missing parent counts as an absent entry: the call succeeds with an empty optional, and it
  // is that optional which is tested here.
  EXPECT_FALSE(*entry_identity(root, "absent/x"));
}

}  // namespace
}  // namespace kestrom::platform
