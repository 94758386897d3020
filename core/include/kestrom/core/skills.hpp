// Skill management: the names of skills, the paths, folders and witnesses the library code
// compares and scans, and the records of skills and their metadata. The operations have headers
// of their own: the inventory (skills/inventory.hpp), adding, removing, restoring and renaming
// (skills/operations.hpp), the editor (skills/editor.hpp), upstream updates (skills/upstream.hpp),
// and the journal steps the agents and the library setup record (skills/agent_steps.hpp,
// skills/journal_steps.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/destination_review.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::contracts {
struct AgentLink;
struct SkillMeta;
}  // namespace kestrom::contracts

namespace kestrom::core {

class EngineState;
class Journal;
class StateStore;
struct Sql;

// ---- SKILL.md and names --------------------------------------------------------------------

// The front matter and body of a SKILL.md text.
struct SkillMdParts {
  std::string name;         // trimmed, never empty
  std::string description;  // trimmed, never empty
  std::string body;         // after the closing --- line, line ends as LF
  friend bool operator==(const SkillMdParts&, const SkillMdParts&) = default;
};

// Reads the top-level key: value lines between the two --- lines (not a YAML parser: indented
// lines continue the last key, block markers only announce them, one pair of matching outer
// quotes goes). Input when the fences or a non-blank name and description are missing.
Result<SkillMdParts, LibraryError> skill_md_parse(std::string_view text);

// The name and description skill_md_parse reads, or its refusal, without the body.
struct SkillMdFront {
  std::string name;
  std::string description;
  friend bool operator==(const SkillMdFront&, const SkillMdFront&) = default;
};
Result<SkillMdFront, LibraryError> skill_md_front_parse(std::string_view text);

// The text with its first top-level "name:" line replaced by "name: " and the new name, byte for
// byte; that line's continuation lines become empty lines; every other byte stays.
Result<std::string, LibraryError> skill_md_set_name(std::string_view text,
                                                    std::string_view new_name);

// Lower case (full mapping), split at every character that is neither Alphabetic nor a number,
// empty pieces dropped, joined with "-". May be empty and may hold non-ASCII letters.
std::string slugify_name(std::string_view display_name);

// The recorded install name when it is not empty, else the slug of the display name, else
// "skill". Never empty.
std::string install_name_for(const std::optional<std::string>& recorded_install_name,
                             std::string_view display_name);

// Refuses Windows device names (by the stem before the first ".", ASCII case ignored) and names
// longer than 64 bytes.
Result<void, LibraryError> reserved_name_check(std::string_view folder_name);

// NFC, then full lower case: two names with equal keys are one name (no accent folding).
std::string name_compare_key(std::string_view name);

// The full Unicode lower-case mapping alone, without normalization.
std::string text_lower_full(std::string_view text);

// Absent, "owner", "member" or "publisher".
bool group_role_known(const std::optional<std::string>& role);

// ---- paths and comparisons -----------------------------------------------------------------

// The canonical form of the path's longest existing part followed by the names that do not exist
// yet, in path order; the path unchanged when no ancestor resolves. Never fails.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);
// The same answer for `relative` joined to `home`, held by this thread until its next call of
// either: for the questions asked of the library folders for every skill of a listing, which
// would otherwise copy the answer each time.
const std::filesystem::path& canonicalize_lenient_kept(const std::filesystem::path& home,
                                                       std::string_view relative);

// `folder` joined with `name` as text, as the path library joins them: no separator added after
// an empty folder or one that ends in '/'. For the paths asked of every skill of a listing, which
// need no path object.
std::string path_text_join(std::string_view folder, std::string_view name);

// Equality of path components: repeated separators and "." do not matter, ".." and names compare
// exactly.
bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the leading components of `path` equal the components of `prefix` (equal counts).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The canonical `path` (links followed) equals `target`, which is taken as given.
bool link_resolves_to(const std::filesystem::path& path, const std::filesystem::path& target);
// `path` is a link and link_resolves_to holds.
bool resolves_same(const std::filesystem::path& path, const std::filesystem::path& target);
// The components of `path` without "." and with each ".." taking back the name before it,
// without touching the file system.
std::filesystem::path path_normalize_lexical(const std::filesystem::path& path);
// `path` (taken as given) lies in the leniently canonical home/.kestrom/skills, the folder itself
// included.
bool in_personal_store(const std::filesystem::path& home, const std::filesystem::path& path);

// ---- folder scans --------------------------------------------------------------------------

// Whether a link lies anywhere below the folder; the first I/O failure is returned.
Result<bool, platform::PlatformError> folder_contains_links(const std::filesystem::path& folder);

// The first entry (in listing order) whose name has the name_compare_key of `name`.
std::optional<std::filesystem::path> folder_entry_by_name_ci(const std::filesystem::path& folder,
                                                             std::string_view name);

// A skill folder found below a scanned root.
struct FoundSkillFolder {
  std::string relative;          // "/"-separated below the root
  std::filesystem::path folder;  // canonical
  friend bool operator==(const FoundSkillFolder&, const FoundSkillFolder&) = default;
};

// Finds folders holding SKILL.md below `folder` (not the top level itself), at most 16 levels
// deep, skipping names that begin with "."; a link is reported when its target lies in `root` and
// holds SKILL.md, and never searched below. `visited` spans calls, so nothing is found twice.
void skill_folders_find(const std::filesystem::path& folder, std::string_view relative,
                        std::size_t depth, const std::filesystem::path& root,
                        std::set<std::filesystem::path>& visited,
                        std::vector<FoundSkillFolder>& found);

// ---- folder review -------------------------------------------------------------------------

// What a folder is before a change takes it away: its identity and measured tree, and whether
// git manages it (the index-aware check, or a .git at its top).
struct FolderReview {
  platform::DestinationReview review;
  bool in_git_checkout = false;
};

// The review of the entry `name` of `parent`; none when nothing is there.
Result<std::optional<FolderReview>, LibraryError> folder_review(const std::filesystem::path& parent,
                                                                std::string_view name);

// ---- witnesses -----------------------------------------------------------------------------

// The identity text of the entry at `path` (not followed), or "missing" when nothing is there.
Result<std::string, LibraryError> folder_witness(const std::filesystem::path& path);

// The record of a link: its path, the target as given and the identity of the link entry itself
// (none when it cannot be read). Never fails.
contracts::AgentLink link_object_witness(const std::filesystem::path& link,
                                         const std::filesystem::path& target);

// Conflict "{path} changed while it was checked; check the setup again" when the entry is gone,
// else Internal "{path}: {error}".
LibraryError folder_changed_error(const std::filesystem::path& path,
                                  const platform::PlatformError& error);

// ---- links of personal skills -------------------------------------------------------------

// Where a personal skill is linked when it is activated: the shared library first, then each
// agent with a link folder of its own that is not the shared library, when the skill's recorded
// choice for it is not off (true, or no choice and the agent set up). Each path once.
std::vector<std::filesystem::path> activation_link_paths(const std::filesystem::path& home,
                                                         std::string_view install_name,
                                                         const contracts::SkillMeta& meta);

// install_name_for with the metadata's recorded install name.
std::string install_name_for(const contracts::SkillMeta& meta, std::string_view display_name);

// ---- skill records and metadata -----------------------------------------------------------

// The skill's metadata: the empty document when no row exists. A row that does not read is
// refused with IncompatibleState rather than taken as empty, so that nothing built on it can
// overwrite what the row holds.
Result<contracts::SkillMeta, LibraryError> skill_meta_read(StateStore& store,
                                                           std::string_view local_id);

// Writes the document as one database step of the open journal; the undo deletes the row when
// there was none, else puts the previous text back byte for byte. An unreadable previous row is
// refused (IncompatibleState) before anything is recorded.
Result<void, LibraryError> skill_meta_write(EngineState& engine, Journal& journal,
                                            std::string_view local_id,
                                            const contracts::SkillMeta& meta);

// Replaces the record's `source` and writes the row at once, outside any journal (the sync
// engine's record of where a skill came from). Refuses, as the write does, a row that does not
// read.
Result<void, LibraryError> skill_meta_upsert(EngineState& engine, std::string_view local_id,
                                             contracts::json::Value source);

// The skill's folder: its root's path joined with its name; Input "unknown skill {id}; refresh
// the library" when no such skill is recorded.
Result<std::filesystem::path, LibraryError> skill_folder_path(StateStore& store,
                                                              std::string_view local_id);

// The local id of the skill recorded for the folder (root = the parent's exact text, name = the
// last component), adopting the folder when none is.
Result<std::string, LibraryError> skill_record_for_folder(EngineState& engine,
                                                          const std::filesystem::path& folder);

// A JSON copy of the skill's `skills` row ("skill") and `skill_files` rows ("files").
Result<contracts::json::Value, LibraryError> skill_record_read(StateStore& store,
                                                               std::string_view local_id);

// The statements that put a snapshot back (missing members bind null; `now` is the updated_at).
std::vector<Sql> skill_record_restore_sql(const contracts::json::Value& snapshot, std::int64_t now);

// The canonical path (or the path as given) lies in the path of an active managed placement.
Result<bool, LibraryError> in_active_placement(StateStore& store,
                                               const std::filesystem::path& path);

struct LibraryAreaFolders {
  std::filesystem::path history;
  std::filesystem::path removed;
};
// <state>/library/history and <state>/library/removed; creates nothing.
LibraryAreaFolders library_area_folders(const std::filesystem::path& state_dir);

}  // namespace kestrom::core
