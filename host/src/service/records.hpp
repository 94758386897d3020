// The JSON forms in which the host writes records into its replies: skill entries with their
// fingerprint, the compact listing and its expansion, the agent catalogue, setup health, removed
// skills and metadata. Objects come out with their keys in byte order (the JSON writer sorts
// free objects); a path that is not UTF-8 cannot be written and fails with the one path error.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/stored/removed_skill.hpp"
#include "kestrom/contracts/wire/metadata.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/setup/setup_health.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/sync/reset.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/library_listing.hpp"
#include "service/listing_entry_text.hpp"

namespace kestrom::host {

// The path's text; internal "path contains invalid UTF-8 characters" when it has none.
Result<contracts::json::Value, HostError> path_to_json_string(const std::filesystem::path& path);

// The five values whose change makes a switch stale, as compact JSON's SHA-256: active,
// agentAvailability, agents, folder and locations (in the entry's own order).
Result<std::string, HostError> agent_availability_fingerprint(const core::ManagedSkill& skill);

// The listing's entry of one skill: its 24 keys and "fingerprint".
Result<contracts::json::Value, HostError> skill_entry_with_fingerprint(
    const core::ManagedSkill& skill);

// One window of a file's bytes by the request's "offset" and "length" (at most 512 KiB; other
// values count as not given): {"complete","length","offset","path","sha256","size"} and "text"
// when it is the whole file and UTF-8, else "base64". `sha256` is the whole file's.
Result<contracts::json::Value, HostError> file_window_json(std::string_view bytes,
                                                           std::string_view path,
                                                           const contracts::json::Value& params,
                                                           std::string sha256);
// The window of one file of a bundle, named exactly by its manifest path, with its "executable".
Result<contracts::json::Value, HostError> bundle_file_window(const contracts::Bundle& bundle,
                                                             std::string_view path,
                                                             const contracts::json::Value& params);

// {"canChange","detail","state"}.
contracts::json::Value agent_availability_json(const core::AgentAvailability& availability);

// The compact form of listing entries, one at a time: defaults left out, detail texts interned
// into one table that the entries compacted so far share.
class SkillListCompactor {
 public:
  void compact(contracts::json::Value& entry);
  // The table the entries' texts are numbered in.
  ListingTextTable& texts() { return texts_; }
  // The table, in the order its texts were first met; the compactor starts afresh.
  contracts::json::Value texts_take() { return texts_.take(); }

 private:
  ListingTextTable texts_;
};

// The compact form of an object with a "skills" array, in place: defaults left out, detail texts
// interned into "texts".
void skill_list_json(contracts::json::Value& listing);

// The names of a listing, counted before its entries are made, so that each entry gets its
// content hash as it is made.
class DuplicateNames {
 public:
  DuplicateNames() = default;
  // Only the names that two or more of `names` share (in lower case) are kept.
  explicit DuplicateNames(std::span<const std::string_view> names);
  // An entry whose name (lower case) is shared gets "contentHash" of its folder, or null.
  void content_hash_set(contracts::json::Value& entry) const;
  // The "contentHash" that content_hash_set gives an entry of that name and folder, when it
  // gives one.
  std::optional<std::optional<std::string>> content_hash_of(std::string_view name,
                                                            std::string_view folder) const;

 private:
  // The shared names' keys, ascending. A listing counts every name of the library each time: a
  // map of them all, a node for each, took a tenth of a warm listing at 8,000 skills and grew
  // faster than the library; sorted keys take one block, and most libraries share no name.
  std::vector<std::string> shared_;
};

// Entries whose name (lower case) is shared get "contentHash" of their folder, or null.
void duplicate_groups_json(contracts::json::Value& listing);

// What a listing does to each entry as it is made, so that it never holds all of them whole: the
// content hash of a shared name, then the compact form, written at once into its text.
struct ListingEntryOptions {
  bool duplicate_content_hashes = false;
  bool compact_written = false;
};
class ListingEntryForm {
 public:
  explicit ListingEntryForm(ListingEntryOptions options) : options_(options) {}
  // Its writer writes into its own buffer.
  ListingEntryForm(const ListingEntryForm&) = delete;
  ListingEntryForm& operator=(const ListingEntryForm&) = delete;
  // The records whose entries follow; called once before the first of them.
  void records_seen(const std::vector<core::ManagedSkill>& records);
  // The same, given the records' names alone.
  void names_seen(const std::vector<std::string_view>& names);
  contracts::json::Value finish(contracts::json::Value entry);
  // The entry of `record` as the listing keeps it: what finish() makes of
  // skill_entry_with_fingerprint(record), written straight from the record when the entries are
  // written compact. `digest`, when given, gets the digest of the whole entry's text;
  // `fingerprint`, when given, is the record's kept fingerprint (SkillEntryText::fingerprint_of).
  Result<contracts::json::Value, HostError> entry_made(const core::ManagedSkill& record,
                                                       EntryDigest* digest,
                                                       const EntryDigest* fingerprint = nullptr);
  // A compact listing gets the "texts" its entries were compacted with.
  void texts_set(contracts::json::Value& listing);

 private:
  ListingEntryOptions options_;
  DuplicateNames names_;
  SkillListCompactor compactor_;
  // Every compact entry is written here by one writer, which keeps its key shapes from entry to
  // entry, and copied out at its exact size: the writer's room grows by doubling, and a text
  // kept at up to twice its bytes for every entry would double what the listing holds.
  std::string written_;
  std::optional<contracts::json::Writer> writer_;
  SkillEntryText entry_text_;
  std::string whole_text_;
};

// {"configured","id","name","reloadHint","skillsDir","supportsGroupToggle"}.
contracts::json::Value agent_catalog_entry_json(const core::AgentSummary& agent);

// {"findings","healthy","locations"}; every finding with its "actions".
Result<contracts::json::Value, HostError> setup_health_reply_json(const core::SetupHealth& health);

// "manual", "deleted_remotely", "deleted_from_group" or "removed_from_group".
std::string_view removal_reason_text(contracts::CleanupReason reason);
// {"cloudSkillId","folder","id","name","reason","removedAt","removedId"}.
Result<contracts::json::Value, HostError> removed_skill_json(
    const contracts::RemovedSkill& removed);

// {"description","displayName","provenance"} with the five provenance values or null.
contracts::json::Value metadata_to_json(const contracts::Metadata& metadata);
// {"kind"} and, when present, "accountId" and "groupId".
contracts::json::Value owner_json(const contracts::Owner& owner);

// One operation of the outgoing queue as the status snapshot lists it, in the queue's order:
// {"blocked","bundleHash","expectedBase":{"revisionId","version"},"kind","metadata",
//  "operationId","skillId","step","steps","uncertain"}; absent texts and metadata are null.
contracts::json::Value queued_operation_summary_json(const contracts::PendingOperation& operation);

// The reviews of a reset or a fresh start.
// {"blocked","displayName","hasBytes","kind","mapped","name","operationId","retained","root",
//  "savedAt","skillId","uncertain"}.
contracts::json::Value pending_operation_entry_json(const core::SetAsideEntry& entry);
// {"account","fingerprint","keptAt","setAside"}; the router adds "currentAccount".
contracts::json::Value reset_review_json(const core::ResetReview& review);
// What blocks a review: the operations and skills, the counts, "other", "setAside", "keptAt".
contracts::json::Value pending_work_summary_json(const core::ResetBlockers& blockers);

}  // namespace kestrom::host
