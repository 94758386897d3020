// Availability of the skills of one listing for every agent, and the switches of Claude, Codex
// and Pi. A switch reads and decides everything first and refuses early; the one journaled step
// it hands the result to is the only thing that writes.
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "agents/agents_internal.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/core/agents/availability_report.hpp"
#include "kestrom/core/agents/claude.hpp"
#include "kestrom/core/agents/files_read_ahead.hpp"
#include "kestrom/core/agents/pi.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/agent_steps.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
using detail::availability;
using detail::AvailabilityControl;
using detail::home_join;
using Path = std::filesystem::path;
using contracts::json::Value;

namespace {

// Works out, for a skill and each agent in agent_table, a state, a detail text and whether it can
// be switched. A listing first makes one probe per agent, then asks the probes about skill after
// skill; the Claude, Codex and Pi probes answer from settings taken when they were made, and a
// probe's error becomes an unknown state instead of ending the listing. Batches are used as set,
// set, finish: set checks and queues, finish hands the queue to one step. Equal result maps can
// share one allocation through the pool and are copied before a change.
const AgentAvailabilities::Map kNoAvailability;

// Picks a bucket and proves nothing: maps that differ in something not mixed in here, or that
// collide by chance, are told apart by the full comparison in AgentAvailabilityPool::keep.
std::size_t availability_map_hash(const AgentAvailabilities::Map& map) {
  std::size_t hash = map.size();
  const auto mix = [&](std::string_view text) {
    hash = hash * 1'099'511'628'211u ^ std::hash<std::string_view>{}(text);
  };
  for (const auto& [agent, availability] : map) {
    mix(agent);
    mix(availability.state);
    mix(availability.detail);
    hash ^= availability.can_change ? 1u : 0u;
  }
  return hash;
}

}  // namespace

// An empty map is stored as a null pointer, so a record without states allocates nothing; map()
// answers for it with the shared empty map.
AgentAvailabilities::AgentAvailabilities(Map map) {
  if (!map.empty()) map_ = std::make_shared<Map>(std::move(map));
}

const AgentAvailabilities::Map& AgentAvailabilities::map() const {
  return map_ ? *map_ : kNoAvailability;
}

// Gives the map for writing. A map kept by the pool has the pool as a second holder, so it is
// copied here and the pooled one stays equal to the hash it is filed under. Copying the record
// afterwards shares the map again, so a reference obtained before that must not be written
// through.
AgentAvailabilities::Map& AgentAvailabilities::owned() {
  // Another record may point to the same map: this one changes a copy of its own.
  if (!map_) {
    map_ = std::make_shared<Map>();
  } else if (map_.use_count() > 1) {
    map_ = std::make_shared<Map>(*map_);
  }
  return *map_;
}

// A multimap, because different maps can have the same hash. The mutex guards by_hash. keep adds
// entries and removes none, so a map lives at least as long as the pool.
struct AgentAvailabilityPool::Kept {
  std::mutex lock;
  std::unordered_multimap<std::size_t, std::shared_ptr<AgentAvailabilities::Map>> by_hash;
};

AgentAvailabilityPool::AgentAvailabilityPool() : kept_(std::make_unique<Kept>()) {}
// Defined here because destroying the unique_ptr needs the complete Kept, which is a mere
// declaration to code outside.
AgentAvailabilityPool::~AgentAvailabilityPool() = default;

AgentAvailabilities AgentAvailabilityPool::keep(AgentAvailabilities::Map map) {
  AgentAvailabilities out;
  if (map.empty()) return out;
  // Hashed before the lock is taken, which keeps the work on the caller's own map out of the
  // locked part.
  const std::size_t hash = availability_map_hash(map);
  // Held over both the search and the insertion; otherwise two threads with equal maps could each
  // miss the other's and store it twice.
  const std::lock_guard guard(kept_->lock);
  for (auto [it, end] = kept_->by_hash.equal_range(hash); it != end; ++it) {
    if (*it->second == map) {
      out.map_ = it->second;
      return out;
    }
  }
  out.map_ = std::make_shared<AgentAvailabilities::Map>(std::move(map));
  kept_->by_hash.emplace(hash, out.map_);
  return out;
}

namespace {

// The gate in front of every probe: a skill with a managing kind, or one outside both the shared
// library and the canonical store, is reported without asking the agents' files.
bool managed_here(const Path& home, const ManagedSkill& entry) {
  return entry.managed == texts::kKindNone &&
         (in_shared_library(home, entry.folder) || in_canonical_store(home, entry.folder));
}

// What a probe keeps of a failed read: the message alone for a refusal, else the whole text.
std::string failure_text(const LibraryError& error) {
  // PiProbe raises this text again as Unsupported, and displaying that error puts the kind in
  // front. A refusal kept with its kind text would name it twice.
  return error.kind() == LibraryErrorKind::Unsupported ? error.message() : error.display();
}

// Codex switches name the skill by its path in the shared library, built from the link name, and
// not by entry.skill_file.
Path shared_skill_md(const Path& home, const Path& link_name) {
  return shared_library_folder(home) / link_name / "SKILL.md";
}

// ---- Claude

// The names in Claude's skills folder, read once for a listing: a skill whose link name is not
// among them has no link there, and the disk is not asked for it. None when the folder cannot be
// read as itself (absent, or a link itself), where each skill's link is looked for as before.
std::optional<std::unordered_set<std::string>> claude_link_names_read(const Path& home) {
  auto listed = platform::path_list_dir(home_join(home, texts::kClaudeSkills).native());
  if (!listed) return std::nullopt;
  std::unordered_set<std::string> out;
  out.reserve(listed->size());
  for (platform::ListEntry& entry : *listed) out.insert(std::move(entry.name));
  return out;
}

// settings.json and the names of the skills folder are read once for the whole listing.
class ClaudeProbe final : public AvailabilityProbe {
 public:
  ClaudeProbe(const Path& home, ClaudeSettingsReading settings)
      : overrides_(std::move(settings)), link_names_(claude_link_names_read(home)) {}

  Result<AgentAvailability, LibraryError> probe(const Path& home, const ManagedSkill& entry,
                                                const SameNameIndex& names) override {
    // A null pointer tells the probe that the names are not known, which makes it look at the
    // disk; an empty set would mean that no skill has a link.
    return detail::claude_availability_probe(home, entry, names, overrides_,
                                             link_names_ ? &*link_names_ : nullptr);
  }

 private:
  ClaudeOverrides overrides_;
  const std::optional<std::unordered_set<std::string>> link_names_;
};

// A run of switches: each skill checked as availability_set checks it, its override set in
// one settings document read when the run began, then all of them made in one journal.
class ClaudeBatch final : public AvailabilityBatch {
 public:
  explicit ClaudeBatch(ClaudeSettingsReading settings) : settings_(std::move(settings)) {}

  Result<void, LibraryError> set(EngineState&, const Path& home, const ManagedSkill& entry,
                                 std::string_view local_id, AgentSwitch enabled,
                                 const contracts::SkillMeta& meta) override {
    // The override as the run has left it so far, as the switch of this skill alone would find
    // it once the ones before it were made.
    KESTROM_TRY_ASSIGN(const auto current, claude_override_in(settings_, entry.name));
    const std::string_view wanted = enabled == AgentSwitch::On ? texts::kStateOn : texts::kStateOff;
    // An edit is needed in two cases: switching off without an "off" recorded, and switching on
    // while a value other than "on" is recorded. No override and On needs none.
    // claude_override_needed holds the same rule for a single switch, and the two must agree.
    const bool edit =
        !((!current && enabled == AgentSwitch::On) || (current && *current == wanted));
    KESTROM_TRY_ASSIGN(ClaudeAvailability switched,
                       detail::claude_switch_checked(home, entry, local_id, enabled, meta));
    if (edit) {
      // The document changes after the link check has passed, so a skill refused there leaves no
      // override behind for the rest of the run.
      KESTROM_TRY(claude_override_put(*settings_, entry.name, enabled));
      edited_ = true;
    }
    // Queued even without an edit, since the skill's link may still have to change.
    queued_.push_back(std::move(switched));
    return {};
  }

  Result<void, LibraryError> finish(EngineState& engine) override {
    // With nothing queued no journal is begun.
    if (queued_.empty()) return {};
    // The settings document is passed once for the whole run; the queued switches carry no edit of
    // their own. It is left out when no override changed, so the step is given no settings file to
    // write.
    const std::optional<AgentSettingsFile> edit =
        edited_ ? std::optional<AgentSettingsFile>(*settings_) : std::nullopt;
    return claude_availability_many_step(engine, texts::kClaudeSwitchTitle, edit, queued_);
  }

 private:
  ClaudeSettingsReading settings_;
  bool edited_ = false;
  std::vector<ClaudeAvailability> queued_;
};

// ---- Codex

// config.toml is read and parsed once for the whole listing.
class CodexProbe final : public AvailabilityProbe {
 public:
  explicit CodexProbe(CodexConfigDocument config) : config_(std::move(config)) {}

  Result<AgentAvailability, LibraryError> probe(const Path&, const ManagedSkill& entry,
                                                const SameNameIndex&) override {
    return config_.probe(entry.skill_file);
  }

 private:
  CodexConfigDocument config_;
};

// A run of switches: each skill checked against config.toml as read when the run began, then
// all of them made in one journal with one rewrite of the file.
class CodexBatch final : public AvailabilityBatch {
 public:
  // config_ serves the checks in set; finish passes on the home folder and the queued switches,
  // not this document.
  explicit CodexBatch(const Path& home) : home_(home), config_(CodexConfigDocument::read(home)) {}

  Result<void, LibraryError> set(EngineState&, const Path& home, const ManagedSkill& entry,
                                 std::string_view local_id, AgentSwitch enabled,
                                 const contracts::SkillMeta& meta) override {
    // A skill without a usable link name is refused here, before it joins the queue, so the
    // switches already queued stay as they were.
    KESTROM_TRY_ASSIGN(const Path link_name, skill_link_name(home, entry));
    const Path skill = shared_skill_md(home, link_name);
    const CodexEntryState wanted =
        enabled == AgentSwitch::On ? CodexEntryState::On : CodexEntryState::Off;
    // A file the switch could not edit is refused before any journal begins.
    KESTROM_TRY(config_.switch_check(skill, wanted));
    switches_.push_back(CodexConfigSwitch{home, skill, wanted, std::string(local_id), meta});
    return {};
  }

  Result<void, LibraryError> finish(EngineState& engine) override {
    if (switches_.empty()) return {};
    return codex_config_switches_step(engine, texts::kCodexSwitchTitle, home_, switches_);
  }

 private:
  Path home_;
  CodexConfigDocument config_;
  std::vector<CodexConfigSwitch> switches_;
};

// ---- Pi

struct NothingNeeded {};

// Holds one of three things: nothing, because no listed skill needed Pi's files; the discovery
// snapshot; or the text of a failed read, which each probe then returns as its error.
class PiProbe final : public AvailabilityProbe {
 public:
  using Held = std::variant<NothingNeeded, PiDiscovery, std::string>;
  explicit PiProbe(Held held) : held_(std::move(held)) {}

  Result<AgentAvailability, LibraryError> probe(const Path&, const ManagedSkill& entry,
                                                const SameNameIndex&) override {
    if (const auto* failure = std::get_if<std::string>(&held_)) {
      return unexpected(unsupported(*failure));
    }
    const auto* snapshot = std::get_if<PiDiscovery>(&held_);
    if (snapshot == nullptr) return unexpected(unsupported(std::string(texts::kPiUnavailable)));
    KESTROM_TRY_ASSIGN(std::string state, pi_skill_state(*snapshot, entry.skill_file));
    return availability(state, texts::kPiDetail, AvailabilityControl::Switchable);
  }

  // Fills in a skill that comes from a Pi package: who provides it, its state and its status text.
  // Without a snapshot, or when no package holds the skill, the entry stays untouched.
  void annotate(ManagedSkill& entry) override {
    const auto* snapshot = std::get_if<PiDiscovery>(&held_);
    if (snapshot == nullptr) return;
    auto state = pi_package_skill_state(*snapshot, entry.skill_file);
    if (!state) return;
    const PiPackage* package = nullptr;
    const Path canonical = canonicalize_lenient(entry.skill_file);
    for (const PiPackage& p : snapshot->packages) {
      // The name alone may not settle it, as two packages can have the same one; the package whose
      // folder holds the skill is taken. Both sides are canonical, so a linked package folder
      // still matches.
      if (p.name == state->package && path_starts_with(canonical, canonicalize_lenient(p.folder))) {
        package = &p;
        break;
      }
    }
    Value plugin = Value::object();
    plugin.set("agent", Value::string(std::string(texts::kPi)));
    // When no package folder matches, the package name stands in for its source, so the id is
    // still filled.
    plugin.set("id", Value::string(package != nullptr ? package->source : state->package));
    plugin.set("label", Value::string(state->package + std::string(texts::kPiPackageLabelSuffix)));
    plugin.set("name", Value::string(state->package));
    plugin.set("provider", Value::string(state->package));
    plugin.set("version", Value());
    entry.plugin = std::move(plugin);
    AgentAvailability pi;
    if (state->state) {
      // Package skills are marked AgentOnly: their state is shown here, but it is not offered as a
      // switch.
      pi = availability(*state->state, texts::kPiPackageDetail, AvailabilityControl::AgentOnly);
      // Pi joins entry.agents just when the package skill is on. An "off" state marks the entry as
      // disabled, and an error below marks it as unknown with the error's text.
      if (*state->state == texts::kStateOn) {
        entry.agents.insert(std::string(texts::kPi));
        entry.availability = "configuredPlugin";
      } else {
        entry.availability = "disabled";
      }
    } else {
      pi = availability(texts::kStateUnknown, state->state.error().display(),
                        AvailabilityControl::AgentOnly);
      entry.availability = std::string(texts::kStateUnknown);
    }
    entry.status_detail = std::string(texts::kPiPackageStatus);
    entry.agent_availability[std::string(texts::kPi)] = std::move(pi);
  }

 private:
  Held held_;
};

}  // namespace

// ---- the listing ---------------------------------------------------------------------------

std::vector<AgentProbe> availability_probes_make(const Path& home,
                                                 std::span<const ManagedSkill> entries) {
  std::vector<AgentProbe> out;
  for (const AgentDescriptor* agent : agent_table()) {
    out.push_back(AgentProbe{agent, agent->availability_probe(home, entries)});
  }
  return out;
}

// As above, but an agent may use up a reading made earlier. A reading is taken once: a second call
// with the same ahead finds that slot empty and reads the disk again.
std::vector<AgentProbe> availability_probes_make(const Path& home,
                                                 std::span<const ManagedSkill> entries,
                                                 AgentFilesReadAhead& ahead) {
  std::vector<AgentProbe> out;
  for (const AgentDescriptor* agent : agent_table()) {
    out.push_back(AgentProbe{agent, agent->availability_probe_taking(home, entries, ahead)});
  }
  return out;
}

// Fills the slots of Claude and Pi and leaves Codex's as it is. A failed reading is stored too, so
// its error reaches the probe rather than causing a second read.
void agent_files_read_ahead(const Path& home, AgentFilesReadAhead& into, SkillMdReadsKept kept) {
  into.claude.emplace(claude_settings_read(home));
  into.pi.emplace(kept == SkillMdReadsKept::On
                      ? pi_discovery_read_keeping(home, into.skill_md_reads)
                      : pi_discovery_read(home));
}

// Gives each agent exactly one outcome, from the first rule that applies: not managed here,
// inactive in the store, or what the probe says. It has no failure of its own to return.
std::map<std::string, AgentAvailability> skill_agent_availability(const Path& home,
                                                                  const ManagedSkill& entry,
                                                                  const SameNameIndex& names,
                                                                  std::span<AgentProbe> probes) {
  std::map<std::string, AgentAvailability> out;
  const bool managed = managed_here(home, entry);
  // A skill in the canonical store counts as active by its flag; without it no agent is asked,
  // since the answer does not depend on their settings.
  const bool inactive_store = in_canonical_store(home, entry.folder) && !entry.active;
  for (AgentProbe& pair : probes) {
    const AgentDescriptor& agent = *pair.agent;
    AgentAvailability value;
    if (!managed) {
      value = availability(texts::kStateNotConfigured, texts::kUnmanagedDetail,
                           AvailabilityControl::AgentOnly);
    } else if (inactive_store) {
      // An agent that is configured, or that does not read the shared folder, is shown as off with
      // the reason. An agent that reads the shared folder but is not configured gets the
      // not-configured state with no detail.
      value = agent.configured(home) || !agent.reads_shared_folder()
                  ? availability(texts::kStateOff, texts::kInactiveDetail,
                                 AvailabilityControl::AgentOnly)
                  : availability(texts::kStateNotConfigured, "", AvailabilityControl::AgentOnly);
    } else if (auto probed = pair.probe->probe(home, entry, names)) {
      value = std::move(*probed);
    } else {
      // A read error stays with this agent and this skill. Its text becomes the detail, which
      // availability_refusal later turns back into an error.
      value = availability(texts::kStateUnknown, probed.error().display(),
                           AvailabilityControl::AgentOnly);
    }
    out[std::string(agent.id())] = std::move(value);
  }
  return out;
}

// Reads config.toml afresh for one skill, without a listing. Nothing returned means that the
// answer does not come from the probe, so the caller has to keep or find the state another way.
std::optional<AgentAvailability> codex_availability_of_entry_probed(const Path& home,
                                                                    const ManagedSkill& entry) {
  // The branches of skill_agent_availability that leave the probe unasked.
  if (!managed_here(home, entry) || (in_canonical_store(home, entry.folder) && !entry.active)) {
    return std::nullopt;
  }
  auto probed = CodexConfigDocument::read(home).probe(entry.skill_file);
  if (!probed) {
    return availability(texts::kStateUnknown, probed.error().display(),
                        AvailabilityControl::AgentOnly);
  }
  return std::move(*probed);
}

std::optional<AgentAvailability> claude_availability_of_entry_probed(const Path& home,
                                                                     const ManagedSkill& entry) {
  if (!managed_here(home, entry) || (in_canonical_store(home, entry.folder) && !entry.active)) {
    return std::nullopt;
  }
  // A same-named skill elsewhere is seen only by a listing; the entry's own state says whether
  // one was there, and a switch leaves the other skills where they were.
  const auto before = entry.agent_availability.find(std::string(texts::kClaude));
  // The probe below gets an empty name index and cannot notice a same-named skill. Without this
  // guard it would replace the same-name state with a plain on or off.
  if (before == entry.agent_availability.end() || before->second.detail == texts::kClaudeSameName) {
    return std::nullopt;
  }
  const ClaudeOverrides overrides(claude_settings_read(home));
  // No set of link names is passed, so the link is looked up on disk and one made or removed just
  // before is seen.
  auto probed = detail::claude_availability_probe(home, entry, SameNameIndex{}, overrides);
  if (!probed) {
    return availability(texts::kStateUnknown, probed.error().display(),
                        AvailabilityControl::AgentOnly);
  }
  return std::move(*probed);
}

// Leans towards true: settings that cannot be read might name folders. A missing "skills" key or
// an empty array gives false; a filled array, or a value of another type such as a string, gives
// true.
bool pi_settings_may_name_skill_folders(const Path& home) {
  auto read = agent_settings_read(home_join(home, texts::kPiSettings));
  if (!read) return true;
  const Value* skills = read->settings.find("skills");
  return skills != nullptr && !(skills->is_array() && skills->as_array().empty());
}

LibraryError availability_refusal(const AgentAvailability& availability) {
  // A probe failure is shown with its kind text in front ("invalid input: config.toml ...");
  // raised again as Unsupported, the refusal names one kind, its own.
  std::string message = availability.detail;
  // Other states carry a plain explanation that must stay whole; the unknown state alone can hold
  // the text of a displayed error.
  if (availability.state == texts::kStateUnknown) {
    for (const LibraryErrorKind kind :
         {LibraryErrorKind::Input, LibraryErrorKind::Conflict, LibraryErrorKind::NameTaken,
          LibraryErrorKind::RecoveryRequired, LibraryErrorKind::Busy, LibraryErrorKind::Unsupported,
          LibraryErrorKind::IncompatibleState, LibraryErrorKind::SignIn,
          LibraryErrorKind::Internal}) {
      const std::string prefix = std::string(library_error_kind_text(kind)) + ": ";
      if (message.starts_with(prefix)) {
        message.erase(0, prefix.size());
        // One prefix is removed at most, so a message that itself begins with a kind text keeps
        // it: from "invalid input: invalid input: x" the second one stays.
        break;
      }
    }
  }
  return unsupported(std::move(message));
}

namespace detail {

// ---- Claude --------------------------------------------------------------------------------

Result<AgentAvailability, LibraryError> claude_availability_probe(
    const Path& home, const ManagedSkill& entry, const SameNameIndex& names,
    const ClaudeOverrides& overrides, const std::unordered_set<std::string>* link_names) {
  // Asked before the link, so settings that cannot be read give an error even for a skill that has
  // no link.
  KESTROM_TRY_ASSIGN(const auto override_value, overrides.of(entry.name));
  if (same_name_elsewhere(names, entry.name, entry.folder)) {
    return availability(texts::kStateUnknown, texts::kClaudeSameName,
                        AvailabilityControl::AgentOnly);
  }
  KESTROM_TRY_ASSIGN(const Path link_name, skill_link_name(home, entry));
  // Asked of every skill: a link name of one plain name, the usual one, is joined as text into
  // one path object, as the path join would write it.
  const std::string_view name = link_name.native();
  const bool one_name = !name.empty() && name.find('/') == std::string_view::npos;
  Path link;
  // An empty home must take the path join: built as text, the result would begin with "/" and turn
  // a relative path into an absolute one.
  if (one_name && !home.empty()) {
    std::string text = home.native();
    if (!text.ends_with('/')) text += '/';
    text.append(texts::kClaudeSkills);
    text += '/';
    text.append(name);
    link = Path(std::move(text));
  } else {
    link = home_join(home, texts::kClaudeSkills) / link_name;
  }
  // Not in the folder as read: nothing stands under the name, so it cannot lead to the skill.
  const bool absent =
      one_name && link_names != nullptr && !link_names->contains(link_name.native());
  // Testing absent first spares the path resolution for skills without a link. A link to another
  // folder, or a real folder of that name, counts as off as well, because it does not lead to this
  // skill.
  if (absent || !path_components_equal(canonicalize_lenient(link), entry.folder)) {
    return availability(texts::kStateOff, texts::kClaudeLinkDetail,
                        AvailabilityControl::Switchable);
  }
  // Plugins are switched by enabledPlugins, never by skillOverrides.
  if ((one_name || std::distance(link_name.begin(), link_name.end()) == 1) &&
      is_plugin_folder(link)) {
    auto [state, detail] = skills_dir_plugin_availability(home, link);
    return availability(state, detail, AvailabilityControl::AgentOnly);
  }
  // No override and "on" both give on, "off" gives off, and any other value gives unknown. Each of
  // them stays switchable, so a switch can replace a value that is not understood.
  std::string_view state = texts::kStateOn;
  if (override_value == std::string(texts::kStateOff)) {
    state = texts::kStateOff;
  } else if (override_value && *override_value != texts::kStateOn) {
    state = texts::kStateUnknown;
  }
  return availability(state, texts::kClaudeLinkDetail, AvailabilityControl::Switchable);
}

namespace {

// The override document a Claude switch writes: none when the settings already say what is
// wanted, or when switching on finds no override (the link alone turns the skill on). Switching
// off records "off", so Claude keeps the skill off even where it finds it through another folder.
Result<std::optional<AgentSettingsFile>, LibraryError> claude_override_needed(const Path& home,
                                                                              std::string_view name,
                                                                              AgentSwitch enabled) {
  KESTROM_TRY_ASSIGN(const auto current, claude_override_read(home, name));
  const std::string_view wanted = enabled == AgentSwitch::On ? texts::kStateOn : texts::kStateOff;
  if ((!current && enabled == AgentSwitch::On) || (current && *current == wanted)) {
    return std::optional<AgentSettingsFile>{};
  }
  // Yields an edited document to be passed on; the step that receives it does the writing.
  KESTROM_TRY_ASSIGN(AgentSettingsFile file, claude_override_set(home, name, enabled));
  return std::optional<AgentSettingsFile>{std::move(file)};
}

}  // namespace

std::unique_ptr<AvailabilityProbe> ClaudeAgent::availability_probe(
    const Path& home, std::span<const ManagedSkill>) const {
  return std::make_unique<ClaudeProbe>(home, claude_settings_read(home));
}

std::unique_ptr<AvailabilityProbe> ClaudeAgent::availability_probe_taking(
    const Path& home, std::span<const ManagedSkill> entries, AgentFilesReadAhead& ahead) const {
  if (!ahead.claude) return availability_probe(home, entries);
  auto probe = std::make_unique<ClaudeProbe>(home, std::move(*ahead.claude));
  // A moved-from optional still counts as filled. Without the reset the next probe would take the
  // emptied reading as a real one instead of reading the file.
  ahead.claude.reset();
  return probe;
}

Result<void, LibraryError> ClaudeAgent::availability_set(EngineState& engine, const Path& home,
                                                         const ManagedSkill& entry,
                                                         std::string_view local_id,
                                                         AgentSwitch enabled,
                                                         const contracts::SkillMeta& meta) const {
  // The override is worked out before the link is checked, as in ClaudeBatch, so both report a
  // settings error ahead of a link error.
  KESTROM_TRY_ASSIGN(std::optional<AgentSettingsFile> edit,
                     claude_override_needed(home, entry.name, enabled));
  KESTROM_TRY_ASSIGN(ClaudeAvailability switched,
                     claude_switch_checked(home, entry, local_id, enabled, meta));
  // claude_switch_checked leaves the edit empty, because a batch has one document for all its
  // skills; a single switch puts its own in here.
  switched.edit = std::move(edit);
  return claude_availability_step(engine, texts::kClaudeSwitchTitle, switched);
}

Result<std::unique_ptr<AvailabilityBatch>, LibraryError> ClaudeAgent::availability_batch(
    const Path& home) const {
  // The settings are read now and held by the batch, so the batch should be made shortly before
  // its switches: later changes to the file are not in its copy.
  return std::unique_ptr<AvailabilityBatch>(
      std::make_unique<ClaudeBatch>(claude_settings_read(home)));
}

// Checks what the link of one skill needs and describes the switch without changing the disk. The
// single switch and the batch both go through it, so a rule added here holds for both.
Result<ClaudeAvailability, LibraryError> claude_switch_checked(const Path& home,
                                                               const ManagedSkill& entry,
                                                               std::string_view local_id,
                                                               AgentSwitch enabled,
                                                               const contracts::SkillMeta& meta) {
  KESTROM_TRY_ASSIGN(const Path link_name, skill_link_name(home, entry));
  const Path claude_folder = home_join(home, texts::kClaudeSkills);
  const Path link = claude_folder / link_name;
  // The link name can have several parts, so the folders on the way to the link are resolved too
  // and handed on with the switch.
  std::vector<Path> folders = link_target_resolve(claude_folder, link_name);
  // Applies to switching off, where something stands at the link's place that is no link and is
  // not reached through one either. If a folder on the way is a link, the path looks real although
  // it leads elsewhere, and the slot check decides.
  if (enabled == AgentSwitch::Off && platform::path_exists(link.native()) &&
      !platform::path_is_link(link.native()) &&
      std::none_of(folders.begin(), folders.end(),
                   [](const Path& f) { return platform::path_is_link(f.native()); })) {
    // Checked before the slot: a real folder of the skill's name is the person's own copy, and
    // the refusal says so rather than calling it another skill.
    return unexpected(unsupported(std::string(texts::kIndependentClaudeFolder)));
  }
  KESTROM_TRY(link_slot_check(texts::kClaudeLabel, link, entry.folder));
  // Filled by position, so the values must keep the order of the struct's fields. The first one is
  // the settings edit, which the caller supplies.
  return ClaudeAvailability{
      std::nullopt,          enabled, link, entry.folder, std::move(folders), home,
      std::string(local_id), meta};
}

// Tests the marker folder alone, without regard to any skill, so one call can rule out link states
// for a whole listing.
bool ClaudeAgent::link_state_possible(const Path& resolved_home) const {
  return platform::path_is_folder_following(
      (home_join(resolved_home, texts::kClaudeMarker)).native());
}

std::optional<AgentLinkState> ClaudeAgent::link_state(const Path& home, const Path& resolved_home,
                                                      const Path& skill_folder,
                                                      std::string_view name) const {
  // Asked again here, so that link_state gives no state when called directly for a home without
  // Claude's folder.
  if (!link_state_possible(resolved_home)) return std::nullopt;
  // The two paths differ in their home: as given, and resolved. agent_entry_state compares them to
  // find out whether the skills folder is itself a link to somewhere else.
  return agent_entry_state(home_join(home, texts::kClaudeSkills),
                           home_join(resolved_home, texts::kClaudeSkills), skill_folder, name);
}

// ---- Codex ---------------------------------------------------------------------------------

std::unique_ptr<AvailabilityProbe> CodexAgent::availability_probe(
    const Path& home, std::span<const ManagedSkill>) const {
  return std::make_unique<CodexProbe>(CodexConfigDocument::read(home));
}

std::unique_ptr<AvailabilityProbe> CodexAgent::availability_probe_taking(
    const Path& home, std::span<const ManagedSkill> entries, AgentFilesReadAhead& ahead) const {
  if (!ahead.codex) return availability_probe(home, entries);
  auto probe = std::make_unique<CodexProbe>(std::move(*ahead.codex));
  // Emptied for the same reason as Claude's slot: the document was moved out and must not be taken
  // twice.
  ahead.codex.reset();
  return probe;
}

Result<std::unique_ptr<AvailabilityBatch>, LibraryError> CodexAgent::availability_batch(
    const Path& home) const {
  return std::unique_ptr<AvailabilityBatch>(std::make_unique<CodexBatch>(home));
}

Result<void, LibraryError> CodexAgent::availability_set(EngineState& engine, const Path& home,
                                                        const ManagedSkill& entry,
                                                        std::string_view local_id,
                                                        AgentSwitch enabled,
                                                        const contracts::SkillMeta& meta) const {
  // The same link name and check as in CodexBatch::set, but against the file as it is now. The
  // refusal leaves through the return value before the step is called.
  KESTROM_TRY_ASSIGN(const Path link_name, skill_link_name(home, entry));
  const Path skill = shared_skill_md(home, link_name);
  const CodexEntryState wanted =
      enabled == AgentSwitch::On ? CodexEntryState::On : CodexEntryState::Off;
  // A file the switch could not edit is refused before any journal begins.
  KESTROM_TRY(codex_config_switch_check(home, skill, wanted));
  return codex_config_switch_step(
      engine, texts::kCodexSwitchTitle,
      CodexConfigSwitch{home, skill, wanted, std::string(local_id), meta});
}

// ---- Pi ------------------------------------------------------------------------------------

std::unique_ptr<AvailabilityProbe> PiAgent::availability_probe(
    const Path& home, std::span<const ManagedSkill> entries) const {
  // An empty read-ahead makes the taking version read the disk itself, so the decision whether
  // Pi's files are needed stands in one place.
  AgentFilesReadAhead nothing;
  return availability_probe_taking(home, entries, nothing);
}

std::unique_ptr<AvailabilityProbe> PiAgent::availability_probe_taking(
    const Path& home, std::span<const ManagedSkill> entries, AgentFilesReadAhead& ahead) const {
  // Taken out at once, even if it turns out not to be needed, so a reading from this listing
  // cannot turn up in a later one.
  std::optional<Result<PiDiscovery, LibraryError>> read = std::move(ahead.pi);
  ahead.pi.reset();
  const Path pi_folder = canonicalize_lenient(home_join(home, texts::kPiMarker));
  // Pi's files matter to skills in the shared library, in the canonical store or below Pi's own
  // folder. The first two cover everything managed_here lets through, so skills from this same
  // span do not meet the NothingNeeded state in probe; other skills could.
  const bool needed = std::any_of(entries.begin(), entries.end(), [&](const ManagedSkill& e) {
    return in_shared_library(home, e.folder) || in_canonical_store(home, e.folder) ||
           path_starts_with(e.folder, pi_folder);
  });
  if (!needed) return std::make_unique<PiProbe>(NothingNeeded{});
  if (!read) read.emplace(pi_discovery_read(home));
  // The outer optional says whether a read took place, the inner result whether it succeeded. A
  // failed read still gives a probe, which reports the failure for each skill it is asked about.
  if (!*read) return std::make_unique<PiProbe>(failure_text(read->error()));
  return std::make_unique<PiProbe>(std::move(**read));
}

Result<void, LibraryError> PiAgent::availability_set(EngineState& engine, const Path& home,
                                                     const ManagedSkill& entry,
                                                     std::string_view local_id, AgentSwitch enabled,
                                                     const contracts::SkillMeta& meta) const {
  // The edited settings are complete before the step is called, so an error in preparing them
  // returns with nothing handed on.
  KESTROM_TRY_ASSIGN(AgentSettingsFile edit, pi_one_skill_switch_edit(home, entry, enabled));
  return agent_settings_switch_step(
      engine, texts::kPiSwitchTitle,
      AgentSettingsSwitch{std::move(edit), std::string(local_id), meta});
}

// ---- the entry of a skill in an agent's link folder -----------------------------------------

std::optional<AgentLinkState> agent_entry_state(const Path& agent_folder, const Path& expected,
                                                const Path& skill_folder, std::string_view name) {
  const Path folder = canonicalize_lenient(agent_folder);
  // With a home "/h" that resolves to "/d/h", the agent's folder is expected at "/d/h/..." and
  // passes. If the folder itself is a link to another place, the resolved paths differ and no
  // state is given.
  if (!path_components_equal(folder, expected)) return std::nullopt;
  const Path entry = folder / Path(name);
  if (auto canonical = platform::canonical_path_of(entry.native());
      canonical && path_components_equal(Path(*canonical), skill_folder)) {
    return AgentLinkState{entry, true};
  }
  // Both tests are needed: on a case-sensitive disk "lint" may not exist while "Lint" does, and
  // such an entry keeps the name from counting as free.
  if (!platform::path_exists(entry.native()) && !folder_entry_by_name_ci(folder, name)) {
    return AgentLinkState{entry, false};
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace kestrom::core
