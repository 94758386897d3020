// The collection of one exported skill: its current files, the revisions the account lists, the
// version this computer last synced, its queued changes and its editor saves. What cannot be
// reached for one skill becomes a note of that skill; only unexpected failures and failed writes
// stop the export.
#include <algorithm>
#include <unordered_set>

#include "export/texts.hpp"
#include "export/writer.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/skills/editor.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/core/sync/skill_pages.hpp"

namespace kestrom::core {

namespace texts = export_texts;

namespace {

constexpr std::string_view kStateActive = "active";
constexpr std::string_view kStateDeleted = "deleted";
constexpr std::string_view kStateAccepted = "accepted";
constexpr std::string_view kStateConflict = "conflict";
constexpr std::string_view kSourceAccount = "account";
constexpr std::string_view kSourceLocal = "local";
constexpr std::size_t kMostRevisionPages = 100;

// What the account or the service could not give now: a note of the skill, not a failure.
bool failure_becomes_note(const SyncError& error) {
  // Whatever the service itself answered with counts here, whatever its code. The codes below
  // cover the cases of another kind, such as being signed out or having no transport. An error
  // that matches neither stops the whole export.
  if (error.kind() == SyncError::Kind::Remote) return true;
  const std::string code = sync_error_code(error);
  return code == "account_required" || code == "busy" || code == "paused" ||
         code == "sign_in_required" || code == "unavailable" || code == "transport_unavailable";
}

// Decides for a bound skill's own folder: these three kinds leave the skill without current files
// but with a note, and the export goes on. An error of another kind is returned and ends it.
bool folder_unreadable_safely(const LibraryError& error) {
  return error.kind() == LibraryErrorKind::Input || error.kind() == LibraryErrorKind::Refused ||
         error.kind() == LibraryErrorKind::Conflict;
}

// One version of a skill as the index lists it.
struct ExportVersion {
  std::string revision_id;
  // Unset for the version last synced, which is built from the local mapping and has no base to
  // state.
  std::optional<std::string> base_revision_id;
  std::string state;
  // Empty when the time is not known; the record then leaves its own created_at unset instead of
  // holding an empty text.
  std::string created_at;
  std::string bundle_hash;
};

// What one version leaves behind: its entry for the index and, when a repository is being written,
// the blobs of its files. Callers test `files` to decide whether a commit can be made, so it stays
// unset without a repository or without content.
struct RecordedVersion {
  contracts::ExportRevision revision;
  std::optional<std::vector<ExportBlob>> files;
};

// Builds the index entry from the listed facts and writes the files only when `bundle` is not
// null. A null bundle is a normal case: the version still appears in the index, but without a
// folder.
Result<RecordedVersion, SyncError> export_version_record(ExportWriter& writer,
                                                         std::string_view folder,
                                                         const ExportVersion& version,
                                                         const contracts::Bundle* bundle,
                                                         std::string_view source) {
  RecordedVersion out;
  out.revision.revision_id = version.revision_id;
  out.revision.base_revision_id = version.base_revision_id;
  out.revision.state = version.state;
  if (!version.created_at.empty()) out.revision.created_at = version.created_at;
  out.revision.bundle_hash = version.bundle_hash;
  out.revision.source = std::string(source);
  if (bundle != nullptr) {
    std::string prefix = texts::version_folder_path(folder, version.revision_id);
    KESTROM_TRY_ASSIGN(std::vector<ExportBlob> blobs,
                       export_write_version(writer, prefix, *bundle));
    if (writer.repository) out.files = std::move(blobs);
    // Set after the write has succeeded, so an entry that names a folder has its files there. The
    // path is moved, so nothing may use `prefix` after this.
    out.revision.folder = std::move(prefix);
  }
  return out;
}

// The snapshot of `hash` when it loads and still hashes to it.
std::optional<contracts::Bundle> retained_copy(EngineState& engine, std::string_view hash) {
  // A snapshot that fails to load and one whose manifest gives another hash end the same way, with
  // no copy. The caller needs no reason, since it has already noted the failed download that led
  // here.
  auto loaded = snapshot_load(engine, hash);
  if (!loaded || contracts::manifest_digest(loaded->manifest()) != hash) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

// Joins what the account lists with what this computer has mapped, per partition, and keeps the
// skills that are active in the account or bound to a local folder. The set merges an id found in
// both maps into one candidate and puts the ids of a partition in order. The same id in two
// partitions gives two candidates.
std::vector<ExportCandidate> synced_skills_for_export(
    const std::vector<contracts::Partition>& partitions) {
  std::vector<ExportCandidate> out;
  for (const contracts::Partition& partition : partitions) {
    std::set<std::string> keys;
    for (const auto& [id, cloud] : partition.cloud) keys.insert(id);
    for (const auto& [id, mapping] : partition.mappings) keys.insert(id);
    for (const std::string& id : keys) {
      const auto cloud = partition.cloud.find(id);
      const auto mapping = partition.mappings.find(id);
      // A mapping alone is not enough: one without a local binding names no folder to read, so
      // such a skill is kept only if the account has it active.
      const bool bound = mapping != partition.mappings.end() && mapping->second.local;
      const bool active = cloud != partition.cloud.end() && cloud->second.state == kStateActive;
      // A deleted account skill without a copy here has nothing of its own to export.
      if (!bound && !active) continue;
      ExportCandidate candidate;
      if (cloud != partition.cloud.end()) candidate.cloud = cloud->second;
      if (mapping != partition.mappings.end()) candidate.mapping = mapping->second;
      candidate.skill_id = id;
      // The queue goes before the retained operations, and export_skill_collect takes the first
      // metadata it meets in this order. Operations without a bundle hash are left out here, which
      // is what lets that function dereference the hash without a test.
      for (const auto* list : {&partition.queue, &partition.retained}) {
        for (const contracts::PendingOperation& operation : *list) {
          if (operation.skill_id == id && operation.bundle_hash) {
            candidate.pending.push_back(operation);
          }
        }
      }
      out.push_back(std::move(candidate));
    }
  }
  return out;
}

// Gathers one skill in numbered steps, writing files as it goes and filling the index entry beside
// them. Later steps depend on earlier ones: all paths use the folder name from (3), and (8) needs
// the ids collected in (7). `used_folders` is shared by all skills of one export, so it must not
// be reset between calls.
Result<CollectedSkill, SyncError> export_skill_collect(SyncContext& context, ExportWriter& writer,
                                                       const ExportCandidate& candidate,
                                                       ExportSignIn sign_in,
                                                       std::set<std::string>& used_folders) {
  EngineState& engine = context.engine;
  CollectedSkill out;
  contracts::ExportSkill& skill = out.skill;
  const std::string& skill_id = candidate.skill_id;

  // (1) and (2)
  const contracts::LocalBinding* binding =
      candidate.mapping && candidate.mapping->local ? &*candidate.mapping->local : nullptr;
  // Points into `candidate`, not to a copy. The account's metadata wins, and queued operations are
  // asked only when the account has no record of the skill.
  const contracts::Metadata* metadata = candidate.cloud ? &candidate.cloud->metadata : nullptr;
  if (metadata == nullptr) {
    for (const contracts::PendingOperation& operation : candidate.pending) {
      if (operation.metadata) {
        metadata = &*operation.metadata;
        break;
      }
    }
  }
  // An empty display name counts as none, so the name falls back to the bound folder's and then to
  // the id. Metadata with an empty name and a binding called "notes" gives "notes", while
  // description and provenance still come from the metadata.
  if (metadata != nullptr && !metadata->display_name.empty()) {
    skill.display_name = metadata->display_name;
  } else if (binding != nullptr) {
    skill.display_name = binding->name;
  } else {
    skill.display_name = skill_id;
  }
  if (metadata != nullptr) {
    skill.description = metadata->description;
    skill.provenance = metadata->provenance;
  }
  skill.skill_id = skill_id;

  // (3)
  const std::optional<std::string> bound_name =
      binding != nullptr ? std::optional<std::string>(binding->name) : std::nullopt;
  const std::string folder =
      export_folder_name(bound_name, skill.display_name, skill_id, used_folders);

  // (4)
  if (candidate.cloud) {
    const contracts::CloudSkill& cloud = *candidate.cloud;
    // Any state but active is exported as deleted, including one this code does not know. Such a
    // skill gets this far through its local binding, and its folder is still read below.
    if (cloud.state != kStateActive) {
      skill.state = std::string(kStateDeleted);
      skill.deleted_at = cloud.deleted_at;
      skill.restore_until = cloud.restore_until;
      skill.notes.push_back(
          texts::note_deleted(cloud.restore_until ? &*cloud.restore_until : nullptr));
    }
    skill.version = cloud.version;
    skill.current_revision_id = cloud.current_revision_id;
  }

  // (5) and (6)
  std::optional<contracts::Bundle> current;
  // The bound folder takes precedence over the account's current revision, so local edits are what
  // gets exported. If that folder cannot be read, nothing is downloaded in its place: `current`
  // stays empty and the note tells why.
  if (binding != nullptr) {
    auto read = skill_folder_bundle(engine, binding->root, binding->name);
    if (read) {
      current = std::move(read->bundle);
    } else if (folder_unreadable_safely(read.error())) {
      skill.notes.emplace_back(texts::kNoteFolderUnreadable);
    } else {
      return unexpected(SyncError::local(std::move(read.error())));
    }
  } else if (candidate.cloud && sign_in == ExportSignIn::SignedOut) {
    skill.notes.emplace_back(texts::kNoteNotHere);
  } else if (candidate.cloud && candidate.cloud->state == kStateActive) {
    auto downloaded =
        skill_revision_download(context, skill_id, candidate.cloud->current_revision_id);
    if (downloaded) {
      current = std::move(*downloaded);
    } else if (failure_becomes_note(downloaded.error())) {
      skill.notes.push_back(texts::note_current_not_fetched(sync_error_code(downloaded.error())));
    } else {
      return unexpected(std::move(downloaded.error()));
    }
  }
  if (current) {
    std::string path = texts::skill_folder_path(folder);
    KESTROM_TRY(export_write_tree(writer, path, *current));
    contracts::ExportCurrent facts;
    // Computed from the manifest just written, not taken from the account or the mapping, so it
    // describes the exported files even when they were edited after the last sync.
    facts.bundle_hash = contracts::manifest_digest(current->manifest());
    facts.files = current->manifest().files().size();
    // Without a recorded hash the comparison is left unset, which differs from false: false says
    // that the files have changed since the last sync.
    if (candidate.mapping && candidate.mapping->local_hash) {
      facts.matches_last_sync = *candidate.mapping->local_hash == facts.bundle_hash;
    }
    skill.folder = std::move(path);
    skill.current = std::move(facts);
  }

  // (7) The account's history.
  std::unordered_set<std::string> seen;
  if (sign_in == ExportSignIn::SignedIn) {
    std::vector<contracts::Revision> listed;
    bool listing_failed = false;
    std::optional<std::string> cursor;
    for (std::size_t page = 0;; ++page) {
      // Tested before the request: pages 0 to 99 are read, and the error comes only if page 99
      // still carried a cursor. A history that ends on page 99 is accepted.
      if (page == kMostRevisionPages) {
        return unexpected(SyncError::protocol(std::string(texts::kHistoryDoesNotEnd)));
      }
      auto read = skill_history_page(context, skill_id, cursor);
      if (!read) {
        if (!failure_becomes_note(read.error())) return unexpected(std::move(read.error()));
        skill.notes.push_back(texts::note_history_not_fetched(sync_error_code(read.error())));
        listing_failed = true;
        break;
      }
      for (contracts::Revision& revision : read->revisions) listed.push_back(std::move(revision));
      if (!read->next_cursor) break;
      cursor = std::move(read->next_cursor);
    }
    // A partial listing is dropped whole. If two pages arrive and the third fails, no revision of
    // the first two is recorded, and `seen` stays empty so that (8) still runs.
    if (listing_failed) listed.clear();
    for (std::size_t position = 0; position < listed.size(); ++position) {
      const contracts::Revision& revision = listed[position];
      // Entered before the download is tried: the revision gets its entry below even without
      // files, and (8) must not add a second one for the same id.
      seen.insert(revision.revision_id);
      std::optional<contracts::Bundle> bundle;
      std::string_view source = kSourceAccount;
      // Content is asked for only in these two states. A revision in another state is recorded
      // with its facts and no folder.
      if (revision.state == kStateAccepted || revision.state == kStateConflict) {
        auto fetched = skill_revision_download(context, skill_id, revision.revision_id);
        if (fetched) {
          // Content that does not match its listed hash stops the export; it is not turned into a
          // note, and the retained copy is not tried.
          if (contracts::manifest_digest(fetched->manifest()) != revision.bundle_hash) {
            return unexpected(SyncError::protocol(std::string(texts::kRevisionBytes)));
          }
          bundle = std::move(*fetched);
        } else if (failure_becomes_note(fetched.error())) {
          skill.notes.push_back(texts::note_version_not_fetched(revision.revision_id,
                                                                sync_error_code(fetched.error())));
          // The note of the failed download stays even when a copy is found here, and a second
          // note then says where the files came from. Without a copy the revision keeps only its
          // facts.
          if (auto kept = retained_copy(engine, revision.bundle_hash)) {
            bundle = std::move(*kept);
            source = kSourceLocal;
            skill.notes.push_back(texts::note_version_retained(revision.revision_id));
          }
        } else {
          return unexpected(std::move(fetched.error()));
        }
      }
      const ExportVersion version{revision.revision_id, revision.base_revision_id, revision.state,
                                  revision.created_at, revision.bundle_hash};
      KESTROM_TRY_ASSIGN(
          RecordedVersion recorded,
          export_version_record(writer, folder, version, bundle ? &*bundle : nullptr, source));
      skill.revisions.push_back(std::move(recorded.revision));
      // A conflict revision has its files written like an accepted one but makes no commit.
      if (recorded.files && revision.state == kStateAccepted) {
        // The last value orders the commits by place in the listing, the first listed getting the
        // highest: of three revisions they get 3, 2 and 1. Skipped states leave gaps, which do not
        // disturb the order.
        out.commits.push_back(ExportCommitEntry{
            export_time_parse(revision.created_at), folder, skill_id, skill.display_name,
            revision.revision_id, revision.bundle_hash, std::move(*recorded.files),
            static_cast<std::uint64_t>(listed.size() - position)});
      }
    }
  }

  // (8) The version this computer last synced, unless the account listed it.
  if (candidate.mapping && candidate.mapping->base.revision_id && candidate.mapping->local_hash &&
      !seen.contains(*candidate.mapping->base.revision_id)) {
    // The id comes from the mapping's base and the content from its local hash, so both must be
    // set for this step.
    const std::string& revision_id = *candidate.mapping->base.revision_id;
    const std::string& hash = *candidate.mapping->local_hash;
    auto loaded = snapshot_load(engine, hash);
    if (!loaded) {
      // Unlike an account revision without files, this version gets no index entry at all, only
      // the note.
      skill.notes.push_back(texts::note_local_unreadable(revision_id));
    } else {
      // The empty creation time leaves created_at unset in the record.
      const ExportVersion version{revision_id, std::nullopt, std::string(kStateAccepted), {}, hash};
      KESTROM_TRY_ASSIGN(RecordedVersion recorded,
                         export_version_record(writer, folder, version, &*loaded, kSourceLocal));
      skill.revisions.push_back(std::move(recorded.revision));
      if (recorded.files) {
        // No time is known for this commit. Its 0 lies below the numbers given in (7), which start
        // at 1.
        out.commits.push_back(ExportCommitEntry{std::nullopt, folder, skill_id, skill.display_name,
                                                revision_id, hash, std::move(*recorded.files), 0});
      }
    }
  }

  // (9) Queued changes that carry content.
  for (const contracts::PendingOperation& operation : candidate.pending) {
    auto loaded = snapshot_load(engine, *operation.bundle_hash);
    if (!loaded) {
      // One unreadable change is noted and left out of the pending list; the ones after it are
      // still exported.
      skill.notes.push_back(texts::note_queued_unreadable(operation.id));
      continue;
    }
    std::string path = texts::pending_folder_path(folder, operation.id);
    // The blobs returned are not kept, so queued changes appear as folders but never as commits.
    KESTROM_TRY(export_write_version(writer, path, *loaded));
    skill.pending.push_back(contracts::ExportPending{
        operation.id, std::string(contracts::operation_kind_text(operation.kind)),
        *operation.bundle_hash, std::move(path)});
  }

  // (10) Editor saves.
  if (binding != nullptr) {
    // Saves are found by the binding's local id, not the skill id, so a skill without a binding
    // has none to export.
    auto listed = editor_history_list(engine, binding->local_id);
    if (!listed) {
      skill.notes.emplace_back(texts::kNoteEditorUnlisted);
    } else {
      for (const HistoryEntry& entry : *listed) {
        auto text = skill_revision_get(engine, binding->local_id, entry.revision_id);
        if (!text) {
          skill.notes.push_back(texts::note_save_unreadable(entry.revision_id));
          continue;
        }
        std::string path = texts::save_file_path(folder, entry.revision_id);
        KESTROM_TRY(export_write_file(writer, path, *text, false));
        // Listed only after its file is written; a save that could not be read leaves a note and
        // no entry.
        skill.saves.push_back(contracts::ExportSave{entry.saved_at, std::move(path)});
      }
    }
  }
  return out;
}

}  // namespace kestrom::core
