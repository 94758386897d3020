// Folder scans: the files of a skill folder, links below it, entries by name, found skill folders.
#include <algorithm>

#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/replace.hpp"
#include "kestrom/platform/root.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;

namespace {

using Path = std::filesystem::path;

// The path below `folder` as "/"-separated text (the full path when it does not lie below).
std::string relative_text(const Path& folder, const Path& path) {
  // The prefix is removed by text alone, without asking the disk: /s/foo/docs/a.md below /s/foo
  // becomes docs/a.md.
  std::string text =
      path_starts_with(path, folder) ? path.lexically_relative(folder).string() : path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

}  // namespace

// Walks the tree with a stack of its own instead of recursion. The result is all or nothing: the
// first failed listing, examination or read ends the call and drops what was gathered. An empty
// folder gives an empty list.
Result<std::vector<FolderFile>, LibraryError> folder_files_read(const Path& folder) {
  std::vector<FolderFile> out;
  std::uint64_t total = 0;
  std::vector<Path> stack{folder};
  while (!stack.empty()) {
    // The path is moved out, not referenced: pop_back destroys the element, and the push_back
    // below may move the whole stack.
    const Path current = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::path_list_dir(current.native());
    if (!entries) return unexpected(internal_error_from_platform(entries.error()));
    for (const auto& entry : *entries) {
      const Path path = current / entry.name;
      // Look before opening: a link is passed over, and anything but a folder or a regular file
      // (a fifo would block the reader, a device never end) fails the read unopened.
      auto details = platform::path_entry_details(path.native());
      if (!details) return unexpected(internal_error_from_platform(details.error()));
      // An entry that was listed but has gone by now is an error, so a folder changing during the
      // walk does not pass for a complete one with fewer files.
      if (!details->has_value()) {
        return unexpected(internal_error_from_platform(platform::PlatformError::io(
            platform::op::kStat, path.string(), platform::Cause::not_found())));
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
      // The limit is the smaller of the per-file cap and what is left of the bundle. The unsigned
      // subtraction cannot wrap while total stays within kMaxBundleBytes, which holds as long as a
      // read returns no more than its limit. With 10 bytes left, a file of 4 leaves 6 for the
      // next.
      auto read = platform::path_read_file_limited(path.native(), limit);
      if (!read) return unexpected(internal_error_from_platform(read.error()));
      total += read->bytes.size();
      out.push_back(FolderFile{relative_text(folder, path), std::move(read->bytes), false});
    }
  }
  // Folders are taken from the stack last in, first out, so the gathered order means nothing.
  // Sorting by path makes the list the same for the same files; the comparison is by bytes, so
  // "B.md" comes before "a.md".
  std::sort(out.begin(), out.end(),
            [](const FolderFile& a, const FolderFile& b) { return a.path < b.path; });
  return out;
}

// Stops at the first link found anywhere below. The folder itself is not examined, only its
// entries, and one that vanishes meanwhile is skipped here, where folder_files_read would fail.
Result<bool, platform::PlatformError> folder_contains_links(const Path& folder) {
  auto entries = platform::path_list_dir(folder.native());
  if (!entries) return unexpected(std::move(entries.error()));
  for (const auto& entry : *entries) {
    const Path path = folder / entry.name;
    auto details = platform::path_entry_details(path.native());
    if (!details) return unexpected(std::move(details.error()));
    if (!details->has_value()) continue;
    // Tested before the kind, so a link is reported and never descended into.
    if ((*details)->symbolic_link) return true;
    if ((*details)->kind == platform::EntryKind::Directory) {
      KESTROM_TRY_ASSIGN(const bool below, folder_contains_links(path));
      if (below) return true;
    }
  }
  return false;
}

// Lists the folder instead of probing the path, so the result carries the spelling on disk. The
// first match in listing order wins, and an unreadable folder gives the same empty answer as no
// match.
std::optional<Path> folder_entry_by_name_ci(const Path& folder, std::string_view name) {
  const std::string key = name_compare_key(name);
  auto entries = platform::path_list_dir(folder.native());
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (name_compare_key(entry.name) == key) return folder / entry.name;
  }
  return std::nullopt;
}

// Gathers skill folders into `found`, passing silently over what cannot be read. `relative` is
// empty only for the starting folder, and `visited` is shared by the whole recursion. `root`
// should be a resolved path, since resolved link targets are compared with it.
void skill_folders_find(const Path& folder, std::string_view relative, std::size_t depth,
                        const Path& root, std::set<Path>& visited,
                        std::vector<FoundSkillFolder>& found) {
  // Starting from depth 0, folders down to 15 levels below are searched and deeper ones are not
  // entered.
  if (depth >= 16) return;
  const Path canonical = platform::path_resolved_or_given(folder.native());
  // The insertion is also the test: a folder reached by a second way ends here, so it is reported
  // once, under the relative path that came first.
  if (!visited.insert(canonical).second) return;
  // The starting folder is never reported, even with a SKILL.md of its own. A skill found further
  // down ends the descent, so skills nested inside it are not listed.
  if (!relative.empty() &&
      platform::path_is_file_following((folder / contracts::kSkillMdPath).native())) {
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
      const Path target = platform::path_resolved_or_given(path.native());
      // A link counts only when its target lies under root and is itself a skill; a link to a
      // folder of skills is not walked. The insertion stands last on purpose: a target refused by
      // the earlier tests stays unvisited and can still be searched when met as a plain folder.
      if (path_starts_with(target, root) &&
          platform::path_is_file_following((target / contracts::kSkillMdPath).native()) &&
          visited.insert(target).second) {
        found.push_back(FoundSkillFolder{child, target});
      }
    } else if ((*details)->kind == platform::EntryKind::Directory) {
      skill_folders_find(path, child, depth + 1, root, visited, found);
    }
  }
}

Result<bool, LibraryError> entry_in_git_checkout(const Path& folder, std::string_view name) {
  KESTROM_TRY_ASSIGN(
      auto root, platform::root_open(folder.native()).transform_error(library_error_from_platform));
  // The index-aware check: a repository that merely holds the folder does not make it managed.
  return folder_in_git_checkout(root, name);
}

// Gives the identity of the entry as text, so that two witnesses can be compared. A missing entry
// is an answer with a fixed text of its own, not an error.
Result<std::string, LibraryError> folder_witness(const Path& path) {
  const Path name = path.filename();
  const Path parent = path.parent_path();
  // The entry is looked up by name in its opened parent, so both parts must exist: "skills" has no
  // parent, and "a/b/" has an empty file name.
  if (name.empty() || name == "." || name == ".." || parent.empty() || parent == path) {
    return unexpected(LibraryError::input(texts::not_a_folder(path.string())));
  }
  KESTROM_TRY_ASSIGN(
      auto root, platform::root_open(parent.native()).transform_error(library_error_from_platform));
  KESTROM_TRY_ASSIGN(
      auto identity,
      platform::entry_identity(root, name.native()).transform_error(library_error_from_platform));
  if (!identity) return std::string(texts::kMissingWitness);
  return platform::file_identity_format(*identity);
}

// Not found while a folder is being checked means it went away meanwhile, which is reported as a
// conflict; other failures are internal errors naming the path.
LibraryError folder_changed_error(const Path& path, const platform::PlatformError& error) {
  if (error.is_not_found()) {
    return LibraryError::conflict(texts::changed_while_checked(path.string()));
  }
  return LibraryError::internal(texts::path_error(path.string(), error.message()));
}

// The replacement itself is the platform's (kestrom/platform/replace.hpp states its order): the
// temporary sibling is created create-only and never through a link, and the file keeps the
// permission bits of the one it replaces.
Result<void, LibraryError> file_replace_via_temp(const Path& destination, std::string_view bytes,
                                                 contracts::RandomSource& random) {
  const Path parent = destination.parent_path();
  // Refuses "a.md", which has no parent, and "dir/", which has no file name, before the disk is
  // touched.
  if (parent.empty() || destination.filename().empty()) {
    return unexpected(LibraryError::input(std::string(texts::kNoParentFolder)));
  }
  // The temporary sibling needs the folder to exist. Folders made here stay if the replacement
  // then fails.
  if (auto made = platform::path_create_dirs(parent.native()); !made) {
    return unexpected(LibraryError::internal(made.error().message()));
  }
  const platform::ReplaceOptions options{.tag = platform::kFileReplaceTag,
                                         .mode = 0644,
                                         .random = &random,
                                         .mode_rule = platform::ReplacedMode::KeptFromExisting};
  if (auto replaced = platform::path_replace_file_atomically(destination.native(), bytes, options);
      !replaced) {
    return unexpected(LibraryError::internal(
        texts::path_error(destination.string(), replaced.error().message())));
  }
  return {};
}

// Patterns go first, plain entries second, both in their given order and with the sign kept: "a",
// "!b", "", "+c" give {"!b", "+c"} and {"a", ""}.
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

// Reports no failure: link and target are always filled in, and an identity left empty means that
// it could not be learned.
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
