// The SKILL.md editor: reading a skill's SKILL.md with its revision and files, saving SKILL.md
// and supporting files against the revision the client last read, the editor history of
// replaced SKILL.md versions, and the content digest of a skill's files.
//
// A revision is sha256_hex of a file's bytes as stored. Saves are not journals: each writes at
// most two files, each by atomic replacement, the replaced content first, so a save that fails
// part way keeps the old content in the history and the file as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::core {

class EngineState;

// ---- the editor ------------------------------------------------------------------------------

// One file of a skill as the editor describes it.
struct FileEntry {
  std::string path;  // '/'-separated, relative to the skill folder
  std::uint64_t size = 0;
  bool executable = false;
  std::string sha256;  // its revision
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

struct SkillMdRead {
  std::string text;  // the bytes read as UTF-8, invalid sequences replaced by U+FFFD
  std::string revision;
  std::optional<std::string> content_hash;
  std::vector<FileEntry> files;  // every regular file, by path bytes; none executable
  std::filesystem::path folder;
};

// One replaced SKILL.md version of the editor history.
struct HistoryEntry {
  std::string revision_id;  // the file name without ".md"
  std::int64_t saved_at = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The most a SKILL.md or supporting file the editor reads may hold.
inline constexpr std::uint64_t kEditorFileMaxBytes = 4'194'304;

// {"executable","path","sha256","size"} per entry, in entry order.
contracts::json::Value file_entries_json(std::span<const FileEntry> entries);
// {"contentHash","files","folder","revision","text"}.
contracts::json::Value skill_md_read_json(const SkillMdRead& read);
// {"bytes","revisionId","savedAt"}.
contracts::json::Value history_entry_json(const HistoryEntry& entry);

// Reads the folder's SKILL.md (Input "SKILL.md: {error}") and its files (folder_files_read).
Result<SkillMdRead, LibraryError> skill_md_read(const std::filesystem::path& folder);

// Saves a new SKILL.md text of the skill when its file still has `expected_revision` (Conflict
// otherwise): the replaced bytes go to the editor history first. The new text must parse; an
// unchanged text writes nothing. Returns the revision after the call.
Result<std::string, LibraryError> skill_md_save(EngineState& engine, std::string_view local_id,
                                                std::string_view text,
                                                std::string_view expected_revision);

// Saves one supporting file (a '/'-separated path inside the skill, never SKILL.md itself),
// creating the folders on the way; an existing file needs its revision, a new one none. The
// replaced bytes go to the file history first. Returns the new content's revision.
Result<std::string, LibraryError> skill_file_save(EngineState& engine, std::string_view local_id,
                                                  std::string_view relative_path,
                                                  std::string_view content,
                                                  const std::optional<std::string>& expected);

// The skill's history entries, newest first; only files named "{16 digits}-{uuid}.md" count.
Result<std::vector<HistoryEntry>, LibraryError> editor_history_list(EngineState& engine,
                                                                    std::string_view local_id);

// The text of one saved version (invalid UTF-8 replaced by U+FFFD).
Result<std::string, LibraryError> skill_revision_get(EngineState& engine, std::string_view local_id,
                                                     std::string_view revision_id);

// ---- content digests -------------------------------------------------------------------------

// The most files and bytes a content digest covers; more gives none.
inline constexpr std::size_t kContentDigestMaxFiles = 512;
inline constexpr std::uint64_t kContentDigestMaxBytes = 33'554'432;

// sha256_hex of one line per file in path byte order, "{path}\0{x|-}\0{size}\0{sha256}\n",
// leaving out paths with an ignored component; none past the limits above.
std::optional<std::string> content_digest(std::span<const FileEntry> entries);

// The content digest of the files below the folder, links skipped and ignored names not entered;
// none when anything cannot be listed or read, when an entry is neither a file, a folder nor a
// link, or past the limits (checked before each file is read).
std::optional<std::string> folder_content_digest(const std::filesystem::path& folder);

}  // namespace kestrom::core
