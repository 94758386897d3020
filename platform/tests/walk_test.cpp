// The tree walks as a busy host uses them: one root shared by several threads, trees deeper than
// the kernel's path limit and the descriptor limit, and folders swapped for links mid-open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kestrom/contracts/sha256.hpp"
#include "kestrom/platform.hpp"
#include "posix/walk.hpp"
#include "temp_folder.hpp"

namespace kestrom::platform {
namespace {

using testing::TempFolder;

// Lowers the soft descriptor limit for one test, so a walk holding one descriptor per level
// fails here as it would under a common limit of 1,024.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_;
};

// `depth` nested folders named "d" below `top`, with one file "leaf" in the deepest: deeper
// than any path the kernel resolves, so it is made one folder at a time.
void make_chain(const TempFolder& tmp, const std::string& top, int depth, const std::string& leaf) {
  tmp.mkdirs(top);
  int fd = ::open((tmp / top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int file = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, leaf.data(), leaf.size()), static_cast<ssize_t>(leaf.size()));
  ::close(file);
  ::close(fd);
}

std::string chain_path(int depth, const std::string& leaf_name) {
  std::string path;
  for (int i = 0; i < depth; ++i) path += "d/";
  return path + leaf_name;
}

TEST(Walks, ListingsReadsAndDigestsOfOneRootAgreeAcrossThreads) {
  TempFolder tmp;
  for (int i = 0; i < 200; ++i) tmp.write("file-" + std::to_string(i), std::to_string(i));
  tmp.write("sub/inner", "inner");
  auto root = tmp.open();
  auto listing = list_dir(root, "");
  auto tree = read_skill_tree(root, "");
  auto digest = destination_digest(root, "");
  auto folders = list_folder_tree(root, "");
  ASSERT_TRUE(listing && tree && digest && folders);
  ASSERT_EQ(listing->size(), 201u);
  ASSERT_EQ(tree->files.size(), 201u);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto l = list_dir(root, "");
        auto r = read_skill_tree(root, "");
        auto d = destination_digest(root, "");
        auto f = list_folder_tree(root, "");
        if (!l || *l != *listing) ++wrong;
        if (!r || r->files.size() != tree->files.size()) ++wrong;
        if (!d || !d->has_value() || (*d)->digest != (**digest).digest) ++wrong;
        if (!f || *f != *folders) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Walks, AChainDeeperThanThePathLimitIsReviewedListedAndRemoved) {
  constexpr int kDepth = 5000;
  TempFolder tmp;
  make_chain(tmp, "chain", kDepth, "bottom");
  auto root = tmp.open();
  ScopedDescriptorLimit limit(256);

  auto review = destination_digest(root, "chain");
  ASSERT_TRUE(review) << review.error().message();
  ASSERT_TRUE(review->has_value());
  EXPECT_EQ((*review)->file_count, 1u);
  EXPECT_EQ((*review)->total_bytes, 6u);
  // A folder holding exactly one file gives the digest of a manifest of that one file.
  const std::vector<contracts::WireEntry> manifest = {
      {chain_path(kDepth, "leaf"), 6, contracts::sha256_hex("bottom"), false}};
  EXPECT_EQ((*review)->digest, manifest_tree_digest_no_modes(manifest));

  auto listed = list_folder_tree(root, "chain");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kDepth) + 1);
  EXPECT_EQ(listed->back(), (FolderTreeEntry{chain_path(kDepth, "leaf"), EntryKind::File}));

  // A skill tree stops at its folder limit, as it does on a shallow tree.
  auto skill = read_skill_tree(root, "chain");
  ASSERT_FALSE(skill);
  EXPECT_EQ(skill.error().message(), "unsupported: too many directories");

  ASSERT_TRUE(remove_tree(root, "chain"));
  EXPECT_FALSE(tmp.exists("chain"));
}

TEST(Walks, ABranchingTreeDeeperThanTheKeptDescriptorsIsWalkedWhole) {
  // Every level holds a file and two folders, so every level waits while the deeper ones are
  // read: the walk gives up descriptors and climbs back to them.
  constexpr int kDepth = 300;
  TempFolder tmp;
  std::string at = "top";
  for (int i = 0; i < kDepth; ++i) {
    tmp.write(at + "/f", std::to_string(i));
    tmp.mkdirs(at + "/a");
    at += "/b";
  }
  tmp.mkdirs(at);
  auto root = tmp.open();
  ScopedDescriptorLimit limit(128);
  auto listed = list_folder_tree(root, "top");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kDepth) * 3);
  auto review = destination_digest(root, "top");
  ASSERT_TRUE(review && review->has_value());
  EXPECT_EQ((*review)->file_count, static_cast<std::uint64_t>(kDepth));
  ASSERT_TRUE(remove_tree(root, "top"));
  EXPECT_FALSE(tmp.exists("top"));
}

TEST(Walks, AWaitingFolderIsNeverReachedThroughAFolderMovedAway) {
  // Every level of a chain of 40 waits with a subfolder "a" while the deeper ones are read. When
  // the deepest is reached, the lower half of the chain is moved out of the tree: climbing back
  // through ".." would now lead elsewhere, and the walk stops instead of reading there.
  TempFolder tmp;
  std::string at = "top";
  std::string deepest;
  for (int i = 0; i < 40; ++i) {
    tmp.mkdirs(at + "/a");
    if (i == 39) break;
    at += "/b";
    deepest += "b/";
  }
  std::string moved = "top";
  for (int i = 0; i < 20; ++i) moved += "/b";
  auto root = tmp.open();
  auto walked = detail::walk_folders(
      root, {"top"}, detail::WalkKeys::Dropped,
      [&](const detail::WalkFolder& folder,
          ListEntry& entry) -> Result<detail::WalkVisit, PlatformError> {
        if (folder.prefix == deepest && entry.name == "a") {
          EXPECT_EQ(::rename((tmp / moved).c_str(), (tmp / "elsewhere").c_str()), 0);
        }
        return entry.kind == EntryKind::Directory ? detail::WalkVisit::Enter
                                                  : detail::WalkVisit::Pass;
      });
  ASSERT_FALSE(walked);
  const std::string message = walked.error().message();
  EXPECT_EQ(message.rfind("unsafe filesystem state: top/b", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" was moved while the folders below it were read")) << message;
}

TEST(Walks, RootOpenNeverHoldsAnotherFolderThanItsPathNames) {
  // "A" flips between a real folder and a link to "other"; every opened root must hold the
  // folder its recorded path leads to.
  TempFolder tmp;
  tmp.mkdirs("A/x");
  tmp.mkdirs("other/x");
  tmp.symlink(tmp / "other", "flip");
  auto real = root_open(tmp / "A/x");
  auto other = root_open(tmp / "other/x");
  ASSERT_TRUE(real && other);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string a = tmp / "A";
    const std::string b = tmp / "flip";
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int mismatched = 0;
  int opened = 0;
  for (int i = 0; i < 4000; ++i) {
    auto root = root_open(tmp / "A/x");
    if (!root) continue;
    ++opened;
    const FileIdentity& expected =
        root->path() == tmp / "A/x" ? real->identity() : other->identity();
    if (!(root->identity() == expected)) ++mismatched;
  }
  stop.store(true);
  flipper.join();
  EXPECT_EQ(mismatched, 0) << "of " << opened << " opened roots";
}

}  // namespace
}  // namespace kestrom::platform
