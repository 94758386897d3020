// The setup health check. It only reads: every finding carries the actions that would repair it,
// and library_setup_run applies them later in one journal.
#include "setup/setup_health.hpp"
#include "agents/texts.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/claude.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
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

Result<void, LibraryError> tree_describe(const Path& root, const Path& path,
                                         const std::string& relative, int depth, std::string& out,
                                         std::size_t& budget) {
  if (budget == 0)
    return unexpected(LibraryError::unsupported(texts::too_many_entries(root.string())));
  --budget;
  auto details = platform::path_entry_details(path.native());
  if (!details) return unexpected(folder_changed_error(path, details.error()));
  if (!*details) {
    out += relative.empty() ? "missing\n" : relative + "\tmissing\n";
    return {};
  }
  if ((*details)->symbolic_link) {
    auto target = platform::path_link_target(path.native());
    if (!target) return unexpected(folder_changed_error(path, target.error()));
    out += relative + "\tlink\t" + *target + "\n";
    return {};
  }
  if ((*details)->kind != platform::EntryKind::Directory) {
    out += relative + "\tfile\t" + std::to_string((*details)->size) + "\t" +
           std::to_string((*details)->modified_ms < 0 ? 0 : (*details)->modified_ms) + "\n";
    return {};
  }
  out += relative + "\tdir\n";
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

constexpr std::string_view kSharedRelative = agents_texts::kSharedLibrary;
constexpr std::string_view kStoreRelative = agents_texts::kPersonalStore;
constexpr std::string_view kClaudeRelative = agents_texts::kClaudeSkills;
constexpr std::string_view kCodexRelative = agents_texts::kCodexSkills;
constexpr std::string_view kCodexConfigRelative = agents_texts::kCodexConfig;

std::string link_text(const Path& path) {
  auto target = platform::path_link_target(path.native());
  return target ? *target : std::string();
}

SetupLocation location_describe(std::string_view name, const Path& path, const Path& shared) {
  SetupLocation location{std::string(name), path, {}, false};
  if (platform::path_is_link(path.native())) {
    const std::string target = link_text(path);
    location.healthy = platform::path_exists_following(path.native());
    location.detail =
        location.healthy ? texts::location_link(target) : texts::location_broken_link(target);
    return location;
  }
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

SetupFinding finding_new(std::string id, std::string_view kind, std::string message, Path path,
                         bool optional, std::vector<SetupAction> actions) {
  SetupFinding finding;
  finding.id = std::move(id);
  finding.kind = std::string(kind);
  finding.message = std::move(message);
  finding.path = std::move(path);
  finding.repairable = !actions.empty();
  finding.optional = optional;
  finding.actions = std::move(actions);
  return finding;
}

// The directory (or unlink and directory) of Claude's folder, then one link per shared skill
// that Claude keeps.
std::vector<SetupAction> claude_root_actions(std::vector<SetupAction> first,
                                             std::span<const FoundSkillFolder> skills,
                                             const std::set<std::string>& excluded,
                                             const Path& claude) {
  for (auto& action : claude_link_actions(skills, excluded, claude)) {
    first.push_back(std::move(action));
  }
  return first;
}

struct AgentCopyFolder {
  std::string_view agent;
  std::string_view label;
  std::string_view relative;
};

}  // namespace

void finding_confine_to_home(SetupFinding& finding, const Path& home_canonical) {
  if (!finding.repairable) return;
  const Path resolved = canonicalize_lenient(finding.path);
  if (path_starts_with(resolved, home_canonical)) return;
  finding.repairable = false;
  finding.actions.clear();
  finding.message += texts::confined_outside_home(finding.path.string(), resolved.string());
}

std::optional<contracts::Agents> recorded_agent_choices(EngineState& engine, const Path& folder) {
  auto local_id = skill_record_for_folder(engine, folder);
  if (!local_id) return std::nullopt;
  auto meta = skill_meta_read(engine.store(), *local_id);
  if (!meta || !meta->agents || !meta->agents->is_object()) return std::nullopt;
  const json::Value* claude = meta->agents->find("claude");
  const json::Value* codex = meta->agents->find("codex");
  if (!claude || !codex || !claude->is_bool() || !codex->is_bool()) return std::nullopt;
  return contracts::Agents{claude->as_bool(), codex->as_bool()};
}

Result<SetupFolderWitnesses, LibraryError> setup_folder_witnesses(const Path& home) {
  SetupFolderWitnesses witnesses;
  for (std::string_view relative :
       {kSharedRelative, kStoreRelative, kClaudeRelative, kCodexRelative, kCodexConfigRelative}) {
    const Path literal = home / relative;
    const Path canonical = canonicalize_lenient(literal);
    KESTROM_TRY_ASSIGN(witnesses[canonical], detail::setup_tree_witness(canonical));
    KESTROM_TRY_ASSIGN(witnesses[literal], detail::setup_tree_witness(literal));
  }
  return witnesses;
}

bool setup_healthy(std::span<const SetupFinding> findings) {
  for (const auto& finding : findings) {
    if (!finding.optional) return false;
  }
  return true;
}

SetupHealth setup_findings_build(EngineState& engine, const Path& home) {
  const Path shared = home / kSharedRelative;
  const Path claude = home / kClaudeRelative;
  const Path shared_canonical = canonicalize_lenient(shared);
  const Path shared_real = platform::path_resolved_or_given(shared.native());
  const Path store_canonical = canonicalize_lenient(home / kStoreRelative);
  const Path home_canonical = platform::path_resolved_or_given(home.native());

  SetupHealth health;
  health.locations = {location_describe(texts::kLocationShared, shared, shared),
                      location_describe(texts::kLocationClaude, claude, shared),
                      location_describe(texts::kLocationCodex, home / kCodexRelative, shared)};
  auto& findings = health.findings;

  // 1. The shared library itself.
  if (!platform::path_exists(shared.native())) {
    auto finding = finding_new(std::string(texts::kIdSharedMissing), texts::kKindMissingFolder,
                               std::string(texts::kSharedMissing), shared, false,
                               {contracts::SetupDirectory{shared}});
    finding_confine_to_home(finding, home_canonical);
    findings.push_back(std::move(finding));
  } else if (!platform::path_is_folder_following(shared.native())) {
    findings.push_back(finding_new(std::string(texts::kIdSharedBroken), texts::kKindBrokenLink,
                                   std::string(texts::kSharedBroken), shared, false, {}));
  }

  // 2. Its skills, and those the person switched off for Claude.
  std::vector<FoundSkillFolder> skills;
  if (platform::path_is_folder_following(shared.native())) {
    skills = detail::library_skills_scan(shared, store_canonical);
  }
  std::set<std::string> keys;
  std::set<std::string> shared_keys;
  std::set<std::string> excluded;
  for (const auto& skill : skills) {
    keys.insert(name_compare_key(skill.relative));
    shared_keys.insert(name_compare_key(skill.relative));
    auto recorded = recorded_agent_choices(engine, skill.folder);
    if (recorded && !recorded->claude) excluded.insert(skill.relative);
  }

  // 3. Copies that live in an agent's own folder.
  for (const AgentCopyFolder& agent : {AgentCopyFolder{"claude", "Claude", kClaudeRelative},
                                       AgentCopyFolder{"codex", "Codex", kCodexRelative}}) {
    const Path folder = home / agent.relative;
    if (!platform::path_is_folder_following(folder.native())) continue;
    if (path_components_equal(platform::path_resolved_or_given(folder.native()), shared_real))
      continue;
    const Path real = platform::path_resolved_or_given(folder.native());
    const bool in_home = path_starts_with(real, home_canonical);
    auto listing = platform::path_list_dir(real.native());
    if (!listing) continue;
    for (const auto& listed : *listing) {
      const std::string name = contracts::utf8_lossy(listed.name);
      if (name.starts_with(".")) continue;
      const Path entry = real / listed.name;
      if (platform::path_is_link(entry.native())) continue;
      auto skill_md = platform::path_resolve((entry / "SKILL.md").native());
      if (!skill_md) continue;
      auto skill_md_details = platform::path_entry_details(*skill_md);
      if (!skill_md_details || !*skill_md_details ||
          (*skill_md_details)->kind != platform::EntryKind::File) {
        continue;
      }
      if (agent.agent == "claude" && is_plugin_folder(entry)) continue;
      const std::string key = name_compare_key(name);
      const bool taken = keys.contains(key) ||
                         platform::path_exists((shared_canonical / listed.name).native()) ||
                         folder_entry_by_name_ci(shared_canonical, name).has_value();
      if (taken) {
        // Claude's own checks below report a clash with a shared skill.
        if (agent.agent == "claude" && shared_keys.contains(key)) continue;
        findings.push_back(finding_new(texts::duplicate_id(agent.agent, name),
                                       texts::kKindDuplicate, texts::duplicate_message(name), entry,
                                       true, {}));
        continue;
      }
      keys.insert(key);
      if (!in_home) {
        findings.push_back(
            finding_new(texts::misplaced_id(agent.agent, name), texts::kKindMisplacedCopy,
                        texts::misplaced_outside_home(name, real.string()), entry, true, {}));
        continue;
      }
      const Path destination = shared_canonical / listed.name;
      findings.push_back(finding_new(
          texts::misplaced_id(agent.agent, name), texts::kKindMisplacedCopy,
          texts::misplaced_in_home(name, agent.label), entry, true,
          {contracts::SetupMove{entry, destination}, contracts::SetupLink{entry, destination},
           contracts::SetupAvailability{
               destination, contracts::Agents{agent.agent == "claude", agent.agent == "codex"}}}));
    }
  }

  // 4. Claude's folder, link by link.
  if (platform::path_is_link(claude.native()) &&
      !platform::path_exists_following(claude.native())) {
    const std::string target = link_text(claude);
    const Path base = claude.has_parent_path() ? claude.parent_path() : claude;
    const Path resolved = path_normalize_lexical(base / target);
    const bool to_shared = path_components_equal(resolved, path_normalize_lexical(shared)) ||
                           path_components_equal(resolved, shared_canonical);
    if (to_shared) {
      auto finding = finding_new(
          std::string(texts::kIdClaudeRootBroken), texts::kKindBrokenLink,
          texts::claude_root_broken_repairable(target), claude, false,
          claude_root_actions({contracts::SetupUnlink{claude}, contracts::SetupDirectory{claude}},
                              skills, excluded, claude));
      finding_confine_to_home(finding, home_canonical);
      findings.push_back(std::move(finding));
    } else {
      findings.push_back(
          finding_new(std::string(texts::kIdClaudeRootBroken), texts::kKindBrokenLink,
                      texts::claude_root_broken_ambiguous(target), claude, false, {}));
    }
  } else if (!platform::path_exists(claude.native())) {
    auto finding = finding_new(
        std::string(texts::kIdClaudeRootMissing), texts::kKindMissingFolder,
        std::string(texts::kClaudeRootMissing), claude, false,
        claude_root_actions({contracts::SetupDirectory{claude}}, skills, excluded, claude));
    finding_confine_to_home(finding, home_canonical);
    findings.push_back(std::move(finding));
  } else if (path_components_equal(platform::path_resolved_or_given(claude.native()),
                                   shared_real)) {
    if (!excluded.empty()) {
      findings.push_back(
          finding_new(std::string(texts::kIdClaudeRootExposesExcluded), texts::kKindExposesExcluded,
                      std::string(texts::kClaudeRootExposesExcluded), claude, false, {}));
    }
  } else {
    const bool in_home = path_starts_with(canonicalize_lenient(claude), home_canonical);
    const std::string home_suffix =
        in_home
            ? std::string()
            : texts::claude_outside_home_suffix(platform::path_resolved_or_given(claude.native()));
    for (const auto& skill : skills) {
      if (excluded.contains(skill.relative)) continue;
      const Path link = claude / skill.relative;
      if (path_components_equal(platform::path_resolved_or_given(link.native()),
                                platform::path_resolved_or_given(skill.folder.native()))) {
        continue;
      }
      if (!platform::path_exists(link.native())) {
        std::vector<SetupAction> actions;
        if (in_home) actions.push_back(contracts::SetupLink{link, skill.folder});
        findings.push_back(finding_new(texts::claude_link_missing_id(skill.relative),
                                       texts::kKindMissingLink,
                                       texts::claude_link_missing(skill.relative, home_suffix),
                                       link, false, std::move(actions)));
      } else if (!platform::path_is_link(link.native()) ||
                 platform::path_exists_following(link.native())) {
        findings.push_back(
            finding_new(texts::claude_different_id(skill.relative), texts::kKindDuplicate,
                        texts::claude_different(skill.relative, link.string()), link, false, {}));
      } else {
        const std::string target = link_text(link);
        const Path resolved = path_normalize_lexical(link.parent_path() / target);
        const bool points_home =
            path_starts_with(resolved, path_normalize_lexical(shared)) ||
            path_starts_with(resolved, shared_canonical) ||
            path_starts_with(resolved, path_normalize_lexical(home / kStoreRelative)) ||
            path_starts_with(resolved, store_canonical);
        const std::string suffix = !in_home       ? home_suffix
                                   : !points_home ? std::string(texts::kPointedOutsideShared)
                                                  : std::string();
        std::vector<SetupAction> actions;
        if (points_home && in_home) {
          actions = {contracts::SetupUnlink{link}, contracts::SetupLink{link, skill.folder}};
        }
        findings.push_back(finding_new(texts::claude_link_broken_id(skill.relative),
                                       texts::kKindBrokenLink,
                                       texts::claude_link_broken(skill.relative, target, suffix),
                                       link, false, std::move(actions)));
      }
    }
  }
  return health;
}

}  // namespace kestrom::core
