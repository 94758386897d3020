// The content digest of a skill's files: the same files give the same digest wherever the skill
// lies, which is how skills with the same content are found.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/skills/editor.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {

namespace {

using Path = std::filesystem::path;

// Tests each component, so a file below an ignored folder is ignored too. For "a/b" it tests "a"
// and then "b"; at the last component slash is npos and substr cuts the length at the end of the
// path.
bool has_ignored_component(std::string_view path) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (contracts::is_ignored_entry_name(path.substr(start, slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Stops at the largest value instead of wrapping. A wrapped total would be small and would pass
// the size limit. The comparison subtracts from the maximum, so it cannot overflow itself.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

// Returns no digest once the kept files exceed the count or byte limit; reaching either limit
// exactly is still allowed. Ignored entries are passed over first and count towards neither.
std::optional<std::string> content_digest(std::span<const FileEntry> entries) {
  std::vector<const FileEntry*> kept;
  std::uint64_t total = 0;
  for (const FileEntry& entry : entries) {
    if (has_ignored_component(entry.path)) continue;
    if (kept.size() == kContentDigestMaxFiles) return std::nullopt;
    kept.push_back(&entry);
    total = saturating_add(total, entry.size);
    if (total > kContentDigestMaxBytes) return std::nullopt;
  }
  // Sorting by path makes the digest independent of the order in which the entries were collected.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const FileEntry* a, const FileEntry* b) { return a->path < b->path; });
  std::string text;
  for (const FileEntry* entry : kept) {
    // Each file becomes path, flag, size and hash, parted by NUL and ended by a newline. A path
    // cannot contain NUL, so neighbouring fields cannot run together. Changing this format changes
    // the digest of every skill.
    text += entry->path;
    text += '\0';
    text += entry->executable ? 'x' : '-';
    text += '\0';
    text += fmt::format("{}", entry->size);
    text += '\0';
    text += entry->sha256;
    text += '\n';
  }
  return contracts::sha256_hex(text);
}

// Walks the tree with an explicit stack; the visiting order does not matter because content_digest
// sorts. An unreadable entry gives no digest at all rather than one of a partial set.
std::optional<std::string> folder_content_digest(const Path& folder) {
  std::vector<FileEntry> kept;
  std::uint64_t total = 0;
  std::vector<std::pair<Path, std::string>> stack{{folder, std::string()}};
  while (!stack.empty()) {
    auto [current, relative] = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::path_list_dir(current.native());
    if (!entries) return std::nullopt;
    for (const auto& listed : *entries) {
      const std::string name = contracts::utf8_lossy(listed.name);
      if (contracts::is_ignored_entry_name(name)) continue;
      // The path on disk uses the raw name, while the digest uses its lossy UTF-8 form.
      const Path path = current / listed.name;
      auto seen = platform::path_entry_details(path.native());
      if (!seen || !seen->has_value()) return std::nullopt;
      const platform::PathEntryDetails& entry = **seen;
      const std::string child = relative.empty() ? name : relative + "/" + name;
      // Links are neither followed nor hashed, so they do not affect the digest and cannot lead
      // the walk into a loop.
      if (entry.symbolic_link) continue;
      if (entry.kind == platform::EntryKind::Directory) {
        stack.emplace_back(path, child);
        continue;
      }
      // A fifo would block the reader and a device never end: neither is opened.
      if (entry.kind != platform::EntryKind::File) return std::nullopt;
      if (kept.size() == kContentDigestMaxFiles) return std::nullopt;
      if (saturating_add(total, entry.size) > kContentDigestMaxBytes) return std::nullopt;
      // The read is capped at what the total still allows, so a file that grew is not read whole.
      auto read = platform::path_read_file_limited(path.native(), kContentDigestMaxBytes - total);
      if (!read) return std::nullopt;
      // The bytes actually read are counted, not the size seen earlier. The total stays within the
      // limit, so the subtraction in the read cap cannot go below zero.
      total = saturating_add(total, read->bytes.size());
      if (total > kContentDigestMaxBytes) return std::nullopt;
      kept.push_back(
          FileEntry{child, read->bytes.size(), false, contracts::sha256_hex(read->bytes)});
    }
  }
  return content_digest(kept);
}

}  // namespace kestrom::core
