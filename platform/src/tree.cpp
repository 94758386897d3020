// Tree reading and digests below an opened root.
#include "kestrom/platform/tree.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>

#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "posix/internal.hpp"
#include "posix/walk.hpp"
#include "text.hpp"
#include "texts.hpp"

namespace kestrom::platform {

using detail::join_components;

namespace {

// Whether a skill-tree read keeps the paths it leaves out by name.
enum class SkippedPaths { Dropped, Kept };

void append_unit(std::string& out, std::uint16_t unit) {
  out += static_cast<char>(unit & 0xff);
  out += static_cast<char>(unit >> 8);
}

// A component as UTF-16 code units written low byte first. A byte that is not part of valid
// UTF-8 becomes the lone surrogate 0xDC00 + byte, so two different names never share a key.
void append_component_key(std::string& out, std::string_view name) {
  std::size_t at = 0;
  while (at < name.size()) {
    std::size_t before = at;
    bool valid = true;
    char32_t cp = contracts::utf8_decode_at(name, at, &valid);
    if (!valid) {
      append_unit(out,
                  static_cast<std::uint16_t>(0xDC00 | static_cast<unsigned char>(name[before])));
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      append_unit(out, static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
      append_unit(out, static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      append_unit(out, static_cast<std::uint16_t>(cp));
    }
  }
}

std::string child_key(const std::string& parent_key, std::string_view name) {
  std::string key;
  key.reserve(parent_key.size() + 1 + name.size() * 2);
  key = parent_key;
  if (!key.empty()) key += '\x2f';
  append_component_key(key, name);
  return key;
}

// The path of an entry below the root, for messages that name entries under the root.
std::string under_root(const std::string& top_text, const std::string& relative) {
  if (top_text.empty()) return relative;
  return top_text + "/" + relative;
}

// The folder that holds a badly named entry, for its message: below the top as the other messages
// of a walk name it, the top itself by the path it was read from (an empty name says nothing).
std::string holding_folder_text(const RootHandle& root, const std::string& top_text,
                                const std::string& prefix) {
  if (!prefix.empty()) return quoted_text(prefix);
  return quoted_text(top_text.empty() ? root.path() : top_text);
}

PlatformError special_entry_error(const std::string& path) {
  return PlatformError::unsafe(platform_texts::is_link_or_special_file(path));
}

// What a skill-tree read does with each file: keep its bytes, or only their digest.
enum class FileContents { Kept, Digested };

// A file of a tree read with FileContents::Digested: the bytes are hashed as they are read and
// dropped, but for SKILL.md's, which the bundle rules must check as text.
struct DigestedFile {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;
  std::string skill_md;
};

struct DigestedTree {
  std::vector<DigestedFile> files;
  std::vector<std::string> skipped;
};

// Files of a tree read that keeps their bytes, read in batches on a pool's threads. The walk
// opens each file in its order (the open's checks fail where a read in turn fails), and the
// bytes are taken in that order, so a failure is the one a read in turn would have met first.
class BatchedReads {
 public:
  BatchedReads(WorkerPool& workers, std::string_view top_text)
      : workers_(workers), top_text_(top_text) {}

  void add(detail::OpenedFile opened, std::string path, std::uint64_t limit) {
    pending_.push_back(Pending{std::move(opened), std::move(path), limit, std::nullopt});
  }
  bool full() const { return pending_.size() >= kBatch; }

  // Reads every waiting file and appends them to `files` in their order, up to the first failure.
  Result<void, PlatformError> drain(std::vector<SkillFile>& files) {
    workers_.run_each(pending_.size(), [this](std::size_t i) {
      Pending& file = pending_[i];
      detail::FileReadOptions options;
      options.limit = file.limit;
      file.read =
          detail::read_opened(file.opened, detail::PathText{top_text_, "", file.path}, options);
    });
    std::vector<Pending> taken = std::move(pending_);
    pending_.clear();
    for (Pending& file : taken) {
      if (!*file.read) return unexpected(std::move(file.read->error()));
      ReadResult& read = **file.read;
      files.push_back(
          SkillFile{std::move(file.path), std::move(read.bytes), read.executable, read.identity});
    }
    return {};
  }

 private:
  // Files held open at once, besides the walk's folders.
  static constexpr std::size_t kBatch = 64;
  struct Pending {
    detail::OpenedFile opened;
    std::string path;
    std::uint64_t limit = 0;
    std::optional<Result<ReadResult, PlatformError>> read;
  };
  WorkerPool& workers_;
  std::string_view top_text_;
  std::vector<Pending> pending_;
};

// What a skill-tree walk does with an entry, once its name and kind passed.
enum class TreeEntryMove { Skip, Enter, File };

// The checks every skill-tree walk makes of an entry before it looks inside: a name that is not
// UTF-8 or not portable, a special entry and a tree over its counts are refused; a name left out
// is skipped; a folder is counted into `directories` and entered; a file is counted.
Result<TreeEntryMove, PlatformError> tree_entry_checked(
    const RootHandle& root, const std::string& top_text, const detail::WalkFolder& folder,
    const ListEntry& entry, const std::string& entry_path, std::size_t& file_count,
    std::vector<std::string>& directories) {
  if (!detail::is_valid_utf8(entry.name)) {
    return unexpected(PlatformError::unsafe(
        platform_texts::non_utf8_name_in(holding_folder_text(root, top_text, folder.prefix))));
  }
  if (contracts::is_ignored_entry_name(entry.name)) return TreeEntryMove::Skip;
  if (auto reason = contracts::path_component_check(entry.name)) {
    return unexpected(
        PlatformError::bundle(contracts::BundleError::unsupported_path(entry_path, *reason)));
  }
  switch (entry.kind) {
    case EntryKind::Directory:
      if (directories.size() + 1 > limits::kSkillTreeDirectories) {
        return unexpected(
            PlatformError::unsupported(std::string(platform_texts::kTooManyDirectories)));
      }
      directories.push_back(entry_path);
      return TreeEntryMove::Enter;
    case EntryKind::Special:
      return unexpected(special_entry_error(entry_path));
    case EntryKind::File:
      break;
  }
  if (file_count == limits::kSkillTreeFiles) {
    return unexpected(PlatformError::bundle(contracts::BundleError::file_count()));
  }
  ++file_count;
  return TreeEntryMove::File;
}

// With `workers`, kept files are read on its threads (BatchedReads); else one by one.
Result<SkillTree, PlatformError> read_tree(const RootHandle& root, std::string_view path,
                                           SkippedPaths skipped, FileContents contents,
                                           DigestedTree* digested, WorkerPool* workers = nullptr) {
  KESTROM_TRY_ASSIGN(auto top, relative_path_components(path));
  const std::string top_text = join_components(top);
  SkillTree tree;
  std::vector<std::string>& skipped_paths = digested != nullptr ? digested->skipped : tree.skipped;
  std::size_t file_count = 0;
  std::uint64_t total = 0;
  std::optional<BatchedReads> reads;
  if (workers != nullptr && contents == FileContents::Kept) reads.emplace(*workers, top_text);
  auto visit = [&](const detail::WalkFolder& folder,
                   ListEntry& entry) -> Result<detail::WalkVisit, PlatformError> {
    std::string entry_path = folder.prefix + entry.name;
    KESTROM_TRY_ASSIGN(const TreeEntryMove move,
                       tree_entry_checked(root, top_text, folder, entry, entry_path, file_count,
                                          tree.directories));
    if (move == TreeEntryMove::Skip) {
      if (skipped == SkippedPaths::Kept) skipped_paths.push_back(std::move(entry_path));
      return detail::WalkVisit::Pass;
    }
    if (move == TreeEntryMove::Enter) return detail::WalkVisit::Enter;
    const bool skill_md = entry_path == contracts::kSkillMdPath;
    detail::FileReadOptions options;
    options.limit = skill_md ? limits::kSkillMdBytes : limits::kSkillFileBytes;
    options.hard_links = HardLinks::Refused;
    const detail::PathText text{top_text, "", entry_path};
    if (contents == FileContents::Digested && !skill_md) {
      contracts::Sha256 digest;
      options.sink = [&digest](std::string_view bytes) { digest.update(bytes); };
      std::uint64_t size = 0;
      KESTROM_TRY_ASSIGN(auto read,
                         detail::read_file_at(folder.fd, entry.name, text, options, &size));
      total += size;
      if (total > limits::kSkillTreeBytes) {
        return unexpected(PlatformError::bundle(contracts::BundleError::total_too_large()));
      }
      digested->files.push_back(
          DigestedFile{std::move(entry_path), size, digest.finish_hex(), read.executable, {}});
      return detail::WalkVisit::Pass;
    }
    if (reads) {
      KESTROM_TRY_ASSIGN(auto opened, detail::open_regular_at(folder.fd, entry.name, text,
                                                              options.limit, options.hard_links));
      const std::uint64_t size = opened.stat.stx_size;
      // Held before the total is checked: read in turn, its own failure would come first.
      reads->add(std::move(opened), std::move(entry_path), options.limit);
      total += size;
      if (total > limits::kSkillTreeBytes) {
        return unexpected(PlatformError::bundle(contracts::BundleError::total_too_large()));
      }
      if (reads->full()) KESTROM_TRY(reads->drain(tree.files));
      return detail::WalkVisit::Pass;
    }
    KESTROM_TRY_ASSIGN(auto read, detail::read_file_at(folder.fd, entry.name, text, options));
    total += read.bytes.size();
    if (total > limits::kSkillTreeBytes) {
      return unexpected(PlatformError::bundle(contracts::BundleError::total_too_large()));
    }
    if (contents == FileContents::Digested) {
      const std::uint64_t size = read.bytes.size();
      std::string sha256 = contracts::sha256_hex(read.bytes);
      digested->files.push_back(DigestedFile{std::move(entry_path), size, std::move(sha256),
                                             read.executable, std::move(read.bytes)});
      return detail::WalkVisit::Pass;
    }
    tree.files.push_back(
        SkillFile{std::move(entry_path), std::move(read.bytes), read.executable, read.identity});
    return detail::WalkVisit::Pass;
  };
  auto walked = detail::walk_folders(root, top, detail::WalkKeys::Dropped, visit);
  // The files opened before the walk ended are read first: their failures come before its own.
  if (reads) KESTROM_TRY(reads->drain(tree.files));
  KESTROM_TRY_ASSIGN(tree.identity, std::move(walked));
  std::stable_sort(tree.files.begin(), tree.files.end(),
                   [](const SkillFile& a, const SkillFile& b) { return a.path < b.path; });
  std::sort(skipped_paths.begin(), skipped_paths.end());
  std::sort(tree.directories.begin(), tree.directories.end());
  return tree;
}

}  // namespace

std::string detail::digest_child_key(const std::string& parent_key, std::string_view name) {
  return child_key(parent_key, name);
}

std::string digest_path_key(const std::vector<std::string>& components) {
  std::string key;
  for (const std::string& c : components) key = child_key(key, c);
  return key;
}

std::string digest_path_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view c =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (start > 0) key += '\x2f';
    append_component_key(key, c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return key;
}

std::string digest_file_line(std::uint64_t size, std::string_view sha256_hex, bool executable) {
  std::string line = "f ";
  line += std::to_string(size);
  line += ' ';
  line += sha256_hex;
  line += executable ? " true" : " false";
  return line;
}

std::string tree_digest(std::vector<DigestLine> lines) {
  std::sort(lines.begin(), lines.end(), [](const DigestLine& a, const DigestLine& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.line < b.line;
  });
  contracts::Sha256 digest;
  std::string joined;
  joined.reserve(lines.size() * 96);
  for (const DigestLine& l : lines) {
    joined += l.key;
    joined += '\0';
    joined += l.line;
    joined += '\n';
  }
  digest.update(joined);
  return digest.finish_hex();
}

std::string manifest_tree_digest(const std::vector<contracts::WireEntry>& entries,
                                 ExecutableBits executable_bits) {
  const bool count_executable = executable_bits == ExecutableBits::Counted;
  std::set<std::string> directories;
  std::vector<DigestLine> lines;
  lines.reserve(entries.size());
  for (const contracts::WireEntry& entry : entries) {
    std::size_t slash = entry.path.find('/');
    while (slash != std::string::npos) {
      directories.insert(digest_path_key(std::string_view(entry.path).substr(0, slash)));
      slash = entry.path.find('/', slash + 1);
    }
    lines.push_back(DigestLine{
        digest_path_key(entry.path),
        digest_file_line(entry.size, entry.sha256, count_executable && entry.executable)});
  }
  for (const std::string& key : directories) lines.push_back(DigestLine{key, "d"});
  return tree_digest(std::move(lines));
}

std::string manifest_tree_digest_no_modes(const std::vector<contracts::WireEntry>& entries) {
  return manifest_tree_digest(entries, ExecutableBits::Ignored);
}

Result<SkillTree, PlatformError> read_skill_tree(const RootHandle& root, std::string_view path) {
  return read_tree(root, path, SkippedPaths::Kept, FileContents::Kept, nullptr);
}

Result<SkillTree, PlatformError> read_skill_files(const RootHandle& root, std::string_view path) {
  return read_tree(root, path, SkippedPaths::Dropped, FileContents::Kept, nullptr);
}

namespace {

// With `workers`, the files are read and hashed on its threads; else one by one.
Result<BundleRead, PlatformError> read_bundle_hashed(const RootHandle& root, std::string_view path,
                                                     WorkerPool* workers) {
  KESTROM_TRY_ASSIGN(
      auto tree, read_tree(root, path, SkippedPaths::Kept, FileContents::Kept, nullptr, workers));
  std::vector<contracts::BundleFile> files;
  files.reserve(tree.files.size());
  for (SkillFile& f : tree.files) {
    files.push_back(contracts::BundleFile{std::move(f.path), std::move(f.bytes), f.executable});
  }
  auto bundle = workers == nullptr
                    ? contracts::bundle_from_files(std::move(files))
                    : contracts::bundle_from_files(std::move(files),
                                                   [workers](std::size_t count, const auto& task) {
                                                     workers->run_each(count, task);
                                                   });
  if (!bundle) return unexpected(PlatformError::bundle(bundle.error()));
  return BundleRead{std::move(*bundle), std::move(tree.skipped)};
}

}  // namespace

Result<BundleRead, PlatformError> read_bundle(const RootHandle& root, std::string_view path) {
  return read_bundle_hashed(root, path, nullptr);
}

Result<BundleRead, PlatformError> read_bundle_at(std::string_view path, WorkerPool& workers) {
  KESTROM_TRY_ASSIGN(auto root, root_open(path));
  return read_bundle_hashed(root, "", &workers);
}

Result<BundleRead, PlatformError> read_bundle_at(std::string_view path) {
  KESTROM_TRY_ASSIGN(auto root, root_open(path));
  return read_bundle(root, "");
}

Result<ManifestRead, PlatformError> read_manifest_at(std::string_view path) {
  KESTROM_TRY_ASSIGN(auto root, root_open(path));
  DigestedTree tree;
  KESTROM_TRY(read_tree(root, "", SkippedPaths::Kept, FileContents::Digested, &tree));
  // The checks of bundle_from_files, in its order: the manifest rules, then SKILL.md as text.
  std::stable_sort(tree.files.begin(), tree.files.end(),
                   [](const DigestedFile& a, const DigestedFile& b) { return a.path < b.path; });
  contracts::WireManifest manifest;
  manifest.files.reserve(tree.files.size());
  bool skill_md_text = true;
  for (DigestedFile& file : tree.files) {
    if (file.path == contracts::kSkillMdPath)
      skill_md_text = contracts::is_valid_utf8(file.skill_md);
    manifest.files.push_back(contracts::WireEntry{std::move(file.path), file.size,
                                                  std::move(file.sha256), file.executable});
  }
  auto validated = contracts::manifest_validate(std::move(manifest));
  if (!validated) return unexpected(PlatformError::bundle(validated.error()));
  if (!skill_md_text) {
    return unexpected(PlatformError::bundle(contracts::BundleError::skill_md_not_utf8()));
  }
  return ManifestRead{std::move(*validated), std::move(tree.skipped)};
}

Result<contracts::Bundle, PlatformError> read_bundle_parts_at(std::string_view path) {
  KESTROM_TRY_ASSIGN(auto read, read_bundle_at(path));
  return std::move(read.bundle);
}

Result<std::vector<FolderTreeEntry>, PlatformError> list_folder_tree(const RootHandle& root,
                                                                     std::string_view path) {
  KESTROM_TRY_ASSIGN(auto top, relative_path_components(path));
  std::vector<FolderTreeEntry> out;
  auto visit = [&](const detail::WalkFolder& folder,
                   ListEntry& entry) -> Result<detail::WalkVisit, PlatformError> {
    if (!detail::is_valid_utf8(entry.name)) {
      return unexpected(PlatformError::unsafe(platform_texts::non_unicode_name_in(
          holding_folder_text(root, join_components(top), folder.prefix))));
    }
    if (contracts::is_ignored_entry_name(entry.name)) return detail::WalkVisit::Pass;
    if (out.size() == limits::kFolderListingEntries) {
      return unexpected(
          PlatformError::unsupported(std::string(platform_texts::kFolderHasTooManyEntries)));
    }
    std::string entry_path = folder.prefix + entry.name;
    if (entry.kind == EntryKind::Special) return unexpected(special_entry_error(entry_path));
    out.push_back(FolderTreeEntry{std::move(entry_path), entry.kind});
    return entry.kind == EntryKind::Directory ? detail::WalkVisit::Enter : detail::WalkVisit::Pass;
  };
  KESTROM_TRY(detail::walk_folders(root, top, detail::WalkKeys::Dropped, visit));
  std::stable_sort(out.begin(), out.end(), [](const FolderTreeEntry& a, const FolderTreeEntry& b) {
    return a.path < b.path;
  });
  return out;
}

Result<SkillTreeStats, PlatformError> stat_skill_tree(const RootHandle& root,
                                                      std::string_view path) {
  KESTROM_TRY_ASSIGN(auto top, relative_path_components(path));
  const std::string top_text = join_components(top);
  SkillTreeStats stats;
  stats.taken_at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::size_t file_count = 0;
  const auto nanos = [](const struct statx_timestamp& at) {
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
  };
  auto visit = [&](const detail::WalkFolder& folder,
                   ListEntry& entry) -> Result<detail::WalkVisit, PlatformError> {
    std::string entry_path = folder.prefix + entry.name;
    // The refusals of read_tree, so a tree this walk passes is one that read would pass by name.
    KESTROM_TRY_ASSIGN(const TreeEntryMove move,
                       tree_entry_checked(root, top_text, folder, entry, entry_path, file_count,
                                          stats.directories));
    if (move == TreeEntryMove::Skip) return detail::WalkVisit::Pass;
    if (move == TreeEntryMove::Enter) return detail::WalkVisit::Enter;
    struct statx sx {};
    if (const int err = detail::statx_at(folder.fd, entry.name.c_str(), AT_SYMLINK_NOFOLLOW, &sx);
        err != 0) {
      return unexpected(PlatformError::from_cause(op::kStat, entry_path, Cause::os(err)));
    }
    // Replaced by another kind since the listing: the read that follows names it.
    if (detail::kind_from_mode(sx.stx_mode) != EntryKind::File) {
      return unexpected(special_entry_error(entry_path));
    }
    stats.files.push_back(FileStat{std::move(entry_path), sx.stx_size, nanos(sx.stx_mtime),
                                   nanos(sx.stx_ctime), detail::identity_from_statx(sx),
                                   (sx.stx_mode & S_IXUSR) != 0});
    return detail::WalkVisit::Pass;
  };
  KESTROM_TRY_ASSIGN(stats.identity,
                     detail::walk_folders(root, top, detail::WalkKeys::Dropped, visit));
  std::sort(stats.files.begin(), stats.files.end(),
            [](const FileStat& a, const FileStat& b) { return a.path < b.path; });
  std::sort(stats.directories.begin(), stats.directories.end());
  return stats;
}

namespace {

// Files of a destination hashed at once, from at most so many folders: the folders' descriptors
// stay open until their batch is hashed, and a walk must stay well under the descriptor limit.
constexpr std::size_t kDigestBatch = 128;
constexpr std::size_t kDigestBatchFolders = 16;

// A file found by the walk, hashed later on some thread of the pool.
struct PendingFile {
  std::shared_ptr<detail::UniqueFd> folder;
  std::string prefix;
  std::string name;
  std::size_t line = 0;  // its place in the digest's lines
  std::uint64_t limit = 0;
  std::uint64_t size = 0;
  bool executable = false;
  std::string sha256;
  FileIdentity identity;  // of the file the read opened
  std::optional<PlatformError> error;
};

// destination_digest, with each hashed file's identity added to `files` when it is given.
Result<std::optional<DestinationReview>, PlatformError> destination_digest_kept(
    const RootHandle& root, std::string_view path, WorkerPool& workers,
    std::vector<DigestedFileIdentity>* files) {
  KESTROM_TRY_ASSIGN(auto top, relative_path_components(path));
  const std::string top_text = join_components(top);
  KESTROM_TRY_ASSIGN(auto kind, entry_stat(root, path));
  if (!kind.has_value()) return std::optional<DestinationReview>();
  if (*kind != EntryKind::Directory) {
    return unexpected(PlatformError::unsafe(platform_texts::is_not_directory(top_text)));
  }
  KESTROM_TRY_ASSIGN(auto identity, entry_identity(root, path));
  if (!identity.has_value()) return std::optional<DestinationReview>();

  DestinationReview review;
  review.identity = *identity;
  std::vector<DigestLine> lines;
  std::vector<PendingFile> pending;
  pending.reserve(kDigestBatch);
  // The folder of the last file queued (by its prefix), shared by its files of the same batch.
  std::optional<std::string> shared_prefix;
  std::shared_ptr<detail::UniqueFd> shared_folder;
  std::size_t batch_folders = 0;

  // Hashes the queued files on the pool; the lines are sorted in the end, so any order will do.
  // The errors and the size limit are then taken in walk order, as a walk reading one file after
  // another would meet them.
  auto hash_pending = [&]() -> Result<void, PlatformError> {
    workers.run_each(pending.size(), [&](std::size_t i) {
      PendingFile& file = pending[i];
      contracts::Sha256 digest;
      detail::FileReadOptions options;
      options.limit = file.limit;
      options.sink = [&digest](std::string_view bytes) { digest.update(bytes); };
      const detail::PathText text{top_text, file.prefix, file.name};
      // Opened, then read, as read_file_at does, keeping the status the open took.
      auto opened = detail::open_regular_at(file.folder->get(), file.name, text, options.limit,
                                            options.hard_links);
      if (!opened) {
        file.error = std::move(opened.error());
        return;
      }
      file.identity = detail::identity_from_statx(opened->stat);
      auto read = detail::read_opened(*opened, text, options, &file.size);
      if (!read) {
        file.error = std::move(read.error());
        return;
      }
      file.executable = read->executable;
      file.sha256 = digest.finish_hex();
    });
    for (PendingFile& file : pending) {
      if (file.error) return unexpected(std::move(*file.error));
      if (file.size > limits::kDestinationBytes - review.total_bytes) {
        return unexpected(PlatformError::unsupported(platform_texts::exceeds_size_limit(
            detail::PathText{top_text, file.prefix, file.name}.str())));
      }
      lines[file.line].line = digest_file_line(file.size, file.sha256, file.executable);
      if (files != nullptr) files->push_back({file.prefix + file.name, file.identity});
      ++review.file_count;
      review.total_bytes += file.size;
    }
    pending.clear();
    shared_prefix.reset();
    shared_folder.reset();
    batch_folders = 0;
    return {};
  };

  auto visit = [&](const detail::WalkFolder& folder,
                   ListEntry& entry) -> Result<detail::WalkVisit, PlatformError> {
    // Every ignored name begins with a dot; testing that first keeps the rule off the hot path.
    if (entry.name[0] == '.' && detail::is_valid_utf8(entry.name) &&
        contracts::is_ignored_entry_name(entry.name)) {
      review.skipped.push_back(detail::lossy_utf8(folder.prefix + entry.name));
      return detail::WalkVisit::Pass;
    }
    if (lines.size() == limits::kDestinationEntries) {
      return unexpected(
          PlatformError::unsupported(std::string(platform_texts::kDestinationHasTooManyEntries)));
    }
    switch (entry.kind) {
      case EntryKind::Directory:
        lines.push_back(DigestLine{child_key(folder.key, entry.name), "d"});
        return detail::WalkVisit::Enter;
      case EntryKind::Special:
        return unexpected(special_entry_error(under_root(top_text, folder.prefix + entry.name)));
      case EntryKind::File:
        break;
    }
    // The walk closes a folder once it has been visited: queued files keep their own copy.
    if (shared_prefix != folder.prefix) {
      if (batch_folders == kDigestBatchFolders) KESTROM_TRY(hash_pending());
      ++batch_folders;
      auto copy = detail::duplicate_fd(folder.fd);
      if (!copy) {
        return unexpected(PlatformError::from_cause(op::kOpen, under_root(top_text, folder.prefix),
                                                    Cause::os(copy.error())));
      }
      shared_folder = std::make_shared<detail::UniqueFd>(std::move(*copy));
      shared_prefix = folder.prefix;
    }
    PendingFile file;
    file.folder = shared_folder;
    file.prefix = folder.prefix;
    file.name = entry.name;
    file.line = lines.size();
    file.limit = limits::kDestinationBytes - review.total_bytes;
    lines.push_back(DigestLine{child_key(folder.key, entry.name), ""});
    pending.push_back(std::move(file));
    if (pending.size() == kDigestBatch) KESTROM_TRY(hash_pending());
    return detail::WalkVisit::Pass;
  };
  auto walked = detail::walk_folders(root, top, detail::WalkKeys::Kept, visit);
  // Files queued before the walk stopped come first, as they would in a walk that read each file
  // when it met it.
  KESTROM_TRY(hash_pending());
  if (!walked) return unexpected(std::move(walked.error()));
  std::sort(review.skipped.begin(), review.skipped.end());
  review.digest = tree_digest(std::move(lines));
  return std::optional<DestinationReview>(std::move(review));
}

}  // namespace

Result<std::optional<DestinationReview>, PlatformError> destination_digest(const RootHandle& root,
                                                                           std::string_view path) {
  WorkerPool caller_only(0);
  return destination_digest(root, path, caller_only);
}

Result<std::optional<DestinationReview>, PlatformError> destination_digest(const RootHandle& root,
                                                                           std::string_view path,
                                                                           WorkerPool& workers) {
  return destination_digest_kept(root, path, workers, nullptr);
}

Result<std::optional<DestinationReviewWithFiles>, PlatformError>
destination_digest_with_file_identities(const RootHandle& root, std::string_view path,
                                        WorkerPool& workers) {
  std::vector<DigestedFileIdentity> files;
  KESTROM_TRY_ASSIGN(auto review, destination_digest_kept(root, path, workers, &files));
  if (!review) return std::optional<DestinationReviewWithFiles>();
  return std::optional<DestinationReviewWithFiles>(
      DestinationReviewWithFiles{std::move(*review), std::move(files)});
}

bool listing_has_git(const DestinationReview& review) {
  for (const std::string& path : review.skipped) {
    std::string_view first = std::string_view(path).substr(0, path.find('/'));
    if (first.size() != 4 || first[0] != '.') continue;
    bool git = true;
    for (std::size_t i = 1; i < 4; ++i) {
      char c = first[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      git = git && c == ".git"[i];
    }
    if (git) return true;
  }
  return false;
}

}  // namespace kestrom::platform
