// Group skill folders: moving a skill into a group, keeping a group skill as one's own, and
// archiving a group skill's folder with its links. The refusals all come before a journal starts.
#include "kestrom/core/setup/group_folders.hpp"
#include "kestrom/core/agents/names.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"
#include "setup/setup_internal.hpp"
#include "setup/texts.hpp"

namespace kestrom::core {

namespace texts = setup_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

namespace {

// Both are relative and get joined to home where they are used. The marker decides whether Codex
// needs a config entry, the skills folder whether it can take a link.
constexpr std::string_view kCodexMarkerRelative = agents_texts::kCodexMarker;
constexpr std::string_view kCodexSkillsRelative = agents_texts::kCodexSkills;

// Later steps open the parent and address the entry by name, so both parts must exist. A bare
// "notes" has no parent and "/a/notes/" has an empty file name, so both are refused, as is a name
// that is not valid UTF-8.
bool has_utf8_name(const Path& path) {
  return path.has_parent_path() && path.has_filename() &&
         contracts::is_valid_utf8(path.filename().native());
}

// Opens the parent and asks for the entry by name, so the caller must have checked that the path
// has both parts. Platform failures keep their own error, while an entry that is simply absent
// becomes a conflict that names the folder.
Result<platform::FileIdentity, LibraryError> folder_identity(const Path& folder) {
  KESTROM_TRY_ASSIGN(auto root, platform::root_open(folder.parent_path().native())
                                    .transform_error(library_error_from_platform));
  KESTROM_TRY_ASSIGN(auto identity, platform::entry_identity(root, folder.filename().native())
                                        .transform_error(library_error_from_platform));
  if (!identity) return unexpected(LibraryError::conflict(texts::folder_missing(folder.string())));
  return *identity;
}

}  // namespace

// Collects what skill_move_to_group_step needs to move the folder, drop the skill's rows and put
// both back: the folder's identity and expected hash, the statements to run and the statements
// that undo them. The checks here change nothing, so a refusal leaves folder and rows as they
// were.
Result<void, LibraryError> group_folder_move(EngineState& engine, std::string_view local_id,
                                             const Path& folder, const Path& destination,
                                             std::string_view expected_bundle_hash,
                                             const CallerStatements& statements) {
  KESTROM_TRY(journals_require_settled(engine));
  if (!has_utf8_name(folder) || !has_utf8_name(destination)) {
    return unexpected(LibraryError::input(std::string(texts::kFolderNeedsParent)));
  }
  // Whatever is already at the destination stops the move; nothing is merged or replaced.
  if (platform::path_exists(destination.native())) {
    return unexpected(LibraryError::conflict(texts::not_replaced(destination.string())));
  }
  KESTROM_TRY_ASSIGN(const auto identity, folder_identity(folder));
  // Has to be read before the step runs, because the forward statements delete these rows and the
  // undo statements are built from this snapshot.
  KESTROM_TRY_ASSIGN(const auto snapshot, skill_record_read(engine.store(), local_id));
  const json::Value id = json::Value::string(std::string(local_id));
  SkillMoveToGroupInput input;
  input.from = folder;
  input.to = destination;
  input.to_holder = destination.parent_path();
  input.to_name = destination.filename().native();
  input.expected_identity = identity;
  input.expected_hash = std::string(expected_bundle_hash);
  // The caller's statement goes first, while the skill's rows are still there, then the file rows
  // and last the skill row itself.
  input.forward = {statements.run, library_rows::skill_files_delete_sql(id),
                   library_rows::skill_delete_sql(id)};
  // The order is part of the contract: the skill's rows come back first, then the caller's undo
  // runs on them, and the caller's checks come last so that they judge the restored state. Three
  // restore statements and two checks give six entries, with the caller's undo fourth.
  input.undo = skill_record_restore_sql(snapshot, contracts::unix_now_seconds());
  input.undo.push_back(statements.undo);
  input.undo.insert(input.undo.end(), statements.undo_checks.begin(), statements.undo_checks.end());
  return skill_move_to_group_step(engine, input);
}

// Settles interrupted group moves in one of two directions, decided by whether the journal holds a
// database step: without one the move is replayed backwards, with one it is completed. The first
// failure ends the loop and is returned in place of the lines gathered so far, though journals
// already settled stay settled.
Result<std::vector<std::string>, LibraryError> group_folder_move_journals_recover(
    EngineState& engine) {
  KESTROM_TRY_ASSIGN(auto journals, journals_list(engine));
  std::vector<std::string> lines;
  for (auto& record : journals) {
    // Journals with another title belong to other recoveries and are left as they are.
    if (record.title != texts::kJournalMoveToGroup) continue;
    const bool committed = std::any_of(record.steps.begin(), record.steps.end(), [](const Step& s) {
      return std::holds_alternative<step::Db>(s);
    });
    if (!committed) {
      KESTROM_TRY(journal_replay(engine, record));
      lines.push_back(texts::journal_undone(record.title, record.id));
      continue;
    }
    // The rows changed with the stored database step, after the folder had moved and was
    // checked: the move stands, only the completion was lost.
    const std::string id = record.id;
    // Copied, like the id, before the record is moved into the Journal, since the line reported
    // afterwards still needs both.
    const std::string title = record.title;
    Journal journal(std::move(record), journal_folder_path(engine, id));
    KESTROM_TRY(journal_complete(engine, std::move(journal)));
    lines.push_back(texts::journal_finished(title, id));
  }
  return lines;
}

// Works out where the kept skill will live and which agent folders will link to it, then refuses
// on a taken name, on links inside the source or on a Codex config that cannot be switched. Only
// after these checks does group_skill_keep_step receive the whole plan.
Result<KeptGroupSkill, LibraryError> group_folder_keep(EngineState& engine, const Path& home,
                                                       const Path& folder,
                                                       std::string_view install_name,
                                                       const AgentChoices& choices,
                                                       const json::Value& source) {
  KESTROM_TRY(journals_require_settled(engine));
  KESTROM_TRY(reserved_name_check(install_name));
  // Resolved once so that an agent folder which is itself a link to the shared library compares
  // equal to it below.
  const Path shared = canonicalize_lenient(home / kSharedRelative);
  const Path new_folder = shared / std::string(install_name);
  std::vector<Path> links;
  for (const AgentDescriptor* agent : agent_table()) {
    const auto link_folder = agent->symlink_folder(home);
    if (!link_folder || !chosen_on(choices, agent->id())) continue;
    // An agent that reads the shared folder itself sees the kept skill there.
    if (path_components_equal(canonicalize_lenient(*link_folder), shared)) continue;
    // A chosen agent whose folder is not there is passed over without an error, and the folder is
    // not created here.
    if (!platform::path_is_folder_following(link_folder->native())) continue;
    links.push_back(*link_folder / std::string(install_name));
  }
  if (chosen_on(choices, "codex") &&
      platform::path_is_folder_following((home / kCodexSkillsRelative).native())) {
    links.push_back(home / kCodexSkillsRelative / std::string(install_name));
  }
  // The new folder and every planned link must be free before anything is made. With two links
  // planned, three places are checked, and one clash refuses the whole keep instead of leaving it
  // half connected.
  std::vector<Path> places{new_folder};
  places.insert(places.end(), links.begin(), links.end());
  for (const Path& place : places) {
    if (platform::path_exists(place.native())) {
      return unexpected(LibraryError::name_taken(texts::already_exists_choose(place.string())));
    }
    // The exact name is known to be free at this point, so an entry found here differs in
    // spelling, such as "Notes" beside "notes". The two would collide on a file system that
    // ignores case.
    if (auto clash = folder_entry_by_name_ci(place.parent_path(), install_name)) {
      return unexpected(
          LibraryError::name_taken(texts::differs_choose_different(clash->string(), install_name)));
    }
  }
  // A failed scan and a link that was found are separate refusals: a folder that cannot be read
  // must not pass as one without links.
  auto contains_links = folder_contains_links(folder);
  if (!contains_links) return unexpected(input_error_from_io(contains_links.error().message()));
  if (*contains_links) return unexpected(LibraryError::input(std::string(texts::kFolderHasLinks)));
  CodexKeep codex = CodexKeep::Unchanged;
  // Codex reads the shared library directly, so leaving out a link does not hide the skill from
  // it. When Codex is not chosen but its marker folder exists, the skill has to be turned off in
  // its config instead.
  if (!chosen_on(choices, "codex") &&
      platform::path_is_folder_following((home / kCodexMarkerRelative).native())) {
    // Only asks whether the entry could be switched, so that a config which cannot take the edit
    // refuses now and not halfway through the step. The path names the skill's future place, where
    // nothing exists yet.
    KESTROM_TRY(codex_config_switch_check(home, new_folder / "SKILL.md", CodexEntryState::Off));
    codex = CodexKeep::SwitchOff;
  }
  KESTROM_TRY_ASSIGN(std::string shared_text, path_to_text(shared));
  GroupSkillKeepInput input;
  input.dest_parent = shared;
  input.source = folder;
  input.dest = new_folder;
  input.links = std::move(links);
  input.codex = codex;
  input.home = home;
  input.root_path = std::move(shared_text);
  input.name = std::string(install_name);
  input.agents = choices;
  input.source_value = source;
  return group_skill_keep_step(engine, input);
}

// Gathers the places where a link to this skill may stand, by name and from the recorded
// connection, then keeps those that exist, resolve to resolved_folder and pass through a link.
// Read failures shorten the list and are not reported. The folder must be given resolved, or no
// candidate would match it.
std::vector<CollectedLink> group_folder_links_collect(EngineState& engine,
                                                      std::string_view local_id, const Path& home,
                                                      const Path& resolved_folder,
                                                      std::string_view install_name,
                                                      std::string_view folder_name) {
  std::string name(install_name);
  // Metadata that cannot be read counts as empty, so install_name_for then has just the given name
  // to go by.
  auto meta = skill_meta_read(engine.store(), local_id);
  name = install_name_for(meta ? *meta : contracts::SkillMeta{}, install_name);
  struct Candidate {
    Path path;
    Path base;
  };
  std::vector<Candidate> candidates;
  // A link may carry the install name or the folder's own name. With the name "notes" and the
  // folder "notes-2" each base gives two candidates; when both are "notes" it gives one.
  const auto add_named = [&](const Path& base) {
    candidates.push_back({base / name, base});
    if (folder_name != name) candidates.push_back({base / std::string(folder_name), base});
  };
  add_named(home / kSharedRelative);
  // Recorded links are added because they may lie outside the usual folders or carry an older
  // name; an unreadable record adds none.
  if (auto connection = personal_agent_connection_read(engine, local_id);
      connection && *connection) {
    for (const auto& link : (*connection)->links) {
      candidates.push_back(
          {link.link, link.link.has_parent_path() ? link.link.parent_path() : link.link});
    }
  }
  for (const AgentDescriptor* agent : agent_table()) {
    if (auto folder = agent->symlink_folder(home)) add_named(*folder);
    if (auto folder = agent->skills_dir_path(home)) add_named(*folder);
  }
  add_named(home / kCodexSkillsRelative);

  std::vector<CollectedLink> collected;
  // Several agents can share a folder, so the same path may be proposed more than once. The first
  // proposal wins, and its base is the one recorded.
  std::set<Path, PathComponentsLess> seen;
  for (const auto& candidate : candidates) {
    if (!seen.insert(candidate.path).second) continue;
    if (!platform::path_exists(candidate.path.native())) continue;
    auto reached = platform::path_resolve(candidate.path.native());
    // Drops broken links and entries that lead to some other skill, even when their name matches.
    if (!reached || !path_components_equal(Path(*reached), resolved_folder)) continue;
    const Path relative = path_starts_with(candidate.path, candidate.base)
                              ? candidate.path.lexically_relative(candidate.base)
                              : candidate.path.filename();
    // The entry may be a link itself or be reached through a folder that is one; either is enough.
    bool through_link = platform::path_is_link(candidate.path.native());
    for (const Path& folder : link_target_resolve(candidate.base, relative)) {
      through_link = through_link || platform::path_is_link(folder.native());
    }
    if (!through_link) continue;  // a plain entry under plain folders is someone's own
    CollectedLink record{candidate.path, contracts::utf8_lossy(candidate.path.filename().native()),
                         candidate.base, std::nullopt};
    // The target stays empty where the entry is no link itself, as when only a folder above it is.
    if (auto target = platform::path_link_target(candidate.path.native()))
      record.target = Path(*target);
    collected.push_back(std::move(record));
  }
  return collected;
}

// Archives a group skill's folder under a new removed id. After the refusals it gathers the links,
// rows and identity that group_folder_remove_step needs to take the folder away and to restore it
// later.
Result<contracts::RemovedSkill, LibraryError> group_folder_place(
    EngineState& engine, const GroupFolderRemoval& request) {
  KESTROM_TRY(journals_require_settled(engine));
  const Path& folder = request.folder;
  // Checked apart from the UTF-8 test below, so that a path without a parent and an unreadable
  // name get different messages.
  if (!folder.has_parent_path() || !folder.has_filename()) {
    return unexpected(LibraryError::input(std::string(texts::kFolderNeedsParent)));
  }
  const std::string folder_name = folder.filename().native();
  if (!contracts::is_valid_utf8(folder_name)) {
    return unexpected(LibraryError::input(std::string(texts::kFolderName)));
  }
  // An empty review lets the removal go on; a folder inside a git checkout is refused before
  // anything is gathered.
  KESTROM_TRY_ASSIGN(auto review, folder_review(folder.parent_path(), folder_name));
  if (review && review->in_git_checkout) {
    return unexpected(
        LibraryError::refused(refusal::kGitCheckout, texts::in_git_checkout(request.install_name)));
  }
  KESTROM_TRY_ASSIGN(const auto identity, folder_identity(folder));
  // The link search compares against this path, so a folder that does not resolve fully gets the
  // lenient form instead of the text as given.
  Path resolved = platform::path_resolved_or_given(folder.native());
  if (!platform::path_resolve(folder.native())) resolved = canonicalize_lenient(folder);

  GroupFolderRemoveInput input;
  input.reason = request.reason;
  input.folder = folder;
  // Without a local id there is no skill record to work from, so no links, rows or connection text
  // are collected and just the folder is handled.
  if (request.local_id) {
    for (auto& link : group_folder_links_collect(engine, *request.local_id, request.home, resolved,
                                                 request.install_name, folder_name)) {
      const Path fallback = link.name;
      input.link_candidates.push_back({link.base, link.link, fallback, link.target});
    }
    // The rows and the connection text are read ahead of the step, while they still describe the
    // skill as it was.
    KESTROM_TRY_ASSIGN(input.skill_snapshot, skill_record_read(engine.store(), *request.local_id));
    KESTROM_TRY_ASSIGN(input.connection_document,
                       personal_agent_connection_text(engine, *request.local_id));
    input.local_id = request.local_id;
  }
  input.removed_id = contracts::new_random_id();
  // The archive folder is named by the random id and not by the skill, so removing two skills of
  // the same name does not make them collide.
  input.archive = library_area_folders(engine.path()).removed / input.removed_id;
  input.name = request.install_name;
  // The recorded original is the entry in the shared library, which can differ from the folder
  // being archived.
  input.original = request.shared_entry;
  input.expected_identity = identity;
  input.expected_hash = request.expected_bundle_hash;
  input.canonical_folder = resolved;
  input.group_restore = request.restore;
  input.cloud_skill_id = request.cloud_skill_id;
  if (request.statements)
    input.extra = ExtraStatement{request.statements->run, request.statements->undo,
                                 request.statements->undo_checks};
  input.now = contracts::unix_now_seconds();
  return group_folder_remove_step(engine, input);
}

// Fills a removal request for group_folder_place and leaves its local id unset, so the skill's
// links and rows are not gathered on this path. The removed record is dropped; the caller learns
// only whether it worked.
Result<void, LibraryError> group_folders_materialize(
    EngineState& engine, const Path& folder, std::string_view expected_bundle_hash,
    const Path& home, std::string_view install_name, const AgentChoices& choices,
    const std::optional<CallerStatements>& statements,
    const std::optional<std::string>& cloud_skill_id, contracts::CleanupReason reason) {
  GroupFolderRemoval request;
  request.folder = folder;
  // Built the same way as the new folder in group_folder_keep, so both name the same place for one
  // home and install name.
  request.shared_entry = canonicalize_lenient(home / kSharedRelative) / std::string(install_name);
  // Home and the agent choices travel with the archive, since a later restore has to know which
  // agents had the skill.
  request.restore = contracts::GroupRestore{home, contracts::group_agent_choices_rebuilt(choices)};
  request.cloud_skill_id = cloud_skill_id;
  request.statements = statements;
  request.expected_bundle_hash = std::string(expected_bundle_hash);
  request.install_name = std::string(install_name);
  request.home = home;
  request.reason = reason;
  KESTROM_TRY(group_folder_place(engine, request));
  return {};
}

}  // namespace kestrom::core
