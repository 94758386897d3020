// Bounded whole-folder reads: skill trees (every file's bytes), folder listings (paths and kinds)
// and tree digests (one SHA-256 over the shape and contents of a folder). No walk follows a link;
// entries named by is_ignored_entry_name (.git, .DS_Store, ._*) are left out and not entered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/destination_review.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::platform {

// Limits of the whole-folder reads.
namespace limits {
inline constexpr std::size_t kSkillTreeFiles = contracts::kMaxBundleFiles;
inline constexpr std::size_t kSkillTreeDirectories = 2048;
inline constexpr std::uint64_t kSkillMdBytes = contracts::kMaxSkillMdBytes;   // top SKILL.md
inline constexpr std::uint64_t kSkillFileBytes = contracts::kMaxFileBytes;    // any other file
inline constexpr std::uint64_t kSkillTreeBytes = contracts::kMaxBundleBytes;  // all files
inline constexpr std::size_t kFolderListingEntries = 20000;
inline constexpr std::size_t kDestinationEntries = 20000;
inline constexpr std::uint64_t kDestinationBytes = 268435456;  // 256 MiB in all
}  // namespace limits

struct SkillFile {
  std::string path;  // relative to the top folder, '/'-separated
  std::string bytes;
  bool executable = false;
  FileIdentity identity;
};

struct SkillTree {
  std::vector<SkillFile> files;          // sorted by path bytes
  std::vector<std::string> skipped;      // paths left out by name, sorted by bytes
  std::vector<std::string> directories;  // the folders below the top one, sorted by bytes
  FileIdentity identity;                 // the top folder's, as the read opened it
};

struct FolderTreeEntry {
  std::string path;  // relative to the top folder
  EntryKind kind = EntryKind::File;
  friend bool operator==(const FolderTreeEntry&, const FolderTreeEntry&) = default;
};

// One file of a skill tree as a stat of it gives it, no byte read: what a later look compares to
// tell whether the file may have changed since.
struct FileStat {
  std::string path;  // relative to the top folder, '/'-separated
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch
  std::int64_t changed_ns = 0;   // the inode's change time, which no write can set back
  FileIdentity identity;
  bool executable = false;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

// The shape of a skill tree and a stat of each of its files, as read_skill_tree would find them
// (the same entries left out by name, the same refusals of names, kinds and counts).
struct SkillTreeStats {
  std::vector<FileStat> files;           // sorted by path bytes
  std::vector<std::string> directories;  // the folders below the top one, sorted by bytes
  FileIdentity identity;                 // the top folder's, as the walk opened it
  // The system clock just before the walk began, nanoseconds since the Unix epoch: a file whose
  // change time is not well before it may still be changing within the time stamps' grain.
  std::int64_t taken_at_ns = 0;
  // The same entries with the same stats, whenever either was taken.
  bool same_entries(const SkillTreeStats& other) const {
    return files == other.files && directories == other.directories && identity == other.identity;
  }
};

// One line of a digest: the path key (UTF-16LE components joined by 0x2F) and its line
// ("d" or "f <size> <sha256> <true|false>").
struct DigestLine {
  std::string key;
  std::string line;
};

// The path key of '/'-separated path text (or of raw component bytes).
std::string digest_path_key(const std::vector<std::string>& components);
std::string digest_path_key(std::string_view path);
std::string digest_file_line(std::uint64_t size, std::string_view sha256_hex, bool executable);

// SHA-256 over the sorted lines; never fails.
std::string tree_digest(std::vector<DigestLine> lines);

Result<SkillTree, PlatformError> read_skill_tree(const RootHandle& root, std::string_view path);
Result<SkillTree, PlatformError> read_skill_files(const RootHandle& root, std::string_view path);
Result<std::vector<FolderTreeEntry>, PlatformError> list_folder_tree(const RootHandle& root,
                                                                     std::string_view path);
// Never opens a file: one stat of each, relative to its folder, no link followed.
Result<SkillTreeStats, PlatformError> stat_skill_tree(const RootHandle& root,
                                                      std::string_view path);
// None when nothing is at the path.
Result<std::optional<DestinationReview>, PlatformError> destination_digest(const RootHandle& root,
                                                                           std::string_view path);
// destination_digest with the files hashed on the pool's threads: the same digest, the same
// errors (the first in walk order wins).
Result<std::optional<DestinationReview>, PlatformError> destination_digest(const RootHandle& root,
                                                                           std::string_view path,
                                                                           WorkerPool& workers);
// A file of a digested destination, with the identity of the file its digest read.
struct DigestedFileIdentity {
  std::string path;  // relative to the top folder, '/'-separated
  FileIdentity identity;
};
// A destination's digest with the identity of every file it hashed, in walk order.
struct DestinationReviewWithFiles {
  DestinationReview review;
  std::vector<DigestedFileIdentity> files;
};
// destination_digest on the pool's threads that also keeps each file's identity, taken from the
// read that hashed it: a caller that records a tree it has just proven needs no stat of each
// file again. A rename of the tree (or of its top folder) keeps these identities.
Result<std::optional<DestinationReviewWithFiles>, PlatformError>
destination_digest_with_file_identities(const RootHandle& root, std::string_view path,
                                        WorkerPool& workers);
// Whether the file lines of a manifest digest carry the executable flags.
enum class ExecutableBits { Counted, Ignored };

// The digest a folder holding exactly the manifest's files has; with ExecutableBits::Ignored
// every file line says "false".
std::string manifest_tree_digest(const std::vector<contracts::WireEntry>& entries,
                                 ExecutableBits executable_bits);
std::string manifest_tree_digest_no_modes(const std::vector<contracts::WireEntry>& entries);

// A folder read as a bundle, with the paths its read left out by name.
struct BundleRead {
  contracts::Bundle bundle;
  std::vector<std::string> skipped;
};

Result<BundleRead, PlatformError> read_bundle(const RootHandle& root, std::string_view path);
// root_open of an absolute folder path, then read_bundle of the whole folder.
Result<BundleRead, PlatformError> read_bundle_at(std::string_view path);
// read_bundle_at with the files read and hashed on the pool's threads.
Result<BundleRead, PlatformError> read_bundle_at(std::string_view path, WorkerPool& workers);
Result<contracts::Bundle, PlatformError> read_bundle_parts_at(std::string_view path);

// What read_bundle_at proves of a folder, without keeping the bytes: the manifest the bundle
// would have (every file hashed as it is read) and the paths left out, with the same refusals.
struct ManifestRead {
  contracts::ValidatedManifest manifest;
  std::vector<std::string> skipped;
};
Result<ManifestRead, PlatformError> read_manifest_at(std::string_view path);

// True when the destination holds an entry named ".git" (any ASCII case) at its top.
bool listing_has_git(const DestinationReview& review);

}  // namespace kestrom::platform
