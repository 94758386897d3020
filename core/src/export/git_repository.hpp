// The git repository of an export, over libgit2 (opened at its first use, as the install guards
// open it): a new repository with a work tree, blobs, trees, commits and the index file. Objects
// are collected in memory and written as one pack when the history is finished, which spares a
// file per object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/error.hpp"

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

// A failure of the git library as the export reports it: Input "git repository: {}. Choose a
// folder you can write to." when the system call beneath it found nothing or was refused
// access, Internal "git repository: {}" otherwise.
LibraryError export_git_error(std::string_view text, const platform::Cause& cause);

class ExportRepository {
 public:
  // Creates a repository whose work tree is `folder` and whose git folder is `folder`/.git; HEAD
  // names the default branch of the person's git configuration ("main" without one), which has
  // no commit yet.
  static Result<std::unique_ptr<ExportRepository>, LibraryError> create(const std::string& folder);
  ~ExportRepository();
  ExportRepository(const ExportRepository&) = delete;
  ExportRepository& operator=(const ExportRepository&) = delete;

  Result<GitObjectId, LibraryError> blob_store(std::string_view bytes);
  // The entries in any order: the tree is written in git's order.
  Result<GitObjectId, LibraryError> tree_store(std::span<const GitTreeItem> items);
  // A commit with the export's identity at `time` (UTC). The branch HEAD names moves to it only
  // in head_move, once: a history of many commits writes its reference once.
  Result<GitObjectId, LibraryError> commit_store(const std::optional<GitObjectId>& parent,
                                                 const GitObjectId& tree, std::int64_t time,
                                                 std::string_view message);
  // Writes the collected objects as one pack, moves the branch HEAD names to `commit`, and
  // writes the index file of `tree`, so that the work tree shows no change against HEAD.
  Result<void, LibraryError> head_move_and_index_write(const GitObjectId& commit,
                                                       const GitObjectId& tree);

  struct Parts;

 private:
  explicit ExportRepository(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace kestrom::core
