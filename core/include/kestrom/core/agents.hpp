// Agent integrations: the fixed table of the coding agents this system serves, one descriptor per
// agent behind one interface, and the shared reading and writing of the agents' JSON settings.
//
// The rest of the core never names an agent's folders, files or rules itself: it walks the table
// (always in its order: claude, codex, pi, antigravity, cursor, opencode, grok) or looks one agent
// up by its id, and asks the descriptor. Descriptors are constants for the whole run; callers hold
// references to them and never own them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::contracts {
struct PublicationFields;
struct SkillMeta;
}  // namespace kestrom::contracts

namespace kestrom::core {

class EngineState;
class Journal;
class SyncError;
// Built by the managed-skill inventory; the availability operations only read them.
struct ManagedSkill;
// The agents' files a listing read on a helper thread while it walked the skill folders.
struct AgentFilesReadAhead;

// ---- records -------------------------------------------------------------------------------

// What a skill source holds: ordinary skills, an agent's own built-in skills, or a plugin cache.
enum class SkillSourceKind : std::uint8_t { None, Builtin, Plugin };

// "none", "builtin", "plugin".
std::string_view skill_source_kind_text(SkillSourceKind kind);

// One place where an agent looks for skills.
struct SkillSource {
  std::filesystem::path folder;
  std::string label;                // shown to the person: "Codex skills", "Shared library", ...
  std::vector<std::string> agents;  // ids of the agents that read this folder
  SkillSourceKind kind = SkillSourceKind::None;

  friend bool operator==(const SkillSource&, const SkillSource&) = default;
};

SkillSource skill_source_new(std::filesystem::path folder, std::string label,
                             std::vector<std::string> agents, SkillSourceKind kind);

// Whether one agent loads one skill and whether this system can switch it.
struct AgentAvailability {
  std::string state;  // "on", "off", "unknown" or "not_configured"
  std::string detail;
  bool can_change = false;

  friend bool operator==(const AgentAvailability&, const AgentAvailability&) = default;
};

// A skill's availability for every agent, keyed by agent id. Most skills of a library show the
// same availability to every agent, so a listing keeps each distinct map once
// (AgentAvailabilityPool) and its records point to it: a map of its own in each record took
// about 1.4 KB a skill, more than the skill's listing entry. Reads see the map; a change copies
// it first when another record shares it.
class AgentAvailabilities {
 public:
  using Map = std::map<std::string, AgentAvailability>;
  using const_iterator = Map::const_iterator;

  AgentAvailabilities() = default;
  AgentAvailabilities(Map map);  // NOLINT: a map is what every writer hands over

  const Map& map() const;
  const_iterator begin() const { return map().begin(); }
  const_iterator end() const { return map().end(); }
  const_iterator find(const std::string& agent) const { return map().find(agent); }
  const AgentAvailability& at(const std::string& agent) const { return map().at(agent); }
  std::size_t size() const { return map().size(); }
  bool empty() const { return map().empty(); }
  // The changing forms, on a map of this record's own.
  AgentAvailability& at(const std::string& agent) { return owned().at(agent); }
  AgentAvailability& operator[](const std::string& agent) { return owned()[agent]; }
  // Whether both point to one kept map, which settles equality at once.
  bool shares_map_with(const AgentAvailabilities& other) const { return map_ == other.map_; }

  friend bool operator==(const AgentAvailabilities& a, const AgentAvailabilities& b) {
    return a.map_ == b.map_ || a.map() == b.map();
  }

 private:
  friend class AgentAvailabilityPool;
  Map& owned();
  std::shared_ptr<Map> map_;  // none for an empty map
};

// The distinct availability maps of one listing, each kept once. Safe to use from the listing's
// helper threads at once.
class AgentAvailabilityPool {
 public:
  AgentAvailabilityPool();
  ~AgentAvailabilityPool();
  AgentAvailabilityPool(const AgentAvailabilityPool&) = delete;
  AgentAvailabilityPool& operator=(const AgentAvailabilityPool&) = delete;
  // `map` as the pool's one copy of it: the one already kept when an equal one is, else `map`,
  // kept from now on.
  AgentAvailabilities keep(AgentAvailabilities::Map map);

 private:
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

// One row of the agent list that clients are sent.
struct AgentSummary {
  std::string id;
  std::string name;
  bool configured = false;
  std::string reload_hint;
  bool supports_group_toggle = false;
  std::string skills_dir;

  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

// One (label, path) row of the agents' skill folders, for doctor and the uninstall plan.
struct AgentFolderRow {
  std::string label;
  std::filesystem::path path;

  friend bool operator==(const AgentFolderRow&, const AgentFolderRow&) = default;
};

// Where an agent sees a skill through a link of its own folder, and whether that entry is a link.
struct AgentLinkState {
  std::filesystem::path entry;
  bool linked = false;

  friend bool operator==(const AgentLinkState&, const AgentLinkState&) = default;
};

// For one skill, which agents it is switched on for, keyed by agent id in byte order.
using AgentChoices = std::map<std::string, bool>;

// Whether a switch turns the skill on or off for the agent.
enum class AgentSwitch : std::uint8_t { Off, On };

// ---- agent settings files ------------------------------------------------------------------

// One agent JSON settings file as read; the input of its write.
struct AgentSettingsFile {
  // The leniently canonical path: a linked file is read and written at its target.
  std::filesystem::path path;
  // The exact bytes read; none when the file did not exist.
  std::optional<std::string> bytes_read;
  // The top-level object; empty when the file did not exist.
  contracts::json::Value settings = contracts::json::Value::object();
};

// Reads the file (missing: an empty object). Refuses, with Unsupported, a linked file whose target
// is not a regular file, anything but a regular file, more than kAgentSettingsMaxBytes (checked
// before reading), text that is not JSON and a top level that is not an object.
Result<AgentSettingsFile, LibraryError> agent_settings_read(const std::filesystem::path& path);

// Writes `file.settings` (two-space indent, members sorted by key, one final line feed) as steps
// of the open journal: the parent folders, then the file. Refuses with Conflict when the file no
// longer holds `bytes_read` (or appeared), and with Unsupported when the bytes read hold a
// repeated key or an integer beyond the 64-bit ranges, whose rewrite would change their meaning.
Result<void, LibraryError> agent_settings_write(AgentSettingsFile file, EngineState& engine,
                                                Journal& journal);

// The folders of the listing's active ordinary skills (neither plugin nor built-in) by skill name:
// a probe reads it to tell whether another folder holds a skill of the same name.
class SameNameIndex {
 public:
  std::map<std::string, std::vector<std::string>> folders;  // paths as their text
};

// ---- the descriptor interface --------------------------------------------------------------

// Made for one listing of the inventory.
class AvailabilityProbe {
 public:
  virtual ~AvailabilityProbe() = default;
  virtual Result<AgentAvailability, LibraryError> probe(const std::filesystem::path& home,
                                                        const ManagedSkill& entry,
                                                        const SameNameIndex& names) = 0;
  // Adds the plugin description of a plugin entry that has none yet; most agents add nothing.
  virtual void annotate(ManagedSkill& entry) { (void)entry; }
};

// Serves one run of switches of many skills for one agent.
class AvailabilityBatch {
 public:
  virtual ~AvailabilityBatch() = default;
  virtual Result<void, LibraryError> set(EngineState& engine, const std::filesystem::path& home,
                                         const ManagedSkill& entry, std::string_view local_id,
                                         AgentSwitch enabled, const contracts::SkillMeta& meta) = 0;
  // Makes the switches that `set` checked and held back, as one journal; a batch that switches
  // each skill at `set` has nothing left here.
  virtual Result<void, LibraryError> finish(EngineState& engine) {
    (void)engine;
    return {};
  }
};

// One agent. The operations are listed in the order of the interface; "home" is always the
// person's home folder as the caller gives it, and places are home joined with fixed texts,
// never canonicalized.
class AgentDescriptor {
 public:
  virtual ~AgentDescriptor() = default;

  // ---- fixed facts
  virtual std::string_view id() const = 0;
  virtual std::string_view display_name() const = 0;
  virtual std::string_view product_name() const = 0;
  virtual std::string_view reload_hint() const = 0;
  // Relative to home, with "/" separators.
  virtual std::string_view skills_dir() const = 0;
  // The agent reads ~/.agents/skills directly and takes no per-skill switch.
  virtual bool reads_shared_folder() const = 0;
  virtual bool supports_group_toggle() const { return true; }

  // ---- places under home
  virtual std::optional<std::filesystem::path> symlink_folder(
      const std::filesystem::path& home) const;
  virtual std::vector<SkillSource> skill_sources(const std::filesystem::path& home) const = 0;
  virtual std::vector<SkillSource> package_sources(const std::filesystem::path& home) const;
  virtual std::vector<std::filesystem::path> plugin_folders(
      const std::filesystem::path& home) const;
  virtual std::vector<std::filesystem::path> settings_files(
      const std::filesystem::path& home) const;
  virtual std::vector<std::filesystem::path> own_skill_folders(
      const std::filesystem::path& home) const = 0;
  virtual std::optional<std::filesystem::path> skills_dir_path(
      const std::filesystem::path& home) const;
  // Whether the agent is set up on this computer; a path that cannot be inspected is absent.
  virtual bool configured(const std::filesystem::path& home) const = 0;

  // ---- availability
  virtual std::unique_ptr<AvailabilityProbe> availability_probe(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries) const = 0;
  // The same probe, taking what `ahead` holds for this agent instead of reading it again (and
  // leaving it moved from); an agent with nothing read ahead reads for itself.
  virtual std::unique_ptr<AvailabilityProbe> availability_probe_taking(
      const std::filesystem::path& home, std::span<const ManagedSkill> entries,
      AgentFilesReadAhead& ahead) const {
    (void)ahead;
    return availability_probe(home, entries);
  }
  virtual std::optional<AgentLinkState> link_state(const std::filesystem::path& home,
                                                   const std::filesystem::path& resolved_home,
                                                   const std::filesystem::path& skill_folder,
                                                   std::string_view name) const;
  // Whether link_state may answer anything for this resolved home: false when it answers none for
  // every skill, so a pass over many skills can ask once instead of once per skill.
  virtual bool link_state_possible(const std::filesystem::path& resolved_home) const;
  virtual Result<void, LibraryError> availability_set(
      EngineState& engine, const std::filesystem::path& home, const ManagedSkill& entry,
      std::string_view local_id, AgentSwitch enabled, const contracts::SkillMeta& meta) const = 0;
  virtual Result<std::unique_ptr<AvailabilityBatch>, LibraryError> availability_batch(
      const std::filesystem::path& home) const;

  // ---- placement changes
  // The settings documents that keep the skill's per-agent state across a move inside the shared
  // library (old and new folder, the SKILL.md name before and after, extra folders).
  virtual Result<std::vector<AgentSettingsFile>, LibraryError> move_carry_over(
      const std::filesystem::path& home, const std::filesystem::path& old_folder,
      const std::filesystem::path& new_folder, std::string_view old_name, std::string_view new_name,
      std::span<const std::filesystem::path> extra_folders) const;
};

// ---- the table and its lookups -------------------------------------------------------------

// The seven descriptors in table order.
std::span<const AgentDescriptor* const> agent_table();

// The agent whose id equals the text exactly (case-sensitive, no trimming), or null.
const AgentDescriptor* agent_by_id(std::string_view id);

// The agents a followed-group skill can be switched for, in table order.
std::vector<std::string> choosable_agent_ids();

std::vector<AgentSummary> agent_summaries(const std::filesystem::path& home);

// (product name, skills folder) per agent in table order, then ("Agents", the shared library).
std::vector<AgentFolderRow> agent_folders_report(const std::filesystem::path& home);

// The twelve skill folders an export target must stay out of, joined without canonicalizing.
std::vector<std::filesystem::path> agent_and_library_folders(const std::filesystem::path& home);

// ---- checks for the publishing code -------------------------------------------------------

// LocalConflict "check the title (1–100), summary (≤1024), license (1–500), credit and address"
// unless the fields keep their limits (it names no field: the person sees the whole rule set).
Result<void, SyncError> publication_metadata_check(const contracts::PublicationFields& fields);

// ---- the agents' own folders ---------------------------------------------------------------

// home/.codex/config.toml, as joined: the Codex settings file that switches edit.
std::filesystem::path codex_config_file(const std::filesystem::path& home);
// home/.codex, as joined: Codex is set up when something is there.
std::filesystem::path codex_home_folder(const std::filesystem::path& home);

// An agent's own folder, relative to home, as the agent-roots report and the census show it.
struct AgentHomeFolder {
  std::string_view agent;
  std::string_view folder;
};
// Claude's and Codex's, in table order.
std::span<const AgentHomeFolder> agent_home_folders_reported();

// Where a path lies inside an agent's plugin cache (.claude or .codex, plugins, cache, the
// marketplace and plugin folders, then the version folder when there is one).
struct PluginCacheOrigin {
  std::string agent;  // "claude" or "codex"
  std::string cache_group;
  std::string plugin;
  std::optional<std::string> version;
  friend bool operator==(const PluginCacheOrigin&, const PluginCacheOrigin&) = default;
};
// The first place along the path that matches; names compare exactly (".Claude" is not one).
std::optional<PluginCacheOrigin> plugin_cache_origin(const std::filesystem::path& path);

// The path lies in (or is) an agent's plugin cache or Codex's built-in skills.
bool is_builtin_skill_folder(const std::filesystem::path& path);

// ---- the shared library --------------------------------------------------------------------

// home/.agents/skills, as joined.
std::filesystem::path shared_library_folder(const std::filesystem::path& home);
// home/.kestrom/skills, the canonical personal store, as joined.
std::filesystem::path personal_store_folder(const std::filesystem::path& home);

// Whether `path` (not canonicalized) lies inside the leniently canonical shared library folder,
// compared component by component.
bool in_shared_library(const std::filesystem::path& home, const std::filesystem::path& path);

// ---- switches ------------------------------------------------------------------------------

// The name under which agents see the skill in the shared library and in their link folders: its
// path below the shared library, or for a skill of the personal store its recorded install name
// (else the slug of its name; an empty slug is Unsupported "this skill has no valid link name").
// Any other folder is Unsupported "the shared library folder changed while it was read; try
// again".
Result<std::filesystem::path, LibraryError> skill_link_name(const std::filesystem::path& home,
                                                            const ManagedSkill& entry);

// The Claude settings documents a switch of the skill must write as well: none when Claude's
// settings hold no override for it, else the one document that sets it, refused (Unsupported,
// the Claude availability's detail) when that availability cannot change.
Result<std::vector<AgentSettingsFile>, LibraryError> claude_override_follow(
    const std::filesystem::path& home, const ManagedSkill& entry, AgentSwitch enabled);

// ---- availability of one listing -----------------------------------------------------------

// One agent of the table with the probe it made for the listing.
struct AgentProbe {
  const AgentDescriptor* agent = nullptr;
  std::unique_ptr<AvailabilityProbe> probe;
};

// One probe per agent, in table order; Pi and Antigravity read their settings once here, and
// only when a listed folder can be affected.
std::vector<AgentProbe> availability_probes_make(const std::filesystem::path& home,
                                                 std::span<const ManagedSkill> entries);
// The same, with the files that `ahead` holds taken instead of read again.
std::vector<AgentProbe> availability_probes_make(const std::filesystem::path& home,
                                                 std::span<const ManagedSkill> entries,
                                                 AgentFilesReadAhead& ahead);

// The entry's availability for every agent, keyed by agent id. Never fails: a probe's failure
// becomes "unknown" with the failure's display text as detail.
std::map<std::string, AgentAvailability> skill_agent_availability(const std::filesystem::path& home,
                                                                  const ManagedSkill& entry,
                                                                  const SameNameIndex& names,
                                                                  std::span<AgentProbe> probes);

// Codex's availability of one entry as skill_agent_availability gives it, from config.toml read
// once for this entry alone; none for an entry whose Codex availability config.toml does not
// decide (not managed here, or an inactive store skill).
std::optional<AgentAvailability> codex_availability_of_entry_probed(
    const std::filesystem::path& home, const ManagedSkill& entry);

// Claude's availability of one entry as skill_agent_availability gives it, from settings.json and
// the entry's link read for this entry alone; none where that needs more than the entry (not
// managed here, an inactive store skill, or a name another listed skill has too, which only a
// listing tells).
std::optional<AgentAvailability> claude_availability_of_entry_probed(
    const std::filesystem::path& home, const ManagedSkill& entry);

// Whether Pi's settings may name folders of their own to discover skills in (or cannot be read
// to tell): a link made or taken away in another agent's folder may then change what Pi finds.
bool pi_settings_may_name_skill_folders(const std::filesystem::path& home);

// ---- per-skill agent choices ---------------------------------------------------------------

struct AgentSetAllSkill {
  std::string id;  // the local id
  std::string name;
  friend bool operator==(const AgentSetAllSkill&, const AgentSetAllSkill&) = default;
};

struct AgentSetAllSkipped {
  std::string id;
  std::string name;
  std::string reason;
  friend bool operator==(const AgentSetAllSkipped&, const AgentSetAllSkipped&) = default;
};

// One agent switched for every eligible skill.
struct AgentSetAllResult {
  std::string agent;
  bool enabled = false;
  std::vector<AgentSetAllSkill> changed;
  std::size_t already_in_state = 0;
  std::vector<AgentSetAllSkipped> skipped;
  friend bool operator==(const AgentSetAllResult&, const AgentSetAllResult&) = default;
};

// The reply form: keys in byte order.
contracts::json::Value agent_set_all_result_json(const AgentSetAllResult& result);

// Switches one agent for one skill of the shared library or an active store skill.
Result<void, LibraryError> skill_one_agent_switch_set(EngineState& engine,
                                                      const std::filesystem::path& home,
                                                      std::string_view local_id,
                                                      std::string_view agent, AgentSwitch enabled);

// The one-skill Codex switches of several skills, made as one: each is checked and decided as
// skill_one_agent_switch_set decides it, against config.toml as read when the run began, and all
// of them are made in one journal with one rewrite of the file (one backup of the previous text)
// and every skill's choices in one database step. They land together or none does.
struct CodexSkillSwitch;
class CodexOneSkillSwitches {
 public:
  explicit CodexOneSkillSwitches(const std::filesystem::path& home);
  CodexOneSkillSwitches(CodexOneSkillSwitches&&) noexcept;
  ~CodexOneSkillSwitches();

  enum class Held : std::uint8_t { Yes, EntryHeldAlready };
  // The switch of the skill `local_id` checked and held for make(); EntryHeldAlready, with
  // nothing held, when a switch held before names the same entry of config.toml (that one is
  // made after this run). A refusal holds nothing and leaves the others held.
  Result<Held, LibraryError> hold(EngineState& engine, std::string_view local_id,
                                  AgentSwitch enabled);
  // The entries the held switches set, in the order they were held.
  std::vector<CodexSkillSwitch> held_entries() const;
  // The held switches as one journal; nothing when none is held.
  Result<void, LibraryError> make(EngineState& engine);

 private:
  struct Run;
  std::unique_ptr<Run> run_;
};

// Switches one agent for every eligible skill of the listing; skills that cannot be switched are
// reported in `skipped`, and the run stops only when recovery is required.
Result<AgentSetAllResult, LibraryError> agent_availability_set_all(
    EngineState& engine, const std::filesystem::path& home, std::string_view agent,
    AgentSwitch enabled);

// A freshly installed skill of the shared library or the personal store that has no recorded
// choices yet, with its place and its stored metadata, as one read of the library gives them.
struct FreshSkill {
  std::string local_id;
  std::string root;
  std::string name;
  // The stored record (the defaults when there is no row); absent when the row's document is not
  // an object that reads as one, which is left for the reconcile to report.
  std::optional<contracts::SkillMeta> meta;
};

// Which fresh skills agent_availability_fresh_read lists: every one, or only those with a
// metadata row.
enum class FreshSkillsListed { All, WithMetadataRow };

// The freshly installed skills without recorded choices (no row, a row that does not read, or no
// `agents`), in local id order, read by one statement.
Result<std::vector<FreshSkill>, LibraryError> agent_availability_fresh_read(
    EngineState& engine, const std::filesystem::path& home,
    FreshSkillsListed listed = FreshSkillsListed::All);

// Whether agent_availability_settled judges every fresh skill without a metadata row settled now:
// the journals are settled and no agent can report a link under `home`. A pass that clears no
// note then has nothing to do for such a skill, and lists those with a row alone.
bool agent_availability_unrecorded_settled(EngineState& engine, const std::filesystem::path& home);

// The local ids of agent_availability_fresh_read.
Result<std::vector<std::string>, LibraryError> agent_availability_view(
    EngineState& engine, const std::filesystem::path& home);

// Records the skill's choices from what the agents' link folders show, linking it where a folder
// has room; false when there was nothing to record.
Result<bool, LibraryError> agent_availability_reconcile(EngineState& engine,
                                                        const std::filesystem::path& home,
                                                        std::string_view local_id);

// The skills among `skills` for which agent_availability_reconcile would record nothing now,
// judged in one pass that changes nothing from the places and records given: each folder, link
// and file is examined once. A skill it cannot judge (unsettled journals, a record that does not
// read) is left out, for the reconcile itself to report.
Result<std::set<std::string, std::less<>>, LibraryError> agent_availability_settled(
    EngineState& engine, const std::filesystem::path& home, std::span<const FreshSkill> skills);

// ---- placement changes -----------------------------------------------------------------------

// The agents' settings documents that carry a shared-library skill's state to its new folder, in
// agent order; none for a skill outside the shared library. Unsupported "the destination is
// outside the shared library" for a destination elsewhere.
Result<std::vector<AgentSettingsFile>, LibraryError> library_destination_check(
    const std::filesystem::path& home, const std::filesystem::path& source,
    const std::filesystem::path& destination, std::string_view old_name, std::string_view new_name,
    std::span<const std::filesystem::path> extra_folders);

// ---- Codex config.toml ---------------------------------------------------------------------
// The skill entries of the array of tables `skills.config` and the Boolean `enabled` of each
// plugin's table under `plugins`. Every change is text to text and keeps every byte it does not
// edit; nothing here writes the file.

// A skill's entry in `skills.config`, as the file holds it and as an edit or a switch wants it:
// absent (no entry names the skill), on or off. Switching on a skill with no entry changes
// nothing (Codex loads it already); an edit to absent takes its entries out again (an undo).
enum class CodexEntryState { Absent, On, Off };
// The entry's `enabled` as the journal and the stored records keep it: none for absent.
std::optional<bool> codex_entry_setting(CodexEntryState state);
CodexEntryState codex_entry_state_of(std::optional<bool> setting);

// The path's text, or Unsupported "non-Unicode path ..." with the path shown lossily.
Result<std::string, LibraryError> path_to_text(const std::filesystem::path& path);

// The file's text; none when it does not exist.
Result<std::optional<std::string>, LibraryError> codex_config_text_read(
    const std::filesystem::path& config);
// Whether the config under `home` turns the skill (the path of its SKILL.md) off.
Result<bool, LibraryError> codex_skill_entries_read(const std::filesystem::path& home,
                                                    const std::filesystem::path& skill);
Result<CodexEntryState, LibraryError> codex_skill_entry_state(std::string_view text,
                                                              const std::filesystem::path& home,
                                                              const std::filesystem::path& skill);
Result<std::string, LibraryError> codex_config_apply_edit(std::string_view text,
                                                          const std::filesystem::path& home,
                                                          const std::filesystem::path& skill,
                                                          CodexEntryState wanted);
// The text a switch of the skill to `to` leaves: `text` itself when the skill has no entry and is
// not switched off (no entry means on, and leaves nothing to take out).
Result<std::string, LibraryError> codex_config_text_after_switch(std::string_view text,
                                                                 const std::filesystem::path& home,
                                                                 const std::filesystem::path& skill,
                                                                 CodexEntryState to);
// The switch's new config text, or none when the file needs no change.
Result<std::optional<std::string>, LibraryError> codex_config_update(
    const std::filesystem::path& home, const std::filesystem::path& skill, CodexEntryState to);
// Whether the switch could edit the file: its refusals (a compact skills table, a file that does
// not read or parse), with nothing computed to keep and nothing written.
Result<void, LibraryError> codex_config_switch_check(const std::filesystem::path& home,
                                                     const std::filesystem::path& skill,
                                                     CodexEntryState to);

// Many skills switched in one edit of the text, as the switches one after another would leave
// it: the new text, and each skill whose entry changed with its state before and after.
struct CodexSkillSwitch {
  std::filesystem::path skill;  // the path the `skills.config` entry names
  CodexEntryState to = CodexEntryState::On;
};
struct CodexSkillChange {
  std::filesystem::path skill;
  CodexEntryState before;
  CodexEntryState after;
};
struct CodexConfigEdit {
  std::string text;
  std::vector<CodexSkillChange> changes;
};
Result<CodexConfigEdit, LibraryError> codex_config_apply_switches(
    std::string_view text, const std::filesystem::path& home,
    std::span<const CodexSkillSwitch> switches);

// ---- discovery in places the system does not manage ----------------------------------------

// The entry the inventory keeps for a discovered skill folder: the walk adds the source's agents
// and label to it.
class DiscoveredSkillEntry {
 public:
  virtual ~DiscoveredSkillEntry() = default;
  virtual void agents_add(const std::vector<std::string>& agents) = 0;
  virtual void label_add(const std::string& label) = 0;
};

// The inventory's collections, as the walk reaches them: `discovered_skill_record` records a
// skill folder (resolved, and as reached) and gives back its entry, or null when it takes none.
class DiscoveredSkills {
 public:
  virtual ~DiscoveredSkills() = default;
  virtual DiscoveredSkillEntry* discovered_skill_record(const std::filesystem::path& resolved,
                                                        const std::filesystem::path& reached,
                                                        SkillSourceKind kind) = 0;
};

// Walks one source from its folder at depth 0; `walked` holds the resolved folders visited in
// this walk, so links that lead to one folder twice, or in a loop, visit it once. Resolved
// paths have one text each, so the set compares their text.
void skill_source_walk(const std::vector<std::filesystem::path>& left_out,
                       const SkillSource& source, DiscoveredSkills& inventory,
                       std::unordered_set<std::string>& walked);
bool skill_source_reaches(const SkillSource& source, const std::filesystem::path& folder);

struct DiscoveredSkillSummary {
  std::string sha256;
  std::string name;
  std::string description;
  std::int64_t modified = 0;  // milliseconds since the Unix epoch; 0 before it or unknown
};
// The read error of the file is the failure; a SKILL.md without usable front matter is not.
Result<DiscoveredSkillSummary, LibraryError> skill_description_summary(
    const std::filesystem::path& skill_md);
// Its two halves: the summary of the bytes alone (`modified` left 0), and the modification time
// of the resolved file (0 when unknown), for a caller that reads the files on other threads than
// the one that examined them.
Result<DiscoveredSkillSummary, LibraryError> skill_description_summary_of_bytes(
    const std::filesystem::path& skill_md);
std::int64_t skill_md_modified(const std::filesystem::path& skill_md);
// Whether skill_description_summary of `skill_md`, a resolved path, would take its bytes from
// the read memo open on this thread, where the read cannot fail.
bool skill_description_summary_remembered(const std::filesystem::path& skill_md);

struct CodexPluginSkill {
  std::filesystem::path folder;
  std::filesystem::path found;
  friend bool operator==(const CodexPluginSkill&, const CodexPluginSkill&) = default;
};
std::vector<CodexPluginSkill> codex_plugin_skills_list(const std::filesystem::path& home);
bool codex_plugin_skill_check(const std::filesystem::path& home,
                              const std::filesystem::path& folder);

// The folders inside a skill that make an agent load it as a plugin (Codex's and Claude's plugin
// manifests): what changes inside them is the plugin's, not the skill's own text.
std::span<const std::string_view> skill_plugin_manifest_folders();

}  // namespace kestrom::core
