// Folder scans: the files of a skill folder, links below it, entries by name, found skill folders.
#include <algorithm>
#include <cerrno>

#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;

namespace {

using Path = std::filesystem::path;

LibraryError internal_from(const platform::PlatformError& error) {
  return LibraryError::internal(error.message());
}

// The path below `folder` as "/"-separated text (the full path when it does not lie below).
std::string relative_text(const Path& folder, const Path& path) {
  std::string text =
      path_starts_with(path, folder) ? path.lexically_relative(folder).string() : path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool regular_file_following(const Path& path) {
  auto resolved = platform::path_resolve(path.native());
  if (!resolved) return false;
  auto details = platform::path_entry_details(*resolved);
  return details && details->has_value() && (*details)->kind == platform::EntryKind::File;
}

}  // namespace

Result<std::vector<FolderFile>, LibraryError> folder_files_read(const Path& folder) {
  std::vector<FolderFile> out;
  std::uint64_t total = 0;
  std::vector<Path> stack{folder};
  while (!stack.empty()) {
    const Path current = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::path_list_dir(current.native());
    if (!entries) return unexpected(internal_from(entries.error()));
    for (const auto& entry : *entries) {
      const Path path = current / entry.name;
      // Look before opening: a link is passed over, and anything but a folder or a regular file
      // (a fifo would block the reader, a device never end) fails the read unopened.
      auto details = platform::path_entry_details(path.native());
      if (!details) return unexpected(internal_from(details.error()));
      if (!details->has_value()) {
        return unexpected(internal_from(platform::PlatformError::io(
            platform::op::kStat, path.string(), platform::Cause::os(ENOENT))));
      }
      const platform::PathEntryDetails& seen = **details;
      if (seen.symbolic_link) continue;
      if (seen.kind == platform::EntryKind::Directory) {
        stack.push_back(path);
        continue;
      }
      // Each read is capped before it starts, so one huge file cannot exhaust memory.
      const std::uint64_t limit =
          std::min(contracts::kMaxFileBytes, contracts::kMaxBundleBytes - total);
      auto read = platform::path_read_file_limited(path.native(), limit);
      if (!read) return unexpected(internal_from(read.error()));
      total += read->bytes.size();
      out.push_back(FolderFile{relative_text(folder, path), std::move(read->bytes), false});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const FolderFile& a, const FolderFile& b) { return a.path < b.path; });
  return out;
}

Result<bool, platform::PlatformError> folder_contains_links(const Path& folder) {
  auto entries = platform::path_list_dir(folder.native());
  if (!entries) return unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const Path path = folder / entry.name;
    auto details = platform::path_entry_details(path.native());
    if (!details) return unexpected(std::move(details.error()));
    if (!details->has_value()) continue;
    if ((*details)->symbolic_link) return true;
    if ((*details)->kind == platform::EntryKind::Directory) {
      KESTROM_TRY_ASSIGN(const bool below, folder_contains_links(path));
      if (below) return true;
    }
  }
  return false;
}

std::optional<Path> folder_entry_by_name_ci(const Path& folder, std::string_view name) {
  const std::string key = name_compare_key(name);
  auto entries = platform::path_list_dir(folder.native());
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (name_compare_key(entry.name) == key) return folder / entry.name;
  }
  return std::nullopt;
}

void skill_folders_find(const Path& folder, std::string_view relative, std::size_t depth,
                        const Path& root, std::set<Path>& visited,
                        std::vector<FoundSkillFolder>& found) {
  if (depth >= 16) return;
  const Path canonical = canonical_or_self(folder);
  if (!visited.insert(canonical).second) return;
  if (!relative.empty() && regular_file_following(folder / contracts::kSkillMdPath)) {
    found.push_back(FoundSkillFolder{std::string(relative), canonical});
    return;
  }
  auto entries = platform::path_list_dir(folder.native());
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.name.empty() || entry.name.front() == '.') continue;
    const std::string child =
        relative.empty() ? entry.name : std::string(relative) + "/" + entry.name;
    const Path path = folder / entry.name;
    auto details = platform::path_entry_details(path.native());
    if (!details || !details->has_value()) continue;
    if ((*details)->symbolic_link) {
      const Path target = canonical_or_self(path);
      if (path_starts_with(target, root) &&
          regular_file_following(target / contracts::kSkillMdPath) &&
          visited.insert(target).second) {
        found.push_back(FoundSkillFolder{child, target});
      }
    } else if ((*details)->kind == platform::EntryKind::Directory) {
      skill_folders_find(path, child, depth + 1, root, visited, found);
    }
  }
}

Result<bool, LibraryError> entry_in_git_checkout(const Path& folder, std::string_view name) {
  auto root = platform::root_open(folder.native());
  if (!root) return unexpected(library_error_from_platform(root.error()));
  // The index-aware check: a repository that merely holds the folder does not make it managed.
  return folder_in_git_checkout(*root, name);
}

Result<std::string, LibraryError> folder_witness(const Path& path) {
  const Path name = path.filename();
  const Path parent = path.parent_path();
  if (name.empty() || name == "." || name == ".." || parent.empty() || parent == path) {
    return unexpected(LibraryError::input(texts::not_a_folder(path.string())));
  }
  auto root = platform::root_open(parent.native());
  if (!root) return unexpected(library_error_from_platform(root.error()));
  auto identity = platform::entry_identity(*root, name.native());
  if (!identity) return unexpected(library_error_from_platform(identity.error()));
  if (!identity->has_value()) return std::string(texts::kMissingWitness);
  return platform::file_identity_format(**identity);
}

LibraryError folder_changed_error(const Path& path, const platform::PlatformError& error) {
  if (error.is_not_found()) {
    return LibraryError::conflict(texts::changed_while_checked(path.string()));
  }
  return LibraryError::internal(texts::path_error(path.string(), error.message()));
}

// Order of a replacement:
//  1. The temporary sibling is created create-only and never through a link, so a name planted
//     beforehand (a link to another file) is refused instead of written through.
//  2. Its bytes are flushed before any name points at them.
//  3. It gets the old file's permission bits, then is renamed over the destination.
//  4. The folder is flushed, so the rename survives a crash.
Result<void, LibraryError> file_replace_via_temp(const Path& destination, std::string_view bytes,
                                                 contracts::RandomSource& random) {
  const Path parent = destination.parent_path();
  if (parent.empty() || destination.filename().empty()) {
    return unexpected(LibraryError::input(std::string(texts::kNoParentFolder)));
  }
  if (auto made = platform::path_create_dirs(parent.native()); !made) {
    return unexpected(LibraryError::internal(made.error().message()));
  }
  std::string name(texts::kTemporaryPrefix);
  name += contracts::new_random_id(random);
  name += texts::kTemporarySuffix;
  const Path temporary = parent / name;

  std::uint32_t mode = 0644;
  if (auto resolved = platform::path_resolve(destination.native())) {
    if (auto details = platform::path_entry_details(*resolved); details && details->has_value()) {
      mode = (*details)->mode;
    }
  }
  auto fail = [&](const platform::PlatformError& error) {
    (void)platform::path_remove_file(temporary.native());
    return unexpected(
        LibraryError::internal(texts::path_error(destination.string(), error.message())));
  };
  if (auto written = platform::path_write_new_file(temporary.native(), bytes, mode); !written) {
    // Nothing of ours is at the name when the create itself was refused.
    const platform::Cause& cause = written.error().cause();
    if (cause.kind() == platform::Cause::Kind::AlreadyExists || cause.code() == EEXIST) {
      return unexpected(LibraryError::internal(
          texts::path_error(destination.string(), written.error().message())));
    }
    return fail(written.error());
  }
  if (auto moded = platform::path_set_mode(temporary.native(), mode); !moded) {
    return fail(moded.error());
  }
  if (auto replaced = platform::path_replace_file(temporary.native(), destination.native());
      !replaced) {
    return fail(replaced.error());
  }
  if (auto flushed = platform::path_flush_dir(parent.native()); !flushed) {
    return unexpected(
        LibraryError::internal(texts::path_error(destination.string(), flushed.error().message())));
  }
  return {};
}

std::pair<std::vector<std::string>, std::vector<std::string>> pattern_entries_split(
    std::span<const std::string> texts) {
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& text : texts) {
    const bool pattern = !text.empty() && (text[0] == '!' || text[0] == '+' || text[0] == '-');
    (pattern ? out.first : out.second).push_back(text);
  }
  return out;
}

}  // namespace kestrom::core

namespace kestrom::core {

contracts::AgentLink link_object_witness(const std::filesystem::path& link,
                                         const std::filesystem::path& target) {
  contracts::AgentLink out{link, target, std::nullopt};
  const std::filesystem::path name = link.filename();
  const std::filesystem::path parent = link.parent_path();
  if (name.empty() || parent.empty() || parent == link) return out;
  if (!contracts::is_valid_utf8(name.native())) return out;
  auto root = platform::root_open(parent.native());
  if (!root) return out;
  auto identity = platform::entry_identity(*root, name.native());
  if (identity && identity->has_value()) out.identity = platform::file_identity_format(**identity);
  return out;
}

}  // namespace kestrom::core
