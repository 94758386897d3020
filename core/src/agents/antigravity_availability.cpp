// Antigravity: what the App does with one skill, decided from its discovery state, and the switch
// through a discovery link in ~/.gemini/config/skills. The manifest is never written: where it
// decides, the person changes it in Antigravity.
#include <algorithm>
#include <variant>

#include "agents/agents_internal.hpp"
#include "agents/antigravity.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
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
using Path = std::filesystem::path;

namespace {

// A path that ends in a separator has no filename and gives an empty text: "a/b" gives "b", "a/b/"
// gives "".
std::string leaf_text(const Path& path) {
  return path.has_filename() ? path_slash_text(path.filename()) : std::string();
}

// True when at least one manifest entry selects the folder under that entry's own exclude and
// include_only lists. The manifest-wide `state.exclude` plays no part here, so callers test it
// separately.
bool included_by_entry(const AntigravityState& state, const Path& folder) {
  return std::any_of(state.entries.begin(), state.entries.end(), [&](const AntigravityEntry& e) {
    return skill_scope_selects(SkillScope{e.path, e.exclude, e.include_only}, folder);
  });
}

// Returns a copy, so a caller's list stays intact when `config_links` is changed or erased
// afterwards. The lookup uses the path as map key, so a folder without an entry simply has no
// links.
std::vector<Path> links_of(const AntigravityState& state, const Path& folder) {
  auto found = state.config_links.find(folder);
  return found == state.config_links.end() ? std::vector<Path>{} : found->second;
}

Path antigravity_folder(const Path& home) {
  return detail::home_join(home, texts::kAntigravitySkills);
}

// Answers for a whole run of skills from one load made beforehand. The outcome of that load is
// fixed at construction: a state, the text of a failure, or the note that no load was needed.
class AntigravityProbe final : public AvailabilityProbe {
 public:
  struct NothingNeeded {};
  using Held = std::variant<NothingNeeded, AntigravityState, std::string>;
  explicit AntigravityProbe(Held held) : held_(std::move(held)) {}

  Result<AgentAvailability, LibraryError> probe(const Path& home, const ManagedSkill& entry,
                                                const SameNameIndex&) override {
    // A failed load does not stop the run: each skill probed gets the same text, as Unsupported
    // whatever kind the load's error had.
    if (const auto* failure = std::get_if<std::string>(&held_)) {
      return unexpected(LibraryError::unsupported(*failure));
    }
    // The failure text is already handled, so a null here means NothingNeeded.
    const auto* state = std::get_if<AntigravityState>(&held_);
    if (state == nullptr) {
      return unexpected(LibraryError::unsupported(std::string(texts::kAntigravityUnavailable)));
    }
    return antigravity_availability(*state, home, entry);
  }

 private:
  Held held_;
};

// Loads the state on first use and keeps it, so later skills of the run are decided against the
// links already made or removed.
class AntigravityBatch final : public AvailabilityBatch {
 public:
  Result<void, LibraryError> set(EngineState& engine, const Path& home, const ManagedSkill& entry,
                                 std::string_view local_id, AgentSwitch enabled,
                                 const contracts::SkillMeta& meta) override {
    if (!state_) {
      // A failed load leaves the batch without a state, so the next skill tries again.
      KESTROM_TRY_ASSIGN(AntigravityState loaded, antigravity_state_load(home));
      state_ = std::move(loaded);
    }
    // The kept state changes only after the link step succeeds, so a skill that fails leaves it
    // valid for the next one.
    return antigravity_availability_set(engine, *state_, home, entry, local_id, enabled, meta);
  }

 private:
  std::optional<AntigravityState> state_;
};

}  // namespace

// The checks run in order and the first that matches decides: a same-named skill elsewhere, an
// excluded link name, an excluded existing link, the CLI alone, a manifest entry, and last the
// links themselves. Only the link answers at the end are Switchable, so moving a check changes
// what the person may switch.
Result<AgentAvailability, LibraryError> antigravity_availability(const AntigravityState& state,
                                                                 const Path& home,
                                                                 const ManagedSkill& entry) {
  KESTROM_TRY_ASSIGN(const Path link_name, skill_link_name(home, entry));
  const std::string link_text = path_slash_text(link_name);
  const std::string link_leaf = leaf_text(link_name);
  // The name is looked up across folders: one other folder with the same name is enough to make
  // the state unknown, even if this skill has a link of its own.
  if (auto named = state.by_name.find(entry.name); named != state.by_name.end()) {
    const bool elsewhere =
        std::any_of(named->second.begin(), named->second.end(),
                    [&](const Path& f) { return !path_components_equal(f, entry.folder); });
    if (elsewhere)
      return availability(texts::kStateUnknown, texts::kAntigravitySameName,
                          AvailabilityControl::AgentOnly);
  }
  const std::vector<Path> links = links_of(state, entry.folder);
  const bool in_cli = state.cli_paths.contains(entry.folder);
  const bool included = included_by_entry(state, entry.folder);
  // Tested even when no link exists yet, because a switch would create the link under this name.
  // For a link name "group/tool" the list is asked about both "group/tool" and "tool".
  const bool link_excluded = antigravity_listed(state.exclude, link_text, link_leaf);
  if (link_excluded) {
    if (in_cli && (!links.empty() || included)) {
      return availability(texts::kStateUnknown, texts::kAntigravityExcludedButCli,
                          AvailabilityControl::AgentOnly);
    }
    if (in_cli)
      return availability(texts::kStateUnknown, texts::kAntigravityCliOnly,
                          AvailabilityControl::AgentOnly);
    return availability(texts::kStateOff, texts::kAntigravityExcluded,
                        AvailabilityControl::AgentOnly);
  }
  // Existing links may carry another name than `link_name`. A skill whose link name is "tool" but
  // which is linked as "old-tool" passes the check above, yet an exclude of "old-tool" still
  // decides it here.
  for (const Path& link : links) {
    const std::string leaf = leaf_text(link);
    if (antigravity_listed(state.exclude, leaf, leaf)) {
      return in_cli ? availability(texts::kStateUnknown, texts::kAntigravityExcludedButCli,
                                   AvailabilityControl::AgentOnly)
                    : availability(texts::kStateOff, texts::kAntigravityExcluded,
                                   AvailabilityControl::AgentOnly);
    }
  }
  if (links.empty() && in_cli && !included) {
    return availability(texts::kStateUnknown, texts::kAntigravityCliOnly,
                        AvailabilityControl::AgentOnly);
  }
  // A manifest entry selects the folder whether or not a link exists, so removing links would not
  // turn the skill off.
  if (included)
    return availability(texts::kStateOn, texts::kAntigravityIncluded,
                        AvailabilityControl::AgentOnly);
  // Counts path components: "tool" has one and can be switched on without a link, "group/tool" has
  // two and goes on to the depth check.
  if (std::distance(link_name.begin(), link_name.end()) == 1) {
    return availability(links.empty() ? texts::kStateOff : texts::kStateOn, texts::kAntigravityLink,
                        AvailabilityControl::Switchable);
  }
  // The App scans one folder deep: a deeper skill is seen only through a link of its own.
  if (links.empty())
    return availability(texts::kStateUnknown, texts::kAntigravityTooDeep,
                        AvailabilityControl::AgentOnly);
  return availability(texts::kStateOn, texts::kAntigravityLink, AvailabilityControl::Switchable);
}

// Turning on keeps the links that already reach the target and otherwise needs a free slot;
// turning off gathers what to remove and refuses real folders. Both end in a step that receives
// the request's engine and metadata.
Result<void, LibraryError> agent_link_switch(const AgentLinkSwitch& request) {
  const Path link = request.agent_folder / request.link_name;
  const std::string title = texts::agent_switch_title(request.agent_name);
  if (request.enabled == AgentSwitch::On) {
    // Links that resolve somewhere else are left out. When none reaches the target, the slot is
    // checked before the step starts; when one does, that check is skipped.
    std::vector<Path> reaching;
    for (const Path& existing : request.existing_links) {
      if (link_resolves_to(existing, request.target)) reaching.push_back(existing);
    }
    if (reaching.empty()) KESTROM_TRY(link_slot_check(request.agent_name, link, request.target));
    return agent_link_add_step(
        request.engine, title,
        AgentLinkAdd{request.home, std::string(request.local_id), request.target, link,
                     std::move(reaching), request.meta});
  }
  // With no known links, the entry at the expected name is taken instead, if there is one.
  std::vector<Path> remove = request.existing_links;
  if (remove.empty() && platform::path_exists(link.native())) remove.push_back(link);
  std::vector<Path> folders = link_target_resolve(request.agent_folder, request.link_name);
  // When one of these folders is itself a link, an entry below it can be a plain folder without
  // being a separate copy, so the refusal below does not apply.
  const bool aliased = std::any_of(folders.begin(), folders.end(), [](const Path& f) {
    return platform::path_is_link(f.native());
  });
  // One existing entry that is not a link refuses the whole request before anything is removed. A
  // path that no longer exists does not count.
  if (!aliased && std::any_of(remove.begin(), remove.end(), [](const Path& p) {
        return platform::path_exists(p.native()) && !platform::path_is_link(p.native());
      })) {
    return unexpected(
        LibraryError::unsupported(texts::independent_agent_folder(request.agent_name)));
  }
  return agent_link_remove_step(
      request.engine, title,
      AgentLinkRemove{std::string(request.agent_name), request.home, std::string(request.local_id),
                      request.target, std::move(remove), std::move(folders), request.meta});
}

// Decides again from the current state, so an earlier switch in the same batch can make this one
// refuse. The state is updated only after the link change has succeeded.
Result<void, LibraryError> antigravity_availability_set(
    EngineState& engine, AntigravityState& state, const Path& home, const ManagedSkill& entry,
    std::string_view local_id, AgentSwitch enabled, const contracts::SkillMeta& meta) {
  KESTROM_TRY_ASSIGN(const AgentAvailability decided, antigravity_availability(state, home, entry));
  if (!decided.can_change) return unexpected(availability_refusal(decided));
  KESTROM_TRY_ASSIGN(const Path link_name, skill_link_name(home, entry));
  const Path folder = antigravity_folder(home);
  KESTROM_TRY(agent_link_switch(AgentLinkSwitch{engine, texts::kAntigravityName, folder, link_name,
                                                entry.folder, links_of(state, entry.folder),
                                                enabled, home, local_id, meta}));
  if (enabled == AgentSwitch::On) {
    std::vector<Path>& links = state.config_links[entry.folder];
    const Path made = folder / link_name;
    // Switching on a skill that is already on must not list the same link twice.
    if (std::none_of(links.begin(), links.end(),
                     [&](const Path& p) { return path_components_equal(p, made); })) {
      links.push_back(made);
    }
    // Claims the name for later skills: once "tool" in one folder is on, a "tool" in another
    // folder is answered as a same-name conflict.
    state.by_name[entry.name].insert(entry.folder);
  } else {
    // The request carried every link known for the folder, so the whole entry goes.
    state.config_links.erase(entry.folder);
    // A skill the CLI still reads keeps its name taken, and is next reported as CLI only.
    // Otherwise the name is released; an empty set left behind causes no conflict.
    if (!state.cli_paths.contains(entry.folder) && !included_by_entry(state, entry.folder)) {
      if (auto named = state.by_name.find(entry.name); named != state.by_name.end()) {
        named->second.erase(entry.folder);
      }
    }
  }
  return {};
}

namespace detail {

std::unique_ptr<AvailabilityProbe> AntigravityAgent::availability_probe(
    const Path& home, std::span<const ManagedSkill> entries) const {
  // One skill in the shared library or the canonical store is enough to need the state; without
  // one, the manifest is not read at all.
  const bool needed = std::any_of(entries.begin(), entries.end(), [&](const ManagedSkill& e) {
    return in_shared_library(home, e.folder) || in_canonical_store(home, e.folder);
  });
  if (!needed) return std::make_unique<AntigravityProbe>(AntigravityProbe::NothingNeeded{});
  auto state = antigravity_state_load(home);
  if (!state) {
    // The probe wraps this text in Unsupported again, so an Unsupported error hands over its bare
    // message. Other kinds pass their display text, since their kind would otherwise be lost.
    const LibraryError& error = state.error();
    return std::make_unique<AntigravityProbe>(
        error.kind() == LibraryErrorKind::Unsupported ? error.message() : error.display());
  }
  return std::make_unique<AntigravityProbe>(std::move(*state));
}

// A single switch loads a fresh state and drops it afterwards; the batch is what carries changes
// from one skill to the next.
Result<void, LibraryError> AntigravityAgent::availability_set(
    EngineState& engine, const Path& home, const ManagedSkill& entry, std::string_view local_id,
    AgentSwitch enabled, const contracts::SkillMeta& meta) const {
  KESTROM_TRY_ASSIGN(AntigravityState state, antigravity_state_load(home));
  return antigravity_availability_set(engine, state, home, entry, local_id, enabled, meta);
}

// Nothing is loaded here, so a manifest that cannot be read shows up at the first `set`, not when
// the batch is made.
Result<std::unique_ptr<AvailabilityBatch>, LibraryError> AntigravityAgent::availability_batch(
    const Path&) const {
  return std::unique_ptr<AvailabilityBatch>(std::make_unique<AntigravityBatch>());
}

bool AntigravityAgent::link_state_possible(const Path& resolved_home) const {
  return antigravity_present(resolved_home);
}

// Gives a state only where the links alone decide. Without Antigravity, after a failed load, or
// when a manifest entry or exclude settles the matter, the result is empty and no error is
// reported.
std::optional<AgentLinkState> AntigravityAgent::link_state(const Path& home,
                                                           const Path& resolved_home,
                                                           const Path& skill_folder,
                                                           std::string_view name) const {
  if (!link_state_possible(resolved_home)) return std::nullopt;
  auto state = antigravity_state_load(home);
  if (!state) return std::nullopt;
  if (included_by_entry(*state, skill_folder)) return std::nullopt;
  // The exclude list is asked about the skill folder's own last component, not about `name`.
  const std::string leaf = leaf_text(skill_folder);
  if (antigravity_listed(state->exclude, leaf, leaf)) return std::nullopt;
  return agent_entry_state(antigravity_folder(home), antigravity_folder(resolved_home),
                           skill_folder, name);
}

}  // namespace detail

}  // namespace kestrom::core
