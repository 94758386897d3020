// Skill management: the names of skills, the paths, folders and witnesses the library code
// compares and scans, and the records of skills and their metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <set>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/stored/removed_skill.hpp"
#include "kestrom/contracts/stored/setup.hpp"
#include "kestrom/contracts/wire/agents.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills/agent_steps.hpp"
#include "kestrom/core/skills/editor.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "kestrom/core/skills/upstream.hpp"
// ---- skill operations: add, remove, restore, prune, rename
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {

class StateStore;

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

// The text with its first top-level "name:" line replaced by "name: " and the new name, byte for
// byte; that line's continuation lines become empty lines; every other byte stays.
Result<std::string, LibraryError> skill_md_set_name(std::string_view text,
                                                    std::string_view new_name);

// Lower case (full mapping), split at every character that is neither Alphabetic nor a number,
// empty pieces dropped, joined with "-". May be empty and may hold non-ASCII letters.
std::string slugify_name(std::string_view display_name);

// 1 to 64 bytes of runs of a-z and 0-9 joined by single "-".
bool install_name_valid(std::string_view text);

// The recorded install name when it is not empty, else the slug of the display name, else
// "skill". Never empty.
std::string install_name_for(const std::optional<std::string>& recorded_install_name,
                             std::string_view display_name);

// Refuses Windows device names (by the stem before the first ".", ASCII case ignored) and names
// longer than 64 bytes.
Result<void, LibraryError> reserved_name_check(std::string_view folder_name);

// NFC, then full lower case: two names with equal keys are one name (no accent folding).
std::string name_compare_key(std::string_view name);

// Absent, "owner", "member" or "publisher".
bool group_role_known(const std::optional<std::string>& role);

struct AgentListFlags {
  bool has_claude = false;
  bool has_codex = false;
  friend bool operator==(const AgentListFlags&, const AgentListFlags&) = default;
};
AgentListFlags agent_list_flags(std::span<const std::string> names);

// Every text but "unfollowed", "group_deleted", "access_changed" and "membership_ended".
bool follow_end_reason_unknown(std::string_view reason);

// ---- paths and comparisons -----------------------------------------------------------------

// The canonical form of the path's longest existing part followed by the names that do not exist
// yet, in path order; the path unchanged when no ancestor resolves. Never fails.
std::filesystem::path canonicalize_lenient(const std::filesystem::path& path);

// The canonical path, or the path itself when it cannot be canonicalized.
std::filesystem::path canonical_or_self(const std::filesystem::path& path);

// Equality of path components: repeated separators and "." do not matter, ".." and names compare
// exactly.
bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the leading components of `path` equal the components of `prefix` (equal counts).
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Both paths exist and canonicalize to the same place.
bool same_existing_path(const std::filesystem::path& a, const std::filesystem::path& b);
// The canonical `path` (links followed) equals `target`, which is taken as given.
bool link_resolves_to(const std::filesystem::path& path, const std::filesystem::path& target);
// `path` is a link and link_resolves_to holds.
bool resolves_same(const std::filesystem::path& path, const std::filesystem::path& target);
// Something is at `path` and it is a link; an error counts as no. (Call it qualified: a path
// argument also finds std::filesystem::is_symlink.)
bool is_symlink(const std::filesystem::path& path);
// The components of `path` without "." and with each ".." taking back the name before it,
// without touching the file system.
std::filesystem::path path_normalize_lexical(const std::filesystem::path& path);
// `path` (taken as given) lies in the leniently canonical home/.kestrom/skills, the folder itself
// included.
bool in_personal_store(const std::filesystem::path& home, const std::filesystem::path& path);

// ---- folder scans --------------------------------------------------------------------------

// One file of a skill folder.
struct FolderFile {
  std::string path;  // relative to the folder, "/"-separated
  std::string bytes;
  bool executable = false;
  friend bool operator==(const FolderFile&, const FolderFile&) = default;
};

// Every regular file below the folder, sorted by path bytes; links are neither listed nor
// followed. Each entry is examined before it is opened: a fifo, socket or device fails the read
// without being opened, and every file is read under a size cap checked before reading (each
// file at most a bundle's file size, all of them together at most a bundle's size). Failures are
// Internal with the failing operation's text.
Result<std::vector<FolderFile>, LibraryError> folder_files_read(
    const std::filesystem::path& folder);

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

// Whether the entry `name` of `folder` is managed by a git checkout (the index-aware check).
Result<bool, LibraryError> entry_in_git_checkout(const std::filesystem::path& folder,
                                                 std::string_view name);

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

// ---- files ---------------------------------------------------------------------------------

// Replaces the file's contents: a temporary sibling ".kestrom-{uuid}.tmp" is created create-only
// and never through a link, written, flushed, given the old file's permission bits, renamed over
// the destination, and the folder flushed. A failure removes the temporary and leaves the
// destination as it was.
Result<void, LibraryError> file_replace_via_temp(const std::filesystem::path& destination,
                                                 std::string_view bytes,
                                                 contracts::RandomSource& random);

// ---- the Codex configuration -----------------------------------------------------------------

// Busy "the Codex configuration changed while it was being saved; try again" unless the file
// (missing: empty) still holds `expected`.
Result<void, LibraryError> codex_config_unchanged_check(const std::filesystem::path& file,
                                                        std::string_view expected);

// Switches the skill (its SKILL.md path) in home's .codex/config.toml as steps of the caller's
// open journal, which it neither completes nor aborts. A non-empty previous file is first copied
// to <state>/library/config-backups ("{:016}-{uuid}.toml", the 50 newest kept). Nothing is written
// when the file already says what is wanted.
Result<void, LibraryError> codex_config_write_with_backup(EngineState& engine, Journal& journal,
                                                          const std::filesystem::path& home,
                                                          const std::filesystem::path& skill,
                                                          CodexSwitch wanted);
// The same write putting a recorded state back: on, off, or none (the skill's entries removed).
Result<void, LibraryError> codex_config_restore_with_backup(EngineState& engine, Journal& journal,
                                                            const std::filesystem::path& home,
                                                            const std::filesystem::path& skill,
                                                            CodexWanted wanted);

// The texts that begin with "!", "+" or "-", and the others, each in input order.
std::pair<std::vector<std::string>, std::vector<std::string>> pattern_entries_split(
    std::span<const std::string> texts);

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

// The group and collection of the first placement, active or not, whose path holds the folder.
Result<std::optional<std::pair<std::string, std::string>>, LibraryError> managing_placement_of(
    StateStore& store, const std::filesystem::path& folder);

struct LibraryAreaFolders {
  std::filesystem::path history;
  std::filesystem::path removed;
};
// <state>/library/history and <state>/library/removed; creates nothing.
LibraryAreaFolders library_area_folders(const std::filesystem::path& state_dir);

// ---- library record helpers ----------------------------------------------------------------

// Whether a recorded witness with the same path may give a file its flag when none has its
// identity.
enum class PathMatch { NotAllowed, Allowed };

// One flag per current file, in file order: the first witness whose identity reads back and
// equals the file's gives its flag (a moved file keeps it); else, where allowed, the first
// witness with the same path (a file rewritten in place); else not executable.
std::vector<ResolvedFlag> executable_flags_carry(const std::vector<platform::SkillFile>& files,
                                                 const std::vector<SkillFileRecord>& recorded,
                                                 PathMatch path_match);

// Witnesses for files whose identities could not be read: the identity "-", which never matches.
std::vector<SkillFileRecord> witnesses_without_identity(
    std::span<const std::pair<std::string, bool>> entries);

// Each stored journal document read as a journal; the first that does not read fails the whole
// list (Internal, the reader's text): a stored journal is never skipped.
Result<std::vector<JournalRecord>, LibraryError> journal_documents_parse(
    std::span<const std::string> documents);

// ---- agent choice maps ---------------------------------------------------------------------
// The choosable agents are those of choosable_agent_ids() (the agent table's per-skill choices).

// `extra_agents` first, then the two columns over it, then every choosable agent still missing
// as off. Entries for agents that are not choosable stay.
AgentChoices agent_choices_from_columns(bool claude, bool codex, const AgentChoices& extra_agents);
AgentChoices agent_choices_all_on();
AgentChoices agent_choices_all_off();
// Every choosable agent, on exactly when its id is in the list.
AgentChoices agent_choices_from_list(std::span<const std::string> ids);
AgentChoices agent_choices_with(AgentChoices choices, std::string_view id, bool on);
// False when absent.
bool choices_claude(const AgentChoices& choices);
bool choices_codex(const AgentChoices& choices);
// Every entry but "claude" and "codex": the stored `extra_agents`.
AgentChoices agent_choices_extra(const AgentChoices& choices);

// ---- selection rules -----------------------------------------------------------------------

// The paths the journal's steps name, in step order (a rename gives from, then to; database
// steps none; link targets and backups are never taken).
std::vector<std::filesystem::path> journal_touched_paths(const JournalRecord& record);

// The parent folders of the paths, once each, in ascending component order.
std::vector<std::filesystem::path> journal_sweep_folders(
    std::span<const std::filesystem::path> paths);

// Removes from each folder every entry whose name begins with ".kestrom-" and ends with ".tmp";
// folders and entries that cannot be listed or removed are passed over.
void swept_folders_clean(std::span<const std::filesystem::path> folders);

// The name_compare_key of every folder that holds a file of the map ("a" and "a/b" for
// "a/b/c.md"; never a full path), sorted.
std::set<std::string> folder_prefix_keys(std::span<const std::string> paths);

// The first tested path (byte order) whose key is a folder key of the other map, as the tested
// map spells it.
std::optional<std::string> file_folder_clash(std::span<const std::string> tested,
                                             std::span<const std::string> other);

// (candidate, target as read) for each candidate that is a link, in candidate order.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> removal_links(
    std::span<const std::filesystem::path> candidates);

// Every choice but the "claude" and "codex" ones (exact comparison), for `extra_agents`.
AgentChoices extra_agent_choices(const AgentChoices& choices);

// A link record (link_object_witness) for each candidate that is a link resolving to the skill
// folder, in candidate order; the others are left out.
std::vector<contracts::AgentLink> skill_folder_links(
    std::span<const std::filesystem::path> candidates, const std::filesystem::path& skill_folder);

// The stored removed-skill documents that read (whitespace may follow), in row order.
std::vector<contracts::RemovedSkill> removed_skills_read(std::span<const std::string> documents);

// A "link" action into the Claude skills folder for each found skill not switched off for Claude,
// in walk order.
std::vector<contracts::SetupAction> claude_link_actions(std::span<const FoundSkillFolder> found,
                                                        const std::set<std::string>& claude_off,
                                                        const std::filesystem::path& claude_folder);

// The findings whose id is chosen, in finding order, each once.
std::vector<const contracts::SetupFinding*> chosen_findings(
    std::span<const contracts::SetupFinding> findings, std::span<const std::string> chosen);

// The names of found skills, once each, in byte order.
std::set<std::string> found_skill_names(std::span<const FoundSkillFolder> found);

}  // namespace kestrom::core
