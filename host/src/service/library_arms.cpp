// The arms of the library methods: the listing, reading and saving skill files, creating,
// renaming, moving, removing, restoring and materializing skills, the per-agent and whole-skill
// switches, and the setup reports. Each reads its parameters in a fixed order, calls one core
// operation and writes its answer; a refusal before the core call changes nothing.
#include <fmt/format.h>

#include <algorithm>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/agents/claude.hpp"
#include "kestrom/core/agents/codex_config.hpp"
#include "kestrom/core/agents/pi.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/setup/activation.hpp"
#include "kestrom/core/setup/discovery_census.hpp"
#include "kestrom/core/setup/setup_health.hpp"
#include "kestrom/core/setup/skill_move.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/agent_steps.hpp"
#include "kestrom/core/skills/editor.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/host/params.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/resolution_memo.hpp"
#include "service/engine_handlers.hpp"
#include "service/library_watch.hpp"
#include "service/records.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// A personal skill with its local id: the only kind a change may touch.
struct SkillIdentity {
  std::string local_id;
  core::ManagedSkill skill;
};

Result<SkillIdentity, HostError> skill_identity_require(ArmContext& context, std::string_view id) {
  KESTROM_TRY_ASSIGN(auto skill,
                     from_library(core::managed_skill_get(context.engine, context.home, id)));
  if (skill.managed != "none") {
    return unexpected(
        refused_owned(fmt::format(fmt::runtime(texts::kSkillManaged), fmt::arg("name", skill.name),
                                  fmt::arg("managed", skill.managed))));
  }
  if (!skill.local_id) return unexpected(refused(texts::kNoIdentity));
  std::string local_id = *skill.local_id;
  return SkillIdentity{std::move(local_id), std::move(skill)};
}

Result<SkillIdentity, HostError> skill_identity_param(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto id, param_required_str(params, "id"));
  return skill_identity_require(context, id);
}

// The skill read back after a change, with its new fingerprint for the client's next switch.
ArmResult library_skill_entry(ArmContext& context, std::string_view local_id) {
  KESTROM_TRY_ASSIGN(auto skill,
                     from_library(core::managed_skill_get(context.engine, context.home, local_id)));
  return skill_entry_with_fingerprint(skill);
}

// A switch made from a stale view is refused before anything changes.
Result<void, HostError> fingerprint_check(const core::ManagedSkill& skill, const Value& params,
                                          std::string_view stale_message) {
  KESTROM_TRY_ASSIGN(const auto expected, param_required_str(params, "expectedFingerprint"));
  KESTROM_TRY_ASSIGN(const auto current, agent_availability_fingerprint(skill));
  if (current != expected) return unexpected(host_error(texts::kReviewStaleCode, stale_message));
  return {};
}

}  // namespace

Result<ClaudeCodex, HostError> agents_param_parse(const Value& params) {
  const Value* agents = params.find("agents");
  if (agents == nullptr || !agents->is_array()) return unexpected(refused(texts::kAgentsRequired));
  ClaudeCodex out;
  for (const Value& element : agents->as_array()) {
    const std::string text = element.is_string() ? std::string(element.as_string()) : std::string();
    if (text == "claude") {
      out.claude_on = true;
    } else if (text == "codex") {
      out.codex_on = true;
    } else {
      return unexpected(
          refused_owned(fmt::format(fmt::runtime(texts::kUnknownAgent), fmt::arg("agent", text))));
    }
  }
  return out;
}

namespace {

core::AgentChoices agent_choices_of(ClaudeCodex chosen) {
  core::AgentChoices choices;
  choices["claude"] = chosen.claude_on;
  choices["codex"] = chosen.codex_on;
  return choices;
}

// Where an agent sees the skill other than its own folder: the links its removal or rename
// keeps in step.
std::vector<fs::path> skill_other_locations(const core::ManagedSkill& skill) {
  std::vector<fs::path> out;
  for (const auto& location : skill.locations) {
    if (!core::path_components_equal(location, skill.folder)) out.push_back(location);
  }
  return out;
}

Result<Value, HostError> folder_and_id(const fs::path& folder, std::string_view id) {
  KESTROM_TRY_ASSIGN(auto folder_text, path_to_json_string(folder));
  Value out = Value::object();
  out.set("folder", std::move(folder_text));
  out.set("id", Value::string(std::string(id)));
  return out;
}

std::optional<std::string> param_string(const Value& params, std::string_view key) {
  const Value* value = params.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// A path inside a skill as a client names it: '/'-separated plain names only.
bool skill_relative_path_valid(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    const auto piece = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// The SKILL.md a new skill starts with, when the client sends no text of its own.
std::string new_skill_text(std::string_view name, const std::optional<std::string>& description) {
  const bool described =
      description && description->find_first_not_of(" \t\r\n\f\v") != std::string::npos;
  std::string description_literal;
  contracts::json::write_json_string(description_literal, described ? *description : name);
  return fmt::format("---\nname: {}\ndescription: {}\n---\n\n# {}\n\n{}\n",
                     core::slugify_name(name), description_literal, name, texts::kNewSkillBody);
}

HostError local_conflict(std::string_view message) {
  return host_error(texts::kLocalConflictCode, message);
}

}  // namespace

namespace {

struct ListingAsked {
  bool summary = false;
  bool watched = false;
  // A client resolving what a person typed asks for the skills of one name, not the library.
  std::optional<std::string_view> name;
  ListingEntryOptions options;
};

Result<ListingAsked, HostError> listing_asked(const Value& params) {
  ListingAsked out;
  KESTROM_TRY_ASSIGN(out.summary, param_optional_bool(params, "summary"));
  KESTROM_TRY_ASSIGN(const bool parts, param_optional_bool(params, "parts"));
  KESTROM_TRY_ASSIGN(out.watched, param_optional_bool(params, "watched"));
  KESTROM_TRY_ASSIGN(const bool duplicates, param_optional_bool(params, "duplicateContentHashes"));
  const Value* name = params.find("name");
  if (name != nullptr && !name->is_null() && !name->is_string()) {
    return unexpected(refused(texts::kNameMustBeText));
  }
  if (name != nullptr && name->is_string()) out.name = name->as_string();
  // Each entry is hashed, compacted and written as it is made, so the listing never holds every
  // entry whole at once.
  out.options = {.duplicate_content_hashes = duplicates, .compact_written = parts};
  return out;
}

}  // namespace

ArmResult arm_library_list(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const ListingAsked asked, listing_asked(params));
  ListingEntryForm form(asked.options);
  auto changes =
      asked.name
          ? handle_library_named(*library_watch_of(context.host), context.engine, context.home,
                                 *asked.name, asked.summary, asked.options, &form)
          : handle_library_changes(*library_watch_of(context.host), context.engine, context.home,
                                   asked.summary, !asked.watched, &form);
  // Published before the answer, and also when it is a failure: the version counts them.
  HostStateServices(context.host).library_changed(std::move(changes.payloads));
  KESTROM_TRY_ASSIGN(auto listing, std::move(changes.result));
  form.texts_set(listing);
  return listing;
}

std::optional<ArmResult> library_list_from_current_snapshot(HostState& host, const Value& params) {
  auto asked = listing_asked(params);
  // A full read was asked for, or the parameters are refused: the arm answers.
  if (!asked || (!asked->watched && !asked->name)) return std::nullopt;
  ListingEntryForm form(asked->options);
  auto listing = listing_of_current_snapshot(*library_watch_of(host), host.library_home,
                                             asked->name, asked->summary, &form);
  if (!listing) return std::nullopt;
  if (*listing) form.texts_set(**listing);
  return std::move(*listing);
}

ArmResult arm_library_read(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto id, param_required_str(params, "id"));
  KESTROM_TRY_ASSIGN(auto location,
                     from_library(core::skill_location_resolve(context.engine, context.home, id)));
  KESTROM_TRY_ASSIGN(auto read, from_library(core::skill_md_read(location.folder)));
  Value out = core::skill_md_read_json(read);
  out.set("id", Value::string(std::string(id)));
  out.set("managed", Value::string(location.managed));
  return out;
}

ArmResult arm_library_read_file(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto id, param_required_str(params, "id"));
  KESTROM_TRY_ASSIGN(const auto path, param_required_str(params, "path"));
  KESTROM_TRY_ASSIGN(auto location,
                     from_library(core::skill_location_resolve(context.engine, context.home, id)));
  if (!skill_relative_path_valid(path)) return unexpected(refused(texts::kPathNotInsideSkill));
  auto failure = [&](const std::string& error) {
    return refused_owned(fmt::format(fmt::runtime(texts::kPathFailure), fmt::arg("path", path),
                                     fmt::arg("error", error)));
  };
  auto file = platform::canonical_path_of((location.folder / path).string());
  if (!file) return unexpected(failure(file.error().text()));
  const std::string folder = platform::path_resolved_or_given(location.folder.string());
  // A link inside the skill may lead anywhere; only what stays inside is read.
  if (!core::path_starts_with(*file, folder)) return unexpected(refused(texts::kFileOutsideSkill));
  auto bytes = platform::path_read_file_limited(*file, core::kEditorFileMaxBytes);
  if (!bytes) return unexpected(failure(bytes.error().message()));
  return file_window_json(bytes->bytes, path, params, contracts::sha256_hex(bytes->bytes));
}

ArmResult arm_library_save(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto identity, skill_identity_param(context, params));
  KESTROM_TRY_ASSIGN(const auto text, param_required_str(params, "text"));
  KESTROM_TRY_ASSIGN(const auto expected, param_required_str(params, "expectedRevision"));
  KESTROM_TRY_ASSIGN(auto revision, from_library(core::skill_md_save(
                                        context.engine, identity.local_id, text, expected)));
  Value out = Value::object();
  out.set("revision", Value::string(std::move(revision)));
  return out;
}

ArmResult arm_library_save_file(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto identity, skill_identity_param(context, params));
  const auto text = param_string(params, "text");
  const auto base64 = param_string(params, "base64");
  if (text.has_value() == base64.has_value()) return unexpected(refused(texts::kTextOrBase64));
  std::string bytes;
  if (text) {
    bytes = *text;
  } else {
    auto decoded = contracts::base64_decode_canonical(*base64);
    if (!decoded) return unexpected(refused(texts::kBase64Invalid));
    bytes = std::move(*decoded);
  }
  std::optional<std::string> expected;
  if (const Value* revision = params.find("expectedRevision");
      revision != nullptr && !revision->is_null()) {
    if (!revision->is_string()) return unexpected(refused(texts::kExpectedRevisionForm));
    expected = revision->as_string();
  }
  KESTROM_TRY_ASSIGN(const auto path, param_required_str(params, "path"));
  KESTROM_TRY_ASSIGN(auto revision, from_library(core::skill_file_save(
                                        context.engine, identity.local_id, path, bytes, expected)));
  Value out = Value::object();
  out.set("revision", Value::string(std::move(revision)));
  return out;
}

ArmResult arm_library_revisions(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto identity, skill_identity_param(context, params));
  KESTROM_TRY_ASSIGN(auto entries,
                     from_library(core::editor_history_list(context.engine, identity.local_id)));
  Value::Array revisions;
  for (const auto& entry : entries) revisions.push_back(core::history_entry_json(entry));
  Value out = Value::object();
  out.set("revisions", Value::array(std::move(revisions)));
  return out;
}

ArmResult arm_library_revision_read(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto id, param_required_str(params, "id"));
  KESTROM_TRY_ASSIGN(const auto revision_id, param_required_str(params, "revisionId"));
  KESTROM_TRY_ASSIGN(auto identity, skill_identity_require(context, id));
  KESTROM_TRY_ASSIGN(auto text, from_library(core::skill_revision_get(
                                    context.engine, identity.local_id, revision_id)));
  Value out = Value::object();
  out.set("text", Value::string(std::move(text)));
  return out;
}

ArmResult arm_library_create(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto name, param_required_str(params, "name"));
  auto text = param_string(params, "text");
  if (!text) text = new_skill_text(name, param_string(params, "description"));
  KESTROM_TRY_ASSIGN(const auto chosen, agents_param_parse(params));
  core::NewSkillRequest request;
  request.from = core::new_skill_source::TextOnly{};
  request.name = std::string(name);
  request.text = std::move(*text);
  request.agents = agent_choices_of(chosen);
  KESTROM_TRY_ASSIGN(auto added,
                     from_library(core::skill_add(context.engine, context.home, request)));
  return folder_and_id(added.folder, added.local_id);
}

namespace {

// What a personal copy records of where it came from: a plugin's skill or a GitHub folder.
std::optional<Value> duplicate_of_json(const core::ManagedSkill& source) {
  auto member_or_null = [](const Value* object, std::string_view key) {
    const Value* value = object == nullptr ? nullptr : object->find(key);
    return value == nullptr ? Value() : *value;
  };
  Value of = Value::object();
  if (source.plugin && !source.plugin->is_null()) {
    of.set("agent", member_or_null(&*source.plugin, "agent"));
    of.set("folder", Value::string(fs::path(source.folder).filename().string()));
    of.set("kind", Value::string("plugin"));
    of.set("selector", member_or_null(&*source.plugin, "id"));
    return of;
  }
  const Value* kind = source.source ? source.source->find("kind") : nullptr;
  if (kind != nullptr && kind->is_string() && kind->as_string() == "github") {
    for (const char* key : {"commit", "folder", "ref", "repository"}) {
      of.set(key, member_or_null(&*source.source, key));
    }
    of.set("kind", Value::string("github"));
    return of;
  }
  return std::nullopt;
}

}  // namespace

ArmResult arm_library_duplicate(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto id, param_required_str(params, "id"));
  KESTROM_TRY_ASSIGN(auto source,
                     from_library(core::managed_skill_get(context.engine, context.home, id)));
  KESTROM_TRY_ASSIGN(const auto name, param_required_str(params, "name"));
  auto read = platform::path_read_file_limited((fs::path(source.folder) / "SKILL.md").string(),
                                               core::kEditorFileMaxBytes);
  if (!read) {
    return unexpected(refused_owned(fmt::format(fmt::runtime(texts::kSkillMdFailure),
                                                fmt::arg("error", read.error().message()))));
  }
  KESTROM_TRY_ASSIGN(auto text,
                     from_library(core::skill_md_set_name(read->bytes, core::slugify_name(name))));
  ClaudeCodex chosen{true, true};
  if (const Value* agents = params.find("agents"); agents != nullptr && agents->is_array()) {
    KESTROM_TRY_ASSIGN(chosen, agents_param_parse(params));
  }
  Value origin = Value::object();
  origin.set("duplicateOf", Value::string(source.id));
  if (auto of = duplicate_of_json(source)) origin.set("of", std::move(*of));
  origin.set("personalCopy", Value::string(std::string(core::kPersonalCopyMarker)));
  KESTROM_TRY_ASSIGN(auto source_folder, path_to_json_string(source.folder));
  origin.set("source", std::move(source_folder));
  core::NewSkillRequest request;
  request.from = core::new_skill_source::Folder{source.folder};
  request.name = std::string(name);
  request.text = std::move(text);
  request.copy_of = source.local_id;
  request.origin = std::move(origin);
  request.agents = agent_choices_of(chosen);
  KESTROM_TRY_ASSIGN(auto added,
                     from_library(core::skill_add(context.engine, context.home, request)));
  return folder_and_id(added.folder, added.local_id);
}

ArmResult arm_library_rename(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto identity, skill_identity_param(context, params));
  KESTROM_TRY_ASSIGN(const auto name, param_required_str(params, "name"));
  const auto others = skill_other_locations(identity.skill);
  KESTROM_TRY_ASSIGN(
      auto folder, from_library(core::skill_rename(context.engine, context.home, identity.local_id,
                                                   name, others)));
  return folder_and_id(folder, identity.local_id);
}

ArmResult arm_library_move(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto id, param_required_str(params, "id"));
  KESTROM_TRY_ASSIGN(auto current,
                     from_library(core::managed_skill_get(context.engine, context.home, id)));
  // A skill kept outside the library home is not this profile's to move.
  KESTROM_TRY(library_home_path_check(context.home, current.folder));
  KESTROM_TRY_ASSIGN(auto identity, skill_identity_require(context, id));
  if (identity.skill.cloud_skill_id) return unexpected(local_conflict(texts::kSyncsNoMove));
  const std::string name =
      param_string(params, "name").value_or(fs::path(identity.skill.folder).filename().string());
  const core::AgentDefaults defaults{identity.skill.agents.contains("claude"),
                                     identity.skill.agents.contains("codex")};
  KESTROM_TRY_ASSIGN(auto moved, from_library(core::skill_move(context.engine, context.home,
                                                               identity.local_id, name, defaults)));
  KESTROM_TRY_ASSIGN(auto out, folder_and_id(moved.folder, identity.local_id));
  Value::Array links;
  for (const auto& link : moved.links) {
    KESTROM_TRY_ASSIGN(auto text, path_to_json_string(link));
    links.push_back(std::move(text));
  }
  out.set("links", Value::array(std::move(links)));
  return out;
}

ArmResult arm_library_remove(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(auto identity, skill_identity_param(context, params));
  if (identity.skill.cloud_skill_id) return unexpected(local_conflict(texts::kSyncsNoRemove));
  const auto others = skill_other_locations(identity.skill);
  KESTROM_TRY_ASSIGN(
      auto removed, from_library(core::skill_remove(context.engine, context.home, identity.local_id,
                                                    identity.skill.name, others)));
  Value out = Value::object();
  out.set("removedId", Value::string(removed.removed_id));
  return out;
}

ArmResult arm_library_removed(ArmContext& context, const Value&) {
  KESTROM_TRY_ASSIGN(auto removed, from_library(core::removed_skills_list(context.engine)));
  Value::Array items;
  for (const auto& entry : removed) {
    KESTROM_TRY_ASSIGN(auto item, removed_skill_json(entry));
    items.push_back(std::move(item));
  }
  Value out = Value::object();
  out.set("items", Value::array(std::move(items)));
  return out;
}

ArmResult arm_library_restore(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto removed_id, param_required_str(params, "removedId"));
  KESTROM_TRY_ASSIGN(auto folder,
                     from_library(core::removed_skill_restore(context.engine, removed_id)));
  KESTROM_TRY_ASSIGN(auto folder_text, path_to_json_string(folder));
  // The restore brings the skill's record back with its folder; a folder whose name is not text
  // has no id to report.
  Value id;
  if (contracts::is_valid_utf8(folder.native())) {
    if (auto local_id = core::skill_record_for_folder(context.engine, folder)) {
      id = Value::string(std::move(*local_id));
    }
  }
  Value out = Value::object();
  out.set("folder", std::move(folder_text));
  out.set("id", std::move(id));
  return out;
}

// In a switch the skill is looked up for its identity and again by the core before anything is
// written: one listing answers both. The entry read back after the switch is listed anew, so it
// shows what the switch wrote.
ArmResult handle_library_agents_set(ArmContext& context, const Value& params) {
  std::string local_id;
  {
    const core::ManagedSkillLookupsFromOneListing one_listing(context.engine, context.home);
    KESTROM_TRY_ASSIGN(auto identity, skill_identity_param(context, params));
    KESTROM_TRY(fingerprint_check(identity.skill, params, texts::kSkillChangedOnDisk));
    KESTROM_TRY_ASSIGN(const auto chosen, agents_param_parse(params));
    // Both agents in one journal: a failure or a stop leaves neither switched.
    const auto switch_of = [](bool on) {
      return on ? core::AgentSwitch::On : core::AgentSwitch::Off;
    };
    KESTROM_TRY(from_library(core::skill_claude_and_codex_switches_set(
        context.engine, context.home, identity.local_id, switch_of(chosen.claude_on),
        switch_of(chosen.codex_on))));
    local_id = std::move(identity.local_id);
  }
  return library_skill_entry(context, local_id);
}

namespace {

// Codex's config.toml as the snapshot holds it, read while the snapshot was current, and the text
// the switch leaves there.
struct CodexFileKept {
  fs::path file;
  std::string expected;
};

std::optional<CodexFileKept> codex_file_before_switch(ArmContext& context, LibraryWatch& watch,
                                                      std::uint64_t heard,
                                                      const core::ManagedSkill& skill,
                                                      bool enabled) {
  const fs::path file = core::codex_config_file(context.home);
  auto before = core::codex_config_text_read(file);
  auto link_name = core::skill_link_name(context.home, skill);
  if (!before || !*before || !link_name) return std::nullopt;
  // Quiet after the read: the text read is the one the snapshot was read from.
  if (!library_watch_still_quiet(watch, heard)) return std::nullopt;
  // The core's own rule: a skill without an entry is on already, and switching it on writes
  // nothing.
  auto expected = core::codex_config_text_after_switch(
      **before, context.home, core::shared_library_folder(context.home) / *link_name / "SKILL.md",
      enabled ? core::CodexEntryState::On : core::CodexEntryState::Off);
  if (!expected) return std::nullopt;
  return CodexFileKept{file, std::move(*expected)};
}

// Claude's settings as the snapshot holds them with the skill's override as the switch leaves
// it, and the skill's link in Claude's folder, which the switch makes or takes away.
struct ClaudeFilesKept {
  Value expected_settings;
  fs::path link;
  WatchPathSet written;
};

std::optional<ClaudeFilesKept> claude_files_before_switch(ArmContext& context, LibraryWatch& watch,
                                                          std::uint64_t heard,
                                                          const core::ManagedSkill& skill,
                                                          bool enabled) {
  const core::AgentDescriptor* claude = core::agent_by_id("claude");
  if (claude == nullptr) return std::nullopt;
  const auto folder = claude->symlink_folder(context.home);
  auto link_name = core::skill_link_name(context.home, skill);
  auto read = core::claude_settings_read(context.home);
  if (!folder || !link_name || !read) return std::nullopt;
  const auto current = core::claude_override_in(read, skill.name);
  if (!current) return std::nullopt;
  const std::string_view wanted = enabled ? "on" : "off";
  // The override the switch writes: none when switching on finds none, or it says so already.
  core::AgentSettingsFile edited = *read;
  if (!((!*current && enabled) || (*current && **current == wanted))) {
    if (!core::claude_override_put(edited, skill.name,
                                   enabled ? core::AgentSwitch::On : core::AgentSwitch::Off)) {
      return std::nullopt;
    }
  }
  if (!library_watch_still_quiet(watch, heard)) return std::nullopt;
  ClaudeFilesKept out{std::move(edited.settings), *folder / *link_name, {}};
  for (const fs::path& file : claude->settings_files(context.home)) {
    out.written.insert(watch_path_canonical(file));
  }
  // The link as the watcher names it, made or taken away: by its own name.
  out.written.insert(watch_entry_canonical(out.link));
  return out;
}

// The link is where the switch leaves it: a link to the skill's folder, or nothing.
bool claude_link_as_switched(const ClaudeFilesKept& kept, const core::ManagedSkill& skill,
                             bool enabled) {
  auto details = platform::path_entry_details(kept.link.native());
  if (!details) return false;
  if (!enabled) return !*details;
  if (!*details || !(*details)->symbolic_link) return false;
  auto target = platform::canonical_path_of(kept.link.native());
  return target && core::path_components_equal(fs::path(*target), skill.folder);
}

// Pi's settings as the switch leaves them, and the file as the watcher names it.
struct PiFileKept {
  fs::path file;
  Value expected_settings;
};

std::optional<PiFileKept> pi_file_before_switch(ArmContext& context, LibraryWatch& watch,
                                                std::uint64_t heard,
                                                const core::ManagedSkill& skill, bool enabled) {
  const core::AgentDescriptor* pi = core::agent_by_id("pi");
  if (pi == nullptr) return std::nullopt;
  const std::vector<fs::path> files = pi->settings_files(context.home);
  if (files.size() != 1) return std::nullopt;
  auto edit = core::pi_one_skill_switch_edit(
      context.home, skill, enabled ? core::AgentSwitch::On : core::AgentSwitch::Off);
  if (!edit || !library_watch_still_quiet(watch, heard)) return std::nullopt;
  return PiFileKept{files.front(), std::move(edit->settings)};
}

// Whether a switch is a Codex one over a config.toml that is there already, with no journal
// stored. Such a switch makes and removes no folder or link its paths resolve through: it
// replaces the file's text (where a link leads, when config.toml is one) and writes its backup
// and journal in the state folder. A missing config.toml is made, with its folder, by the switch
// itself, and a stored journal (an undo a full disk refused) is finished first, which may put
// folders and links back.
bool codex_switch_over_present_config(ArmContext& context, const Value& params) {
  const auto agent = param_string(params, "agent");
  return agent && *agent == "codex" &&
         platform::path_is_file_following(core::codex_config_file(context.home).native()) &&
         core::journals_require_settled(context.engine.store()).has_value();
}

// One agent switch of one skill. `kept` tells whether the snapshot took in the switch's own
// change, so that nothing is left for a rescan to read.
ArmResult library_agent_set_keeping(ArmContext& context, const Value& params, LibraryWatch& watch,
                                    bool& kept) {
  std::string local_id;
  std::optional<core::ManagedSkill> after;
  {
    // A Codex switch meets config.toml before it, in its check, in its edit and after it: each
    // text it holds is parsed once.
    const core::CodexParseMemo codex_parses;
    KESTROM_TRY_ASSIGN(const auto id, param_required_str(params, "id"));
    // The watcher's record, once it is proven current, is the record a listing would give: the
    // identity, the fingerprint check and the core's own lookup all read it, and nothing lists.
    auto current = library_watch_current_record_counted(watch, id);
    // The home, the skill's folder and every path config.toml names are met by the lookups, the
    // checks, the edit and the read after it, each resolving them again: with nothing listed and
    // no folder or link changed, each is resolved once for the whole switch.
    std::optional<platform::ResolutionMemo> resolutions;
    if (current && codex_switch_over_present_config(context, params)) resolutions.emplace();
    const std::uint64_t heard = current ? current->other_changes_heard : 0;
    const auto one_listing =
        current ? core::ManagedSkillLookupsFromOneListing(context.engine, context.home,
                                                          std::move(current->record))
                : core::ManagedSkillLookupsFromOneListing(context.engine, context.home);
    KESTROM_TRY_ASSIGN(auto identity, skill_identity_require(context, id));
    KESTROM_TRY(fingerprint_check(identity.skill, params, texts::kAvailabilityChanged));
    KESTROM_TRY_ASSIGN(const bool enabled, param_required_bool(params, "enabled"));
    KESTROM_TRY_ASSIGN(const auto agent, param_required_str(params, "agent"));
    std::optional<CodexFileKept> codex;
    std::optional<ClaudeFilesKept> claude;
    std::optional<PiFileKept> pi;
    if (current && agent == "codex") {
      codex = codex_file_before_switch(context, watch, heard, identity.skill, enabled);
    } else if (current && agent == "claude") {
      claude = claude_files_before_switch(context, watch, heard, identity.skill, enabled);
    } else if (current && agent == "pi") {
      pi = pi_file_before_switch(context, watch, heard, identity.skill, enabled);
    }
    KESTROM_TRY(from_library(core::skill_one_agent_switch_set(
        context.engine, context.home, identity.local_id, agent,
        enabled ? core::AgentSwitch::On : core::AgentSwitch::Off)));
    // Where the switch's own file tells the entry after it, the library is not listed again.
    after = core::managed_skill_after_agent_switch(context.home, identity.skill, agent);
    if (after && codex) {
      // A Codex switch changes config.toml alone, and of the entries only this one: when the file
      // holds exactly the edit of what the snapshot was read from, the snapshot takes the entry.
      const auto verified = [&] {
        auto now = core::codex_config_text_read(codex->file);
        return now && *now && **now == codex->expected;
      };
      auto payloads = library_watch_keep_own_change(
          watch, heard, {watch_path_canonical(codex->file)}, verified, *after);
      if (payloads) {
        kept = true;
        HostStateServices(context.host).library_changed(std::move(*payloads));
      }
    } else if (after && claude) {
      // A Claude switch changes settings.json (the skill's override alone) and the skill's own
      // link, and of the entries only this one: kept when both are exactly as it left them.
      const auto verified = [&] {
        auto now = core::claude_settings_read(context.home);
        return now && now->settings == claude->expected_settings &&
               claude_link_as_switched(*claude, identity.skill, enabled);
      };
      auto payloads =
          library_watch_keep_own_change(watch, heard, claude->written, verified, *after);
      if (payloads) {
        kept = true;
        HostStateServices(context.host).library_changed(std::move(*payloads));
      }
    } else if (after && pi) {
      // A Pi switch changes settings.json (the skill's own signed entries) alone, and of the
      // entries only this one: kept when the file holds exactly the edit computed beforehand.
      const auto verified = [&] {
        auto now = core::agent_settings_read(pi->file);
        return now && now->settings == pi->expected_settings;
      };
      auto payloads = library_watch_keep_own_change(watch, heard, {watch_path_canonical(pi->file)},
                                                    verified, *after);
      if (payloads) {
        kept = true;
        HostStateServices(context.host).library_changed(std::move(*payloads));
      }
    }
    local_id = std::move(identity.local_id);
  }
  if (after) return skill_entry_with_fingerprint(*after);
  return library_skill_entry(context, local_id);
}

}  // namespace

ArmResult arm_library_agent_set(ArmContext& context, const Value& params) {
  const auto watch = library_watch_of(context.host);
  bool kept = false;
  auto answer = library_agent_set_keeping(context, params, *watch, kept);
  // Library work may have changed folders, whether it succeeded or not; a switch whose change
  // the snapshot took in leaves nothing to read.
  if (!kept) library_watch_request_rescan(*watch);
  return answer;
}

namespace {

// A switch of the turn that passed every check, held for the turn's one journal.
struct HeldSwitch {
  std::size_t request = 0;
  std::string local_id;
  core::ManagedSkill skill;  // the entry before the switch
};

// One request of the turn checked as library_agent_set_keeping checks a switch alone, in the same
// order, from the watcher's current record of its skill, and held in `switches`; none when its
// entry of config.toml is held already, and the request waits for its own turn.
Result<std::optional<HeldSwitch>, HostError> codex_switch_checked_and_held(
    ArmContext& context, const Value& params, std::string_view id, core::ManagedSkill record,
    core::CodexOneSkillSwitches& switches) {
  const core::ManagedSkillLookupsFromOneListing one_listing(context.engine, context.home,
                                                            std::move(record));
  KESTROM_TRY_ASSIGN(auto identity, skill_identity_require(context, id));
  KESTROM_TRY(fingerprint_check(identity.skill, params, texts::kAvailabilityChanged));
  KESTROM_TRY_ASSIGN(const bool enabled, param_required_bool(params, "enabled"));
  KESTROM_TRY_ASSIGN(
      const auto held,
      from_library(switches.hold(context.engine, identity.local_id,
                                 enabled ? core::AgentSwitch::On : core::AgentSwitch::Off)));
  if (held == core::CodexOneSkillSwitches::Held::EntryHeldAlready) return std::nullopt;
  return HeldSwitch{0, std::move(identity.local_id), std::move(identity.skill)};
}

// What a turn of several switches did, for the answers made once its scopes have closed.
struct CodexTurn {
  std::vector<std::optional<ArmResult>> answers;  // the refused, and the held once made
  std::vector<HeldSwitch> held;
  std::size_t answered = 0;  // the requests from here on wait for their own turns
  std::optional<HostError> make_failure;
  bool made_alone_after_undo = false;
  std::vector<std::optional<core::ManagedSkill>> after;  // of each held, once made
  bool kept = false;
};

// The turn's checks, its one journal and the watcher's keeping of its change, with config.toml's
// texts each parsed once and, with nothing listed and no folder or link changed, each path
// resolved once (as in one switch alone).
CodexTurn codex_turn_made(ArmContext& context, LibraryWatch& watch,
                          std::span<const Value* const> requests,
                          Result<void, HostError> (*admitted)(const Value&),
                          CurrentRecords current) {
  const core::CodexParseMemo codex_parses;
  const platform::ResolutionMemo resolutions;
  CodexTurn turn;
  turn.answers.resize(requests.size());
  turn.answered = requests.size();
  const std::uint64_t heard = current.other_changes_heard;
  const fs::path file = core::codex_config_file(context.home);
  // Read while the snapshot is current, and proven quiet after: the text the snapshot was read
  // from, which the turn's edit starts from.
  auto before = core::codex_config_text_read(file);
  const bool before_known = before && *before && library_watch_still_quiet(watch, heard);
  core::CodexOneSkillSwitches switches(context.home);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Value& params = *requests[i];
    auto checked = [&]() -> Result<std::optional<HeldSwitch>, HostError> {
      KESTROM_TRY(admitted(params));
      KESTROM_TRY_ASSIGN(const auto id, param_required_str(params, "id"));
      // Only a listing tells what a skill the records do not show is: its own turn lists.
      if (!current.records[i]) return std::nullopt;
      return codex_switch_checked_and_held(context, params, id, std::move(*current.records[i]),
                                           switches);
    }();
    if (!checked) {
      turn.answers[i] = unexpected(std::move(checked.error()));
      continue;
    }
    if (!*checked) {
      turn.answered = i;
      break;
    }
    (*checked)->request = i;
    turn.held.push_back(std::move(**checked));
  }
  if (turn.held.empty()) return turn;
  if (auto made = switches.make(context.engine); !made) {
    // An undo that finished leaves nothing changed, and each switch is then made alone; one that
    // left a journal leaves every switch of the turn unmade until recovery runs.
    auto journals = core::journals_list(context.engine);
    turn.made_alone_after_undo = journals && journals->empty();
    turn.make_failure = host_error_from_library(std::move(made.error()));
    return turn;
  }
  // The entries after the switches, from config.toml as they left it.
  for (const HeldSwitch& held : turn.held) {
    turn.after.push_back(core::managed_skill_after_agent_switch(context.home, held.skill, "codex"));
  }
  // The snapshot takes the entries when the file holds exactly the edit of them all.
  std::optional<std::string> expected;
  if (before_known) {
    if (auto edit =
            core::codex_config_apply_switches(**before, context.home, switches.held_entries())) {
      expected = std::move(edit->text);
    }
  }
  const bool all_after = std::all_of(turn.after.begin(), turn.after.end(),
                                     [](const auto& entry) { return entry.has_value(); });
  if (!expected || !all_after) return turn;
  const auto verified = [&] {
    auto now = core::codex_config_text_read(file);
    return now && *now && **now == *expected;
  };
  std::vector<core::ManagedSkill> records;
  for (const auto& entry : turn.after) records.push_back(*entry);
  auto payloads = library_watch_keep_own_changes(watch, heard, {watch_path_canonical(file)},
                                                 verified, std::move(records));
  if (payloads) {
    turn.kept = true;
    HostStateServices(context.host).library_changed(std::move(*payloads));
  }
  return turn;
}

}  // namespace

std::vector<ArmResult> arm_library_codex_switches(
    ArmContext& context, std::span<const Value* const> requests,
    Result<void, HostError> (*admitted)(const Value&)) {
  const auto watch = library_watch_of(context.host);
  std::vector<ArmResult> out;
  // The switches are checked against the watcher's records, as one alone is while the snapshot is
  // current, all proven current at one moment: the count of other changes heard is the turn's.
  std::optional<CurrentRecords> current;
  if (codex_switch_over_present_config(context, *requests.front())) {
    std::vector<std::string_view> ids;
    for (const Value* params : requests) {
      const Value* id = params->find("id");
      ids.push_back(id != nullptr && id->is_string() ? id->as_string() : std::string_view());
    }
    current = library_watch_current_records_counted(*watch, ids);
  }
  // Without them the first is made alone, as a switch is while the snapshot is stale.
  if (!current || !current->records.front()) {
    out.push_back(arm_library_agent_set(context, *requests.front()));
    return out;
  }
  CodexTurn turn = codex_turn_made(context, *watch, requests, admitted, std::move(*current));
  for (std::size_t j = 0; j < turn.held.size(); ++j) {
    std::optional<ArmResult>& answer = turn.answers[turn.held[j].request];
    const Value& params = *requests[turn.held[j].request];
    if (turn.made_alone_after_undo) {
      answer = arm_library_agent_set(context, params);
    } else if (turn.make_failure) {
      answer = unexpected(*turn.make_failure);
    } else if (turn.after[j]) {
      answer = skill_entry_with_fingerprint(*turn.after[j]);
    } else {
      answer = library_skill_entry(context, turn.held[j].local_id);
    }
  }
  for (std::size_t i = 0; i < turn.answered; ++i) out.push_back(std::move(*turn.answers[i]));
  // Library work may have changed folders, whether it succeeded or not; a turn whose change the
  // snapshot took in leaves nothing to read, unless a refused switch asks, as it does alone.
  const bool refused =
      std::any_of(out.begin(), out.end(), [](const ArmResult& answer) { return !answer; });
  if (!turn.kept || refused) library_watch_request_rescan(*watch);
  return out;
}

ArmResult arm_library_agent_set_all(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto agent, param_required_str(params, "agent"));
  KESTROM_TRY_ASSIGN(const bool enabled, param_required_bool(params, "enabled"));
  // Absent or null includes the followed groups' skills.
  bool include_groups = true;
  if (const Value* value = params.find("includeGroups"); value != nullptr && !value->is_null()) {
    KESTROM_TRY_ASSIGN(include_groups, param_required_bool(params, "includeGroups"));
  }
  const core::AgentSwitch wanted = enabled ? core::AgentSwitch::On : core::AgentSwitch::Off;
  KESTROM_TRY_ASSIGN(auto result, from_library(core::agent_availability_set_all(
                                      context.engine, context.home, agent, wanted)));
  core::SyncContext* sync = context.handlers.sync_runtime().context();
  if (include_groups && sync != nullptr && sync->identity) {
    if (auto grouped = core::group_agent_set_all(*sync, agent, wanted, result); !grouped) {
      return unexpected(host_error_from_sync(std::move(grouped.error())));
    }
  }
  return core::agent_set_all_result_json(result);
}

ArmResult handle_library_active_set(ArmContext& context, const Value& params) {
  std::string local_id;
  {
    const core::ManagedSkillLookupsFromOneListing one_listing(context.engine, context.home);
    KESTROM_TRY_ASSIGN(auto identity, skill_identity_param(context, params));
    KESTROM_TRY(fingerprint_check(identity.skill, params, texts::kSkillChangedOnDisk));
    KESTROM_TRY_ASSIGN(const bool active, param_required_bool(params, "active"));
    KESTROM_TRY(from_library(core::skill_active_set(
        context.engine, context.home, identity.local_id,
        active ? core::SkillActivity::Active : core::SkillActivity::Inactive)));
    local_id = std::move(identity.local_id);
  }
  return library_skill_entry(context, local_id);
}

ArmResult arm_library_materialize(ArmContext& context, const Value& params) {
  Value::Array materialized;
  Value::Array skipped;
  std::uint64_t inactive_remaining = 0;
  if (const auto id = param_string(params, "id"); id && !id->empty()) {
    KESTROM_TRY_ASSIGN(auto identity, skill_identity_require(context, *id));
    KESTROM_TRY_ASSIGN(auto folder, from_library(core::store_skill_materialize(
                                        context.engine, context.home, identity.local_id)));
    KESTROM_TRY_ASSIGN(auto item, folder_and_id(folder, identity.local_id));
    item.set("name", Value::string(identity.skill.name));
    materialized.push_back(std::move(item));
  } else {
    KESTROM_TRY_ASSIGN(
        auto report, from_library(core::personal_store_materialize(context.engine, context.home)));
    // Skills may have moved already: a report that cannot be written is an error, never an
    // empty report that says nothing happened.
    for (const auto& skill : report.materialized) {
      KESTROM_TRY_ASSIGN(auto item, folder_and_id(skill.folder, skill.id));
      item.set("name", Value::string(skill.name));
      materialized.push_back(std::move(item));
    }
    for (const auto& skill : report.skipped) {
      Value item = Value::object();
      item.set("id", Value::string(skill.id));
      item.set("name", Value::string(skill.name));
      item.set("reason", Value::string(skill.reason));
      skipped.push_back(std::move(item));
    }
    inactive_remaining = report.inactive_remaining;
  }
  Value out = Value::object();
  out.set("inactiveRemaining", Value::unsigned_integer(inactive_remaining));
  out.set("materialized", Value::array(std::move(materialized)));
  out.set("skipped", Value::array(std::move(skipped)));
  return out;
}

ArmResult arm_library_setup_health(ArmContext& context, const Value&) {
  return setup_health_reply_json(core::setup_findings_build(context.engine, context.home));
}

ArmResult arm_library_discovery(ArmContext& context, const Value&) {
  KESTROM_TRY_ASSIGN(auto discovery,
                     from_library(core::library_discovery(context.engine, context.home)));
  return core::library_discovery_json(discovery);
}

}  // namespace kestrom::host
