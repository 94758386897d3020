// The agent table: the seven descriptors, their fixed facts and places, and the lookups over them.
#include <array>

#include "agents/agents_internal.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
using detail::home_join;

namespace {

using Path = std::filesystem::path;

std::vector<std::string> only(std::string_view id) { return {std::string(id)}; }

// Home-relative folders that KnownFolderAgent::configured looks for. OpenCode's marker is the
// parent of its skills folder, so the agent counts as set up before it has any skills folder.
constexpr std::array<std::string_view, 1> kCursorMarkers{".cursor"};
constexpr std::array<std::string_view, 1> kOpenCodeMarkers{".config/opencode"};
constexpr std::array<std::string_view, 1> kGrokMarkers{".grok"};

constexpr detail::KnownFolderRecord kCursor{texts::kCursor,   "Cursor",        "Restart Cursor",
                                            ".cursor/skills", "Cursor skills", kCursorMarkers};
constexpr detail::KnownFolderRecord kOpenCode{texts::kOpenCode,   "OpenCode",
                                              "Restart OpenCode", ".config/opencode/skills",
                                              "OpenCode skills",  kOpenCodeMarkers};
constexpr detail::KnownFolderRecord kGrok{texts::kGrok,   "Grok",        "Restart Grok",
                                          ".grok/skills", "Grok skills", kGrokMarkers};

constexpr detail::AgentFacts kClaudeFacts{texts::kClaude, "Claude", "Claude Code", "Restart Claude",
                                          texts::kClaudeSkills};
constexpr detail::AgentFacts kCodexFacts{texts::kCodex, "Codex", "Codex", "Restart Codex",
                                         texts::kCodexSkills};
// Pi's settings have no per-group switch.
constexpr detail::AgentFacts kPiFacts{texts::kPi,       "Pi", "Pi", "Use /reload in Pi",
                                      texts::kPiSkills, false};
constexpr detail::AgentFacts kAntigravityFacts{texts::kAntigravity, "Antigravity", "Antigravity",
                                               "Updates on your next message",
                                               texts::kAntigravitySkills};

// The table below holds pointers to these objects and agent_by_id hands the same pointers out, so
// they must live as long as the program. Callers borrow them and never delete them.
const detail::ClaudeAgent claude_agent{kClaudeFacts};
const detail::CodexAgent codex_agent{kCodexFacts};
const detail::PiAgent pi_agent{kPiFacts};
const detail::AntigravityAgent antigravity_agent{kAntigravityFacts};
const detail::KnownFolderAgent cursor_agent{kCursor};
const detail::KnownFolderAgent opencode_agent{kOpenCode};
const detail::KnownFolderAgent grok_agent{kGrok};

// Table order is part of the interface: every walk over the agents follows it.
const std::array<const AgentDescriptor*, 7> kTable{
    &claude_agent, &codex_agent,    &pi_agent,  &antigravity_agent,
    &cursor_agent, &opencode_agent, &grok_agent};

}  // namespace

// ---- helpers -------------------------------------------------------------------------------

namespace detail {

// `relative` must not start with a separator: the path operator drops `home` when its right side
// is absolute.
Path home_join(const Path& home, std::string_view relative) { return home / Path(relative); }

AgentAvailability availability(std::string_view state, std::string_view detail,
                               AvailabilityControl control) {
  return AgentAvailability{std::string(state), std::string(detail),
                           control == AvailabilityControl::Switchable};
}

}  // namespace detail

std::string_view skill_source_kind_text(SkillSourceKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. The return after the switch covers a value outside the enumeration.
  switch (kind) {
    case SkillSourceKind::None:
      return texts::kKindNone;
    case SkillSourceKind::Builtin:
      return texts::kKindBuiltin;
    case SkillSourceKind::Plugin:
      return texts::kKindPlugin;
  }
  return texts::kKindNone;
}

SkillSource skill_source_new(Path folder, std::string label, std::vector<std::string> agents,
                             SkillSourceKind kind) {
  return SkillSource{std::move(folder), std::move(label), std::move(agents), kind};
}

// ---- defaults of the interface -------------------------------------------------------------

std::optional<Path> AgentDescriptor::symlink_folder(const Path&) const { return std::nullopt; }
// The empty answers here let a descriptor override only the places its agent really has; a walk
// over the table then needs no special case for the others.
std::vector<SkillSource> AgentDescriptor::package_sources(const Path&) const { return {}; }
std::vector<Path> AgentDescriptor::plugin_folders(const Path&) const { return {}; }
std::vector<Path> AgentDescriptor::settings_files(const Path&) const { return {}; }
// Builds the path without looking at the disk, so an answer does not mean that the folder exists.
std::optional<Path> AgentDescriptor::skills_dir_path(const Path& home) const {
  return home_join(home, skills_dir());
}
std::optional<AgentLinkState> AgentDescriptor::link_state(const Path&, const Path&, const Path&,
                                                          std::string_view) const {
  return std::nullopt;
}
// Agrees with the default link_state above, which has no state to give for any skill.
bool AgentDescriptor::link_state_possible(const Path&) const { return false; }
Result<std::unique_ptr<AvailabilityBatch>, LibraryError> AgentDescriptor::availability_batch(
    const Path&) const {
  // A success that holds a null pointer: the agent has no batch, which is not an error. A caller
  // has to test the pointer as well as the result before using it.
  return std::unique_ptr<AvailabilityBatch>{};
}
Result<std::vector<AgentSettingsFile>, LibraryError> AgentDescriptor::move_carry_over(
    const Path&, const Path&, const Path&, std::string_view, std::string_view,
    std::span<const Path>) const {
  // Success with an empty list, so an agent with no settings to carry over does not stop a move.
  return std::vector<AgentSettingsFile>{};
}

// ---- Claude --------------------------------------------------------------------------------

namespace detail {

std::optional<Path> ClaudeAgent::symlink_folder(const Path& home) const {
  return home_join(home, texts::kClaudeSkills);
}
std::vector<SkillSource> ClaudeAgent::skill_sources(const Path& home) const {
  // The plugin cache is listed with no agent and the kind Plugin, while the skills folder names
  // Claude and has the kind None. Code that picks sources by agent id will therefore not find the
  // cache under Claude.
  return {
      skill_source_new(home_join(home, texts::kClaudeSkills),
                       std::string(texts::kClaudeSkillsLabel), only(texts::kClaude),
                       SkillSourceKind::None),
      skill_source_new(home_join(home, texts::kClaudePluginCache),
                       std::string(texts::kClaudePluginCacheLabel), {}, SkillSourceKind::Plugin)};
}
// The synced plugins folder alone is named here; the plugin cache is reported through
// skill_sources instead. Codex does it the other way and names its plugin cache in plugin_folders.
std::vector<Path> ClaudeAgent::plugin_folders(const Path& home) const {
  return {home_join(home, texts::kClaudePluginsSynced)};
}
std::vector<Path> ClaudeAgent::settings_files(const Path& home) const {
  return {home_join(home, texts::kClaudeSettings), home_join(home, texts::kClaudeInstalledPlugins)};
}
std::vector<Path> ClaudeAgent::own_skill_folders(const Path& home) const {
  return {home_join(home, texts::kClaudeSkills)};
}
// Any kind of entry counts, links followed.
bool ClaudeAgent::configured(const Path& home) const {
  return platform::path_exists_following(home_join(home, texts::kClaudeMarker).native());
}

// ---- Codex ---------------------------------------------------------------------------------

std::vector<SkillSource> CodexAgent::skill_sources(const Path& home) const {
  // Both folders belong to Codex, and the kind tells them apart: skills in the system folder are
  // marked Builtin.
  return {
      skill_source_new(home_join(home, texts::kCodexSkills), std::string(texts::kCodexSkillsLabel),
                       only(texts::kCodex), SkillSourceKind::None),
      skill_source_new(home_join(home, texts::kCodexSystem), std::string(texts::kCodexSystemLabel),
                       only(texts::kCodex), SkillSourceKind::Builtin)};
}
std::vector<Path> CodexAgent::plugin_folders(const Path& home) const {
  return {home_join(home, texts::kCodexPluginCache)};
}
std::vector<Path> CodexAgent::settings_files(const Path& home) const {
  return {home_join(home, texts::kCodexConfig)};
}
// Leaves out the system folder that skill_sources lists, so the built-in skills do not count as
// the agent's own.
std::vector<Path> CodexAgent::own_skill_folders(const Path& home) const {
  return {home_join(home, texts::kCodexSkills)};
}
bool CodexAgent::configured(const Path& home) const {
  // As for Claude, a plain file at the marker's place counts too; the Antigravity and folder-only
  // checks accept nothing but a folder.
  return platform::path_exists_following(home_join(home, texts::kCodexMarker).native());
}

// ---- Pi ------------------------------------------------------------------------------------

std::vector<SkillSource> PiAgent::skill_sources(const Path& home) const {
  return {skill_source_new(home_join(home, texts::kPiSkills), std::string(texts::kPiSkillsLabel),
                           only(texts::kPi), SkillSourceKind::None)};
}
std::vector<Path> PiAgent::settings_files(const Path& home) const {
  return {home_join(home, texts::kPiSettings)};
}
std::vector<Path> PiAgent::own_skill_folders(const Path& home) const {
  return {home_join(home, texts::kPiSkills)};
}
bool PiAgent::configured(const Path& home) const {
  return platform::path_exists_following(home_join(home, texts::kPiMarker).native());
}

// ---- Antigravity ---------------------------------------------------------------------------

namespace {
// One folder under the home folder with the label its skills are listed under. Both are views, so
// they must point at text that lives as long as the program.
struct AntigravityFolder {
  std::string_view folder;
  std::string_view label;
};
// The single list behind skill_sources, own_skill_folders and agent_and_library_folders: a folder
// added here reaches all three, in this order. The array's size must grow with it.
constexpr std::array<AntigravityFolder, 4> kAntigravityFolders{{
    {texts::kAntigravitySkills, texts::kAntigravitySkillsLabel},
    {texts::kAntigravityCliSkills, texts::kAntigravityCliSkillsLabel},
    {texts::kGeminiSkills, texts::kGeminiSkillsLabel},
    {texts::kAntigravityIdeSkills, texts::kAntigravityIdeSkillsLabel},
}};
}  // namespace

// Links go into one folder, the first of the four that skill_sources reads.
std::optional<Path> AntigravityAgent::symlink_folder(const Path& home) const {
  return home_join(home, texts::kAntigravitySkills);
}
std::vector<SkillSource> AntigravityAgent::skill_sources(const Path& home) const {
  std::vector<SkillSource> out;
  for (const auto& f : kAntigravityFolders) {
    out.push_back(skill_source_new(home_join(home, f.folder), std::string(f.label),
                                   only(texts::kAntigravity), SkillSourceKind::None));
  }
  return out;
}
std::vector<Path> AntigravityAgent::settings_files(const Path& home) const {
  return {home_join(home, texts::kAntigravityManifest)};
}
std::vector<Path> AntigravityAgent::own_skill_folders(const Path& home) const {
  std::vector<Path> out;
  for (const auto& f : kAntigravityFolders) out.push_back(home_join(home, f.folder));
  return out;
}
// Markers must be folders; the first one found settles it.
bool AntigravityAgent::configured(const Path& home) const {
  for (std::string_view marker : texts::kAntigravityMarkers) {
    if (platform::path_is_folder_following(home_join(home, marker).native())) return true;
  }
  return false;
}

// ---- the folder-only agents ----------------------------------------------------------------

namespace {

// Made with the agent's name and its set-up answer, evaluated once for the whole listing.
class FolderOnlyProbe final : public AvailabilityProbe {
 public:
  // The name is kept as a view, not copied, so its text must outlive the probe. The agent's
  // record, whose name is a string literal, meets this.
  FolderOnlyProbe(std::string_view name, bool configured) : name_(name), configured_(configured) {}
  Result<AgentAvailability, LibraryError> probe(const Path&, const ManagedSkill&,
                                                const SameNameIndex&) override {
    // Home, skill and index are ignored, so every skill of a listing gets the same answer: "not
    // configured" with an empty detail, or "on" with the folder-only text. The last field is false
    // in both, as availability_set refuses any switch for these agents.
    if (!configured_) return AgentAvailability{std::string(texts::kStateNotConfigured), {}, false};
    return AgentAvailability{std::string(texts::kStateOn), texts::folder_only_detail(name_), false};
  }

 private:
  std::string_view name_;
  bool configured_;
};

}  // namespace

std::vector<SkillSource> KnownFolderAgent::skill_sources(const Path& home) const {
  return {skill_source_new(home_join(home, record_.skills_dir), std::string(record_.source_label),
                           only(record_.id), SkillSourceKind::None)};
}
std::vector<Path> KnownFolderAgent::own_skill_folders(const Path& home) const {
  return {home_join(home, record_.skills_dir)};
}
bool KnownFolderAgent::configured(const Path& home) const {
  // One marker that is a folder is enough, and the rest are then not looked at. A record without
  // markers would never count as set up.
  for (std::string_view marker : record_.markers) {
    if (platform::path_is_folder_following(home_join(home, marker).native())) return true;
  }
  return false;
}
std::unique_ptr<AvailabilityProbe> KnownFolderAgent::availability_probe(
    const Path& home, std::span<const ManagedSkill>) const {
  // The disk is asked here, when the probe is made. An agent set up while a listing runs shows as
  // such only with the next probe.
  return std::make_unique<FolderOnlyProbe>(record_.name, configured(home));
}
Result<void, LibraryError> KnownFolderAgent::availability_set(EngineState&, const Path&,
                                                              const ManagedSkill&, std::string_view,
                                                              AgentSwitch,
                                                              const contracts::SkillMeta&) const {
  // Refuses without touching the engine state or any file: an agent that only reads the shared
  // folder has no switch of its own to store.
  return unexpected(LibraryError::unsupported(texts::reads_shared_folder_only(record_.name)));
}

}  // namespace detail

// ---- the table and its lookups -------------------------------------------------------------

std::span<const AgentDescriptor* const> agent_table() { return kTable; }

// The id must match exactly, letter case included. An unknown id answers null, which the caller
// has to check; otherwise the pointer refers to a descriptor that lives as long as the program.
const AgentDescriptor* agent_by_id(std::string_view id) {
  for (const AgentDescriptor* agent : kTable) {
    if (agent->id() == id) return agent;
  }
  return nullptr;
}

// Keeps table order and drops the agents that have no group switch, so a position in this list is
// not a position in the table.
std::vector<std::string> choosable_agent_ids() {
  std::vector<std::string> out;
  for (const AgentDescriptor* agent : kTable) {
    if (agent->supports_group_toggle()) out.emplace_back(agent->id());
  }
  return out;
}

// Asks each agent anew whether it is set up, which reads the disk; nothing is remembered between
// calls. Agents that are not set up are still listed, with that answer in their row.
std::vector<AgentSummary> agent_summaries(const Path& home) {
  std::vector<AgentSummary> out;
  for (const AgentDescriptor* agent : kTable) {
    out.push_back(AgentSummary{std::string(agent->id()), std::string(agent->display_name()),
                               agent->configured(home), std::string(agent->reload_hint()),
                               agent->supports_group_toggle(), std::string(agent->skills_dir())});
  }
  return out;
}

std::vector<AgentFolderRow> agent_folders_report(const Path& home) {
  std::vector<AgentFolderRow> out;
  for (const AgentDescriptor* agent : kTable) {
    // An agent without a skills folder would be left out rather than fail.
    if (auto path = agent->skills_dir_path(home)) {
      out.push_back(AgentFolderRow{std::string(agent->product_name()), *path});
    }
  }
  // The shared library belongs to no agent, so its row is added by hand after the agents' rows.
  out.push_back(AgentFolderRow{std::string(texts::kAgentsRowLabel), shared_library_folder(home)});
  return out;
}

// Written out by hand rather than walked from the table, so an agent added to kTable must be added
// here too. The list holds 12 paths: the shared library, the personal store, one folder each for
// Claude, Codex and Pi, four for Antigravity and three for the folder-only agents. None is checked
// for existence, and the Codex system folder and the plugin folders are not among them.
std::vector<Path> agent_and_library_folders(const Path& home) {
  std::vector<Path> out{home_join(home, texts::kSharedLibrary), personal_store_folder(home),
                        home_join(home, texts::kClaudeSkills), home_join(home, texts::kCodexSkills),
                        home_join(home, texts::kPiSkills)};
  for (const auto& f : detail::kAntigravityFolders) out.push_back(home_join(home, f.folder));
  for (const auto* record : {&kCursor, &kOpenCode, &kGrok}) {
    out.push_back(home_join(home, record->skills_dir));
  }
  return out;
}

// ---- the shared library --------------------------------------------------------------------

Path shared_library_folder(const Path& home) { return home_join(home, texts::kSharedLibrary); }
Path personal_store_folder(const Path& home) { return home_join(home, texts::kPersonalStore); }

bool in_shared_library(const Path& home, const Path& path) {
  // The library's side goes through canonicalize_lenient_kept, while `path` is compared as it was
  // given. A caller should therefore pass a path in the same resolved form, or a folder reached by
  // another spelling may not match.
  return path_starts_with(path, canonicalize_lenient_kept(home, texts::kSharedLibrary));
}

namespace {

// Text whose every "/" separates two names, none of them "." (names of ".." count as names, as
// in the component walk): its components are exactly the names between the separators.
bool plain_names(std::string_view text) {
  // Passes "a/b" and "a/../b"; refuses "", "/a", "a/", "./a", "a//b" and "a/./b". A refusal is no
  // error: it only sends shared_library_relative to its component walk.
  if (text.empty() || text.starts_with('/') || text.ends_with('/')) return false;
  if (text == "." || text.starts_with("./") || text.ends_with("/.")) return false;
  return text.find("//") == std::string_view::npos && text.find("/./") == std::string_view::npos;
}

}  // namespace

// Answers the path below the library without a leading separator, or Unsupported when the path
// lies outside it. The short way over the text and the component walk must give equal results, so
// a change to one needs the same change in the other.
Result<Path, LibraryError> shared_library_relative(const Path& home, const Path& path) {
  const Path& library = canonicalize_lenient_kept(home, texts::kSharedLibrary);
  // Every skill of a listing asks this of its folder: when both texts are plain, the relative
  // path is the text after the library's, as the component walk below would build it.
  const std::string_view whole = path.native();
  const std::string_view lead = library.native();
  // With the library "/h/lib" (6 characters) and the path "/h/lib/a/b", character 6 is "/" and the
  // text from 7 on, "a/b", is the answer. For "/h/library/a" character 6 is "r", so the shared
  // prefix does not count. The size test comes first because it keeps that index inside the text;
  // the library's own path fails it and goes to the walk.
  if (lead.size() > 1 && lead.starts_with('/') && plain_names(lead.substr(1)) &&
      whole.size() > lead.size() + 1 && whole.starts_with(lead) && whole[lead.size()] == '/' &&
      plain_names(whole.substr(lead.size() + 1))) {
    return Path(whole.substr(lead.size() + 1));
  }
  if (!path_starts_with(path, library)) {
    return unexpected(LibraryError::unsupported(std::string(texts::kSharedLibraryChanged)));
  }
  Path relative;
  // Counts the library's real components, the root among them: "/h/lib" gives 3. Empty parts, such
  // as the one after a trailing separator, and "." are not counted.
  std::size_t skip = 0;
  for (const auto& part : library) {
    if (!part.empty() && part != ".") ++skip;
  }
  for (const auto& part : path) {
    // The same parts are passed over here without using up `skip`, or the two counts would drift
    // apart. For "/h/./lib/a" the root, "h" and "lib" use up the 3, and "a" is what remains.
    if (part.empty() || part == ".") continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    relative /= part;
  }
  return relative;
}

// ---- switches ------------------------------------------------------------------------------

Result<Path, LibraryError> skill_link_name(const Path& home, const ManagedSkill& entry) {
  // This name may have several parts: a skill two levels down in the library answers "a/b", not
  // just "b". Code that creates the link must be ready for the folders in between.
  if (in_shared_library(home, entry.folder)) return shared_library_relative(home, entry.folder);
  if (!in_canonical_store(home, entry.folder)) {
    return unexpected(LibraryError::unsupported(std::string(texts::kSharedLibraryChanged)));
  }
  // An install name that is present but empty counts as absent and falls through to the slug.
  if (entry.install_name && !entry.install_name->empty()) return Path(*entry.install_name);
  std::string slug = slugify_name(entry.name);
  // A name may leave nothing once it is made into a slug. An empty link name joined to a folder
  // would point at the folder itself, so the step fails here instead.
  if (slug.empty())
    return unexpected(LibraryError::unsupported(std::string(texts::kNoValidLinkName)));
  return Path(std::move(slug));
}

}  // namespace kestrom::core
