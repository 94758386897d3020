// The journaled step bodies of the personal store and the group folders. Each one is one journal:
// every change below is made by a journal operation that stores its step before it acts, so an
// interrupted body is finished or undone by the library recovery, never by the body itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/journal/files.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/rows.hpp"
#include "kestrom/core/setup.hpp"
#include "kestrom/core/setup/rows.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "kestrom/core/skills/rows.hpp"
#include "kestrom/core/skills/store_steps_frame.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"
#include "skills/skill_ops.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace texts = skills_texts;
namespace json = contracts::json;
using Path = std::filesystem::path;
using detail::journaled_step;
using detail::journaled_step_completed_by_body;

namespace {

Sql sql_of(std::string_view statement, std::vector<json::Value> params) {
  return journal_sql_new(std::string(statement), std::move(params));
}

bool entry_examinable(const Path& path) {
  return platform::path_entry_details(path.native()).has_value();
}

// The part of `path` below `base`, or `fallback` when `path` does not lie under it.
Path relative_below(const Path& base, const Path& path, const Path& fallback) {
  if (!path_starts_with(path, base)) return fallback;
  Path relative;
  auto it = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) ++it;
  for (; it != path.end(); ++it) relative /= *it;
  return relative;
}

// Removes one candidate link of a removed group skill, when it still leads to the folder.
Result<void, LibraryError> candidate_link_remove(EngineState& engine, Journal& journal,
                                                 const GroupLinkCandidate& candidate,
                                                 const Path& canonical_folder,
                                                 contracts::RemovedSkill& record) {
  if (!platform::path_exists(candidate.link.native())) return {};
  const Path relative = relative_below(candidate.base, candidate.link, candidate.fallback_relative);
  // An agent folder that aliases another folder is split first, so that removing the one entry
  // leaves the aliased folder and its other entries alone.
  for (const Path& folder : link_target_resolve(candidate.base, relative)) {
    if (platform::path_is_link(folder.native()) && entry_examinable(candidate.link)) {
      KESTROM_TRY(journal_split_alias(engine, journal, folder));
    }
  }
  if (!platform::path_is_link(candidate.link.native())) return {};
  auto read = platform::path_link_target(candidate.link.native());
  if (!read) return {};
  const Path target(*read);
  const bool recorded_here =
      candidate.recorded_target && path_components_equal(target, *candidate.recorded_target);
  if (!recorded_here && !link_chain_reaches(candidate.link, canonical_folder)) {
    return unexpected(
        LibraryError::conflict(texts::link_changed_during_removal(candidate.link.string())));
  }
  KESTROM_TRY(journal_remove_link(engine, journal, candidate.link));
  record.links.emplace_back(candidate.link, target);
  return {};
}

// The identity column of a removal: the snapshot without its cloud id, or "null".
std::string removal_identity_text(const std::optional<json::Value>& snapshot) {
  if (!snapshot) return "null";
  json::Value copy = *snapshot;
  if (json::Value* skill = copy.find("skill"); skill != nullptr && skill->is_object()) {
    skill->set("cloudSkillId", json::Value());
  }
  return json::to_json(copy);
}

// The identity of each of the connection's links: a link this journal made gets the identity it
// recorded as it made it (read right after the link was made, in the folder it was made in), so
// the row and the journal name the same entry and no link's folder is looked at twice; any other
// link is read in its folder now. A link with no readable identity is refused.
Result<void, LibraryError> connection_identities_fill(const Journal& journal,
                                                      std::vector<contracts::AgentLink>& links) {
  std::unordered_map<std::string_view, const std::string*> made;
  for (const Step& step : journal.record.steps) {
    const auto* link = std::get_if<step::MakeOwnedLink>(&step);
    if (link != nullptr && link->identity) made.emplace(link->link.native(), &*link->identity);
  }
  std::vector<std::size_t> unread;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto found = made.find(links[i].link.native());
    if (found != made.end()) {
      links[i].identity = *found->second;
    } else {
      unread.push_back(i);
    }
  }
  if (unread.empty()) return {};
  std::vector<contracts::AgentLink> others;
  others.reserve(unread.size());
  for (const std::size_t i : unread) others.push_back(links[i]);
  const auto identities = link_parent_identities(others);
  for (std::size_t k = 0; k < unread.size(); ++k) {
    if (!identities[k]) {
      return unexpected(LibraryError::unsupported(std::string(texts::kLinkIdentityUnrecorded)));
    }
    links[unread[k]].identity = platform::file_identity_format(*identities[k]);
  }
  return {};
}

json::Value choices_value(const AgentChoices& choices) {
  json::Value object = json::Value::object();
  for (const auto& [id, on] : choices) object.set(id, json::Value::boolean(on));
  return object;
}

}  // namespace

Result<void, LibraryError> moved_folder_check(EngineState& engine, const Path& holder,
                                              std::string_view name,
                                              const platform::FileIdentity& expected_identity,
                                              std::string_view expected_hash,
                                              const MovedFolderMessages& messages) {
  std::optional<platform::FileIdentity> identity;
  {
    // The handle is closed before the folder is read as a bundle.
    KESTROM_TRY_ASSIGN(
        auto root,
        platform::root_open(holder.native()).transform_error(library_error_from_platform));
    KESTROM_TRY_ASSIGN(
        identity,
        platform::entry_identity(root, name).transform_error(library_error_from_platform));
  }
  if (!identity || !platform::file_identity_equal(*identity, expected_identity)) {
    return unexpected(LibraryError::conflict(std::string(messages.folder_changed)));
  }
  KESTROM_TRY_ASSIGN(auto read, skill_folder_bundle(engine, holder.string(), name));
  if (contracts::manifest_digest(read.bundle.manifest()) != expected_hash) {
    return unexpected(LibraryError::conflict(std::string(messages.files_changed)));
  }
  return {};
}

std::string_view group_folder_remove_title(contracts::CleanupReason reason) {
  switch (reason) {
    case contracts::CleanupReason::Manual:
      return texts::kTitleRemoveGroupSkill;
    case contracts::CleanupReason::DeletedRemotely:
      return texts::kTitleArchiveDeletedSkill;
    case contracts::CleanupReason::DeletedFromGroup:
    case contracts::CleanupReason::RemovedFromGroup:
      return texts::kTitleArchiveRemovedGroupSkill;
  }
  return texts::kTitleRemoveGroupSkill;
}

Result<contracts::RemovedSkill, LibraryError> group_folder_remove_step(
    EngineState& engine, const GroupFolderRemoveInput& input) {
  return journaled_step<contracts::RemovedSkill>(
      engine, group_folder_remove_title(input.reason),
      [&](Journal& journal) -> Result<contracts::RemovedSkill, LibraryError> {
        const Path archived = input.archive / texts::kArchivedFolderName;
        KESTROM_TRY(journal_create_dir(engine, journal, input.archive));
        KESTROM_TRY(journal_rename(engine, journal, input.folder, archived));
        KESTROM_TRY(moved_folder_check(
            engine, input.archive, texts::kArchivedFolderName, input.expected_identity,
            input.expected_hash, {texts::kRemovalFolderChanged, texts::kRemovalFolderChanged}));
        contracts::RemovedSkill record;
        record.removed_id = input.removed_id;
        record.name = input.name;
        record.original = input.original;
        record.removed_at = input.now;
        record.local_id = input.local_id;
        record.group_restore = input.group_restore;
        record.cloud_skill_id = input.cloud_skill_id;
        record.reason = input.reason;
        for (const GroupLinkCandidate& candidate : input.link_candidates) {
          KESTROM_TRY(
              candidate_link_remove(engine, journal, candidate, input.canonical_folder, record));
        }
        auto document = contracts::removed_skill_to_json(record);
        if (!document) return unexpected(internal_error_from_json(document.error()));

        const json::Value removed_id = text_value(input.removed_id);
        std::vector<Sql> run{sql_of(skills_rows::kInsertRemovedSkill,
                                    {removed_id, text_value(*document),
                                     text_value(removal_identity_text(input.skill_snapshot)),
                                     json::Value::integer(input.now)})};
        std::vector<Sql> undo{sql_of(skills_rows::kDeleteRemovedSkill, {removed_id})};
        if (input.local_id && input.skill_snapshot) {
          const json::Value id = text_value(*input.local_id);
          run.push_back(library_rows::skill_files_delete_sql(id));
          run.push_back(library_rows::skill_delete_sql(id));
          for (Sql& restore :
               skill_record_restore_sql(*input.skill_snapshot, engine.store().now_seconds())) {
            undo.push_back(std::move(restore));
          }
          run.push_back(setup_rows::personal_connection_delete_sql(id));
          if (input.connection_document) {
            undo.push_back(setup_rows::personal_connection_put_sql(
                id, text_value(*input.connection_document)));
          }
        }
        if (input.extra) {
          run.push_back(input.extra->run);
          undo.push_back(input.extra->undo);
          undo.insert(undo.end(), input.extra->undo_checks.begin(), input.extra->undo_checks.end());
        }
        KESTROM_TRY(journal_db_step(engine, journal, run, std::move(undo)));
        return record;
      });
}

Result<Path, LibraryError> skill_materialize_step(EngineState& engine,
                                                  const MaterializeStepInput& input) {
  return journaled_step<Path>(
      engine, texts::kTitleMaterializeSkill, [&](Journal& journal) -> Result<Path, LibraryError> {
        // The skill's own link gives way to the folder itself.
        if (input.destination == DestinationEntry::OwnLink) {
          KESTROM_TRY(journal_remove_link(engine, journal, input.dest));
        }
        KESTROM_TRY(journal_rename(engine, journal, input.source, input.dest));
        KESTROM_TRY(moved_folder_check(
            engine, input.dest_holder, input.dest_name, input.expected_identity,
            input.expected_hash,
            {texts::kMaterializeFolderChanged, texts::kMaterializeFilesChanged}));
        for (const Path& link : input.agent_links) {
          KESTROM_TRY(journal_remove_link(engine, journal, link));
          KESTROM_TRY(journal_make_link(engine, journal, input.dest, link));
        }
        KESTROM_TRY(journal_db_step(engine, journal, input.forward, input.undo));
        KESTROM_TRY(skill_meta_write(engine, journal, input.local_id, input.meta));
        // Its links are no longer store links.
        KESTROM_TRY(personal_agent_connection_write(engine, journal, input.local_id, std::nullopt));
        return input.dest;
      });
}

Result<KeptGroupSkill, LibraryError> group_skill_keep_step(EngineState& engine,
                                                           const GroupSkillKeepInput& input) {
  return journaled_step<KeptGroupSkill>(
      engine, texts::kTitleKeepGroupSkill,
      [&](Journal& journal) -> Result<KeptGroupSkill, LibraryError> {
        KESTROM_TRY(journal_create_dir(engine, journal, input.dest_parent));
        KESTROM_TRY(journal_rename(engine, journal, input.source, input.dest));
        for (const Path& link : input.links) {
          KESTROM_TRY(journal_make_link(engine, journal, input.dest, link));
        }
        if (input.codex == CodexKeep::SwitchOff) {
          KESTROM_TRY(codex_config_write_with_backup(
              engine, journal, input.home, input.dest / texts::kSkillMdName, CodexEntryState::Off));
        }
        // The rows do not exist yet: this undo takes away the rows the next step creates.
        KESTROM_TRY(journal_db_step(engine, journal, {},
                                    detail::skill_rows_delete_sql(input.root_path, input.name)));
        KESTROM_TRY_ASSIGN(std::string local_id, skill_record_for_folder(engine, input.dest));
        contracts::SkillMeta meta;
        meta.agents = choices_value(input.agents);
        meta.source = input.source_value;
        KESTROM_TRY(skill_meta_write(engine, journal, local_id, meta));
        return KeptGroupSkill{std::move(local_id), input.dest};
      });
}

Result<contracts::Connection, LibraryError> group_links_connect_step(
    EngineState& engine, const GroupLinksConnectInput& input, std::vector<Path>& quarantined) {
  return journaled_step_completed_by_body<contracts::Connection>(
      engine, texts::kTitleConnectGroupSkills,
      [&](Journal& journal) -> Result<contracts::Connection, LibraryError> {
        std::vector<EntryRename> to_quarantine;
        to_quarantine.reserve(input.old_links.size());
        for (const contracts::AgentLink& old : input.old_links) {
          if (!group_link_intact(old)) {
            return unexpected(
                LibraryError::conflict(std::string(texts::kLinkChangedBeforeDisconnect)));
          }
          const Path holder = old.link.has_parent_path() ? old.link.parent_path() : old.link;
          to_quarantine.push_back(
              {old.link, holder / (std::string(texts::kQuarantinePrefix) +
                                   contracts::new_random_id(engine.store().random()))});
        }
        // An unfollow of hundreds of skills moves their links aside with one store of the
        // journal, where a store per link rewrote the growing document each time.
        KESTROM_TRY(journal_renames(
            engine, journal, to_quarantine, [&](std::size_t i) -> Result<void, LibraryError> {
              const contracts::AgentLink& old = input.old_links[i];
              const Path& quarantine = to_quarantine[i].to;
              quarantined.push_back(quarantine);
              // Something may have swapped the entry between the check and the move: the abort
              // then moves it back, untouched.
              const auto now = parent_folder_identity(quarantine);
              const auto recorded = old.identity ? platform::file_identity_parse(*old.identity)
                                                 : std::optional<platform::FileIdentity>();
              if (!link_points_to(quarantine, old.target) || !now || !recorded ||
                  !platform::file_identity_equal(*recorded, *now)) {
                return unexpected(
                    LibraryError::conflict(std::string(texts::kLinkChangedWhileDisconnecting)));
              }
              return {};
            }));
        std::vector<OwnedLinkWanted> wanted;
        wanted.reserve(input.new_links.size());
        for (const LinkToMake& made : input.new_links) wanted.push_back({made.target, made.link});
        // A placement of hundreds of skills makes their links with one store of the journal; their
        // identities ride on the next step's store (a Codex edit's), else on the row alone.
        KESTROM_TRY(journal_make_owned_links(engine, journal, wanted,
                                             OwnedLinkIdentities::StoredWithNextStore));
        for (const CodexEntryChange& entry : input.codex_entries) {
          KESTROM_TRY(codex_config_write_with_backup(engine, journal, input.home, entry.skill_md,
                                                     entry.wanted));
        }
        contracts::OwnedConnection document = input.document;
        KESTROM_TRY(connection_identities_fill(journal, document.connection.links));
        auto text = contracts::owned_connection_to_json(document);
        if (!text) return unexpected(internal_error_from_json(text.error()));
        const json::Value owner = text_value(input.owner);
        // The row is the change's last step: it lands with the journal's end, one commit for the
        // two (a placement's links waited for each), and needs no undo of its own. Until it
        // lands the stored steps undo the links; the links made since carry no identity in the
        // journal, and the undo removes such a link only while it still holds its target.
        KESTROM_TRY(journal_complete_with_db_step(
            engine, journal, {setup_rows::group_connection_put_sql(owner, text_value(*text))}));
        return std::move(document.connection);
      });
}

Result<void, LibraryError> skill_move_to_group_step(EngineState& engine,
                                                    const SkillMoveToGroupInput& input) {
  return journaled_step<void>(
      engine, texts::kTitleMoveSkillToGroup, [&](Journal& journal) -> Result<void, LibraryError> {
        KESTROM_TRY(journal_rename(engine, journal, input.from, input.to));
        KESTROM_TRY(moved_folder_check(engine, input.to_holder, input.to_name,
                                       input.expected_identity, input.expected_hash,
                                       {texts::kMoveFolderChanged, texts::kMoveFilesChanged}));
        return journal_db_step(engine, journal, input.forward, input.undo);
      });
}

}  // namespace kestrom::core
