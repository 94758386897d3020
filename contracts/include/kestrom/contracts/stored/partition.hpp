// The partition document: the whole personal-sync state of one signed-in account on this
// computer, stored as one row of `sync_partitions`. Its 35 keys are written in declaration
// order; a few are left out when they hold nothing, so an older engine's document still loads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/group_state.hpp"
#include "kestrom/contracts/stored/hosted.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/stored/skill_state.hpp"
#include "kestrom/contracts/stored/snapshot_progress.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"

namespace kestrom::contracts {

struct Partition {
  // This engine writes 1 and loads only 1.
  std::int64_t schema = 1;
  std::string issuer;
  Account account;
  std::optional<std::string> cursor;
  std::optional<std::string> last_sequence;
  // Only ever raised: a confirmed acknowledgement replaces it only when its sequence is larger.
  std::optional<std::string> highest_acknowledged_sequence;
  bool hub_history_fenced = false;
  std::optional<HubRestoreApproval> hub_restore_approval;
  bool needs_snapshot = true;
  std::optional<SnapshotProgress> snapshot;
  std::map<std::string, CloudSkill> cloud;
  std::map<std::string, SkillState> mappings;
  // At most 1000 entries; the saver refuses more.
  std::vector<PendingOperation> queue;
  std::map<std::string, StoredResponse> receipts;
  std::vector<PendingOperation> retained;
  // Held and written back exactly as read, whatever each element is.
  std::vector<json::Value> deferred;
  std::vector<json::Value> memberships;
  std::vector<json::Value> subscriptions;
  bool authorization_stopped = false;
  // Unix milliseconds.
  std::optional<std::int64_t> retry_not_before;
  std::uint32_t retry_count = 0;
  std::optional<std::int64_t> last_completed_at;
  GroupState groups;
  HostedState hosted;
  FollowState follows;
  // Device id to the request key every retry of that request reuses.
  std::map<std::string, std::string> device_revocations;
  std::map<std::string, std::string> device_deletions;
  // Operation id to the grant in force when the service refused it.
  std::map<std::string, std::string> refused_grants;
  std::map<std::string, StoredUploadRenewals> upload_renewals;
  // Operation id to the time of the refusal, Unix milliseconds.
  std::map<std::string, std::int64_t> quota_refusals;
  RemovalState removals;
  std::map<std::string, ReceiveIssue> receive_issues;
  std::optional<ReceiveIssue> receive_blocked;
  std::optional<Reported> reported;
  bool conflict_counts_stale = false;

  bool operator==(const Partition&) const = default;
};

// A fresh document: schema 1, the issuer and account, a snapshot needed, everything else empty.
Partition partition_document_new(std::string_view issuer, const Account& account);

// Compact text with the keys in declaration order. Fails with "path contains invalid UTF-8
// characters" when a path held in the document is not UTF-8: the stored bytes are read back as
// UTF-8, so such a document would make the account's whole sync state unreadable.
Result<std::string, std::string> partition_document_write(const Partition& partition);

// The document last written and the text of each of its members, so that writing a document
// that differs in a few members writes only those again; `text` is then byte for byte what
// partition_document_write gives for the same document.
struct PartitionTextCache {
  Partition written;
  // One per declared key, without the braces and commas between them; empty where left out.
  std::vector<std::string> member_texts;
  // One per declared key: for a map member, one text per entry of its map in `written`, in its
  // order, `"key":value` as the map's text holds it; for a list of operations (`queue`,
  // `retained`), one text per operation, in its order; for the follows record, one text per
  // member of the record, empty where left out; empty for any other member. A placement changes a
  // few mappings among a thousand, a queue step one operation, and a follows run its summary
  // time, so only those are written again.
  std::vector<std::vector<std::string>> entry_texts;
  // One per declared key: for a map member, the key of each of its entry texts, in the same
  // order; empty for any other member, and for a map whose keys are not known to line up with
  // its texts. A write told which entries may have changed finds each one's text by a search of
  // these, where walking the map to it passed over a thousand entries at every commit.
  std::vector<std::vector<std::string>> entry_keys;
  // The size of the document's text. The text itself is joined from the member texts only when
  // asked (partition_cache_text): what is stored is its members' and entries' texts, and joining
  // a thousand skills' document at every commit copied about a megabyte that nothing read.
  std::size_t text_size = 0;
  // The joined text, while `text_joined`.
  std::string text;
  bool text_joined = false;
  // What the writes that changed the text (`rewrites` counts them) changed in each map member,
  // one per declared key: the key and position in `entry_texts` of each entry written again or
  // added, in key order, and the keys of those dropped, by the rewrite numbered `rewrite` (for a
  // list of operations, each operation's id, in list order); a
  // member whose
  // changes carry an earlier number was not changed by the last rewrite. Known for the last
  // rewrite only while `entry_changes_known`: a write with nothing to compare with (an empty
  // cache) changes every entry, and so does a map whose texts did not line up with it (not
  // `listed`). A writer of the maps' entries that holds them as rewrite `rewrites - 1` left them
  // writes only these.
  struct EntryWritten {
    std::string key;
    std::size_t text = 0;
  };
  struct EntryChanges {
    std::vector<EntryWritten> written;
    std::vector<std::string> dropped;
    std::uint64_t rewrite = 0;
    bool listed = true;
  };
  std::vector<EntryChanges> entry_changes;
  bool entry_changes_known = false;
  std::uint64_t rewrites = 0;
};

// Whether a reusing write found the document as it was last written, text and all.
enum class PartitionTextChange : std::uint8_t { Rewritten, Unchanged };

// The document's text as the cache's last write left it, joined from its members' texts now if
// it was not yet.
const std::string& partition_cache_text(PartitionTextCache& cache);

// partition_document_write into `cache`, writing again only the members that differ from
// `cache.written` (and of the maps, only the entries that differ) and copying only those into
// it; Unchanged when every member equals the cache's, the text then left as it was. On a failure
// the cache is emptied, so a text that failed is never reused.
Result<PartitionTextChange, std::string> partition_document_write_reusing(
    const Partition& partition, PartitionTextCache& cache);
// The keys of the `cloud` and `mappings` entries a caller may have changed since a write, and,
// where it knows them, the ids of the queued operations and the keys of the stored answers it may
// have changed, added or dropped (nothing: the queue or the answers may differ anywhere).
struct PartitionEntryKeys {
  std::set<std::string> cloud;
  std::set<std::string> mappings;
  std::optional<std::set<std::string>> queue;
  std::optional<std::set<std::string>> receipts;
};
// partition_document_write_reusing for a document whose `cloud` and `mappings` entries its caller
// knows equal to `cache.written`'s but under `keys`: of those two maps only the entries under
// `keys` are compared and written again, where the reusing write compares every entry; so are
// the queue's operations and the stored answers where `keys` names them (a queue whose ids do not
// stand where the cache's stand is compared whole). The other members are compared as that write
// compares them.
Result<PartitionTextChange, std::string> partition_document_write_reusing_at_keys(
    const Partition& partition, PartitionTextCache& cache, const PartitionEntryKeys& keys);
// The same for a document its caller has proven equal to `cache.written` but for the follows'
// summary time, which is all it compares and writes again: a follows run with nothing new changes
// only that. With a cache that holds no document, the reusing write above.
Result<PartitionTextChange, std::string> partition_document_write_summary_time(
    const Partition& partition, PartitionTextCache& cache);
// The document last read and the exact text each of its members was read from, so that reading
// a document that differs in a few members (an idle pass changes only its completion time) reads
// only those again and copies the rest.
struct PartitionReadCache {
  Partition read;
  // One per declared key, the bytes between its colon and the end of its value; empty where the
  // member was left out or the cache holds nothing.
  std::vector<std::string> member_texts;
  // The whole text last read, and where each of its members' values lies in it, in the order of
  // the text: the members inside the part that a new text shares with it (an idle pass changes
  // one member near the end) read exactly as they did, so they are not read over again.
  struct MemberSpan {
    std::size_t index = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  std::string text;
  std::vector<MemberSpan> spans;
};

// partition_document_parse, reading again only the members whose text differs from the one
// `cache` holds for that key: a member's value depends on its bytes alone, so an unchanged text
// gives the member read before. Any failure gives partition_document_parse's own error for the
// whole text and empties the cache.
Result<Partition, json::ReadError> partition_document_parse_reusing(std::string_view text,
                                                                    PartitionReadCache& cache);
// partition_document_parse_reusing that takes from `held` (the partition read before, changed
// since or not) each member whose text is unchanged and whose value still equals the cache's, in
// place of a copy; `taken` gets the declared index of each member taken. Nothing is taken from
// `held` when the text fails.
Result<Partition, json::ReadError> partition_document_parse_reusing(
    std::string_view text, PartitionReadCache& cache, Partition& held,
    std::vector<std::size_t>& taken);
// Puts back into `held` the members the read above took from it, from the cache's equal values:
// `held` is then as it was before that read.
void partition_members_put_back(const PartitionReadCache& cache, std::span<const std::size_t> taken,
                                Partition& held);
// The stored text (TEXT or BLOB bytes) to a document. Only an object is a partition document:
// any other value fails with "invalid type: ..., expected struct Partition".
Result<Partition, json::ReadError> partition_document_parse(std::string_view text);

// The identity half of the load check: schema 1, the expected issuer byte for byte, both ids
// canonical lower-case UUIDs and, when an account is expected, equal to it.
bool partition_identity_matches(const Partition& partition, std::string_view issuer,
                                const std::optional<Account>& expected);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Partition> {
  static constexpr std::string_view name = "Partition";
  static constexpr auto fields = FieldTable{
      required("schema", &Partition::schema),
      required("issuer", &Partition::issuer),
      required("account", &Partition::account),
      defaulted("cursor", &Partition::cursor),
      defaulted("lastSequence", &Partition::last_sequence),
      defaulted("highestAcknowledgedSequence", &Partition::highest_acknowledged_sequence)
          .omit_when_empty(),
      defaulted("hubHistoryFenced", &Partition::hub_history_fenced).omit_when_empty(),
      defaulted("hubRestoreApproval", &Partition::hub_restore_approval).omit_when_empty(),
      required("needsSnapshot", &Partition::needs_snapshot),
      defaulted("snapshot", &Partition::snapshot),
      required("cloud", &Partition::cloud),
      required("mappings", &Partition::mappings),
      required("queue", &Partition::queue),
      required("receipts", &Partition::receipts),
      required("retained", &Partition::retained),
      required("deferred", &Partition::deferred),
      required("memberships", &Partition::memberships),
      required("subscriptions", &Partition::subscriptions),
      required("authorizationStopped", &Partition::authorization_stopped),
      defaulted("retryNotBefore", &Partition::retry_not_before),
      required("retryCount", &Partition::retry_count),
      defaulted("lastCompletedAt", &Partition::last_completed_at),
      defaulted("groups", &Partition::groups),
      defaulted("hosted", &Partition::hosted),
      defaulted("follows", &Partition::follows),
      defaulted("deviceRevocations", &Partition::device_revocations).omit_when_empty(),
      defaulted("deviceDeletions", &Partition::device_deletions).omit_when_empty(),
      defaulted("refusedGrants", &Partition::refused_grants).omit_when_empty(),
      defaulted("uploadRenewals", &Partition::upload_renewals).omit_when_empty(),
      defaulted("quotaRefusals", &Partition::quota_refusals).omit_when_empty(),
      defaulted("removals", &Partition::removals).omit_when_empty(),
      defaulted("receiveIssues", &Partition::receive_issues).omit_when_empty(),
      defaulted("receiveBlocked", &Partition::receive_blocked).omit_when_empty(),
      defaulted("reported", &Partition::reported).omit_when_empty(),
      defaulted("conflictCountsStale", &Partition::conflict_counts_stale),
  };
};
KESTROM_JSON_EXTERN_RECORD(Partition);

}  // namespace kestrom::contracts::json
