// Removed revisions: their lists paged and recorded, and the bytes they free pruned.
//
// Pruning deletes in two stages, each a single step that leaves every entry either in its place
// or in the holding folder "removed-versions":
//   1. the holding folder is emptied at the start and the end of every pass;
//   2. a snapshot's row is deleted (in its own transaction) before its folder moves, so a row that
//      other rows still reference keeps its folder too, and no row ever names a folder that left;
//   3. an entry moves into the holding folder by one rename inside the engine state directory,
//      then the folder it left and the holding folder are flushed;
//   4. only then does its hash leave the partition's `pending` set (committed by the caller).
#include <algorithm>
#include <set>
#include <string>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/install/rows.hpp"
#include "kestrom/core/journal/shared_texts.hpp"
#include "kestrom/core/skills/rows.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/removals.hpp"
#include "kestrom/core/sync/rows.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/tree.hpp"
#include "sync/decoders.hpp"
#include "sync/guards.hpp"
#include "sync/receive_checks.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
namespace json = contracts::json;

namespace {

// Enforced only where removed_revisions_record inserts, so a hash already waiting is never turned
// away for lack of room.
constexpr std::size_t kPendingMax = 4096;
// Tested before each request, so a list that still announces a next page after its hundredth ends
// in an error and the pages read so far are dropped.
constexpr std::size_t kRemovedPagesMax = 100;

// Exactly 64 lowercase hex digits; uppercase is refused. snapshot_prune uses the hash as a folder
// name, and this alphabet leaves no room for a slash or a dot.
bool is_bundle_hash(std::string_view hash) {
  return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string holding_path(std::string_view name) {
  return std::string(texts::kRemovedVersionsFolder) + "/" + std::string(name);
}

// The six-line reference check of the bundle across this computer's records.
std::string bundle_references_sql() {
  // The conditions are joined with OR under one SELECT, so the caller reads a single number. ?1 is
  // the bundle hash and the second value bound is the current time in seconds. For archives, a
  // mention anywhere in the document's text counts as a reference.
  return "SELECT " + std::string(install_rows::kBundleHeldByInstall) + "\nOR " +
         std::string(skills_rows::kDocumentsMention) + "\nOR " +
         std::string(journal_texts::kJournalsMention) +
         "\nOR EXISTS(SELECT 1 FROM sync_archives WHERE instr(CAST(document AS TEXT), ?1) > 0)";
}

// Releases, file by file, the bundle's files that the copy still holds byte for byte.
Result<void, LibraryError> retained_files_release(SyncContext& context,
                                                  const contracts::Bundle& bundle,
                                                  const std::string& copy) {
  // Manifest entries and file contents are paired by position, so the loop stops at the shorter of
  // the two.
  const auto& entries = bundle.manifest().files();
  for (std::size_t i = 0; i < entries.size() && i < bundle.file_bytes().size(); ++i) {
    const std::string path = copy + "/" + entries[i].path;
    auto kind = platform::entry_stat(context.engine.root(), path);
    // An entry that is missing, cannot be examined or is not a regular file stays where it is, and
    // the loop goes on with the next one.
    if (!kind || !*kind || **kind != platform::EntryKind::File) continue;
    // One byte more than the entry: a longer file reads and then differs.
    auto read = platform::read_file_limited(context.engine.root(), path, entries[i].size + 1);
    if (!read || read->bytes != bundle.file_bytes()[i]) continue;
    // The parent is the path up to its last slash: entry "a/b.txt" of a copy flushes the copy's
    // "a" folder, and a top-level entry flushes the copy itself. A failed move ends the release,
    // but files moved before it stay moved.
    KESTROM_TRY(removed_version_put(context, path, path.substr(0, path.rfind('/'))));
  }
  return {};
}

// Sorts an answer other than 200 into an error kind, which decides whether a retry makes sense. A
// 503 without a readable error envelope counts as unavailable; a 503 with one becomes a remote
// error judged by its code; a 404 without one is a protocol error.
SyncError removal_answer_error(const HostedResponse& response) {
  auto envelope = decode_error_envelope(response.body);
  if ((response.status == 429 || response.status >= 500) && !envelope) {
    return SyncError::unavailable(texts::service_answered(response.status));
  }
  if (!envelope) return SyncError::protocol(std::move(envelope).error());
  return SyncError::remote(std::move(envelope->error));
}

}  // namespace

// Tells errors that may pass by themselves from those that will not. removal_pass uses it to
// choose between ending the whole pass and skipping one list.
bool sync_error_is_retryable(bool needs_snapshot, const SyncError& error) {
  switch (error.kind()) {
    case SyncError::Kind::Busy:
    case SyncError::Kind::Unavailable:
    case SyncError::Kind::Transport:
      return true;
    case SyncError::Kind::Local:
      // Of the local failures, only a busy store is worth another try.
      return error.library_error()->kind() == LibraryErrorKind::Busy;
    case SyncError::Kind::Remote: {
      const contracts::RemoteError& remote = *error.remote_error();
      // For these two codes the service's own flag decides, so either can still be final.
      if (remote.code == texts::kRemoteRateLimited ||
          remote.code == texts::kRemoteTemporarilyUnavailable) {
        return remote.retryable;
      }
      // An expired cursor counts as retryable only while the partition needs a snapshot.
      return remote.code == texts::kRemoteCursorExpired && needs_snapshot;
    }
    // Paused and SignInRequired land here too, so a caller that must stop on them has to test for
    // them separately, as removal_pass does.
    default:
      return false;
  }
}

// ---- pruning ----

Result<void, LibraryError> removed_version_put(SyncContext& context, std::string_view path,
                                               std::string_view parent) {
  // Both paths are relative to the engine root, and `parent` must be the folder that directly
  // holds `path`, because it is the one flushed. If a flush fails, the entry has already moved
  // although an error is returned.
  const platform::RootHandle& root = context.engine.root();
  auto holding = platform::entry_identity(root, texts::kRemovedVersionsFolder);
  if (!holding) return unexpected(library_error_from_platform(holding.error()));
  // The holding folder is made on demand, since removed_versions_prune deletes it along with its
  // contents.
  if (!*holding) {
    if (auto made = platform::create_dir(root, texts::kRemovedVersionsFolder); !made) {
      return unexpected(library_error_from_platform(made.error()));
    }
    // The new folder is durable before anything is moved into it.
    if (auto flushed = platform::flush_dir(root, ""); !flushed) {
      return unexpected(library_error_from_platform(flushed.error()));
    }
  }
  // A fresh random name keeps entries that shared a name in different folders, such as two copies'
  // "readme.md", from meeting in the flat holding folder.
  const std::string target = holding_path(contracts::new_random_id(context.random));
  if (auto moved = platform::rename_entry(root, path, target, platform::RenameMode::Move); !moved) {
    return unexpected(library_error_from_platform(moved.error()));
  }
  // (3) Both folders the rename changed.
  if (auto flushed = platform::flush_dir(root, parent); !flushed) {
    return unexpected(library_error_from_platform(flushed.error()));
  }
  if (auto flushed = platform::flush_dir(root, texts::kRemovedVersionsFolder); !flushed) {
    return unexpected(library_error_from_platform(flushed.error()));
  }
  return {};
}

// Goes through the whole listing even when an entry fails, and returns the first error at the end.
// One stubborn entry therefore does not keep the others' bytes on disk.
Result<void, LibraryError> removed_versions_prune(SyncContext& context) {
  const platform::RootHandle& root = context.engine.root();
  auto holding = platform::entry_identity(root, texts::kRemovedVersionsFolder);
  if (!holding) return unexpected(library_error_from_platform(holding.error()));
  if (!*holding) return {};
  auto listed = platform::list_dir(root, texts::kRemovedVersionsFolder);
  if (!listed) {
    return unexpected(LibraryError::internal(
        texts::reading_folder(texts::kRemovedVersionsFolder, listed.error().message())));
  }
  std::optional<LibraryError> first;
  for (const platform::ListEntry& entry : *listed) {
    const std::string path = holding_path(entry.name);
    auto kind = platform::entry_stat(root, path);
    if (kind && !*kind) continue;  // vanished meanwhile
    // A directory needs a recursive removal; anything else goes as a single file. An entry whose
    // kind could not be read takes the file branch, and the error reported for it is the one from
    // reading its kind.
    auto removed = kind && **kind == platform::EntryKind::Directory
                       ? platform::remove_tree(root, path)
                       : platform::remove_file(root, path);
    if (!kind) removed = unexpected(kind.error());
    if (!removed && !first) first = library_error_from_platform(removed.error());
  }
  // After any failure the holding folder stays, with whatever is left in it, for the next pass to
  // find.
  if (first) return unexpected(std::move(*first));
  if (auto removed = platform::remove_tree(root, texts::kRemovedVersionsFolder); !removed) {
    return unexpected(library_error_from_platform(removed.error()));
  }
  // The root is flushed because it is the folder that lost an entry.
  if (auto flushed = platform::flush_dir(root, ""); !flushed) {
    return unexpected(library_error_from_platform(flushed.error()));
  }
  return {};
}

// Releases the recovery copies that hold this bundle. An untouched copy leaves whole, while a
// changed copy loses only the files that still match the bundle.
Result<void, LibraryError> retained_copies_release(SyncContext& context,
                                                   std::string_view bundle_hash) {
  // The snapshot supplies both the digest and the file contents to compare with, so this has to
  // run before snapshot_prune takes it away. Without a loadable snapshot nothing is released, and
  // the call still succeeds so that pruning can go on.
  auto bundle = snapshot_load(context.engine, bundle_hash);
  if (!bundle) return {};
  // Retained digests are taken from the disk, whose executable bits are real here.
  const std::string expected =
      platform::manifest_tree_digest(bundle->manifest().files(), platform::ExecutableBits::Counted);
  StateStore& store = context.engine.store();
  KESTROM_TRY_ASSIGN(auto rows, install_rows::retained_complete_by_digest_read(store, expected));
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(const std::string op_id, row.text(0));
    KESTROM_TRY_ASSIGN(const std::string location, row.text(1));
    const std::string copy = std::string(texts::kRecoveryFolder) + "/" + op_id;
    // Only a copy in this state directory's own recovery folder, under its own id, is ours.
    if (std::filesystem::path(location) != context.engine.path() / copy) continue;
    auto identity = platform::entry_identity(context.engine.root(), copy);
    if (!identity) return unexpected(library_error_from_platform(identity.error()));
    // The folder is already gone, for example after a move whose row deletion did not follow, so
    // only the row is left to delete.
    if (!*identity) {
      KESTROM_TRY(install_rows::retained_row_delete(store, op_id));
      continue;
    }
    auto review = platform::destination_digest(context.engine.root(), copy);
    // An equal digest is not enough: a skipped entry is something the digest does not cover, and
    // moving the whole folder would take it along.
    if (review && *review && (*review)->digest == expected && (*review)->skipped.empty()) {
      // The folder goes before its row, the reverse of the order for snapshots. If the work stops
      // in between, the row still names the copy, and the next pass finds the folder missing and
      // deletes the row.
      KESTROM_TRY(removed_version_put(context, copy, texts::kRecoveryFolder));
      KESTROM_TRY(install_rows::retained_row_delete(store, op_id));
      continue;
    }
    // The row is kept here, because the copy still exists with the files that differ from the
    // bundle.
    KESTROM_TRY(retained_files_release(context, *bundle, copy));
  }
  return {};
}

// Answers true when a record on this computer or another account's partition mentions the bundle.
// The given account's own partition is left out; removal_prune_pass searches that one in memory.
Result<bool, LibraryError> bundle_in_use_check(SyncContext& context, std::string_view bundle_hash,
                                               std::string_view account_id) {
  StateStore& store = context.engine.store();
  KESTROM_TRY_ASSIGN(auto row,
                     store.query_row(bundle_references_sql(),
                                     {SqlValue(bundle_hash), SqlValue(sync_now_seconds(context))}));
  if (row) {
    KESTROM_TRY_ASSIGN(const std::int64_t held, row->integer(0));
    if (held != 0) return true;
  }
  KESTROM_TRY_ASSIGN(auto documents,
                     sync_rows::partition_documents_of_others_read(store, account_id));
  for (const std::string& document : documents) {
    auto parsed = json::value_from_json(document);
    // A document that cannot be read may refer to anything.
    if (!parsed || !parsed->is_object()) return true;
    // Another account's removals name hashes it wants pruned, not bundles it uses. If they
    // counted, two accounts with the same hash pending would each keep the bundle for the other
    // and neither could ever prune it.
    std::erase_if(parsed->as_object(),
                  [](const json::Member& member) { return member.name == texts::kRemovalsKey; });
    if (json::to_json(*parsed).find(bundle_hash) != std::string::npos) return true;
  }
  return false;
}

// Succeeds only when the row is deleted and the folder has moved or was already absent. On any
// error the caller leaves the hash pending.
Result<void, LibraryError> snapshot_prune(SyncContext& context, std::string_view bundle_hash) {
  // Checked before the hash becomes part of a path.
  if (!is_bundle_hash(bundle_hash)) {
    return unexpected(LibraryError::input(std::string(texts::kInvalidBundleHash)));
  }
  const std::string folder = std::string(texts::kSnapshotsFolder) + "/" + std::string(bundle_hash);
  // Looked up before the row is touched, so a failure to examine the folder changes nothing.
  auto identity = platform::entry_identity(context.engine.root(), folder);
  if (!identity) return unexpected(library_error_from_platform(identity.error()));
  // (2) The row first: a row still referenced keeps its folder, and the hash stays pending.
  KESTROM_TRY(snapshot_row_delete(context.engine, bundle_hash));
  if (*identity) KESTROM_TRY(removed_version_put(context, folder, texts::kSnapshotsFolder));
  return {};
}

// Best effort: a hash that fails at any step stays pending for a later pass, and no error is
// reported. Only the partition in memory changes here, so the caller has to commit it.
void removal_prune_pass(SyncContext& context) {
  (void)removed_versions_prune(context);
  if (!context.partition || context.partition->removals.pending.empty()) return;
  // Without an account there is no telling which partitions belong to others.
  if (!context.identity) return;
  const std::string account = context.identity->account_id;
  // A copy, because the loop below erases from the set.
  const std::vector<std::string> hashes(context.partition->removals.pending.begin(),
                                        context.partition->removals.pending.end());
  // The removals are blanked out because `pending` itself contains the hashes: searched with them
  // in place, every hash would find itself and count as used. The loop changes nothing else in the
  // partition, so the text written once serves for all hashes.
  contracts::Partition without_removals = *context.partition;
  without_removals.removals = {};
  auto written = contracts::partition_document_write(without_removals);
  if (!written) return;
  for (const std::string& hash : hashes) {
    // Done before the checks for use, so matching recovery copies are released even when the
    // snapshot has to stay.
    if (!retained_copies_release(context, hash)) continue;
    if (written->find(hash) != std::string::npos) continue;
    auto in_use = bundle_in_use_check(context, hash, account);
    // A check that failed is treated like a bundle in use: when in doubt, the snapshot is kept.
    if (!in_use || *in_use) continue;
    if (!snapshot_prune(context, hash)) continue;
    // Reached only after the row and folder are dealt with. Erased any earlier, the hash would be
    // forgotten while its bytes remained.
    context.partition->removals.pending.erase(hash);
  }
  (void)removed_versions_prune(context);
}

// ---- removed revisions ----

Result<std::vector<contracts::RemovedRevision>, SyncError> removed_list_fetch(
    SyncContext& context, std::string_view path) {
  // Covers every page of the list. If the generation changes during a request, the body that
  // arrives is not used and the fetch ends as paused.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  std::optional<std::string> cursor;
  std::vector<contracts::RemovedRevision> out;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == kRemovedPagesMax) {
      return unexpected(SyncError::unavailable(std::string(texts::kRemovedListPageBudget)));
    }
    std::vector<std::pair<std::string, std::string>> query;
    if (cursor) query.emplace_back(std::string(texts::kAfterQuery), *cursor);
    KESTROM_TRY_ASSIGN(const std::string body, service_get(context, path, query));
    if (!guard.holds()) return unexpected(SyncError::paused());
    auto page = contracts::removed::removed_page_read(body);
    if (!page) return unexpected(SyncError::protocol(std::move(page).error()));
    // Byte order; the first must follow the cursor that was sent.
    std::optional<std::string> previous = cursor;
    for (const contracts::RemovedRevision& item : page->items) {
      // Ids must strictly rise, so duplicates are refused within a page and across pages. After
      // the cursor "b", a page starting with "b" fails at its first item, while "c" then "d"
      // passes.
      if (previous && !(item.revision_id > *previous)) {
        return unexpected(SyncError::protocol(std::string(texts::kRemovedPageOrder)));
      }
      previous = item.revision_id;
    }
    // A next cursor must be the last id of its own page, and an empty page may not carry one.
    // Together with the rising order, this makes each further request start beyond the last.
    if (page->next_after &&
        (page->items.empty() || *page->next_after != page->items.back().revision_id)) {
      return unexpected(SyncError::protocol(std::string(texts::kRemovedPageOrder)));
    }
    std::move(page->items.begin(), page->items.end(), std::back_inserter(out));
    if (!page->next_after) return out;
    cursor = std::move(page->next_after);
  }
}

// Needs a loaded partition. Returns true only when every hash is in `pending`; on false, those
// inserted before the limit stay, and the caller must not mark the list as seen.
bool removed_revisions_record(SyncContext& context,
                              const std::vector<contracts::RemovedRevision>& removed) {
  contracts::Partition& partition = *context.partition;
  std::set<std::string> ids;
  for (const auto& revision : removed) ids.insert(revision.revision_id);
  // A retained content operation for a removed revision is dropped. One whose outcome is uncertain
  // is kept, and so is one without a revision id.
  std::erase_if(partition.retained, [&](const contracts::PendingOperation& operation) {
    return operation.kind == contracts::OperationKind::Content && !operation.uncertain &&
           operation.revision_id && ids.contains(*operation.revision_id);
  });
  bool pruned = false;
  for (const auto& revision : removed) {
    auto& pending = partition.removals.pending;
    if (pending.contains(revision.bundle_hash)) continue;
    // Pruning is tried at most once per call. With 4095 hashes pending and three new ones, the
    // first fits, the second triggers the pass, and if that frees nothing the call returns false
    // without looking at the third.
    if (pending.size() >= kPendingMax && !pruned) {
      removal_prune_pass(context);
      pruned = true;
    }
    if (pending.size() >= kPendingMax) return false;
    pending.insert(revision.bundle_hash);
  }
  return true;
}

// Fetches the lists whose announced count exceeds the count last seen, records them, prunes, and
// commits if anything changed.
Result<void, SyncError> removal_pass(SyncContext& context) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  // A pass that records no removed revision and ends with the removals as they were changed
  // nothing: it leaves the document the one its last commit stored, so the acknowledgement after
  // it compares only the operation it adds.
  const std::optional<std::uint64_t> stored = partition_stored_as_step_begins(context);
  bool recorded = false;
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // A copy by value, compared at the end to tell whether there is anything to commit.
  const contracts::RemovalState before = partition->removals;
  struct Work {
    std::string path;
    std::string key;
    std::int64_t count;
    bool personal;
  };
  // An id never recorded counts as zero, so a skill or group announcing no removed revisions
  // causes no request.
  const auto seen = [&](const std::string& key) {
    const auto found = partition->removals.seen.find(key);
    return found == partition->removals.seen.end() ? 0 : found->second;
  };
  // Paths, keys and counts are copied out first, because the partition is loaded again after every
  // request.
  std::vector<Work> work;
  // Ids become request paths: only canonical ones are asked for (looked at last: most records
  // have nothing new to ask about).
  for (const auto& [skill_id, skill] : partition->cloud) {
    // With 5 announced and 3 seen, the list is fetched, and from its beginning rather than from
    // the fourth. Hashes still pending are skipped when it is recorded; those pruned earlier go
    // through the pass again.
    if (skill.removed_revisions > seen(skill_id) && contracts::is_uuid(skill_id)) {
      work.push_back(
          {texts::removed_revisions_path(skill_id), skill_id, skill.removed_revisions, true});
    }
  }
  for (const auto& [group_id, count] : partition->removals.groups) {
    if (contracts::is_uuid(group_id) && count > seen(group_id)) {
      work.push_back({texts::group_removed_revisions_path(group_id), group_id, count, false});
    }
  }
  for (const Work& item : work) {
    auto listed = removed_list_fetch(context, item.path);
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    if (!listed) {
      // Tested before the error itself, so a change of generation is reported as a pause whatever
      // the request returned.
      if (!guard.holds()) return unexpected(SyncError::paused());
      const SyncError& error = listed.error();
      // These errors end the whole pass. Any other skips just this list, whose seen count stays as
      // it was, so the next pass asks for it again.
      if (sync_error_is_retryable(partition->needs_snapshot, error) ||
          error.kind() == SyncError::Kind::Paused ||
          error.kind() == SyncError::Kind::SignInRequired) {
        return unexpected(std::move(listed).error());
      }
      continue;
    }
    // A skill's list naming another skill is ignored as a whole. The test cannot apply to a
    // group's list, whose key is not a skill id.
    if (item.personal && std::any_of(listed->begin(), listed->end(), [&](const auto& revision) {
          return revision.skill_id != item.key;
        })) {
      continue;
    }
    recorded = true;
    // Stores the count read before the request. If the number has risen meanwhile, it still
    // exceeds this one and leads to another fetch.
    if (removed_revisions_record(context, *listed)) partition->removals.seen[item.key] = item.count;
  }
  // Groups no longer followed go first, because the next step keeps a seen count only while its
  // skill or group is still present.
  std::erase_if(partition->removals.groups, [&](const auto& entry) {
    return !partition->follows.groups.contains(entry.first);
  });
  std::erase_if(partition->removals.seen, [&](const auto& entry) {
    return !partition->cloud.contains(entry.first) &&
           !partition->removals.groups.contains(entry.first);
  });
  // Runs even when no list was fetched, which gives hashes left over from earlier passes another
  // try.
  removal_prune_pass(context);
  if (partition->removals == before) {
    // The record of removed revisions drops retained operations, which the removals do not show.
    return recorded ? Result<void, SyncError>{} : partition_unchanged_by_step(context, stored);
  }
  // Makes the smaller pending set and the new seen counts durable together.
  return sync_commit(context);
}

Result<json::Value, SyncError> removal_request_post(SyncContext& context, std::string_view path,
                                                    const json::Value& body) {
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  // Taken before sending and tested again after the answer, so a reply that arrives under another
  // generation is not used.
  const GenerationGuard guard{*context.generation, context.generation->load()};
  HostedRequest request;
  request.method = texts::kMethodPost;
  request.path = path;
  request.body = json::to_json(body);
  // A fresh key for every call, as the service expects of a removal.
  request.idempotency_key = contracts::new_random_id(context.random);
  KESTROM_TRY_ASSIGN(
      const HostedResponse response,
      request_execute(context.service, request,
                      AccountIdentity{account.account_id, account.device_id}, guard));
  if (!guard.holds()) return unexpected(SyncError::paused());
  // Only 200 is success; every other status, other 2xx codes included, is turned into an error.
  if (response.status == 200) return protocol_on_failure(decode_json_value(response.body));
  return unexpected(removal_answer_error(response));
}

// Checks the whole reply before anything is recorded from it, since the hashes in it lead to
// deletions on this computer.
Result<std::vector<contracts::RemovedRevision>, SyncError> removal_reply_check(
    const json::Value& reply, std::string_view skill_id) {
  const json::Value* removed = reply.is_object() ? reply.find(texts::kRemovedKey) : nullptr;
  if (removed == nullptr) {
    return unexpected(SyncError::protocol(texts::removal_reply_unreadable(texts::kRemovedMissing)));
  }
  auto list = contracts::removed_revision_list_from_value(*removed);
  if (!list)
    return unexpected(SyncError::protocol(texts::removal_reply_unreadable(list.error().display())));
  const json::Value* skill = reply.find(texts::kSkillIdKey);
  // The reply must name the requested skill and list between 1 and 100 revisions. An empty list is
  // refused because a removal that succeeded removed at least one.
  if (skill == nullptr || !skill->is_string() || skill->as_string() != skill_id || list->empty() ||
      list->size() > 100) {
    return unexpected(SyncError::protocol(std::string(texts::kRemovalReply)));
  }
  for (const contracts::RemovedRevision& revision : *list) {
    if (auto checked = contracts::removed_revision_check(revision); !checked) {
      return unexpected(SyncError::protocol(std::move(checked).error()));
    }
    if (revision.skill_id != skill_id) {
      return unexpected(SyncError::protocol(std::string(texts::kRemovalReplyOtherSkill)));
    }
  }
  return std::move(*list);
}

// Removes a revision at the service first and updates the local partition only from a checked
// reply. An error from the commit therefore comes after the service has accepted the removal.
Result<json::Value, SyncError> revision_remove(SyncContext& context, std::string_view skill_id,
                                               std::string_view revision_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_known_skill(context, skill_id));
  // The id becomes part of the request path.
  if (!contracts::is_uuid(revision_id)) {
    return unexpected(SyncError::protocol(std::string(texts::kInvalidRevision)));
  }
  json::Value body = json::Value::object();
  body.set(std::string(texts::kPermanentKey), json::Value::boolean(true));
  KESTROM_TRY_ASSIGN(
      const json::Value reply,
      removal_request_post(
          context, texts::revision_path(skill_id, revision_id) + std::string(texts::kRemoveSuffix),
          body));
  KESTROM_TRY_ASSIGN(const auto removed, removal_reply_check(reply, skill_id));
  (void)removed_revisions_record(context, removed);
  // The seen count is not touched here. Once a larger count is stored below, the next removal_pass
  // fetches the list and can pick up hashes that found no room.
  removal_prune_pass(context);
  const json::Value* count = reply.find(texts::kRemovedRevisionsKey);
  // Zero stands for a count that is missing or not an integer, and it cannot raise the stored
  // number.
  std::int64_t announced = 0;
  if (count != nullptr) {
    if (auto number = count->as_i64()) announced = *number;
  }
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  if (auto skill = partition->cloud.find(std::string(skill_id)); skill != partition->cloud.end()) {
    // Never lowered by a reply that carries a smaller number.
    skill->second.removed_revisions = std::max(skill->second.removed_revisions, announced);
  }
  KESTROM_TRY(sync_commit(context));
  json::Value::Array listed;
  for (const contracts::RemovedRevision& revision : removed) {
    listed.push_back(json::to_value(revision));
  }
  json::Value out = json::Value::object();
  out.set(std::string(texts::kRemovedKey), json::Value::array(std::move(listed)));
  // Hands back the count as the reply gave it, not the larger number that may be stored.
  out.set(std::string(texts::kRemovedRevisionsKey), count != nullptr ? *count : json::Value());
  return out;
}

// Asks the service only when the skill's stored count is not zero, and records nothing from the
// list.
Result<std::vector<contracts::RemovedRevision>, SyncError> removed_revisions_list(
    SyncContext& context, std::string_view skill_id) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_known_skill(context, skill_id));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto skill = partition->cloud.find(std::string(skill_id));
  if (skill == partition->cloud.end() || skill->second.removed_revisions == 0) {
    return std::vector<contracts::RemovedRevision>{};
  }
  KESTROM_TRY_ASSIGN(auto listed,
                     removed_list_fetch(context, texts::removed_revisions_path(skill_id)));
  // One foreign revision refuses the whole list with an error, where removal_pass would skip the
  // list silently.
  if (std::any_of(listed.begin(), listed.end(),
                  [&](const auto& revision) { return revision.skill_id != skill_id; })) {
    return unexpected(SyncError::protocol(std::string(texts::kRemovedListOtherSkill)));
  }
  // Oldest first. The list arrives in id order, and the stable sort keeps that order among
  // revisions with the same creation time.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  return listed;
}

// Takes an operation out of the queue once its revision has proved removed, and keeps it as
// blocked. `index` must lie within the queue.
Result<void, SyncError> revision_removed_apply(SyncContext& context, std::size_t index,
                                               std::string_view receipt_key,
                                               const contracts::RemoteError& refusal) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  // Copied before the erase, which destroys the queue's own element.
  contracts::PendingOperation operation = partition->queue.at(index);
  partition->queue.erase(partition->queue.begin() + static_cast<std::ptrdiff_t>(index));
  operation.blocked = std::string(texts::kRevisionRemovedCode);
  // The refusal settles the outcome. It also lets removed_revisions_record drop a content
  // operation later, as that passes over uncertain ones.
  operation.uncertain = false;
  // Clears the skill's older entries before the new operation and its receipt are added, so that
  // neither is caught by the clearing.
  if (operation.skill_id) {
    contracts::partition_drop_skill_entries(partition->retained, partition->receipts,
                                            operation.skill_id);
  }
  partition->retained.push_back(std::move(operation));
  contracts::StoredResponse stored;
  // Zero is not an HTTP status; the body holds the refusal written as JSON.
  stored.status = 0;
  stored.body.bytes = json::to_json(refusal);
  partition->receipts[std::string(receipt_key)] = std::move(stored);
  // One commit covers the queue, the retained operation and the receipt, so they are stored
  // together.
  return sync_commit(context);
}

}  // namespace kestrom::core
