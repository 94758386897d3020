// Order of the repository's writes (a crash anywhere leaves only the export's staging folder,
// which the export command never renames into place):
// 1. git_repository_init_ext makes .git with HEAD naming an unborn branch.
// 2. Blobs, trees and commits are named and kept in memory, each once.
// 3. pack_write_head_move_and_index_write writes them as one pack under .git/objects/pack, the
//    pack before its index: git finds a pack through its index, so an index never names a pack
//    that is not whole. Then it points the branch at the last commit, whose objects are all in
//    the pack by then, and writes the index file last.
// Nothing here is flushed: the export command flushes the file system once before the staging
// folder takes its name.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "export/git_repository.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "export/texts.hpp"
#include "export/writer.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/file_flush.hpp"
#include "kestrom/platform/os_cause.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/shared_library.hpp"

namespace kestrom::core {
namespace {

namespace texts = export_texts;

// libgit2's functions as the export uses them, loaded at the first export with git history.
struct ExportGitApi {
  decltype(&git_libgit2_init) libgit2_init = nullptr;
  decltype(&git_error_last) error_last = nullptr;
  decltype(&git_repository_init_options_init) init_options_init = nullptr;
  decltype(&git_repository_init_ext) repository_init_ext = nullptr;
  decltype(&git_repository_free) repository_free = nullptr;
  decltype(&git_repository_path) repository_path = nullptr;
  decltype(&git_buf_dispose) buf_dispose = nullptr;
  decltype(&git_tree_lookup) tree_lookup = nullptr;
  decltype(&git_tree_free) tree_free = nullptr;
  decltype(&git_reference_lookup) reference_lookup = nullptr;
  decltype(&git_reference_symbolic_target) reference_symbolic_target = nullptr;
  decltype(&git_reference_create) reference_create = nullptr;
  decltype(&git_reference_free) reference_free = nullptr;
  decltype(&git_repository_index) repository_index = nullptr;
  decltype(&git_index_read_tree) index_read_tree = nullptr;
  decltype(&git_index_write) index_write = nullptr;
  decltype(&git_index_free) index_free = nullptr;
  decltype(&git_config_open_default) config_open_default = nullptr;
  decltype(&git_config_get_string_buf) config_get_string_buf = nullptr;
  decltype(&git_config_free) config_free = nullptr;
};

const ExportGitApi* export_git_api() {
  static const ExportGitApi* const api = []() -> const ExportGitApi* {
    auto library = platform::SharedLibrary::open(KESTROM_LIBGIT2_SONAME);
    if (!library) return nullptr;
    static ExportGitApi loaded;
    bool complete = true;
    const auto load = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>((*library)->symbol(name));
      complete = complete && slot != nullptr;
    };
    load(loaded.libgit2_init, "git_libgit2_init");
    load(loaded.error_last, "git_error_last");
    load(loaded.init_options_init, "git_repository_init_options_init");
    load(loaded.repository_init_ext, "git_repository_init_ext");
    load(loaded.repository_free, "git_repository_free");
    load(loaded.repository_path, "git_repository_path");
    load(loaded.buf_dispose, "git_buf_dispose");
    load(loaded.tree_lookup, "git_tree_lookup");
    load(loaded.tree_free, "git_tree_free");
    load(loaded.reference_lookup, "git_reference_lookup");
    load(loaded.reference_symbolic_target, "git_reference_symbolic_target");
    load(loaded.reference_create, "git_reference_create");
    load(loaded.reference_free, "git_reference_free");
    load(loaded.repository_index, "git_repository_index");
    load(loaded.index_read_tree, "git_index_read_tree");
    load(loaded.index_write, "git_index_write");
    load(loaded.index_free, "git_index_free");
    load(loaded.config_open_default, "git_config_open_default");
    load(loaded.config_get_string_buf, "git_config_get_string_buf");
    load(loaded.config_free, "git_config_free");
    if (!complete) return nullptr;
    // Never shut down: the library stays loaded, and its state with it, to the end.
    loaded.libgit2_init();
    return &loaded;
  }();
  return api;
}

template <typename T>
struct GitFree {
  void (*release)(T*) = nullptr;
  void operator()(T* value) const {
    if (value != nullptr) release(value);
  }
};
template <typename T>
using GitHeld = std::unique_ptr<T, GitFree<T>>;

git_oid oid_of(const GitObjectId& id) {
  git_oid out;
  std::memcpy(out.id, id.bytes.data(), id.bytes.size());
  return out;
}

std::string hex_of(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

// The object types as a pack's entry header numbers them.
enum class GitObjectType : std::uint8_t { Commit = 1, Tree = 2, Blob = 3 };
constexpr std::uint8_t kPackOffsetDelta = 6;

std::string_view type_name(GitObjectType type) {
  switch (type) {
    case GitObjectType::Commit:
      return "commit";
    case GitObjectType::Tree:
      return "tree";
    case GitObjectType::Blob:
      break;
  }
  return "blob";
}

// SHA-1 by its context functions: the one-shot SHA1() goes through OpenSSL's algorithm fetching,
// which would link the whole of libcrypto's provider tables into the program, and every command's
// start would then relocate them.
std::array<unsigned char, 20> sha1_of(std::string_view bytes) {
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, bytes.data(), bytes.size());
  std::array<unsigned char, 20> digest{};
  SHA1_Final(digest.data(), &context);
  return digest;
}

// Git names an object by the SHA-1 of "{type} {size}\0" and its bytes.
GitObjectId object_id(GitObjectType type, std::string_view bytes) {
  const std::string head = fmt::format("{} {}", type_name(type), bytes.size());
  SHA_CTX context;
  SHA1_Init(&context);
  SHA1_Update(&context, head.data(), head.size() + 1);  // with its '\0'
  SHA1_Update(&context, bytes.data(), bytes.size());
  GitObjectId id;
  SHA1_Final(id.bytes.data(), &context);
  return id;
}

struct ObjectIdHash {
  std::size_t operator()(const GitObjectId& id) const {
    std::size_t value = 0;
    std::memcpy(&value, id.bytes.data(), sizeof value);
    return value;
  }
};

// A tree this small is kept whole: its change would save next to nothing.
constexpr std::size_t kSmallestTreeAsChange = 512;
// At most this many changes lead down to a whole object, as git's own packs keep them (its
// default pack.depth), so that reading an old tree applies a bounded number of them.
constexpr std::uint32_t kDeepestChange = 50;

void append_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void append_be64(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// A size as a delta states it: seven bits at a time, the lowest first.
void append_delta_size(std::string& out, std::size_t size) {
  do {
    const auto low = static_cast<unsigned char>(size & 0x7f);
    size >>= 7;
    out.push_back(static_cast<char>(size != 0 ? (low | 0x80) : low));
  } while (size != 0);
}

// Copies of at most 0xffffff bytes, as a copy instruction holds three bytes of size.
void append_delta_copy(std::string& out, std::size_t offset, std::size_t size) {
  constexpr std::size_t kLongestCopy = 0xffffff;
  while (size > 0) {
    const std::size_t part = std::min(size, kLongestCopy);
    unsigned char instruction = 0x80;
    std::string operands;
    for (int i = 0; i < 4; ++i) {
      const auto byte = static_cast<unsigned char>(offset >> (8 * i));
      if (byte != 0) {
        instruction |= static_cast<unsigned char>(1 << i);
        operands.push_back(static_cast<char>(byte));
      }
    }
    for (int i = 0; i < 3; ++i) {
      const auto byte = static_cast<unsigned char>(part >> (8 * i));
      if (byte != 0) {
        instruction |= static_cast<unsigned char>(0x10 << i);
        operands.push_back(static_cast<char>(byte));
      }
    }
    out.push_back(static_cast<char>(instruction));
    out += operands;
    offset += part;
    size -= part;
  }
}

// Inserts of at most 127 bytes, the most one instruction holds.
void append_delta_insert(std::string& out, std::string_view bytes) {
  constexpr std::size_t kLongestInsert = 127;
  while (!bytes.empty()) {
    const std::size_t part = std::min(bytes.size(), kLongestInsert);
    out.push_back(static_cast<char>(part));
    out += bytes.substr(0, part);
    bytes.remove_prefix(part);
  }
}

}  // namespace

bool git_tree_order(const GitTreeItem& a, const GitTreeItem& b) {
  const std::size_t common = std::min(a.name.size(), b.name.size());
  if (const int order = a.name.compare(0, common, b.name.substr(0, common)); order != 0) {
    return order < 0;
  }
  const auto next = [&](const GitTreeItem& item) -> unsigned char {
    if (item.name.size() > common) return static_cast<unsigned char>(item.name[common]);
    return item.mode == kGitFolderMode ? '/' : '\0';
  };
  return next(a) < next(b);
}

std::string git_delta_of(std::string_view base, std::string_view target) {
  const std::size_t shorter = std::min(base.size(), target.size());
  std::size_t prefix = 0;
  while (prefix < shorter && base[prefix] == target[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < shorter - prefix &&
         base[base.size() - 1 - suffix] == target[target.size() - 1 - suffix]) {
    ++suffix;
  }
  std::string out;
  out.reserve(32 + target.size() - prefix - suffix);
  append_delta_size(out, base.size());
  append_delta_size(out, target.size());
  append_delta_copy(out, 0, prefix);
  append_delta_insert(out, target.substr(prefix, target.size() - prefix - suffix));
  append_delta_copy(out, base.size() - suffix, suffix);
  return out;
}

LibraryError export_git_error(std::string_view text, const platform::Cause& cause,
                              std::string_view target) {
  // libgit2 says only that a system call failed (GIT_ERROR_OS); the system's error code says which.
  if (auto refused = export_disk_refusal(platform::storage_refusal_of(cause), target,
                                         texts::git_repository_internal(text))) {
    return std::move(*refused);
  }
  if (cause.is_not_found() || platform::cause_is_permission_denied(cause)) {
    return LibraryError::input(texts::git_repository_input(text));
  }
  return LibraryError::internal(texts::git_repository_internal(text));
}

namespace {

// The failure libgit2 reports now, read before any other call can replace it; `folder` is the
// folder written, whose disk is asked when libgit2 kept no system error that says it refused.
LibraryError last_git_error(const ExportGitApi& git, std::string_view target,
                            const std::string& folder) {
  const platform::Cause os = platform::last_os_error_cause();
  const git_error* error = git.error_last();
  const std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  const bool from_system = error != nullptr && error->klass == GIT_ERROR_OS;
  // A full or read-only disk ends some failures of another class too (a template copied at init)
  // without a system error left to read: the disk itself says so then.
  if (!from_system || !platform::storage_refusal_of(os)) {
    if (auto refused = export_disk_refusal(platform::storage_refusal_of_disk_holding(folder),
                                           target, texts::git_repository_internal(text))) {
      return std::move(*refused);
    }
  }
  return export_git_error(text, from_system ? os : platform::Cause::os(0), target);
}

// The branch a new repository starts on: the person's init.defaultBranch, else "main" (libgit2's
// own default would be "master").
std::string default_branch(const ExportGitApi& git) {
  std::string branch(texts::kDefaultBranch);
  git_config* raw = nullptr;
  if (git.config_open_default(&raw) != 0) return branch;
  const GitHeld<git_config> config(raw, {git.config_free});
  git_buf value = GIT_BUF_INIT;
  if (git.config_get_string_buf(&value, config.get(), "init.defaultBranch") == 0) {
    if (value.size > 0) branch.assign(value.ptr, value.size);
    git.buf_dispose(&value);
  }
  return branch;
}

// One object as the pack will hold it.
struct KeptObject {
  GitObjectType type = GitObjectType::Blob;
  // The object's bytes, or for a change the delta that makes them from the base's.
  std::string data;
  std::optional<std::size_t> base;
  std::uint32_t depth = 0;  // changes down to a whole object
};

}  // namespace

struct ExportRepository::Parts {
  const ExportGitApi* git = nullptr;
  std::string target;  // the folder the person named, which failures name
  std::string folder;  // the work tree written, on the disk that failures ask
  GitHeld<git_repository> repository;
  std::vector<KeptObject> objects;
  std::vector<GitObjectId> ids;  // beside objects
  std::unordered_map<GitObjectId, std::size_t, ObjectIdHash> positions;

  // The object's place, kept now unless it is kept already.
  std::size_t keep(const GitObjectId& id, KeptObject object) {
    const auto [at, added] = positions.try_emplace(id, objects.size());
    if (added) {
      objects.push_back(std::move(object));
      ids.push_back(id);
    }
    return at->second;
  }
};

ExportRepository::ExportRepository(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ExportRepository::~ExportRepository() = default;

Result<std::unique_ptr<ExportRepository>, LibraryError> ExportRepository::create(
    const std::string& folder, const std::string& target) {
  const ExportGitApi* git = export_git_api();
  if (git == nullptr) {
    return unexpected(LibraryError::internal(texts::git_repository_internal(texts::kNoLibgit2)));
  }
  auto parts = std::make_unique<Parts>();
  parts->git = git;
  parts->target = target;
  parts->folder = folder;
  git_repository_init_options options;
  git->init_options_init(&options, GIT_REPOSITORY_INIT_OPTIONS_VERSION);
  const std::string branch = default_branch(*git);
  options.initial_head = branch.c_str();
  options.flags = GIT_REPOSITORY_INIT_NO_REINIT | GIT_REPOSITORY_INIT_MKDIR;
  git_repository* raw = nullptr;
  if (git->repository_init_ext(&raw, folder.c_str(), &options) != 0) {
    return unexpected(last_git_error(*git, target, folder));
  }
  parts->repository = GitHeld<git_repository>(raw, {git->repository_free});
  return std::unique_ptr<ExportRepository>(new ExportRepository(std::move(parts)));
}

GitObjectId ExportRepository::blob_store(std::string_view bytes) {
  const GitObjectId id = object_id(GitObjectType::Blob, bytes);
  if (!parts_->positions.contains(id)) {
    parts_->keep(id, KeptObject{GitObjectType::Blob, std::string(bytes), std::nullopt, 0});
  }
  return id;
}

namespace {

// The tree object's own bytes: "{octal mode} {name}\0{20-byte id}" per entry, in git's order.
std::string tree_bytes(std::span<const GitTreeItem> items) {
  std::vector<const GitTreeItem*> sorted(items.size());
  std::transform(items.begin(), items.end(), sorted.begin(),
                 [](const GitTreeItem& item) { return &item; });
  const auto before = [](const GitTreeItem* a, const GitTreeItem* b) {
    return git_tree_order(*a, *b);
  };
  // The history hands over its skills folder in order already, commit after commit.
  if (!std::is_sorted(sorted.begin(), sorted.end(), before)) {
    std::sort(sorted.begin(), sorted.end(), before);
  }
  std::string bytes;
  std::size_t size = 0;
  for (const GitTreeItem* item : sorted) size += 8 + item->name.size() + item->id.bytes.size();
  bytes.reserve(size);
  for (const GitTreeItem* item : sorted) {
    // Git writes a folder's mode without its leading zero; fsck --strict refuses "040000".
    bytes += item->mode == kGitFolderMode       ? std::string_view("40000")
             : item->mode == kGitExecutableMode ? std::string_view("100755")
                                                : std::string_view("100644");
    bytes.push_back(' ');
    bytes += item->name;
    bytes.push_back('\0');
    bytes.append(reinterpret_cast<const char*>(item->id.bytes.data()), item->id.bytes.size());
  }
  return bytes;
}

}  // namespace

GitObjectId ExportRepository::tree_store(std::span<const GitTreeItem> items) {
  std::string bytes = tree_bytes(items);
  const GitObjectId id = object_id(GitObjectType::Tree, bytes);
  if (!parts_->positions.contains(id)) {
    parts_->keep(id, KeptObject{GitObjectType::Tree, std::move(bytes), std::nullopt, 0});
  }
  return id;
}

GitObjectId ExportRepository::tree_store_after(std::span<const GitTreeItem> items,
                                               GitTreeLine& line) {
  std::string bytes = tree_bytes(items);
  const GitObjectId id = object_id(GitObjectType::Tree, bytes);
  std::size_t position = 0;
  if (const auto kept = parts_->positions.find(id); kept != parts_->positions.end()) {
    position = kept->second;
  } else {
    KeptObject object{GitObjectType::Tree, {}, std::nullopt, 0};
    if (line.object && bytes.size() >= kSmallestTreeAsChange &&
        parts_->objects[*line.object].depth < kDeepestChange) {
      std::string delta = git_delta_of(line.bytes, bytes);
      // Kept as a change only where it is much smaller: a change costs its reader the base.
      if (delta.size() < bytes.size() / 2) {
        object.data = std::move(delta);
        object.base = line.object;
        object.depth = parts_->objects[*line.object].depth + 1;
      }
    }
    if (!object.base) object.data = bytes;
    position = parts_->keep(id, std::move(object));
  }
  line.bytes = std::move(bytes);
  line.object = position;
  return id;
}

GitObjectId ExportRepository::commit_store(const std::optional<GitObjectId>& parent,
                                           const GitObjectId& tree, std::int64_t time,
                                           std::string_view message) {
  // The commit's own bytes, as git writes them for one author who is also the committer.
  const std::string who =
      fmt::format("{} <{}> {} +0000", product::kName, product::kExportEmail, time);
  std::string bytes = fmt::format("tree {}\n", hex_of(tree.bytes));
  if (parent) bytes += fmt::format("parent {}\n", hex_of(parent->bytes));
  bytes += fmt::format("author {}\ncommitter {}\n\n", who, who);
  bytes += message;
  const GitObjectId id = object_id(GitObjectType::Commit, bytes);
  parts_->keep(id, KeptObject{GitObjectType::Commit, std::move(bytes), std::nullopt, 0});
  return id;
}

namespace {

// A pack (version 2) of the objects in the order kept, each base before the changes from it.
struct WrittenPack {
  std::string bytes;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> checksums;  // CRC-32 of each entry, as the index states them
  std::array<unsigned char, 20> trailer{};
};

Result<WrittenPack, LibraryError> pack_of(const std::vector<KeptObject>& objects,
                                          platform::WorkerPool& workers) {
  // Compressing is most of the pack's time, and each object's alone: on the pool's threads.
  std::vector<std::string> compressed(objects.size());
  std::vector<char> failed(objects.size(), 0);
  workers.run_each(objects.size(), [&](std::size_t i) {
    const std::string& data = objects[i].data;
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    compressed[i].resize(size);
    if (compress2(reinterpret_cast<Bytef*>(compressed[i].data()), &size,
                  reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK) {
      failed[i] = 1;
      return;
    }
    compressed[i].resize(size);
  });
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
    return unexpected(LibraryError::internal(texts::git_repository_internal(texts::kNoCompress)));
  }
  WrittenPack pack;
  const std::size_t total = std::accumulate(
      compressed.begin(), compressed.end(), std::size_t{64},
      [](std::size_t sum, const std::string& entry) { return sum + entry.size() + 24; });
  pack.bytes.reserve(total);
  pack.bytes += "PACK";
  append_be32(pack.bytes, 2);
  append_be32(pack.bytes, static_cast<std::uint32_t>(objects.size()));
  pack.offsets.reserve(objects.size());
  pack.checksums.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const KeptObject& object = objects[i];
    const std::size_t start = pack.bytes.size();
    pack.offsets.push_back(start);
    // The entry's head: its type and its size before compression, four bits then seven at a
    // time, the lowest first.
    std::size_t size = object.data.size();
    const auto type = object.base ? kPackOffsetDelta : static_cast<std::uint8_t>(object.type);
    auto byte = static_cast<unsigned char>((type << 4) | (size & 0x0f));
    size >>= 4;
    while (size != 0) {
      pack.bytes.push_back(static_cast<char>(byte | 0x80));
      byte = static_cast<unsigned char>(size & 0x7f);
      size >>= 7;
    }
    pack.bytes.push_back(static_cast<char>(byte));
    if (object.base) {
      // How far back the base starts, most significant bits first, each continued group
      // counting from one more (git's offset encoding).
      std::uint64_t distance = start - pack.offsets[*object.base];
      std::array<unsigned char, 10> groups{};
      std::size_t at = groups.size() - 1;
      groups[at] = static_cast<unsigned char>(distance & 0x7f);
      while ((distance >>= 7) != 0) {
        --distance;
        groups[--at] = static_cast<unsigned char>(0x80 | (distance & 0x7f));
      }
      pack.bytes.append(reinterpret_cast<const char*>(groups.data()) + at, groups.size() - at);
    }
    pack.bytes += compressed[i];
    std::string().swap(compressed[i]);
    pack.checksums.push_back(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(pack.bytes.data()) + start,
              static_cast<uInt>(pack.bytes.size() - start))));
  }
  pack.trailer = sha1_of(pack.bytes);
  pack.bytes.append(reinterpret_cast<const char*>(pack.trailer.data()), pack.trailer.size());
  return pack;
}

// The pack's index (version 2): the ids in byte order with a table of where each first byte
// starts, then each one's CRC-32 and offset, offsets past 2 GiB in a table of their own.
std::string pack_index_of(const std::vector<GitObjectId>& ids, const WrittenPack& pack) {
  std::vector<std::size_t> order(ids.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return ids[a].bytes < ids[b].bytes; });
  std::string out;
  out.reserve(8 + 256 * 4 + ids.size() * 28 + 40);
  out += "\377tOc";
  append_be32(out, 2);
  std::size_t counted = 0;
  for (unsigned first = 0; first < 256; ++first) {
    while (counted < order.size() && ids[order[counted]].bytes[0] == first) ++counted;
    append_be32(out, static_cast<std::uint32_t>(counted));
  }
  for (const std::size_t i : order) {
    out.append(reinterpret_cast<const char*>(ids[i].bytes.data()), ids[i].bytes.size());
  }
  for (const std::size_t i : order) append_be32(out, pack.checksums[i]);
  constexpr std::uint64_t kLargeOffset = 0x80000000U;
  std::vector<std::uint64_t> large;
  for (const std::size_t i : order) {
    const std::uint64_t offset = pack.offsets[i];
    if (offset < kLargeOffset) {
      append_be32(out, static_cast<std::uint32_t>(offset));
    } else {
      append_be32(out, static_cast<std::uint32_t>(kLargeOffset | large.size()));
      large.push_back(offset);
    }
  }
  for (const std::uint64_t offset : large) append_be64(out, offset);
  out.append(reinterpret_cast<const char*>(pack.trailer.data()), pack.trailer.size());
  const std::array<unsigned char, 20> own = sha1_of(out);
  out.append(reinterpret_cast<const char*>(own.data()), own.size());
  return out;
}

}  // namespace

Result<void, LibraryError> ExportRepository::pack_write_head_move_and_index_write(
    const GitObjectId& commit, const GitObjectId& tree, platform::WorkerPool& workers) {
  const ExportGitApi& git = *parts_->git;
  git_repository* repository = parts_->repository.get();
  {
    // (3) The pack, then its index, named by the pack's checksum as git names them.
    KESTROM_TRY_ASSIGN(WrittenPack pack, pack_of(parts_->objects, workers));
    parts_->objects = {};
    const std::string index = pack_index_of(parts_->ids, pack);
    auto folder = platform::root_open(std::string(git.repository_path(repository)) +
                                      std::string(texts::kPackFolder));
    if (!folder) return unexpected(export_platform_error(folder.error(), parts_->target));
    const std::string name = hex_of(pack.trailer);
    for (const auto& [file, bytes] :
         {std::pair{texts::pack_file_name(name), std::string_view(pack.bytes)},
          std::pair{texts::pack_index_file_name(name), std::string_view(index)}}) {
      if (auto written = platform::write_new_file_mode_unflushed(*folder, file, bytes,
                                                                 platform::ExecutableBit::Off);
          !written) {
        return unexpected(export_platform_error(written.error(), parts_->target));
      }
    }
  }
  {
    // The branch HEAD names, created at the last commit: HEAD is unborn until now.
    git_reference* raw_head = nullptr;
    if (git.reference_lookup(&raw_head, repository, "HEAD") != 0) {
      return unexpected(last_git_error(git, parts_->target, parts_->folder));
    }
    const GitHeld<git_reference> head(raw_head, {git.reference_free});
    const char* branch = git.reference_symbolic_target(head.get());
    if (branch == nullptr) {
      return unexpected(
          LibraryError::internal(texts::git_repository_internal(texts::kHeadNotSymbolic)));
    }
    const git_oid target = oid_of(commit);
    git_reference* raw_branch = nullptr;
    if (git.reference_create(&raw_branch, repository, branch, &target, 0,
                             texts::kExportReflogMessage.data()) != 0) {
      return unexpected(last_git_error(git, parts_->target, parts_->folder));
    }
    git.reference_free(raw_branch);
  }
  const git_oid tree_oid = oid_of(tree);
  git_tree* raw_tree = nullptr;
  if (git.tree_lookup(&raw_tree, repository, &tree_oid) != 0) {
    return unexpected(last_git_error(git, parts_->target, parts_->folder));
  }
  const GitHeld<git_tree> tree_object(raw_tree, {git.tree_free});
  git_index* raw_index = nullptr;
  if (git.repository_index(&raw_index, repository) != 0)
    return unexpected(last_git_error(git, parts_->target, parts_->folder));
  const GitHeld<git_index> index(raw_index, {git.index_free});
  if (git.index_read_tree(index.get(), tree_object.get()) != 0 ||
      git.index_write(index.get()) != 0) {
    return unexpected(last_git_error(git, parts_->target, parts_->folder));
  }
  return {};
}

}  // namespace kestrom::core
