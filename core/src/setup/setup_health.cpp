// The setup health check. It only reads: every finding carries the actions that would repair it,
// and library_setup_run applies them later in one journal. The checks run in the order in which
// the person sees their findings: the shared library itself, copies kept in the agents' own
// folders, then Claude's folder (its root, then link by link); the decisions of each are pure
// functions over facts read here (setup/setup_health.hpp).
#include "setup/setup_health.hpp"
#include "kestrom/core/agents/names.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/claude.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/setup_health.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/setup_rules.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;
using contracts::SetupAction;
using contracts::SetupFinding;

namespace detail {
namespace {

// Folders this many levels below the root are listed but not entered.
constexpr int kWitnessDepth = 3;

// Compares the folders on disk with the layout the setup expects and turns each difference into a
// finding. setup_findings_build works out the places once and passes them, one LibraryScan and one
// findings list through the checks in turn; the copy check adds names to the scan while Claude's
// checks read its skills and exclusions, so the scan has to be filled first. The verdict functions
// see only facts and touch no disk. Separately, setup_folder_witnesses reduces each folder to a
// hash of a text with one line per entry, so two moments can be compared.
Result<void, LibraryError> tree_describe(const Path& root, const Path& path,
                                         const std::string& relative, int depth, std::string& out,
                                         std::size_t& budget) {
  // The budget is shared by the whole walk and the root uses one unit itself. Running out is an
  // error, because a hash over part of a tree would hide changes in the rest.
  if (budget == 0)
    return unexpected(LibraryError::unsupported(texts::too_many_entries(root.string())));
  --budget;
  auto details = platform::path_entry_details(path.native());
  if (!details) return unexpected(folder_changed_error(path, details.error()));
  // Absence is described, not refused, so a folder that appears later gives a different hash.
  if (!*details) {
    out += relative.empty() ? "missing\n" : relative + "\tmissing\n";
    return {};
  }
  // A link is described by its target text and not entered. Pointing it elsewhere changes the
  // hash, and a link back to a parent cannot make the walk run in circles.
  if ((*details)->symbolic_link) {
    auto target = platform::path_link_target(path.native());
    if (!target) return unexpected(folder_changed_error(path, target.error()));
    out += relative + "\tlink\t" + *target + "\n";
    return {};
  }
  // Anything that is neither link nor directory is described by size and modification time; its
  // contents are not read. A time before the epoch is written as 0.
  if ((*details)->kind != platform::EntryKind::Directory) {
    out += relative + "\tfile\t" + std::to_string((*details)->size) + "\t" +
           std::to_string((*details)->modified_ms < 0 ? 0 : (*details)->modified_ms) + "\n";
    return {};
  }
  out += relative + "\tdir\n";
  // The root has depth 0, so `a/b/c` at depth 3 still gets its line, while `a/b/c/d` does not
  // appear in the description.
  if (depth >= kWitnessDepth) return {};
  auto listing = platform::path_list_dir(path.native());
  if (!listing) return unexpected(folder_changed_error(path, listing.error()));
  for (const auto& entry : *listing) {
    const std::string child = relative.empty() ? entry.name : relative + "/" + entry.name;
    KESTROM_TRY(tree_describe(root, path / entry.name, child, depth + 1, out, budget));
  }
  return {};
}

}  // namespace

// Only relative names enter the text, so the same tree gives the same hash under two different
// spellings of its path. A path that is itself a link is hashed as a link, not as the tree behind
// it.
Result<std::string, LibraryError> setup_tree_witness(const Path& path) {
  std::string description;
  std::size_t budget = kSetupWitnessBudget;
  KESTROM_TRY(tree_describe(path, path, "", 0, description, budget));
  return contracts::sha256_hex(description);
}

std::vector<FoundSkillFolder> library_skills_scan(const Path& shared, const Path& store_canonical) {
  std::set<Path> visited;
  std::vector<FoundSkillFolder> found;
  skill_folders_find(shared, "", 0, store_canonical, visited, found);
  return found;
}

}  // namespace detail

namespace {

constexpr std::string_view kStoreRelative = agents_texts::kPersonalStore;
constexpr std::string_view kCodexRelative = agents_texts::kCodexSkills;

// A target that cannot be read gives empty text instead of an error.
std::string link_text(const Path& path) {
  auto target = platform::path_link_target(path.native());
  return target ? *target : std::string();
}

// Describes one place for display; `healthy` starts as false and is set only where something
// usable was found.
SetupLocation location_describe(std::string_view name, const Path& path, const Path& shared) {
  SetupLocation location{std::string(name), path, {}, false};
  // Links are tested first, since a broken one would otherwise be described as not connected yet.
  if (platform::path_is_link(path.native())) {
    const std::string target = link_text(path);
    location.healthy = platform::path_exists_following(path.native());
    location.detail =
        location.healthy ? texts::location_link(target) : texts::location_broken_link(target);
    return location;
  }
  // Codex reads the shared folder, so it counts as healthy as soon as that exists, even without a
  // folder of its own.
  if (name == texts::kLocationCodex && platform::path_exists_following(shared.native())) {
    location.detail = std::string(texts::kCodexReadsShared);
    location.healthy = true;
  } else if (platform::path_exists_following(path.native())) {
    location.detail = std::string(texts::kFolderCheckedBelow);
    location.healthy = true;
  } else {
    location.detail = std::string(texts::kNotConnectedYet);
  }
  return location;
}

// Whether the setup counts as healthy while the finding stands.
enum class FindingNeed : std::uint8_t { Required, Optional };

// Whether a finding can be repaired follows from its actions: an empty list means the person has
// to act. Need is separate from that, so a required finding may have no repair, and an optional
// one may have several steps.
SetupFinding finding_new(std::string id, std::string_view kind, std::string message, Path path,
                         FindingNeed need, std::vector<SetupAction> actions) {
  SetupFinding finding;
  finding.id = std::move(id);
  finding.kind = std::string(kind);
  finding.message = std::move(message);
  finding.path = std::move(path);
  finding.repairable = !actions.empty();
  finding.optional = need == FindingNeed::Optional;
  finding.actions = std::move(actions);
  return finding;
}

// The directory (or unlink and directory) of Claude's folder, then one link per shared skill
// that Claude keeps.
std::vector<SetupAction> claude_root_actions(std::vector<SetupAction> first,
                                             std::span<const FoundSkillFolder> skills,
                                             const std::set<std::string>& excluded,
                                             const Path& claude) {
  // The links are appended after the steps passed in, because the folder that holds them has to be
  // created first.
  for (auto& action : claude_link_actions(skills, excluded, claude)) {
    first.push_back(std::move(action));
  }
  return first;
}

}  // namespace

// Takes the repair away from a finding whose path really lies outside the home, and adds both
// paths to the message. If `~/skills` is a link to `/mnt/skills`, the resolved path fails the test
// although the spelled one lies in the home. The finding itself stays and still counts against a
// healthy setup if it is required.
void finding_confine_to_home(SetupFinding& finding, const Path& home_canonical) {
  if (!finding.repairable) return;
  const Path resolved = canonicalize_lenient(finding.path);
  if (path_starts_with(resolved, home_canonical)) return;
  finding.repairable = false;
  finding.actions.clear();
  finding.message += texts::confined_outside_home(finding.path.string(), resolved.string());
}

// No record, a failed read and an incomplete document all give no answer. library_scan_read then
// treats the skill as one Claude keeps, so an error here cannot switch a skill off.
std::optional<contracts::Agents> recorded_agent_choices(EngineState& engine, const Path& folder) {
  auto local_id = skill_record_for_folder(engine, folder);
  if (!local_id) return std::nullopt;
  auto meta = skill_meta_read(engine.store(), *local_id);
  if (!meta || !meta->agents || !meta->agents->is_object()) return std::nullopt;
  const json::Value* claude = meta->agents->find("claude");
  const json::Value* codex = meta->agents->find("codex");
  // Both choices must be present as booleans; a document that holds only `claude: false` is not
  // taken as a choice.
  if (!claude || !codex || !claude->is_bool() || !codex->is_bool()) return std::nullopt;
  return contracts::Agents{claude->as_bool(), codex->as_bool()};
}

// Each place is hashed under its resolved path and under its spelled one. When the spelled path is
// a link, its own hash shows the target changing and the other shows the contents changing. When
// both are the same path, the second result simply takes the place of the first.
Result<SetupFolderWitnesses, LibraryError> setup_folder_witnesses(const Path& home) {
  SetupFolderWitnesses witnesses;
  for (const Path& literal : {home / kSharedRelative, home / kStoreRelative, home / kClaudeRelative,
                              home / kCodexRelative, codex_config_file(home)}) {
    const Path canonical = canonicalize_lenient(literal);
    KESTROM_TRY_ASSIGN(witnesses[canonical], detail::setup_tree_witness(canonical));
    KESTROM_TRY_ASSIGN(witnesses[literal], detail::setup_tree_witness(literal));
  }
  return witnesses;
}

// One required finding makes the setup unhealthy, whether or not it can be repaired. No findings,
// or optional ones only, count as healthy.
bool setup_healthy(std::span<const SetupFinding> findings) {
  for (const auto& finding : findings) {
    if (!finding.optional) return false;
  }
  return true;
}

namespace detail {

// A taken name is decided before the location, so a copy outside the home whose name is taken is
// reported as a duplicate and not as misplaced.
AgentCopyVerdict agent_copy_verdict(const AgentCopyFacts& facts) {
  if (facts.name_taken) {
    // Claude's own checks report a clash with a shared skill, with the link it lacks.
    return facts.claude_with_shared_name ? AgentCopyVerdict::LeftToClaudeChecks
                                         : AgentCopyVerdict::Duplicate;
  }
  return facts.folder_in_home ? AgentCopyVerdict::MisplacedInHome
                              : AgentCopyVerdict::MisplacedOutsideHome;
}

// The broken link is decided first, because its entry is present and would otherwise pass for a
// folder of Claude's own.
ClaudeRootVerdict claude_root_verdict(const ClaudeRootFacts& facts) {
  if (facts.broken_link) {
    return facts.link_reaches_shared ? ClaudeRootVerdict::BrokenLinkToShared
                                     : ClaudeRootVerdict::BrokenLinkElsewhere;
  }
  if (!facts.entry_present) return ClaudeRootVerdict::Missing;
  return facts.same_folder_as_shared ? ClaudeRootVerdict::WholeLibraryLink
                                     : ClaudeRootVerdict::FolderOfItsOwn;
}

BrokenLinkVerdict claude_broken_link_verdict(const BrokenLinkFacts& facts) {
  // Outside the home nothing is changed at all, wherever the link pointed.
  if (!facts.folder_in_home) return BrokenLinkVerdict::FolderOutsideHome;
  // Relinking is chosen only when the old target lay in the library; a link that led elsewhere may
  // have been made for something else.
  return facts.pointed_into_library ? BrokenLinkVerdict::Relink
                                    : BrokenLinkVerdict::PointedOutsideLibrary;
}

// Works on the text of the paths alone, because the target of a broken link cannot be resolved on
// disk. A link `/h/a/skills` with the target `../b/skills` gives `/h/b/skills`.
bool link_target_reaches(const Path& link, std::string_view target, const Path& folder,
                         const Path& folder_canonical) {
  const Path base = link.has_parent_path() ? link.parent_path() : link;
  // An absolute target replaces the base when joined, so both forms of link are handled by this
  // one line.
  const Path resolved = path_normalize_lexical(base / target);
  // The link may have been written with the spelled path or the resolved one, so it is compared
  // with both.
  return path_components_equal(resolved, path_normalize_lexical(folder)) ||
         path_components_equal(resolved, folder_canonical);
}

}  // namespace detail

namespace {

using detail::AgentCopyVerdict;
using detail::BrokenLinkVerdict;
using detail::ClaudeRootVerdict;

// The places one check compares, each joined once.
struct SetupPlaces {
  Path home;
  Path shared;
  Path claude;
  // The base for destinations and for name lookups in the library.
  Path shared_canonical;
  // Used to ask whether another folder is the shared one; the other side of that comparison has to
  // be resolved by the same call.
  Path shared_real;
  Path store;
  Path store_canonical;
  // The boundary for repairs: a place that resolves outside it is reported but gets no actions.
  Path home_canonical;
};

SetupPlaces setup_places_of(const Path& home) {
  SetupPlaces at;
  at.home = home;
  at.shared = home / kSharedRelative;
  at.claude = home / kClaudeRelative;
  at.shared_canonical = canonicalize_lenient(at.shared);
  at.shared_real = Path(platform::path_resolved_or_given(at.shared.native()));
  at.store = home / kStoreRelative;
  at.store_canonical = canonicalize_lenient(at.store);
  at.home_canonical = Path(platform::path_resolved_or_given(home.native()));
  return at;
}

// The shared library's skills and the names the later checks compare with.
struct LibraryScan {
  std::vector<FoundSkillFolder> skills;
  std::set<std::string> keys;         // every name taken: the shared ones and copies kept so far
  std::set<std::string> shared_keys;  // the shared library's own names
  // Holds relative names as they are spelled, unlike the two sets of comparison keys above, so a
  // lookup has to use `skill.relative`.
  std::set<std::string> excluded;     // shared skills the person switched off for Claude
};

// 1. The shared library itself: missing (repairable), or there but not a folder.
void shared_library_check(const SetupPlaces& at, std::vector<SetupFinding>& findings) {
  // This looks at the entry itself, so a broken link counts as present and goes to the second
  // branch, where no repair is offered. Creating a directory at that path would fail while the
  // link is there.
  if (!platform::path_exists(at.shared.native())) {
    auto finding = finding_new(std::string(texts::kIdSharedMissing), texts::kKindMissingFolder,
                               std::string(texts::kSharedMissing), at.shared, FindingNeed::Required,
                               {contracts::SetupDirectory{at.shared}});
    finding_confine_to_home(finding, at.home_canonical);
    findings.push_back(std::move(finding));
  } else if (!platform::path_is_folder_following(at.shared.native())) {
    findings.push_back(finding_new(std::string(texts::kIdSharedBroken), texts::kKindBrokenLink,
                                   std::string(texts::kSharedBroken), at.shared,
                                   FindingNeed::Required, {}));
  }
}

// 2. Its skills, and those the person switched off for Claude.
LibraryScan library_scan_read(EngineState& engine, const SetupPlaces& at) {
  LibraryScan scan;
  // Without a usable shared folder the scan stays empty and the later checks still run. Copies in
  // the agents' folders are then compared only with each other and with whatever stands at the
  // shared path.
  if (platform::path_is_folder_following(at.shared.native())) {
    scan.skills = detail::library_skills_scan(at.shared, at.store_canonical);
  }
  for (const auto& skill : scan.skills) {
    scan.keys.insert(name_compare_key(skill.relative));
    scan.shared_keys.insert(name_compare_key(skill.relative));
    auto recorded = recorded_agent_choices(engine, skill.folder);
    // Only a recorded `false` excludes the skill; without a recorded choice Claude is expected to
    // have it.
    if (recorded && !recorded->claude) scan.excluded.insert(skill.relative);
  }
  return scan;
}

// `agent` goes into finding ids and comparisons, `label` into the message shown, and `relative` is
// joined to the home.
struct AgentCopyFolder {
  std::string_view agent;
  std::string_view label;
  std::string_view relative;
};

// Whether the listed entry is a skill copy the agent keeps: a real folder (not a link) whose
// SKILL.md resolves to a file; Claude's plugin folders are Claude's own.
bool agent_skill_copy(const AgentCopyFolder& agent, const Path& entry) {
  if (platform::path_is_link(entry.native())) return false;
  // The file is resolved before its kind is read, so a SKILL.md that is a link to a file counts,
  // while a broken link or a directory of that name does not.
  auto skill_md = platform::path_resolve((entry / "SKILL.md").native());
  if (!skill_md) return false;
  auto details = platform::path_entry_details(*skill_md);
  if (!details || !*details || (*details)->kind != platform::EntryKind::File) return false;
  return !(agent.agent == "claude" && is_plugin_folder(entry));
}

// 3. Copies that live in an agent's own folder: a name already taken is a duplicate; a free
// one is misplaced, and moved into the shared library only from inside the home. The first copy
// of a name takes it, so a later agent's copy of it is the duplicate.
void agent_copies_check(const SetupPlaces& at, LibraryScan& scan,
                        std::vector<SetupFinding>& findings) {
  // Claude comes before Codex, which decides who keeps a name. If both hold `notes` and the
  // library has none, Claude's copy is misplaced and takes the key, and the Codex copy then finds
  // it taken and becomes the duplicate.
  for (const AgentCopyFolder& agent : {AgentCopyFolder{"claude", "Claude", kClaudeRelative},
                                       AgentCopyFolder{"codex", "Codex", kCodexRelative}}) {
    const Path folder = at.home / agent.relative;
    if (!platform::path_is_folder_following(folder.native())) continue;
    // A folder that is the shared library holds no copies of its own.
    if (path_components_equal(Path(platform::path_resolved_or_given(folder.native())),
                              at.shared_real))
      continue;
    const Path real = Path(platform::path_resolved_or_given(folder.native()));
    auto listing = platform::path_list_dir(real.native());
    // A folder that cannot be listed adds no findings and does not stop the check of the next
    // agent.
    if (!listing) continue;
    for (const auto& listed : *listing) {
      // The cleaned name serves messages and keys. Paths are built from `listed.name`, since
      // replaced bytes would no longer lead to the entry.
      const std::string name = contracts::utf8_lossy(listed.name);
      if (name.starts_with(".")) continue;
      const Path entry = real / listed.name;
      if (!agent_skill_copy(agent, entry)) continue;
      const std::string key = name_compare_key(name);
      // A name is taken in three ways: its key is already known, something stands at the exact
      // destination, or an entry there matches apart from case. The last two also catch things in
      // the library that are not skills and so have no key. Without them the move could be offered
      // onto an occupied path.
      const detail::AgentCopyFacts facts{
          scan.keys.contains(key) ||
              platform::path_exists((at.shared_canonical / listed.name).native()) ||
              folder_entry_by_name_ci(at.shared_canonical, name).has_value(),
          agent.agent == "claude" && scan.shared_keys.contains(key),
          path_starts_with(real, at.home_canonical)};
      const AgentCopyVerdict verdict = detail::agent_copy_verdict(facts);
      // Claimed before the verdict is acted on, so a copy outside the home reserves its name too,
      // although it will not be moved.
      if (!facts.name_taken) scan.keys.insert(key);
      const Path destination = at.shared_canonical / listed.name;
      switch (verdict) {
        case AgentCopyVerdict::LeftToClaudeChecks:
          break;
        case AgentCopyVerdict::Duplicate:
          // With no actions attached, neither of the two copies is changed by a repair.
          findings.push_back(finding_new(texts::duplicate_id(agent.agent, name),
                                         texts::kKindDuplicate, texts::duplicate_message(name),
                                         entry, FindingNeed::Optional, {}));
          break;
        case AgentCopyVerdict::MisplacedOutsideHome:
          findings.push_back(finding_new(texts::misplaced_id(agent.agent, name),
                                         texts::kKindMisplacedCopy,
                                         texts::misplaced_outside_home(name, real.string()), entry,
                                         FindingNeed::Optional, {}));
          break;
        case AgentCopyVerdict::MisplacedInHome:
          // The order of the actions is needed: the move frees the old path, the link then takes
          // that path, and the choices are recorded for the folder at its new place. A copy found
          // with Claude gets Claude on and Codex off, and the reverse for Codex, so moving it does
          // not show the skill to the other agent.
          findings.push_back(finding_new(
              texts::misplaced_id(agent.agent, name), texts::kKindMisplacedCopy,
              texts::misplaced_in_home(name, agent.label), entry, FindingNeed::Optional,
              {contracts::SetupMove{entry, destination}, contracts::SetupLink{entry, destination},
               contracts::SetupAvailability{
                   destination,
                   contracts::Agents{agent.agent == "claude", agent.agent == "codex"}}}));
          break;
      }
    }
  }
}

// 4b. Claude's own folder: one link per shared skill it keeps, each missing, different or broken.
void claude_links_check(const SetupPlaces& at, const LibraryScan& scan,
                        std::vector<SetupFinding>& findings) {
  const Path& claude = at.claude;
  // Decided once for the whole folder. When Claude's folder resolves outside the home, missing and
  // broken links are still required findings, but they carry no actions and their message says
  // why.
  const bool in_home = path_starts_with(canonicalize_lenient(claude), at.home_canonical);
  const std::string home_suffix =
      in_home ? std::string()
              : texts::claude_outside_home_suffix(
                    Path(platform::path_resolved_or_given(claude.native())).string());
  for (const auto& skill : scan.skills) {
    // A skill switched off for Claude needs no link, so its absence is not a finding.
    if (scan.excluded.contains(skill.relative)) continue;
    const Path link = claude / skill.relative;
    // Compares where both paths end, so any link that arrives at the skill is accepted, however it
    // is written.
    if (path_components_equal(Path(platform::path_resolved_or_given(link.native())),
                              Path(platform::path_resolved_or_given(skill.folder.native())))) {
      continue;
    }
    // A broken link counts as present here and falls through to the tests below, because its path
    // has to be cleared before a new link can be made.
    if (!platform::path_exists(link.native())) {
      std::vector<SetupAction> actions;
      if (in_home) actions.push_back(contracts::SetupLink{link, skill.folder});
      findings.push_back(finding_new(texts::claude_link_missing_id(skill.relative),
                                     texts::kKindMissingLink,
                                     texts::claude_link_missing(skill.relative, home_suffix), link,
                                     FindingNeed::Required, std::move(actions)));
      continue;
    }
    // A real file or folder, or a working link to another place, may be the person's own. It is
    // reported without a repair and left in place.
    if (!platform::path_is_link(link.native()) || platform::path_exists_following(link.native())) {
      findings.push_back(finding_new(
          texts::claude_different_id(skill.relative), texts::kKindDuplicate,
          texts::claude_different(skill.relative, link.string()), link, FindingNeed::Required, {}));
      continue;
    }
    const std::string target = link_text(link);
    // A relative target is read from the folder that holds the link. The path is worked out as
    // text, since nothing exists at its end.
    const Path resolved = path_normalize_lexical(link.parent_path() / target);
    // The store counts as part of the library, so a link left pointing to a folder that has moved
    // out of the store can be repaired. Both areas are tried as spelled and as resolved.
    const detail::BrokenLinkFacts facts{
        in_home, path_starts_with(resolved, path_normalize_lexical(at.shared)) ||
                     path_starts_with(resolved, at.shared_canonical) ||
                     path_starts_with(resolved, path_normalize_lexical(at.store)) ||
                     path_starts_with(resolved, at.store_canonical)};
    std::string suffix;
    std::vector<SetupAction> actions;
    switch (detail::claude_broken_link_verdict(facts)) {
      case BrokenLinkVerdict::FolderOutsideHome:
        suffix = home_suffix;
        break;
      case BrokenLinkVerdict::PointedOutsideLibrary:
        suffix = std::string(texts::kPointedOutsideShared);
        break;
      case BrokenLinkVerdict::Relink:
        // The broken link still occupies the path, so it has to be removed before the new one is
        // made.
        actions = {contracts::SetupUnlink{link}, contracts::SetupLink{link, skill.folder}};
        break;
    }
    findings.push_back(finding_new(texts::claude_link_broken_id(skill.relative),
                                   texts::kKindBrokenLink,
                                   texts::claude_link_broken(skill.relative, target, suffix), link,
                                   FindingNeed::Required, std::move(actions)));
  }
}

// 4. Claude's folder: a broken root link, a missing folder, a link to the whole library, or a
// folder of its own checked link by link.
void claude_root_check(const SetupPlaces& at, const LibraryScan& scan,
                       std::vector<SetupFinding>& findings) {
  const Path& claude = at.claude;
  // A link whose entry exists while nothing is found at its end.
  const bool broken_link =
      platform::path_is_link(claude.native()) && !platform::path_exists_following(claude.native());
  const std::string target = broken_link ? link_text(claude) : std::string();
  // The two link questions exclude each other: the target text is examined only for a broken link,
  // and the resolved folder is compared only when the link is not broken.
  const detail::ClaudeRootFacts facts{
      broken_link,
      broken_link && detail::link_target_reaches(claude, target, at.shared, at.shared_canonical),
      platform::path_exists(claude.native()),
      !broken_link && path_components_equal(Path(platform::path_resolved_or_given(claude.native())),
                                            at.shared_real)};
  switch (detail::claude_root_verdict(facts)) {
    case ClaudeRootVerdict::BrokenLinkToShared: {
      // The single link to the library is replaced by a real folder with one link per skill, which
      // leaves out the skills switched off for Claude. The old link goes first, then the folder is
      // made, then the links are placed in it.
      auto finding = finding_new(
          std::string(texts::kIdClaudeRootBroken), texts::kKindBrokenLink,
          texts::claude_root_broken_repairable(target), claude, FindingNeed::Required,
          claude_root_actions({contracts::SetupUnlink{claude}, contracts::SetupDirectory{claude}},
                              scan.skills, scan.excluded, claude));
      finding_confine_to_home(finding, at.home_canonical);
      findings.push_back(std::move(finding));
      return;
    }
    case ClaudeRootVerdict::BrokenLinkElsewhere:
      // The target was outside the shared folder, so no repair is offered and the person has to
      // decide.
      findings.push_back(finding_new(
          std::string(texts::kIdClaudeRootBroken), texts::kKindBrokenLink,
          texts::claude_root_broken_ambiguous(target), claude, FindingNeed::Required, {}));
      return;
    case ClaudeRootVerdict::Missing: {
      // The links are part of this one finding, so a missing folder does not also produce a
      // missing-link finding for each skill.
      auto finding =
          finding_new(std::string(texts::kIdClaudeRootMissing), texts::kKindMissingFolder,
                      std::string(texts::kClaudeRootMissing), claude, FindingNeed::Required,
                      claude_root_actions({contracts::SetupDirectory{claude}}, scan.skills,
                                          scan.excluded, claude));
      finding_confine_to_home(finding, at.home_canonical);
      findings.push_back(std::move(finding));
      return;
    }
    case ClaudeRootVerdict::WholeLibraryLink:
      // The link shows every shared skill, so only skills switched off for Claude are wrong.
      if (!scan.excluded.empty()) {
        // A whole-library link cannot hide single skills, and no actions are attached, so this
        // required finding stays until the person changes the folder.
        findings.push_back(finding_new(
            std::string(texts::kIdClaudeRootExposesExcluded), texts::kKindExposesExcluded,
            std::string(texts::kClaudeRootExposesExcluded), claude, FindingNeed::Required, {}));
      }
      return;
    case ClaudeRootVerdict::FolderOfItsOwn:
      // Only a folder that is really Claude's own is examined link by link; the other verdicts
      // have already said all there is to report.
      claude_links_check(at, scan, findings);
      return;
  }
}

}  // namespace

// Changes nothing on disk. The locations are plain descriptions and have no effect on the findings
// or on setup_healthy.
SetupHealth setup_findings_build(EngineState& engine, const Path& home) {
  const SetupPlaces at = setup_places_of(home);
  SetupHealth health;
  health.locations = {location_describe(texts::kLocationShared, at.shared, at.shared),
                      location_describe(texts::kLocationClaude, at.claude, at.shared),
                      location_describe(texts::kLocationCodex, home / kCodexRelative, at.shared)};
  // The order of the checks is the order of the findings the person sees.
  shared_library_check(at, health.findings);
  // Not const, because the copy check below adds the names it meets. Claude's check relies on
  // `skills` and `excluded`, which stay as they were read here.
  LibraryScan scan = library_scan_read(engine, at);
  agent_copies_check(at, scan, health.findings);
  claude_root_check(at, scan, health.findings);
  return health;
}

}  // namespace kestrom::core
