// The SKILL.md editor and its history.
//
// A save writes in this order, so that a failure never loses the content it replaces:
//   1. the replaced bytes, as a new file of the editor history (SKILL.md) or of the file history
//      (a supporting file), by atomic replacement;
//   2. the new content over the file, by atomic replacement.
// A failure in 2 leaves the history file of 1 in place; nothing prunes either history.
#include "kestrom/core/skills/editor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;

namespace {

using Path = std::filesystem::path;

// The history folder of a skill. The local id becomes a path component, so only a UUID is taken:
// anything else could name a folder outside the history.
Result<Path, LibraryError> history_folder(const EngineState& engine, std::string_view local_id) {
  if (!contracts::is_uuid(local_id)) {
    return unexpected(LibraryError::input(texts::unknown_skill(local_id)));
  }
  return library_area_folders(engine.path()).history / std::string(local_id);
}

// "{16 digits}-{uuid}.md": the only names the history writes, and the only ones it lists.
bool history_file_name(std::string_view name) {
  constexpr std::size_t kDigits = 16;
  const std::string_view suffix = texts::kHistoryFileSuffix;
  // This length check keeps the index and substr below in range. With the suffix ".md" a full name
  // has 56 characters, which leaves 56 - 16 - 1 - 3 = 36 for the UUID.
  if (name.size() <= kDigits + 1 + suffix.size() || !name.ends_with(suffix)) return false;
  if (!std::all_of(name.begin(), name.begin() + kDigits,
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  if (name[kDigits] != '-') return false;
  return contracts::is_uuid(name.substr(kDigits + 1, name.size() - kDigits - 1 - suffix.size()));
}

// The supporting-file path rule: no SKILL.md (any ASCII case), no empty, "." or ".." component,
// no '\' or ':' anywhere.
bool supporting_path_allowed(std::string_view path) {
  if (path.empty()) return false;
  if (path.find_first_of("\\:") != std::string_view::npos) return false;
  // On a file system that ignores case, "skill.md" opens the same file as SKILL.md and would get
  // round the parsing done by skill_md_save. Only the top-level name is meant: "docs/SKILL.md" is
  // longer and passes.
  const std::string_view skill_md = contracts::kSkillMdPath;
  if (path.size() == skill_md.size() &&
      std::equal(path.begin(), path.end(), skill_md.begin(), [](char a, char b) {
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
      })) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    // The empty-part test also refuses "/a", "a//b" and "a/", so an absolute path cannot replace
    // the skill folder when it is joined.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// "docs/img/a.png" gives "docs", "img" and "a.png". The result has at least one element even for
// an empty path, so callers may use back().
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Removes the folders a refused save created, the deepest first, each only when empty.
void created_folders_remove(const std::vector<Path>& created) {
  // A parent becomes empty only after its child is gone, hence the reverse order. Failures are
  // ignored: a folder that something else has filled meanwhile simply stays.
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    (void)platform::path_remove_dir(it->native());
  }
}

Result<std::string, LibraryError> read_capped(const Path& path) {
  auto read = platform::path_read_file_limited(path.native(), kEditorFileMaxBytes);
  if (!read) return unexpected(internal_error_from_platform(read.error()));
  return std::move(read->bytes);
}

}  // namespace

json::Value file_entries_json(std::span<const FileEntry> entries) {
  json::Value out = json::Value::array();
  for (const FileEntry& entry : entries) {
    json::Value item = json::Value::object();
    item.set("executable", json::Value::boolean(entry.executable));
    item.set("path", json::Value::string(entry.path));
    item.set("sha256", json::Value::string(entry.sha256));
    item.set("size", json::Value::unsigned_integer(entry.size));
    out.as_array().push_back(std::move(item));
  }
  return out;
}

json::Value skill_md_read_json(const SkillMdRead& read) {
  json::Value out = json::Value::object();
  out.set("contentHash",
          read.content_hash ? json::Value::string(*read.content_hash) : json::Value());
  out.set("files", file_entries_json(read.files));
  out.set("folder", json::Value::string(read.folder.string()));
  out.set("revision", json::Value::string(read.revision));
  out.set("text", json::Value::string(read.text));
  return out;
}

json::Value history_entry_json(const HistoryEntry& entry) {
  json::Value out = json::Value::object();
  out.set("bytes", json::Value::unsigned_integer(entry.bytes));
  out.set("revisionId", json::Value::string(entry.revision_id));
  out.set("savedAt", json::Value::integer(entry.saved_at));
  return out;
}

// The revision is the digest of the raw bytes, and skill_md_save expects it back unchanged. The
// text is a lossy UTF-8 form, so for a file with invalid UTF-8 the digest of the text differs from
// the revision.
Result<SkillMdRead, LibraryError> skill_md_read(const Path& folder) {
  auto bytes = platform::path_read_file_limited((folder / contracts::kSkillMdPath).native(),
                                                kEditorFileMaxBytes);
  if (!bytes)
    return unexpected(LibraryError::input(texts::skill_md_unreadable(bytes.error().message())));
  KESTROM_TRY_ASSIGN(auto files, folder_files_read(folder));
  SkillMdRead out;
  out.files.reserve(files.size());
  for (const FolderFile& file : files) {
    // The executable flag is fixed to false, as in folder_content_digest, because it is part of
    // the digest text and a different value would give the same files another digest.
    out.files.push_back(
        FileEntry{file.path, file.bytes.size(), false, contracts::sha256_hex(file.bytes)});
  }
  // Stays empty when the files exceed the digest limits; the read still succeeds.
  out.content_hash = content_digest(out.files);
  out.revision = contracts::sha256_hex(bytes->bytes);
  out.text = contracts::utf8_lossy(bytes->bytes);
  out.folder = folder;
  return out;
}

// Saves only if the file still has the revision the caller last read, and returns the new revision
// for the next save. Text that does not parse as a SKILL.md is refused before the skill's files
// are touched.
Result<std::string, LibraryError> skill_md_save(EngineState& engine, std::string_view local_id,
                                                std::string_view text,
                                                std::string_view expected_revision) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY(skill_md_parse(text));
  KESTROM_TRY_ASSIGN(const Path history, history_folder(engine, local_id));
  KESTROM_TRY_ASSIGN(const Path folder, skill_folder_path(engine.store(), local_id));
  const Path skill_md = folder / contracts::kSkillMdPath;

  // A linked SKILL.md would be written through to wherever it points.
  if (auto seen = platform::path_entry_details(skill_md.native());
      seen && seen->has_value() && (*seen)->symbolic_link) {
    return unexpected(LibraryError::input(std::string(texts::kEditedSkillMdIsLink)));
  }
  auto current = platform::path_read_file_limited(skill_md.native(), kEditorFileMaxBytes);
  if (!current) return unexpected(stale_error_skill_moved(current.error().message()));
  // Revisions compare as exact text: an upper-case spelling of the right digest is stale too.
  if (contracts::sha256_hex(current->bytes) != expected_revision) {
    return unexpected(LibraryError::conflict(std::string(texts::kSkillMdChangedOnDisk)));
  }
  // Unchanged text returns early, so it adds no history entry and the revision stays valid.
  if (current->bytes == text) return std::string(expected_revision);

  if (auto made = platform::path_create_dirs(history.native()); !made) {
    return unexpected(internal_error_from_platform(made.error()));
  }
  contracts::RandomSource& random = engine.store().random();
  // A clock before the epoch is raised to 0, because a minus sign would break the 16 digits that
  // history_file_name demands.
  const std::int64_t now = std::max<std::int64_t>(engine.store().clock().now_millis(), 0);
  // The time is padded with zeros: 1700000000000 becomes "0001700000000000". The random id keeps
  // two saves within the same millisecond apart.
  const std::string name =
      fmt::format("{:016}-{}{}", now, contracts::new_random_id(random), texts::kHistoryFileSuffix);
  KESTROM_TRY(file_replace_via_temp(history / name, current->bytes, random));
  KESTROM_TRY(file_replace_via_temp(skill_md, text, random));
  return contracts::sha256_hex(text);
}

// An expected digest means the caller is replacing a file it has read; no digest means it is
// creating a new one. Folders missing on the way are created first and removed again when a later
// check refuses the save.
Result<std::string, LibraryError> skill_file_save(EngineState& engine, std::string_view local_id,
                                                  std::string_view relative_path,
                                                  std::string_view content,
                                                  const std::optional<std::string>& expected) {
  KESTROM_TRY(journals_require_settled(engine));
  if (!supporting_path_allowed(relative_path)) {
    return unexpected(LibraryError::input(std::string(texts::kOnlySupportingFiles)));
  }
  KESTROM_TRY_ASSIGN(const Path folder, skill_folder_path(engine.store(), local_id));
  auto resolved_root = platform::path_resolve(folder.native());
  if (!resolved_root) {
    return unexpected(LibraryError::conflict(resolved_root.error().message()));
  }
  // The root is resolved so that the containment check further down compares two resolved paths.
  // Otherwise a skill folder reached through a link would seem to lie elsewhere.
  const Path root(*resolved_root);

  const std::vector<std::string> components = split_components(relative_path);
  std::vector<Path> created;
  Path reached = root;
  // Stops before the last component, which is the file name. For "docs/img/a.png" it visits "docs"
  // and "docs/img"; for "a.png" it does not run and reached stays the root.
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    reached /= components[i];
    auto seen = platform::path_entry_details(reached.native());
    if (!seen) {
      created_folders_remove(created);
      return unexpected(internal_error_from_platform(seen.error()));
    }
    if (!seen->has_value()) {
      if (auto made = platform::path_create_dir(reached.native()); !made) {
        created_folders_remove(created);
        return unexpected(internal_error_from_platform(made.error()));
      }
      // Only folders made by this call are recorded, so the cleanup does not touch an empty folder
      // that was there before.
      created.push_back(reached);
      // Nothing was found here, so the checks below must be skipped: they read the details that
      // seen does not hold.
      continue;
    }
    // A link in the middle of the path could lead the write out of the skill, so it is refused
    // even if it points to a folder inside.
    if ((*seen)->symbolic_link) {
      created_folders_remove(created);
      return unexpected(LibraryError::input(texts::link_inside_skill(reached.string())));
    }
    if ((*seen)->kind != platform::EntryKind::Directory) {
      created_folders_remove(created);
      return unexpected(LibraryError::input(texts::file_not_folder(reached.string())));
    }
  }
  // The folders were looked at one by one; the resolved result must still lie in the skill.
  auto resolved = platform::path_resolve(reached.native());
  if (!resolved || !path_starts_with(Path(*resolved), root)) {
    created_folders_remove(created);
    return unexpected(LibraryError::input(std::string(texts::kFileOutsideSkill)));
  }
  const Path target = Path(*resolved) / components.back();

  // From here on a refused check goes through this helper, which removes the created folders
  // before it passes the error on.
  auto refuse = [&](LibraryError error) {
    created_folders_remove(created);
    return unexpected(std::move(error));
  };
  auto stale = [&] {
    return refuse(LibraryError::conflict(std::string(texts::kFileChangedOnDisk)));
  };
  contracts::RandomSource& random = engine.store().random();
  auto seen = platform::path_entry_details(target.native());
  if (seen && seen->has_value()) {
    const platform::PathEntryDetails& entry = **seen;
    if (entry.symbolic_link)
      return refuse(LibraryError::input(std::string(texts::kLinksNotEdited)));
    if (entry.kind == platform::EntryKind::Directory) {
      return refuse(LibraryError::input(std::string(texts::kOnlyFilesSaved)));
    }
    // A fifo or device is refused by the capped read without being opened.
    auto bytes = read_capped(target);
    if (!bytes) return refuse(bytes.error());
    // An existing file with no expected digest is also stale, so a caller that meant to create a
    // file cannot overwrite one it has not seen.
    if (!expected || *expected != contracts::sha256_hex(*bytes)) return stale();
    // Each backup gets a folder of its own with a random name, so the file keeps its own name and
    // earlier backups with that name are not replaced.
    const Path backup = engine.path() / std::string(kLibraryFolder) /
                        std::string(texts::kFileHistoryFolder) / contracts::new_random_id(random) /
                        components.back();
    KESTROM_TRY(file_replace_via_temp(backup, *bytes, random));
  } else if (expected) {
    // The caller expected a file but no entry was found, for instance because it was deleted since
    // it was read. It is not silently created again.
    return stale();
  }
  // Unlike skill_md_save, there is no early return for equal content: saving the same bytes again
  // still writes a backup.
  KESTROM_TRY(file_replace_via_temp(target, content, random));
  return contracts::sha256_hex(content);
}

// Lists the saved versions from file names and sizes alone; no content is read.
Result<std::vector<HistoryEntry>, LibraryError> editor_history_list(EngineState& engine,
                                                                    std::string_view local_id) {
  KESTROM_TRY_ASSIGN(const Path history, history_folder(engine, local_id));
  auto seen = platform::path_entry_details(history.native());
  // The folder is only created by the first save that replaces something, so its absence means an
  // empty history, not an error.
  if (seen && !seen->has_value()) return std::vector<HistoryEntry>{};
  auto entries = platform::path_list_dir(history.native());
  if (!entries) {
    return unexpected(LibraryError::internal(texts::history_not_listed(entries.error().message())));
  }
  std::vector<HistoryEntry> out;
  for (const auto& entry : *entries) {
    // Other files in the folder, such as leftovers with another name, are passed over without an
    // error.
    if (!history_file_name(entry.name)) continue;
    auto details = platform::path_entry_details((history / entry.name).native());
    // An entry that vanishes between the listing and this look fails the whole call instead of
    // leaving a gap in the history.
    if (!details || !details->has_value()) {
      const std::string error = details ? std::string("missing") : details.error().message();
      return unexpected(LibraryError::internal(texts::history_entry_unreadable(error)));
    }
    HistoryEntry item;
    // The id is the file name without its suffix; skill_revision_get adds the suffix again to find
    // the file.
    item.revision_id = entry.name.substr(0, entry.name.size() - texts::kHistoryFileSuffix.size());
    // history_file_name has already checked these 16 characters as digits, and 16 digits fit in 64
    // bits, so the parse cannot fail and its result is not tested.
    std::from_chars(entry.name.data(), entry.name.data() + 16, item.saved_at);
    item.bytes = (*details)->size;
    out.push_back(std::move(item));
  }
  // Newest first. Versions saved in the same millisecond keep the order in which the directory was
  // listed.
  std::stable_sort(out.begin(), out.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    return a.saved_at > b.saved_at;
  });
  return out;
}

// Reads one saved version back as text without changing the current SKILL.md; restoring it takes a
// separate save.
Result<std::string, LibraryError> skill_revision_get(EngineState& engine, std::string_view local_id,
                                                     std::string_view revision_id) {
  // The id becomes part of a path, so separators, drive colons and ".." are refused before any
  // path is built from it.
  if (revision_id.find_first_of("/\\:") != std::string_view::npos ||
      revision_id.find("..") != std::string_view::npos) {
    return unexpected(LibraryError::input(std::string(texts::kInvalidRevision)));
  }
  KESTROM_TRY_ASSIGN(const Path history, history_folder(engine, local_id));
  const std::string name = std::string(revision_id) + std::string(texts::kHistoryFileSuffix);
  // Only what the history lists can be read back.
  if (!history_file_name(name)) {
    return unexpected(LibraryError::input(std::string(texts::kUnknownRevision)));
  }
  auto read = platform::path_read_file_limited((history / name).native(), kEditorFileMaxBytes);
  // A well-formed id whose file cannot be read gives the same answer as a malformed one.
  if (!read) return unexpected(LibraryError::input(std::string(texts::kUnknownRevision)));
  // Bytes that are not valid UTF-8 are replaced here, so the text can differ from the stored file.
  return contracts::utf8_lossy(read->bytes);
}

}  // namespace kestrom::core
