// Renaming a skill. Every collision is refused before the journal "Rename skill" begins; then, for
// a skill of an ordinary library folder, in this order, each step stored before it acts:
//   1. the agent settings that name the skill are rewritten for the new name;
//   2. SKILL.md gets the new name (the old file kept as the journal's backup), while the folder
//      still has its old name: a write killed half way leaves its temporary sibling in the folder
//      the recovery sweeps, which a folder renamed afterwards would carry away from it;
//   3. the folder is renamed (a rename that changes only letter case goes through the sibling
//      ".kestrom-rename-<journal id>", so it works where names fold);
//   4. the kept agent links are removed and made again under the new name;
//   5. a Codex switch-off entry follows the new path;
//   6. the `skills` row takes the new name (its undo the old one).
// A skill of the personal store keeps its folder (named by its local id): its SKILL.md name, its
// shared-library and agent links, its Codex entries, its install name and its recorded links
// change instead, in the same order.
#include <string>
#include <utility>
#include <vector>

#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skill_ops.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;

namespace {

// SKILL.md as text, refused when it is a link (its name belongs to the skill it points at).
Result<std::string, LibraryError> skill_md_text_read(const Path& folder) {
  const Path file = folder / texts::kSkillMdName;
  if (platform::path_is_link(file.native()))
    return unexpected(LibraryError::input(std::string(texts::kSkillMdIsLink)));
  auto read = platform::path_read_file_limited(file.native(), contracts::kMaxFileBytes);
  if (!read) return unexpected(detail::stale_error_from_io(read.error().message()));
  return contracts::utf8_lossy(read->bytes);
}

// Whether home's Codex configuration holds an entry for the skill file.
Result<bool, LibraryError> codex_has_entry(const Path& home, const Path& skill_md) {
  KESTROM_TRY_ASSIGN(auto text, codex_config_text_read(codex_config_file(home)));
  if (!text) return false;
  KESTROM_TRY_ASSIGN(auto state, codex_skill_entry_state(*text, home, skill_md));
  return state != CodexEntryState::Absent;
}

std::vector<Path> links_renamed(std::span<const Path> links, std::string_view slug) {
  std::vector<Path> out;
  for (const Path& link : links) out.push_back(link.parent_path() / slug);
  return out;
}

bool listed_in(std::span<const Path> paths, const Path& path) {
  for (const Path& p : paths) {
    if (path_components_equal(p, path)) return true;
  }
  return false;
}

struct RenamePlan {
  std::string local_id;
  std::string slug;
  Path folder;
  Path target;  // the new folder; the store skill's own folder
  std::vector<Path> links;
  std::vector<Path> new_links;
  std::vector<AgentSettingsFile> edits;
  std::string new_text;
  bool case_only = false;
  bool codex_change = false;
  std::string old_name;
  // Store skills only.
  Path current_shared;
  Path new_shared;
  bool codex_entry = false;
  contracts::SkillMeta meta;
};

Result<void, LibraryError> edits_write(EngineState& engine, Journal& journal, RenamePlan& plan) {
  for (AgentSettingsFile& edit : plan.edits) {
    KESTROM_TRY(agent_settings_write(std::move(edit), engine, journal));
  }
  return {};
}

Result<void, LibraryError> skill_rename_step_body(EngineState& engine, Journal& journal,
                                                  const Path& home, RenamePlan& plan) {
  KESTROM_TRY(edits_write(engine, journal, plan));
  KESTROM_TRY(
      journal_write_file(engine, journal, plan.folder / texts::kSkillMdName, plan.new_text));
  if (plan.case_only) {
    const Path sibling =
        plan.folder.parent_path() / (std::string(texts::kRenamePrefix) + journal.record.id);
    KESTROM_TRY(journal_rename(engine, journal, plan.folder, sibling));
    KESTROM_TRY(journal_rename(engine, journal, sibling, plan.target));
  } else {
    KESTROM_TRY(journal_rename(engine, journal, plan.folder, plan.target));
  }
  for (const Path& link : plan.links) KESTROM_TRY(journal_remove_link(engine, journal, link));
  for (const Path& link : plan.new_links) {
    KESTROM_TRY(journal_make_link(engine, journal, plan.target, link));
  }
  if (plan.codex_change) {
    KESTROM_TRY(codex_config_write_with_backup(
        engine, journal, home, canonicalize_lenient(plan.target) / texts::kSkillMdName,
        CodexEntryState::Off));
  }
  const std::int64_t now = engine.store().now_seconds();
  const json::Value id = json::Value::string(plan.local_id);
  return journal_db_step(engine, journal,
                         {library_rows::skill_rename_sql(id, json::Value::string(plan.slug),
                                                         json::Value::integer(now))},
                         {library_rows::skill_rename_sql(id, json::Value::string(plan.old_name),
                                                         json::Value::integer(now))});
}

Result<void, LibraryError> store_skill_rename_step_body(EngineState& engine, Journal& journal,
                                                        const Path& home, RenamePlan& plan) {
  KESTROM_TRY(edits_write(engine, journal, plan));
  KESTROM_TRY(
      journal_write_file(engine, journal, plan.folder / texts::kSkillMdName, plan.new_text));
  for (const Path& link : plan.links) KESTROM_TRY(journal_remove_link(engine, journal, link));
  contracts::PersonalConnection connection;
  for (const Path& link : plan.new_links) {
    KESTROM_TRY(journal_make_owned_link(engine, journal, plan.folder, link));
    if (resolves_same(link, platform::path_resolved_or_given(plan.folder.native()))) {
      connection.links.push_back(link_object_witness(link, plan.folder));
    }
  }
  if (plan.codex_entry) {
    KESTROM_TRY(codex_config_write_with_backup(
        engine, journal, home, plan.current_shared / texts::kSkillMdName, CodexEntryState::On));
    KESTROM_TRY(codex_config_write_with_backup(
        engine, journal, home, plan.new_shared / texts::kSkillMdName, CodexEntryState::Off));
  }
  KESTROM_TRY(skill_meta_write(engine, journal, plan.local_id, plan.meta));
  return personal_agent_connection_write(engine, journal, plan.local_id, connection);
}

template <typename Body>
Result<Path, LibraryError> rename_journal_run(EngineState& engine, const Path& home,
                                              RenamePlan& plan, Body body) {
  KESTROM_TRY_ASSIGN(Journal journal, journal_begin(engine, texts::kRenameSkillTitle));
  if (auto done = body(engine, journal, home, plan); !done) {
    return unexpected(journal_abort(engine, std::move(journal), done.error()));
  }
  KESTROM_TRY(journal_complete(engine, std::move(journal)));
  return plan.target;
}

Result<Path, LibraryError> store_skill_rename(EngineState& engine, const Path& home,
                                              RenamePlan& plan, std::span<const Path> locations) {
  KESTROM_TRY_ASSIGN(plan.meta, skill_meta_read(engine.store(), plan.local_id));
  KESTROM_TRY_ASSIGN(std::string text, skill_md_text_read(plan.folder));
  KESTROM_TRY_ASSIGN(SkillMdParts parts, skill_md_parse(text));
  const std::string current_install = install_name_for(plan.meta.install_name, parts.name);
  plan.target = plan.folder;
  if (current_install == plan.slug && parts.name == plan.slug) return plan.folder;
  KESTROM_TRY_ASSIGN(plan.new_text, skill_md_set_name(text, plan.slug));

  const Path canonical = platform::path_resolved_or_given(plan.folder.native());
  plan.links = skill_agent_links_keep(home, locations, canonical);
  plan.current_shared = shared_library_folder(home) / current_install;
  if (resolves_same(plan.current_shared, canonical) &&
      !listed_in(plan.links, plan.current_shared)) {
    plan.links.push_back(plan.current_shared);
  }
  KESTROM_TRY_ASSIGN(auto connection, personal_agent_connection_read(engine, plan.local_id));
  if (connection) {
    for (const contracts::AgentLink& recorded : connection->links) {
      if (resolves_same(recorded.link, canonical) && !listed_in(plan.links, recorded.link)) {
        plan.links.push_back(recorded.link);
      }
    }
  }
  plan.new_links = links_renamed(plan.links, plan.slug);
  plan.new_shared = shared_library_folder(home) / plan.slug;

  KESTROM_TRY_ASSIGN(auto taken, store_install_name_clash(engine, home, plan.slug, plan.local_id));
  if (taken) return unexpected(LibraryError::name_taken(texts::store_name_taken(*taken)));
  KESTROM_TRY(detail::path_name_free_check(plan.new_shared, plan.slug, plan.current_shared));
  for (std::size_t i = 0; i < plan.links.size(); ++i) {
    KESTROM_TRY(detail::path_name_free_check(plan.new_links[i], plan.slug, plan.links[i]));
  }

  KESTROM_TRY_ASSIGN(plan.codex_entry, codex_has_entry(home, plan.folder / texts::kSkillMdName));
  if (plan.codex_entry) {
    // Both edits are tried before anything is written.
    KESTROM_TRY(codex_config_switch_check(home, plan.current_shared / texts::kSkillMdName,
                                          CodexEntryState::On));
    KESTROM_TRY(codex_config_switch_check(home, plan.new_shared / texts::kSkillMdName,
                                          CodexEntryState::Off));
  }
  KESTROM_TRY_ASSIGN(
      plan.edits, library_destination_check(home, plan.current_shared, plan.new_shared, parts.name,
                                            plan.slug, {}));
  plan.meta.install_name = plan.slug;
  return rename_journal_run(engine, home, plan, store_skill_rename_step_body);
}

}  // namespace

Result<Path, LibraryError> skill_rename(EngineState& engine, const Path& home,
                                        std::string_view local_id, std::string_view requested_name,
                                        std::span<const Path> locations) {
  KESTROM_TRY(journals_require_settled(engine));
  RenamePlan plan;
  plan.local_id = std::string(local_id);
  plan.slug = slugify_name(requested_name);
  if (plan.slug.empty()) {
    return unexpected(LibraryError::input(std::string(texts::kEnterNameWithLetters)));
  }
  KESTROM_TRY(reserved_name_check(plan.slug));
  KESTROM_TRY_ASSIGN(plan.folder, skill_folder_path(engine.store(), local_id));
  if (in_personal_store(home, plan.folder)) {
    return store_skill_rename(engine, home, plan, locations);
  }

  const Path parent = plan.folder.has_parent_path() ? plan.folder.parent_path() : plan.folder;
  plan.target = parent / plan.slug;
  if (path_components_equal(plan.target, plan.folder)) return plan.folder;
  // Only links that lead to this skill and stand in an agent's folder are removed and re-made.
  plan.links = skill_agent_links_keep(home, locations,
                                      platform::path_resolved_or_given(plan.folder.native()));
  plan.new_links = links_renamed(plan.links, plan.slug);

  KESTROM_TRY(detail::path_name_free_check(plan.target, plan.slug, plan.folder));
  for (std::size_t i = 0; i < plan.links.size(); ++i) {
    KESTROM_TRY(detail::path_name_free_check(plan.new_links[i], plan.slug, plan.links[i]));
  }
  plan.old_name = contracts::utf8_lossy(plan.folder.filename().string());
  plan.case_only = name_compare_key(plan.old_name) == name_compare_key(plan.slug);

  KESTROM_TRY_ASSIGN(std::string text, skill_md_text_read(plan.folder));
  KESTROM_TRY_ASSIGN(plan.new_text, skill_md_set_name(text, plan.slug));
  KESTROM_TRY_ASSIGN(bool codex_entry, codex_has_entry(home, plan.folder / texts::kSkillMdName));
  if (codex_entry) {
    KESTROM_TRY_ASSIGN(
        auto edited,
        codex_config_update(home, canonicalize_lenient(parent) / plan.slug / texts::kSkillMdName,
                            CodexEntryState::Off));
    plan.codex_change = edited.has_value();
  }
  KESTROM_TRY_ASSIGN(SkillMdParts parts, skill_md_parse(text));
  KESTROM_TRY_ASSIGN(plan.edits, library_destination_check(home, plan.folder, plan.target,
                                                           parts.name, plan.slug, plan.links));
  return rename_journal_run(engine, home, plan, skill_rename_step_body);
}

}  // namespace kestrom::core
