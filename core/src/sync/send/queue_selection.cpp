// The change queue's selection rules. Every comparison is of bytes, exactly: a blocked code that
// differs from a named one in any byte does not match.
#include "sync/queue_selection.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/core/snapshots.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::OperationKind;
using contracts::PendingOperation;

namespace {

// An operation without a skill belongs to no set.
bool selection_in_set(const std::optional<std::string>& skill_id, const SkillIdSet& skills) {
  return skill_id && skills.contains(*skill_id);
}

// The exact opposite of selection_in_set: an operation without a skill lies outside, and with an
// empty set everything does. The test for empty only saves the lookup.
bool selection_outside_set(const std::optional<std::string>& skill_id, const SkillIdSet& skills) {
  return !skill_id || skills.empty() || !skills.contains(*skill_id);
}

bool selection_is_automatic_discard(const PendingOperation& operation) {
  return operation.kind == OperationKind::Discard && operation.automatic && !operation.blocked;
}

bool selection_blocked_as(const PendingOperation& operation, std::string_view code) {
  return operation.blocked && *operation.blocked == code;
}

// step is the position of the next key to use. With 5 keys, steps 0 to 4 are unfinished and 5 is
// done; an operation without keys counts as finished.
bool selection_unfinished(const PendingOperation& operation) {
  return operation.step < operation.keys.size();
}

template <typename Map, typename Keep>
bool selection_erase_unless(Map& map, Keep keep) {
  // Records whether anything was erased, which the prune functions pass on, so their callers can
  // tell a changed map from an untouched one.
  bool removed = false;
  for (auto it = map.begin(); it != map.end();) {
    if (keep(it->first)) {
      ++it;
    } else {
      // erase gives the iterator of the next entry; the erased one must not be advanced any more.
      it = map.erase(it);
      removed = true;
    }
  }
  return removed;
}

bool selection_queued_id(std::span<const PendingOperation> queue, std::string_view id) {
  return std::any_of(queue.begin(), queue.end(),
                     [&](const PendingOperation& operation) { return operation.id == id; });
}

// The keys of every operation of the two lists, sorted, viewing the operations' own bytes: the
// lists must outlive them. Every cycle asks this of a first upload's thousand operations, a dozen
// keys each, and a set of copies cost an allocation a key.
class SelectionHeldKeys {
 public:
  SelectionHeldKeys(std::span<const PendingOperation> queue,
                    std::span<const PendingOperation> retained) {
    // The spans are visited through pointers so that one loop serves both lists.
    for (const auto* list : {&queue, &retained}) {
      for (const PendingOperation& operation : *list) {
        keys_.insert(keys_.end(), operation.keys.begin(), operation.keys.end());
      }
    }
    // Sorted once here, because the binary search in contains relies on the order. Twelve thousand
    // keys then take about 14 comparisons a lookup.
    std::sort(keys_.begin(), keys_.end());
  }
  bool contains(std::string_view key) const {
    return std::binary_search(keys_.begin(), keys_.end(), key);
  }

 private:
  // Views into the keys' own strings: changing or moving the operations while this object exists
  // would leave them dangling. Both users build it for a single call.
  std::vector<std::string_view> keys_;
};

}  // namespace

// Ids in queue order of the unblocked operations of these skills. An empty set selects nothing.
std::vector<std::string> drain_ids_for_skills(std::span<const PendingOperation> queue,
                                              const SkillIdSet& skills) {
  std::vector<std::string> ids;
  for (const PendingOperation& operation : queue) {
    if (!operation.blocked && selection_in_set(operation.skill_id, skills)) {
      ids.push_back(operation.id);
    }
  }
  return ids;
}

// Ids found in listed are left out, so the result can be joined to that list without naming an
// operation twice.
std::vector<std::string> drain_automatic_discards_for_skills(
    std::span<const PendingOperation> queue, const SkillIdSet& skills, const ListedIds& listed) {
  std::vector<std::string> ids;
  for (const PendingOperation& operation : queue) {
    if (selection_is_automatic_discard(operation) && selection_in_set(operation.skill_id, skills) &&
        !listed.contains(operation.id)) {
      ids.push_back(operation.id);
    }
  }
  return ids;
}

// The counterpart of drain_ids_for_skills. With the set {a}, an operation of b and one without a
// skill are listed and those of a are not. An empty set lists every unblocked operation of the
// wanted kinds.
std::vector<std::string> drain_ids_except_skills(std::span<const PendingOperation> queue,
                                                 QueueSelection::Kinds kinds,
                                                 const SkillIdSet& skills) {
  std::vector<std::string> ids;
  for (const PendingOperation& operation : queue) {
    if (operation.blocked) continue;
    if (kinds == QueueSelection::Kinds::AcknowledgementsOnly &&
        operation.kind != OperationKind::Ack) {
      continue;
    }
    if (selection_outside_set(operation.skill_id, skills)) ids.push_back(operation.id);
  }
  return ids;
}

std::vector<std::string> drain_automatic_discards_except_skills(
    std::span<const PendingOperation> queue, QueueSelection::Kinds kinds, const SkillIdSet& skills,
    const ListedIds& listed) {
  std::vector<std::string> ids;
  // A discard is not an acknowledgement, so nothing can qualify under this restriction.
  if (kinds == QueueSelection::Kinds::AcknowledgementsOnly) return ids;
  for (const PendingOperation& operation : queue) {
    if (selection_is_automatic_discard(operation) &&
        (!operation.skill_id || !skills.contains(*operation.skill_id)) &&
        !listed.contains(operation.id)) {
      ids.push_back(operation.id);
    }
  }
  return ids;
}

// Reads from the stored answer of the operation's current step which conflict the service opened
// for it. Whatever is missing or does not fit gives nullopt, so a result means that the refusal
// concerns exactly this operation's revision.
std::optional<RevisionConflictDetails> revision_conflict_details(
    const std::map<std::string, contracts::StoredResponse>& receipts,
    const PendingOperation& operation) {
  // A finished operation has no current key, and the test also guards the indexing below.
  if (operation.step >= operation.keys.size()) return std::nullopt;
  const auto stored = receipts.find(operation.keys[operation.step]);
  if (stored == receipts.end() || stored->second.status != 409) return std::nullopt;
  auto error = contracts::remote_error_from_json(stored->second.body.bytes);
  if (!error || error->code != texts::kCodeRevisionConflict || !error->details.is_object()) {
    return std::nullopt;
  }
  const auto* conflict = error->details.find(texts::kConflictIdKey);
  const auto* candidate = error->details.find(texts::kCandidateRevisionIdKey);
  // A refusal that names another candidate is not this operation's conflict.
  if (!conflict || !candidate || !conflict->is_string() || !candidate->is_string() ||
      !contracts::is_uuid(conflict->as_string()) || !operation.revision_id ||
      candidate->as_string() != *operation.revision_id) {
    return std::nullopt;
  }
  // Copied into strings of their own, because the parsed error that holds the texts ends with this
  // function.
  return RevisionConflictDetails{std::string(conflict->as_string()),
                                 std::string(candidate->as_string())};
}

// Finds the retained uploads that were refused with the very conflict now being discarded. The
// result holds ascending indices into retained, valid until that list changes.
std::vector<std::size_t> discarded_conflict_positions(
    std::span<const PendingOperation> retained, const PendingOperation& discard,
    const contracts::Conflict& conflict,
    const std::map<std::string, contracts::StoredResponse>& receipts) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < retained.size(); ++i) {
    const PendingOperation& operation = retained[i];
    // These comparisons come first because they are cheap, while the next step parses a stored
    // answer. An uncertain operation is left out even if everything else fits.
    if (operation.kind != OperationKind::Content || operation.skill_id != discard.skill_id ||
        operation.revision_id != conflict.candidate_revision_id ||
        !selection_blocked_as(operation, texts::kCodeRevisionConflict) || operation.uncertain) {
      continue;
    }
    // The block says only that there was a conflict, not which one; the id stands in the stored
    // refusal.
    const auto details = revision_conflict_details(receipts, operation);
    if (details && details->conflict_id == conflict.conflict_id) {
      positions.push_back(i);
    }
  }
  return positions;
}

// Drops the records of operations that left the queue. A blocked operation is still queued and
// keeps its record, one that is merely retained does not.
bool upload_renewals_prune(std::map<std::string, contracts::StoredUploadRenewals>& renewals,
                           std::span<const PendingOperation> queue) {
  return selection_erase_unless(
      renewals, [&](const std::string& id) { return selection_queued_id(queue, id); });
}

std::vector<std::string> expired_upload_ids(std::span<const PendingOperation> queue) {
  std::vector<std::string> ids;
  for (const PendingOperation& operation : queue) {
    // An upload has one key for creating, one for each file and one for finalizing, so even a
    // bundle without files has 2. An operation with fewer keys is not offered.
    if (operation.kind == OperationKind::Content &&
        selection_blocked_as(operation, texts::kBlockedUploadExpired) && !operation.uncertain &&
        operation.keys.size() >= 2) {
      ids.push_back(operation.id);
    }
  }
  return ids;
}

namespace {
// Refused as forbidden, with a known outcome and a request still to send: the only operations for
// which a remembered grant matters.
bool selection_forbidden_open(const PendingOperation& operation) {
  return selection_blocked_as(operation, texts::kRemoteForbidden) && !operation.uncertain &&
         selection_unfinished(operation);
}
}  // namespace

// Forgets a refusal once its operation has left the queue or is no longer blocked as forbidden. If
// it is refused again later, the old grant does not count against it.
bool refused_grants_prune(std::map<std::string, std::string>& refused,
                          std::span<const PendingOperation> queue) {
  return selection_erase_unless(refused, [&](const std::string& id) {
    return std::any_of(queue.begin(), queue.end(), [&](const PendingOperation& operation) {
      return operation.id == id && selection_forbidden_open(operation);
    });
  });
}

// Lists the forbidden operations worth another attempt: those refused under a different grant, or
// with none recorded. If refused holds "g1" for an operation, it is left out while the current
// grant is "g1" and listed once that is "g2".
std::vector<std::string> forbidden_retry_ids(std::span<const PendingOperation> queue,
                                             const std::map<std::string, std::string>& refused,
                                             std::string_view current_grant) {
  std::vector<std::string> ids;
  for (const PendingOperation& operation : queue) {
    if (!selection_forbidden_open(operation)) continue;
    const auto grant = refused.find(operation.id);
    if (grant == refused.end() || grant->second != current_grant) ids.push_back(operation.id);
  }
  return ids;
}

// Keeps a receipt as long as an operation of either list holds its key. The retained list must be
// passed too: discarded_conflict_positions reads the stored refusals of retained operations.
bool receipts_prune(std::map<std::string, contracts::StoredResponse>& receipts,
                    std::span<const PendingOperation> queue,
                    std::span<const PendingOperation> retained) {
  const SelectionHeldKeys held(queue, retained);
  return selection_erase_unless(receipts,
                                [&](const std::string& key) { return held.contains(key); });
}

// Follows the same rule as receipts_prune without changing anything: the count is what that
// function would erase for the same arguments.
std::size_t unreferenced_receipts_count(
    const std::map<std::string, contracts::StoredResponse>& receipts,
    std::span<const PendingOperation> queue, std::span<const PendingOperation> retained) {
  const SelectionHeldKeys held(queue, retained);
  return static_cast<std::size_t>(
      std::count_if(receipts.begin(), receipts.end(),
                    [&](const auto& entry) { return !held.contains(entry.first); }));
}

bool quota_refusals_prune(std::map<std::string, std::int64_t>& refusals,
                          std::span<const PendingOperation> queue) {
  return selection_erase_unless(
      refusals, [&](const std::string& id) { return selection_queued_id(queue, id); });
}

// Blocked operations are included, and a hash that several operations share appears once for each
// of them.
std::vector<std::string> queued_bundle_hashes_of_skill(std::span<const PendingOperation> queue,
                                                       std::string_view skill_id) {
  std::vector<std::string> hashes;
  for (const PendingOperation& operation : queue) {
    if (operation.skill_id == skill_id && operation.bundle_hash) {
      hashes.push_back(*operation.bundle_hash);
    }
  }
  return hashes;
}

// True for a content operation blocked with one of the five listed codes. An uncertain operation
// does not count, and neither does a block with another code.
bool content_upload_refused(const PendingOperation& operation) {
  static constexpr std::string_view kContentRefusals[] = {
      "hash_mismatch", "invalid_bundle", "quota_exceeded", "content_removed", "payload_too_large"};
  return operation.kind == OperationKind::Content && !operation.uncertain && operation.blocked &&
         std::find(std::begin(kContentRefusals), std::end(kContentRefusals), *operation.blocked) !=
             std::end(kContentRefusals);
}

// Returns copies, which stay valid when the queue is changed afterwards.
std::vector<PendingOperation> content_refusals_of_skill(std::span<const PendingOperation> queue,
                                                        std::string_view skill_id) {
  std::vector<PendingOperation> refused;
  for (const PendingOperation& operation : queue) {
    if (operation.skill_id == skill_id && content_upload_refused(operation))
      refused.push_back(operation);
  }
  return refused;
}

// Returns pointers into the two lists, the queue's operations before the retained ones. They are
// valid only until either list is changed.
std::vector<const PendingOperation*> operations_of_skill(std::span<const PendingOperation> queue,
                                                         std::span<const PendingOperation> retained,
                                                         std::string_view skill_id) {
  std::vector<const PendingOperation*> found;
  for (const auto* list : {&queue, &retained}) {
    for (const PendingOperation& operation : *list) {
      if (operation.skill_id == skill_id) found.push_back(&operation);
    }
  }
  return found;
}

namespace {
// Appends the bundle only if it loads and its manifest still has this digest. A failure is passed
// over without an error, so the output can be shorter than the list of hashes and its positions
// need not match.
void selection_verified_append(EngineState& engine, std::string_view hash,
                               std::vector<contracts::Bundle>& out) {
  auto bundle = snapshot_load(engine, hash);
  if (bundle && contracts::manifest_digest(bundle->manifest()) == hash) {
    out.push_back(std::move(*bundle));
  }
}
}  // namespace

// Keeps the order of the hashes and skips absent ones. A hash given twice is loaded twice.
std::vector<contracts::Bundle> verified_manifests(
    EngineState& engine, std::span<const std::optional<std::string>> hashes) {
  std::vector<contracts::Bundle> bundles;
  for (const auto& hash : hashes) {
    if (hash) selection_verified_append(engine, *hash, bundles);
  }
  return bundles;
}

std::vector<contracts::Bundle> verified_manifests(EngineState& engine,
                                                  const contracts::Bundle* held,
                                                  std::span<const std::string> hashes) {
  std::vector<contracts::Bundle> bundles;
  // The held bundle comes first, as a copy and without a digest test of its own; null adds
  // nothing.
  if (held) bundles.push_back(*held);
  for (const std::string& hash : hashes) selection_verified_append(engine, hash, bundles);
  return bundles;
}

}  // namespace kestrom::core
