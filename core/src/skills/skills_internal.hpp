// What only skill management calls of itself: its name and path helpers, folder reads, the Codex
// configuration writes with their backups, the library record helpers, the agent choice maps and
// the selection rules. The other areas and the host call skills.hpp and its sub-headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/stored/removed_skill.hpp"
#include "kestrom/contracts/stored/setup.hpp"
#include "kestrom/contracts/wire/agents.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/codex_config_write.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/agent_steps.hpp"
#include "kestrom/core/skills/editor.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/skills/upstream.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {

// The skill rows and metadata documents as one listing found them, read with one statement each,
// so that a listing of many folders asks the database twice rather than twice per folder.
// A listing holds them beside every record, so each root's path is kept once and each id once.
struct RecordedSkills {
  using Place = std::pair<std::string, std::string>;  // (root path, name)
  RecordedSkills() = default;
  // Moved only: `read_ids` views the texts of `ids`, which a copy would not hold.
  RecordedSkills(RecordedSkills&&) = default;
  RecordedSkills& operator=(RecordedSkills&&) = default;
  RecordedSkills(const RecordedSkills&) = delete;
  RecordedSkills& operator=(const RecordedSkills&) = delete;
  // The id recorded at the place, or none.
  const std::string* id_at(const Place& place) const;
  void id_add(const Place& place, std::string id);
  void id_remove(const Place& place);

  // root path → name → id.
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> ids;
  // The ids read with the rows, as views of the texts in `ids`, whose nodes never move; ids
  // added since are not among them.
  std::unordered_set<std::string_view> read_ids;
  // The metadata document of each read id that has one.
  std::unordered_map<std::string, std::string> documents;
};
Result<RecordedSkills, LibraryError> recorded_skills_read(StateStore& store);

// skill_record_for_folder, looking the folder up in `recorded` first: the same refusals, and
// an adoption for a folder not recorded there.
Result<std::string, LibraryError> skill_record_for_folder_recorded(
    EngineState& engine, const std::filesystem::path& folder, const RecordedSkills& recorded);

// Adopts every folder that `recorded` does not know, in one transaction, and adds the ids given to
// `recorded`. A folder whose adoption fails is left out (its own adoption later reports why);
// when the transaction cannot commit, nothing is added and every folder is left to its own.
// The folders are read on the pool's threads, and the database written on the calling thread.
// They come as their texts: a listing asks it of every unmanaged record at once.
void skill_folders_adopt_together(EngineState& engine, const std::vector<std::string>& folders,
                                  RecordedSkills& recorded, platform::WorkerPool& workers);

// skill_meta_read of a skill found in `recorded` (no document there: no metadata); of any other
// skill (one adopted since), read from the database.
Result<contracts::SkillMeta, LibraryError> skill_meta_read_recorded(StateStore& store,
                                                                    const RecordedSkills& recorded,
                                                                    std::string_view local_id);

// A JSON string holding `text`: the journaled steps' parameters and details.
inline contracts::json::Value text_value(std::string_view text) {
  return contracts::json::Value::string(std::string(text));
}

// Refused with `reason` and `message`.
inline LibraryError refused(std::string_view reason, std::string message) {
  return LibraryError::refused(reason, std::move(message));
}

// 1 to 64 bytes of runs of a-z and 0-9 joined by single "-".
bool install_name_valid(std::string_view text);

struct AgentListFlags {
  bool has_claude = false;
  bool has_codex = false;
  friend bool operator==(const AgentListFlags&, const AgentListFlags&) = default;
};

AgentListFlags agent_list_flags(std::span<const std::string> names);

// Every text but "unfollowed", "group_deleted", "access_changed" and "membership_ended".
bool follow_end_reason_unknown(std::string_view reason);

// Both paths exist and canonicalize to the same place.
bool same_existing_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The path lies in (or is) an agent's plugin cache or Codex's built-in skills.
bool is_builtin_skill_folder(const std::filesystem::path& path);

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

// Whether the entry `name` of `folder` is managed by a git checkout (the index-aware check).
Result<bool, LibraryError> entry_in_git_checkout(const std::filesystem::path& folder,
                                                 std::string_view name);

// Replaces the file's contents: a temporary sibling ".kestrom-{uuid}.tmp" is created create-only
// and never through a link, written, flushed, given the old file's permission bits, renamed over
// the destination, and the folder flushed. A failure removes the temporary and leaves the
// destination as it was.
Result<void, LibraryError> file_replace_via_temp(const std::filesystem::path& destination,
                                                 std::string_view bytes,
                                                 contracts::RandomSource& random);

// Many skills' metadata as one database step, each as skill_meta_write would write it.
struct SkillMetaWrite {
  std::string local_id;
  contracts::SkillMeta meta;
};
Result<void, LibraryError> skill_metas_write(EngineState& engine, Journal& journal,
                                             std::span<const SkillMetaWrite> writes);

// The texts that begin with "!", "+" or "-", and the others, each in input order.
std::pair<std::vector<std::string>, std::vector<std::string>> pattern_entries_split(
    std::span<const std::string> texts);

// The group and collection of the first placement, active or not, whose path holds the folder.
Result<std::optional<std::pair<std::string, std::string>>, LibraryError> managing_placement_of(
    StateStore& store, const std::filesystem::path& folder);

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

// Agent choice maps: the choosable agents are those of choosable_agent_ids() (the agent table's
// per-skill choices).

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

// The names of found skills, once each, in byte order.
std::set<std::string> found_skill_names(std::span<const FoundSkillFolder> found);

}  // namespace kestrom::core
