// The git repository of an export: a new repository with a work tree (made by libgit2, opened at
// its first use as the install guards open it), its blobs, trees and commits, and the index file.
// The objects are named and kept here, each once, and written at the end as one pack with its
// index, as git fast-import writes its pack: a tree that replaces an earlier one at the same path
// is kept as the change from it, and the objects are compressed on the worker threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

// A git object id: the 20 bytes of its SHA-1.
struct GitObjectId {
  std::array<unsigned char, 20> bytes{};
  friend bool operator==(const GitObjectId&, const GitObjectId&) = default;
};

inline constexpr std::uint32_t kGitFolderMode = 040000;
inline constexpr std::uint32_t kGitFileMode = 0100644;
inline constexpr std::uint32_t kGitExecutableMode = 0100755;

// One entry of a tree object: a file (mode 100644 or 100755) or a folder (040000).
struct GitTreeItem {
  std::string_view name;
  GitObjectId id;
  std::uint32_t mode = 0100644;
};

// Whether `a` comes before `b` in a tree object: names by bytes, a folder's name as if it ended
// in '/'.
bool git_tree_order(const GitTreeItem& a, const GitTreeItem& b);

// The trees written at one path one after another (the skills folder of each commit): each is
// kept as the change from the one before it.
struct GitTreeLine {
  std::string bytes;
  std::optional<std::size_t> object;
};

// A git delta that makes `target` from `base`: the bytes both start with and end with are copied
// from the base, the bytes between are inserted.
std::string git_delta_of(std::string_view base, std::string_view target);

// A failure of the git library as the export reports it: Input naming `target` and what to do
// when the disk refused the system call beneath it (full or read-only); Input "git repository:
// {}. Choose a folder you can write to." when that call found nothing or was refused access;
// Internal "git repository: {}" otherwise.
LibraryError export_git_error(std::string_view text, const platform::Cause& cause,
                              std::string_view target);

class ExportRepository {
 public:
  // Creates a repository whose work tree is `folder` and whose git folder is `folder`/.git; HEAD
  // names the default branch of the person's git configuration ("main" without one), which has
  // no commit yet.
  static Result<std::unique_ptr<ExportRepository>, LibraryError> create(const std::string& folder,
                                                                        const std::string& target);
  ~ExportRepository();
  ExportRepository(const ExportRepository&) = delete;
  ExportRepository& operator=(const ExportRepository&) = delete;

  // The same bytes give the same blob, kept once.
  GitObjectId blob_store(std::string_view bytes);
  // The entries in any order: the tree is written in git's order.
  GitObjectId tree_store(std::span<const GitTreeItem> items);
  // tree_store, the tree kept as the change from the line's last one where that is much smaller;
  // the line then ends with this tree.
  GitObjectId tree_store_after(std::span<const GitTreeItem> items, GitTreeLine& line);
  // A commit with the export's identity at `time` (UTC). The branch HEAD names moves to it only
  // in pack_write_head_move_and_index_write, once: a history of many commits writes its
  // reference once.
  GitObjectId commit_store(const std::optional<GitObjectId>& parent, const GitObjectId& tree,
                           std::int64_t time, std::string_view message);
  // Writes every object kept as one pack and its index (compressed on the pool's threads), moves
  // the branch HEAD names to `commit`, and writes the index file of `tree`, so that the work tree
  // shows no change against HEAD.
  Result<void, LibraryError> pack_write_head_move_and_index_write(const GitObjectId& commit,
                                                                  const GitObjectId& tree,
                                                                  platform::WorkerPool& workers);

  struct Parts;

 private:
  explicit ExportRepository(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace kestrom::core
