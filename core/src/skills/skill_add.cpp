// Adding a skill. Every check that can refuse runs first, so a refused request changes nothing;
// then one journal, "Install skill", makes the change in this order, each step stored before it
// acts, so that an interruption at any point is undone by recovery:
//   1. the shared library folder (and its missing parents) is created;
//   2. the NewTree step of the staging sibling ".kestrom-staging-<journal id>" is stored, then the
//      staging folder is filled and its fingerprint recorded: the skill is never half visible
//      under its real name;
//   3. the staging folder is renamed to the skill folder (never over an existing entry);
//   4. the Claude and Codex links are made where those agents have skills folders of their own;
//   5. Codex's config.toml switches the skill off when Codex was not chosen (with a backup);
//   6. the undo of the rows is recorded before the rows are written, then the folder is adopted
//      as a `skills` row and its metadata written.
#include <string>
#include <utility>
#include <variant>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/journal/files.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/skill_move.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/library_rows.hpp"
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

// The values skill_add prepared for its journal.
struct InstallPlan {
  const NewSkillRequest* request = nullptr;
  std::string folder_name;
  Path shared;
  std::string shared_text;
  Path skill_folder;
  Path claude_path;
  Path codex_path;
  std::optional<std::string> source_skill_md;
  std::string text;
  bool codex_change = false;
  std::optional<json::Value> baseline;
};

bool chose_claude(const NewSkillRequest& r) { return choices_claude(r.agents); }
bool chose_codex(const NewSkillRequest& r) { return choices_codex(r.agents); }

// The parent of the agent's per-skill path is the shared library itself (or a link to it): no
// link of its own is made there.
bool agent_folder_is_shared_library(const Path& shared, const Path& per_skill_path) {
  const Path parent = per_skill_path.parent_path();
  if (parent.empty() || parent == per_skill_path) return false;
  auto canonical = platform::path_resolve(parent.native());
  return canonical && path_components_equal(Path(*canonical), shared);
}

Path agent_skill_path(const Path& home, std::string_view agent_id, std::string_view folder_name) {
  const AgentDescriptor* agent = agent_by_id(agent_id);
  const auto folder = agent != nullptr ? agent->skills_dir_path(home) : std::nullopt;
  return folder.value_or(home / agent_id) / folder_name;
}

std::string platform_text(const platform::PlatformError& error) { return error.message(); }

// The source's SKILL.md bytes, after the source's own checks.
Result<std::optional<std::string>, LibraryError> source_checks(EngineState& engine,
                                                               const NewSkillRequest& request) {
  if (const auto* folder = std::get_if<new_skill_source::Folder>(&request.from)) {
    auto links = folder_contains_links(folder->path);
    if (!links) return unexpected(input_error_from_io(platform_text(links.error())));
    if (*links) return unexpected(LibraryError::input(std::string(texts::kFolderHasLinks)));
    KESTROM_TRY_ASSIGN(bool managed, in_active_placement(engine.store(), folder->path));
    if (managed && !request.copy_of) {
      return unexpected(LibraryError::input(std::string(texts::kManagedNeedsCopyReview)));
    }
    auto read = platform::path_read_file_limited((folder->path / texts::kSkillMdName).native(),
                                                 contracts::kMaxSkillMdBytes);
    if (!read)
      return unexpected(
          LibraryError::input(texts::skill_md_unreadable(platform_text(read.error()))));
    return std::optional<std::string>(std::move(read->bytes));
  }
  if (const auto* bundle = std::get_if<new_skill_source::FromBundle>(&request.from)) {
    const auto& entries = bundle->bundle.manifest().files();
    if (auto at = skill_md_position(entries); at && *at < bundle->bundle.file_bytes().size()) {
      return std::optional<std::string>(bundle->bundle.file_bytes()[*at]);
    }
  }
  return std::optional<std::string>{};
}

Result<std::optional<json::Value>, LibraryError> baseline_build(const NewSkillRequest& request) {
  json::Value baseline = json::Value::object();
  if (const auto* folder = std::get_if<new_skill_source::Folder>(&request.from)) {
    KESTROM_TRY_ASSIGN(auto files, folder_files_read(folder->path));
    for (const FolderFile& file : files) {
      baseline.set(file.path, json::Value::string(contracts::base64_encode(file.bytes)));
    }
    return std::optional<json::Value>(std::move(baseline));
  }
  if (const auto* bundle = std::get_if<new_skill_source::FromBundle>(&request.from)) {
    const auto& entries = bundle->bundle.manifest().files();
    const auto& bytes = bundle->bundle.file_bytes();
    for (std::size_t i = 0; i < entries.size() && i < bytes.size(); ++i) {
      baseline.set(entries[i].path, json::Value::string(contracts::base64_encode(bytes[i])));
    }
    return std::optional<json::Value>(std::move(baseline));
  }
  return std::optional<json::Value>{};
}

// The copied skill's stored baseline when it has one, its SKILL.md named for the new folder.
json::Value copy_baseline(json::Value baseline, std::string_view folder_name) {
  const json::Value* skill_md = baseline.find(texts::kSkillMdName);
  if (skill_md == nullptr || !skill_md->is_string()) return baseline;
  auto decoded = contracts::base64_decode_canonical(skill_md->as_string());
  if (!decoded) return baseline;
  auto renamed = skill_md_set_name(contracts::utf8_lossy(*decoded), folder_name);
  if (!renamed) return baseline;
  baseline.set(std::string(texts::kSkillMdName),
               json::Value::string(contracts::base64_encode(*renamed)));
  return baseline;
}

json::Value source_build(const NewSkillRequest& request, std::int64_t now) {
  json::Value source =
      request.origin && request.origin->is_object() ? *request.origin : json::Value::object();
  if (const auto* folder = std::get_if<new_skill_source::Folder>(&request.from)) {
    const json::Value* given = source.find(texts::kSourceKey);
    if (given == nullptr || given->is_null()) {
      source.set(std::string(texts::kSourceKey), json::Value::string(folder->path.string()));
    }
  }
  source.set(std::string(texts::kImportedAtKey), json::Value::integer(now));
  return source;
}

Result<void, LibraryError> bundle_files_write(const contracts::Bundle& bundle, const Path& folder) {
  if (auto made = platform::path_create_dirs(folder.native()); !made) {
    return unexpected(LibraryError::internal(platform_text(made.error())));
  }
  const auto& entries = bundle.manifest().files();
  const auto& bytes = bundle.file_bytes();
  for (std::size_t i = 0; i < entries.size() && i < bytes.size(); ++i) {
    const Path file = folder / entries[i].path;
    if (auto made = platform::path_create_dirs(file.parent_path().native()); !made) {
      return unexpected(LibraryError::internal(platform_text(made.error())));
    }
    // The staging folder is new, so every file is created, never replaced; its mode carries the
    // entry's executable flag.
    const std::uint32_t mode = entries[i].executable ? 0755 : 0644;
    if (auto written = platform::path_write_new_file(file.native(), bytes[i], mode); !written) {
      return unexpected(LibraryError::internal(platform_text(written.error())));
    }
  }
  return {};
}

Result<void, LibraryError> staging_fill(EngineState& engine, const InstallPlan& plan,
                                        const Path& staging) {
  const NewSkillRequest& request = *plan.request;
  if (const auto* folder = std::get_if<new_skill_source::Folder>(&request.from)) {
    if (auto copied = detail::tree_copy_preserving_links(folder->path, staging); !copied) {
      return unexpected(LibraryError::internal(platform_text(copied.error())));
    }
  } else if (const auto* bundle = std::get_if<new_skill_source::FromBundle>(&request.from)) {
    KESTROM_TRY(bundle_files_write(bundle->bundle, staging));
  } else if (auto made = platform::path_create_dirs(staging.native()); !made) {
    return unexpected(LibraryError::internal(platform_text(made.error())));
  }
  // A SKILL.md taken unchanged from the source is copied, not written again.
  if (!plan.source_skill_md || *plan.source_skill_md != plan.text) {
    KESTROM_TRY(
        file_replace_via_temp(staging / texts::kSkillMdName, plan.text, engine.store().random()));
  }
  return {};
}

Result<NewSkill, LibraryError> install_steps(EngineState& engine, Journal& journal,
                                             const Path& home, const InstallPlan& plan) {
  const NewSkillRequest& request = *plan.request;
  KESTROM_TRY(journal_create_dir(engine, journal, plan.shared));
  const Path staging = plan.shared / (std::string(texts::kStagingPrefix) + journal.record.id);
  KESTROM_TRY(journal_new_tree_begin(engine, journal, staging));
  KESTROM_TRY(staging_fill(engine, plan, staging));
  KESTROM_TRY(journal_new_tree_finish(engine, journal, staging));
  KESTROM_TRY(journal_rename(engine, journal, staging, plan.skill_folder));
  if (chose_claude(request) && !agent_folder_is_shared_library(plan.shared, plan.claude_path)) {
    KESTROM_TRY(journal_make_link(engine, journal, plan.skill_folder, plan.claude_path));
  }
  // Made whether or not Codex was chosen: Codex's on/off state lives in its config.toml.
  if (!agent_folder_is_shared_library(plan.shared, plan.codex_path)) {
    KESTROM_TRY(journal_make_link(engine, journal, plan.skill_folder, plan.codex_path));
  }
  if (plan.codex_change) {
    KESTROM_TRY(codex_config_write_with_backup(
        engine, journal, home, plan.skill_folder / texts::kSkillMdName, CodexEntryState::Off));
  }
  // The rows are written by the adoption below; their undo is recorded first.
  std::vector<Sql> undo = detail::skill_rows_delete_sql(plan.shared_text, plan.folder_name);
  KESTROM_TRY_ASSIGN(auto root_id, detail::root_id_for_path(engine.store(), plan.shared_text));
  if (!root_id) {
    undo.push_back(library_rows::root_unused_delete_sql(json::Value::string(plan.shared_text)));
  }
  KESTROM_TRY(journal_db_step(engine, journal, {}, std::move(undo)));
  KESTROM_TRY_ASSIGN(std::string local_id, skill_record_for_folder(engine, plan.skill_folder));

  contracts::SkillMeta meta;
  json::Value agents = json::Value::object();
  agents.set("claude", json::Value::boolean(chose_claude(request)));
  agents.set("codex", json::Value::boolean(chose_codex(request)));
  meta.agents = std::move(agents);
  if (!std::holds_alternative<new_skill_source::TextOnly>(request.from)) {
    meta.source = source_build(request, engine.store().now_seconds());
    meta.baseline = plan.baseline;
    if (request.copy_of) {
      KESTROM_TRY_ASSIGN(auto copied, skill_meta_read(engine.store(), *request.copy_of));
      if (copied.baseline && !copied.baseline->is_null()) meta.baseline = *copied.baseline;
      if (meta.baseline && meta.baseline->is_object()) {
        meta.baseline = copy_baseline(std::move(*meta.baseline), plan.folder_name);
      }
    }
  }
  KESTROM_TRY(skill_meta_write(engine, journal, local_id, meta));
  return NewSkill{std::move(local_id), plan.skill_folder};
}

Result<NewSkill, LibraryError> skill_install_step(EngineState& engine, const Path& home,
                                                  const InstallPlan& plan) {
  KESTROM_TRY_ASSIGN(Journal journal, journal_begin(engine, texts::kInstallSkillTitle));
  auto done = install_steps(engine, journal, home, plan);
  if (!done) return unexpected(journal_abort(engine, std::move(journal), done.error()));
  KESTROM_TRY(journal_complete(engine, std::move(journal)));
  return done;
}

}  // namespace

Result<NewSkill, LibraryError> skill_add(EngineState& engine, const Path& home,
                                         const NewSkillRequest& request) {
  KESTROM_TRY(journals_require_settled(engine));
  InstallPlan plan;
  plan.request = &request;
  plan.folder_name = slugify_name(request.name);
  if (plan.folder_name.empty()) {
    return unexpected(LibraryError::input(std::string(texts::kEnterNameWithLetters)));
  }
  KESTROM_TRY(reserved_name_check(plan.folder_name));
  if (!chose_claude(request) && !chose_codex(request)) {
    return unexpected(LibraryError::input(std::string(texts::kChooseAnAgent)));
  }
  plan.shared = canonicalize_lenient(shared_library_folder(home));
  plan.skill_folder = plan.shared / plan.folder_name;
  plan.claude_path = agent_skill_path(home, texts::kClaudeAgentId, plan.folder_name);
  plan.codex_path = agent_skill_path(home, texts::kCodexAgentId, plan.folder_name);
  // Both agents' paths are examined whatever the choices: a later switch must find them free.
  for (const Path* path : {&plan.skill_folder, &plan.claude_path, &plan.codex_path}) {
    KESTROM_TRY(detail::path_name_free_check(*path, plan.folder_name));
  }
  KESTROM_TRY_ASSIGN(auto store_name,
                     store_install_name_clash(engine, home, plan.folder_name, std::nullopt));
  if (store_name) return unexpected(LibraryError::name_taken(texts::store_name_taken(*store_name)));
  // A row left for a vanished folder of this name would be taken over, and deleted by an undo.
  KESTROM_TRY(destination_record_check(engine, plan.skill_folder));

  KESTROM_TRY_ASSIGN(plan.source_skill_md, source_checks(engine, request));
  if (request.text) {
    plan.text = *request.text;
  } else if (plan.source_skill_md) {
    plan.text = contracts::utf8_lossy(*plan.source_skill_md);
  } else {
    return unexpected(LibraryError::input(std::string(texts::kNeedsSkillMd)));
  }
  KESTROM_TRY(skill_md_parse(plan.text));
  if (!chose_codex(request)) {
    KESTROM_TRY_ASSIGN(
        auto edited,
        codex_config_update(home, plan.skill_folder / texts::kSkillMdName, CodexEntryState::Off));
    plan.codex_change = edited.has_value();
  }
  KESTROM_TRY_ASSIGN(plan.baseline, baseline_build(request));
  KESTROM_TRY_ASSIGN(plan.shared_text, path_to_text(plan.shared));
  return skill_install_step(engine, home, plan);
}

}  // namespace kestrom::core
