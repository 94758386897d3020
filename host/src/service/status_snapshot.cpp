// The status snapshot: the whole state of this profile's host in one reply, built under the
// engine lock from one sync overview, and kept as the last snapshot, which the router serves
// (with "running" true) while other work holds the engine. For a client on the socket the sync
// object is kept written too: while nothing else took the engine since, only the rest of the
// snapshot, which changes beside the engine, is built again, and the written bytes are sent.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/product.hpp"

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/core/sync/overview.hpp"
#include "kestrom/core/sync/reset.hpp"
#include "kestrom/host/account/host_credentials.hpp"
#include "kestrom/host/envelopes.hpp"
#include "kestrom/host/frames.hpp"
#include "kestrom/platform/process.hpp"
#include "protocol/prepared_status.hpp"
#include "service/library_watch.hpp"
#include "service/notify.hpp"
#include "service/records.hpp"
#include "service/sync_runtime.hpp"

namespace kestrom::host {
using contracts::json::Value;

namespace {

constexpr std::string_view kStatusNames[] = {"pending",  "installed",      "available",
                                             "stopped",  "removedLocally", "cloudDeleted",
                                             "conflict", "failed",         "recoveryRequired"};

Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

Value millis_or_null(const std::optional<std::int64_t>& millis) {
  return millis ? Value::integer(*millis) : Value();
}

// A folder path as JSON text; one that is not valid Unicode is shown with its bytes replaced, so
// that it never stops the snapshot.
Value path_text(const std::filesystem::path& path) {
  if (auto text = path_to_json_string(path)) return std::move(*text);
  std::string shown;
  for (const unsigned char byte : path.string()) shown += byte < 0x80 ? char(byte) : '?';
  return Value::string(std::move(shown));
}

Value host_json(HostState& state, EngineHandlers& handlers) {
  Value host = Value::object();
  host.set("generation", state.generation ? Value::unsigned_integer(*state.generation) : Value());
  host.set("issuer", Value::string(handlers.issuer()));
  host.set("libraryHome", path_text(state.library_home));
  host.set("managedBy", Value::string(state.managed_by));
  host.set("pid", Value::integer(static_cast<std::int64_t>(platform::current_process_id())));
  host.set("profile", Value::string(state.profile));
  const Value* runtime_id = state.engine_identity.find("runtimeId");
  host.set("runtimeId", runtime_id != nullptr ? *runtime_id : Value());
  host.set("state",
           state.engine.state != nullptr ? path_text(state.engine.state->path()) : Value());
  host.set("temporary", Value::boolean(state.temporary));
  host.set("version", Value::string(std::string(product::kVersion)));
  host.set(
      "admission",
      Value::string(std::string(admission_state_name(state.handover.handover_admission_state()))));
  return host;
}

// The account's sign-in as the credential holds it.
Value account_json(EngineHandlers& handlers) {
  Value account = Value::object();
  HostCredentials* credentials = handlers.sync_runtime().credentials();
  const auto signed_in = handlers.signed_in_now();
  std::optional<CredentialState> copy;
  if (credentials != nullptr) copy = credentials->state_copy();
  // The identity object that `auth.status` gives, so a view can name who is signed in, and its
  // sign-in and vault state: a profile that never signed in does not need to sign in "again",
  // and a passphrase vault must show as one for setup to unlock it.
  Value identity;
  Value status;
  if (credentials != nullptr) status = auth_status_to_json(credentials->auth_status_build());
  if (signed_in) {
    if (const Value* given = status.find("account"); given != nullptr) identity = *given;
  }
  account.set("account", std::move(identity));
  account.set("cleanupUnconfirmed", Value::boolean(copy && copy->cleanup_unconfirmed));
  account.set("deviceId", signed_in ? Value::string(signed_in->device_id) : Value());
  Value::Array scopes;
  if (copy && copy->record && copy->record->credential) {
    for (const auto& scope : copy->record->credential->scopes) {
      scopes.push_back(Value::string(scope));
    }
  }
  account.set("scopes", Value::array(std::move(scopes)));
  const Value* required = status.find("signInRequired");
  account.set("signInRequired", required != nullptr ? *required : Value::boolean(!signed_in));
  for (const char* key : {"vault", "vaultEmpty", "vaultError", "vaultInitialized", "vaultLocked"}) {
    if (const Value* given = status.find(key); given != nullptr) account.set(key, *given);
  }
  account.set("signedIn", Value::boolean(signed_in.has_value()));
  return account;
}

// {"deviceId","name"} of a device of the account.
Value device_identity_json(std::string_view device_id, const std::optional<std::string>& name) {
  Value out = Value::object();
  out.set("deviceId", Value::string(std::string(device_id)));
  out.set("name", text_or_null(name));
  return out;
}

Value pending_revocation_json(EngineHandlers& handlers) {
  HostCredentials* credentials = handlers.sync_runtime().credentials();
  if (credentials == nullptr) return Value();
  const auto shown = credentials->pending_revocations_prune_expired();
  if (!shown) return Value();
  return device_identity_json(shown->device_id, shown->name);
}

Value library_watch_json(HostState& state) {
  std::shared_ptr<LibraryWatch> watch;
  {
    const std::lock_guard guard(state.library_watch_lock);
    watch = state.library_watch;
  }
  if (watch) return library_watcher_state_json(*watch);
  Value out = Value::object();
  out.set("detail", Value());
  out.set("state", Value::string("off"));
  out.set("version", Value());
  return out;
}

Value cloud_skill_status_json(const contracts::CloudSkill& skill) {
  Value out = Value::object();
  out.set("currentRevisionId", Value::string(skill.current_revision_id));
  out.set("deletedAt", text_or_null(skill.deleted_at));
  out.set("displayName", Value::string(skill.metadata.display_name));
  if (skill.link) out.set("link", core::repository_source_value(*skill.link));
  out.set("metadata", metadata_to_json(skill.metadata));
  out.set("owner", owner_json(skill.owner));
  out.set("restoreUntil", text_or_null(skill.restore_until));
  out.set("skillId", Value::string(skill.skill_id));
  out.set("state", Value::string(skill.state));
  if (skill.unresolved_conflicts) {
    out.set("unresolvedConflicts", Value::integer(*skill.unresolved_conflicts));
  }
  out.set("updatedAt", Value::string(skill.updated_at));
  out.set("version", Value::integer(skill.version));
  return out;
}

// The cloud records by skill id, indexed on the first look: only a conflict's item asks, and
// an index of a thousand records made for every snapshot went unused.
class CloudById {
 public:
  explicit CloudById(const std::vector<const contracts::CloudSkill*>& records)
      : records_(records) {}
  const contracts::CloudSkill* find(std::string_view skill_id) {
    if (!indexed_) {
      indexed_ = true;
      for (const contracts::CloudSkill* skill : records_) by_id_.emplace(skill->skill_id, skill);
    }
    const auto found = by_id_.find(skill_id);
    return found == by_id_.end() ? nullptr : found->second;
  }

 private:
  const std::vector<const contracts::CloudSkill*>& records_;
  std::unordered_map<std::string_view, const contracts::CloudSkill*> by_id_;
  bool indexed_ = false;
};

}  // namespace

// What a skill's item holds besides its shown state.
struct SkillItemMarks {
  contracts::SkillStatus shown = contracts::SkillStatus::Pending;
  std::optional<std::string> excluded;
  bool receiving = false;
  // A conflict of a repository-synced skill says why the repository's version was not used.
  std::optional<std::string> conflict_detail;

  bool operator==(const SkillItemMarks&) const = default;
};

namespace {

// `cloud` finds a cloud record by its skill id.
template <typename CloudFind>
SkillItemMarks skill_item_marks(const contracts::SkillState& skill, contracts::SkillStatus shown,
                                const core::SyncStateOverview& overview, CloudFind& cloud) {
  SkillItemMarks marks;
  marks.shown = shown;
  if (!skill.enabled) {
    if (const auto found = overview.exclusions.find(skill.cloud_id);
        found != overview.exclusions.end()) {
      marks.excluded = std::string(core::sync_exclusion_reason_text(found->second));
    }
  }
  // Searched, not walked: a new computer's thousand skills all wait at once.
  marks.receiving =
      std::binary_search(overview.waiting.begin(), overview.waiting.end(), skill.cloud_id);
  if (shown == contracts::SkillStatus::Conflict) {
    if (const contracts::CloudSkill* found = cloud.find(skill.cloud_id);
        found != nullptr && found->link) {
      marks.conflict_detail =
          core::notice_changed_again(found->metadata.display_name, *found->link).message;
    }
  }
  return marks;
}

// The item of a skill whose state is stored as `skill` and shows the status `marks.shown`.
Value skill_sync_status_json(const contracts::SkillState& skill, const SkillItemMarks& marks) {
  const auto status = static_cast<std::size_t>(marks.shown);
  const std::string_view status_name =
      status < std::size(kStatusNames) ? kStatusNames[status] : kStatusNames[0];
  // Only these failures carry a detail a person can act on.
  const bool detail_shown = (skill.failure_code && (*skill.failure_code == "git_checkout" ||
                                                    *skill.failure_code == "unsupported_entry")) ||
                            (!skill.local && marks.shown == contracts::SkillStatus::Available);
  Value local;
  if (skill.local) {
    local = Value::object();
    local.set("localId", Value::string(skill.local->local_id));
    local.set("name", Value::string(skill.local->name));
    local.set("root", Value::string(skill.local->root));
  }
  Value out = Value::object();
  out.set("desiredRevisionId", text_or_null(skill.desired_revision_id));
  out.set("enabled", Value::boolean(skill.enabled));
  out.set("excluded", text_or_null(marks.excluded));
  out.set("failureCode", text_or_null(skill.failure_code));
  Value detail = detail_shown ? text_or_null(skill.failure_detail) : Value();
  if (marks.conflict_detail) detail = Value::string(*marks.conflict_detail);
  out.set("failureDetail", std::move(detail));
  out.set("installedRevisionId", text_or_null(skill.installed_revision_id));
  out.set("local", std::move(local));
  out.set("receiving", Value::boolean(marks.receiving));
  out.set("skillId", Value::string(skill.cloud_id));
  out.set("status", Value::string(std::string(status_name)));
  out.set("version", Value::integer(skill.base.version));
  return out;
}

}  // namespace

// The items of the last snapshot's two skill lists by skill id, each beside what it was made
// from and its written text: an item whose skill shows as it did is taken as it was, so a
// snapshot after a run that changed a few skills of a thousand makes and writes only those few
// again. Each item carries the number of the last build that listed it; the items of skills gone
// from the lists are dropped at the end of the next build.
struct StatusItemsMemo {
  struct SkillItem {
    contracts::SkillState stored;
    SkillItemMarks marks;
    Value item;
    std::shared_ptr<const std::string> text;
    std::uint64_t listed_in = 0;
  };
  struct CloudItem {
    contracts::CloudSkill record;
    Value item;
    std::shared_ptr<const std::string> text;
    std::uint64_t listed_in = 0;
  };
  // The last build's two lists as written, with what besides the document's entries their items
  // were made from: while no write of the document changed any skill's entries since and these
  // stand as they were, every item is as that build made it, and the lists are taken whole.
  struct ListsMade {
    std::shared_ptr<const StatusSyncWritten::ItemTexts> skills;
    std::shared_ptr<const StatusSyncWritten::ItemTexts> cloud;
    core::PersonalExclusions exclusions;
    std::vector<std::string> waiting;
    std::map<std::string, contracts::ReceiveIssue> receive_issues;
    // The skill id of each item, in list order: keys of the memo's tables, which hold an item of
    // every listed skill until a build leaves it out. With `by_id` each entry the items were made
    // from was stored under its skill's id and the ids ascend, each listed once.
    std::vector<const std::string*> skill_ids;
    std::vector<const std::string*> cloud_ids;
    bool by_id = false;
  };
  std::unordered_map<std::string, SkillItem> skills;
  std::unordered_map<std::string, CloudItem> cloud;
  std::uint64_t builds = 0;
  // Where the document stood, stored, as the last build made its items from it: an item of a
  // skill no write of the document changed since is made from what it was made from, and is not
  // compared with it. None when the last build read a document holding changes not stored.
  std::optional<core::PartitionWritePoint> made_at;
  std::optional<ListsMade> lists_made;
};

// The written texts of the items of the sync object's skill lists, in list order: the written
// sync object is put together from them, each item written once, when it was made. With
// `values_left_out` the sync value's two skill lists are left empty, the texts alone hold them.
struct SyncItemTexts {
  bool values_left_out = false;
  std::shared_ptr<const StatusSyncWritten::ItemTexts> skills;
  std::shared_ptr<const StatusSyncWritten::ItemTexts> cloud;
};

namespace {

std::shared_ptr<const std::string> item_text(const Value& item) {
  return std::make_shared<const std::string>(contracts::json::to_json(item));
}

// The item of `skill_id`: the last build's, when `same_as_made` finds it made from what the item
// is made from now, else made now by `make`; kept for the next build either way, marked as listed
// by the build numbered `build` (`listed` counts the items it marked); its key in the memo is
// returned. Looked up and kept in place: moving each of a thousand items into a new table cost
// more than the items' comparisons. Its written text goes to `texts`, and a copy of its value to
// `values` unless the texts alone are asked.
template <typename Item, typename Same, typename Make>
const std::string& memo_item(std::unordered_map<std::string, Item>& memo, std::uint64_t build,
                             std::size_t& listed, const std::string& skill_id,
                             const Same& same_as_made, const Make& make, Value::Array& values,
                             std::vector<std::shared_ptr<const std::string>>& texts,
                             bool values_left_out) {
  const auto take = [&](const Item& item) {
    if (!values_left_out) values.push_back(item.item);
    texts.push_back(item.text);
  };
  auto [found, inserted] = memo.try_emplace(skill_id);
  Item& kept = found->second;
  if (!inserted && kept.listed_in == build) {
    // A skill id listed twice keeps its first item in the memo.
    take(make());
    return found->first;
  }
  if (inserted || !same_as_made(kept)) kept = make();
  kept.listed_in = build;
  ++listed;
  take(kept);
  return found->first;
}

// Drops the items that the build numbered `build` did not list.
template <typename Item>
void memo_unlisted_drop(std::unordered_map<std::string, Item>& memo, std::uint64_t build,
                        std::size_t listed) {
  if (listed == memo.size()) return;
  std::erase_if(memo, [&](const auto& entry) { return entry.second.listed_in != build; });
}

StatusItemsMemo::SkillItem skill_item_make(const contracts::SkillState& skill,
                                           const SkillItemMarks& marks, std::uint64_t listed_in) {
  Value item = skill_sync_status_json(skill, marks);
  auto text = item_text(item);
  return {skill, marks, std::move(item), std::move(text), listed_in};
}

StatusItemsMemo::CloudItem cloud_item_make(const contracts::CloudSkill& record,
                                           std::uint64_t listed_in) {
  Value item = cloud_skill_status_json(record);
  auto text = item_text(item);
  return {record, std::move(item), std::move(text), listed_in};
}

// Whether the ids ascend, each listed once.
bool ids_ascend(const std::vector<const std::string*>& ids) {
  return std::adjacent_find(ids.begin(), ids.end(), [](const std::string* a, const std::string* b) {
           return !(*a < *b);
         }) == ids.end();
}

// The items of the two skill lists, each the memo's when made from what it is made from now, else
// made now; their values go to `skills` and `cloud` unless the texts alone are asked. A skill no
// write of the document changed since the memo's last build (not in `rewritten`) holds the
// entries its item was made from. The overview's lists are read in place from the loaded
// partition (`context`), which nothing changes while the snapshot is built under the engine lock.
void sync_lists_make(StatusItemsMemo& memo, const core::SyncStateOverview& overview,
                     const core::SyncContext* context,
                     const std::optional<std::set<std::string, std::less<>>>& rewritten,
                     SyncItemTexts& texts, Value::Array& skills, Value::Array& cloud,
                     StatusItemsMemo::ListsMade& made) {
  std::vector<const contracts::CloudSkill*> records;
  if (context != nullptr) {
    core::sync_state_overview_cloud_each(
        *context, [&](const contracts::CloudSkill& skill) { records.push_back(&skill); });
  }
  CloudById cloud_by_id(records);
  const std::uint64_t build = ++memo.builds;
  const auto entries_as_made = [&](const std::string& skill_id) {
    return rewritten && !rewritten->contains(skill_id);
  };
  std::size_t skills_listed = 0;
  StatusSyncWritten::ItemTexts skill_texts;
  StatusSyncWritten::ItemTexts cloud_texts;
  if (!texts.values_left_out) skills.reserve(memo.skills.size());
  skill_texts.reserve(memo.skills.size());
  const auto skill_each = [&](const contracts::SkillState& skill, contracts::SkillStatus shown) {
    SkillItemMarks marks = skill_item_marks(skill, shown, overview, cloud_by_id);
    made.skill_ids.push_back(&memo_item(
        memo.skills, build, skills_listed, skill.cloud_id,
        [&](const StatusItemsMemo::SkillItem& was) {
          // A skill without a folder here is shown from its cloud record and its receive failure,
          // which the writes do not name: it is compared.
          return was.marks == marks &&
                 ((skill.local && entries_as_made(skill.cloud_id)) || was.stored == skill);
        },
        [&] { return skill_item_make(skill, marks, 0); }, skills, skill_texts,
        texts.values_left_out));
  };
  if (context != nullptr) core::sync_state_overview_skills_each(*context, skill_each);
  memo_unlisted_drop(memo.skills, build, skills_listed);
  std::size_t cloud_listed = 0;
  if (!texts.values_left_out) cloud.reserve(records.size());
  cloud_texts.reserve(records.size());
  for (const contracts::CloudSkill* skill : records) {
    made.cloud_ids.push_back(&memo_item(
        memo.cloud, build, cloud_listed, skill->skill_id,
        [&](const StatusItemsMemo::CloudItem& was) {
          return entries_as_made(skill->skill_id) || was.record == *skill;
        },
        [&] { return cloud_item_make(*skill, 0); }, cloud, cloud_texts, texts.values_left_out));
  }
  memo_unlisted_drop(memo.cloud, build, cloud_listed);
  texts.skills = std::make_shared<const StatusSyncWritten::ItemTexts>(std::move(skill_texts));
  texts.cloud = std::make_shared<const StatusSyncWritten::ItemTexts>(std::move(cloud_texts));
  made.skills = texts.skills;
  made.cloud = texts.cloud;
  made.by_id = context != nullptr && ids_ascend(made.skill_ids) && ids_ascend(made.cloud_ids) &&
               core::sync_state_overview_keyed_by_id(*context);
}

// The most rewritten skills whose items are made again in the last build's lists.
constexpr std::size_t kRewrittenPatchedLongest = 64;

// The last build's lists with the items of the skills in `rewritten` made again (and kept in the
// memo), when each of those skills is listed where it was: in each list once before and now, or
// not at all. Every other skill's entries are as its items were made from, so its items stand,
// and in their places. False, with the memo as it was, otherwise.
bool sync_lists_patch(StatusItemsMemo& memo, const core::SyncStateOverview& overview,
                      const core::SyncContext& context,
                      const std::set<std::string, std::less<>>& rewritten, SyncItemTexts& texts) {
  StatusItemsMemo::ListsMade& made = *memo.lists_made;
  if (!made.by_id || rewritten.size() > kRewrittenPatchedLongest) return false;
  const auto listed_at = [](const std::vector<const std::string*>& ids,
                            const std::string& id) -> std::optional<std::size_t> {
    const auto found = std::lower_bound(
        ids.begin(), ids.end(), id,
        [](const std::string* listed, const std::string& wanted) { return *listed < wanted; });
    if (found == ids.end() || **found != id) return std::nullopt;
    return static_cast<std::size_t>(found - ids.begin());
  };
  for (const std::string& id : rewritten) {
    bool under_its_id = true;
    const bool listed = core::sync_state_overview_skill_entry(
        context, id, [&](const contracts::SkillState& skill, contracts::SkillStatus) {
          under_its_id = skill.cloud_id == id;
        });
    const contracts::CloudSkill* record = core::sync_state_overview_cloud_record(context, id);
    if (!under_its_id || (record != nullptr && record->skill_id != id) ||
        listed != listed_at(made.skill_ids, id).has_value() ||
        (record != nullptr) != listed_at(made.cloud_ids, id).has_value()) {
      return false;
    }
  }
  // Every record is stored under its id, so a conflict's record is found by its key.
  struct CloudByKey {
    const core::SyncContext& context;
    const contracts::CloudSkill* find(const std::string& skill_id) const {
      return core::sync_state_overview_cloud_record(context, skill_id);
    }
  } cloud_by_key{context};
  std::shared_ptr<StatusSyncWritten::ItemTexts> skills;
  std::shared_ptr<StatusSyncWritten::ItemTexts> cloud;
  for (const std::string& id : rewritten) {
    if (const auto at = listed_at(made.skill_ids, id)) {
      if (!skills) skills = std::make_shared<StatusSyncWritten::ItemTexts>(*made.skills);
      core::sync_state_overview_skill_entry(
          context, id, [&](const contracts::SkillState& skill, contracts::SkillStatus shown) {
            StatusItemsMemo::SkillItem& kept = memo.skills.find(id)->second;
            kept = skill_item_make(skill, skill_item_marks(skill, shown, overview, cloud_by_key),
                                   kept.listed_in);
            (*skills)[*at] = kept.text;
          });
    }
    if (const auto at = listed_at(made.cloud_ids, id)) {
      if (!cloud) cloud = std::make_shared<StatusSyncWritten::ItemTexts>(*made.cloud);
      StatusItemsMemo::CloudItem& kept = memo.cloud.find(id)->second;
      kept = cloud_item_make(*core::sync_state_overview_cloud_record(context, id), kept.listed_in);
      (*cloud)[*at] = kept.text;
    }
  }
  if (skills) made.skills = std::move(skills);
  if (cloud) made.cloud = std::move(cloud);
  texts.skills = made.skills;
  texts.cloud = made.cloud;
  return true;
}

// The overview's lists are read in place from the loaded partition (`context`), which nothing
// changes while the snapshot is built under the engine lock; an idle run's lists are the last
// build's.
Value sync_json(HostState& state, const core::SyncStateOverview& overview,
                const core::SyncContext* context, SyncItemTexts& texts) {
  const bool user_paused = state.user_paused.load();
  Value attached;
  if (overview.attached) {
    attached = Value::object();
    attached.set("accountID", Value::string(overview.attached->first));
    attached.set("deviceID", Value::string(overview.attached->second));
  }
  if (!state.status_items_memo) state.status_items_memo = std::make_shared<StatusItemsMemo>();
  StatusItemsMemo& memo = *state.status_items_memo;
  const std::optional<core::PartitionWritePoint> made_at =
      context != nullptr ? core::sync_partition_write_point(*context) : std::nullopt;
  std::optional<std::set<std::string, std::less<>>> rewritten;
  if (made_at && memo.made_at)
    rewritten = core::sync_skills_rewritten_since(*context, *memo.made_at);
  memo.made_at = made_at;
  const auto* receive_issues =
      context != nullptr ? core::sync_state_overview_receive_issues(*context) : nullptr;
  Value::Array skills;
  Value::Array cloud;
  // Each item of the last build's lists stands but those of the skills rewritten since: a
  // thousand items are not looked at one by one after a run that changed a few skills or none.
  const bool beside_entries_as_made = texts.values_left_out && rewritten &&
                                      receive_issues != nullptr && memo.lists_made &&
                                      memo.lists_made->exclusions == overview.exclusions &&
                                      memo.lists_made->waiting == overview.waiting &&
                                      memo.lists_made->receive_issues == *receive_issues;
  if (beside_entries_as_made && rewritten->empty()) {
    texts.skills = memo.lists_made->skills;
    texts.cloud = memo.lists_made->cloud;
  } else if (!beside_entries_as_made ||
             !sync_lists_patch(memo, overview, *context, *rewritten, texts)) {
    StatusItemsMemo::ListsMade made;
    sync_lists_make(memo, overview, context, rewritten, texts, skills, cloud, made);
    memo.lists_made.reset();
    if (receive_issues != nullptr) {
      made.exclusions = overview.exclusions;
      made.waiting = overview.waiting;
      made.receive_issues = *receive_issues;
      memo.lists_made = std::move(made);
    }
  }
  Value::Array pending;
  for (const auto& operation : overview.pending) {
    pending.push_back(queued_operation_summary_json(operation));
  }
  Value::Array retained;
  for (const auto& operation : overview.retained) {
    retained.push_back(queued_operation_summary_json(operation));
  }
  Value receiving = Value::object();
  receiving.set("enabled", Value::boolean(overview.receiving_enabled));
  if (overview.receiving_failure) {
    receiving.set("failureCode", Value::string(overview.receiving_failure->code));
    receiving.set("failureDetail", Value::string(overview.receiving_failure->detail));
  } else {
    receiving.set("failureCode", Value());
  }
  receiving.set("waiting", Value::unsigned_integer(overview.waiting.size()));
  Value out = Value::object();
  out.set("attached", std::move(attached));
  out.set("paused", Value::boolean(overview.paused || user_paused));
  out.set("userPaused", Value::boolean(user_paused));
  out.set("failureCode", text_or_null(overview.failure_code));
  out.set("lastCompletedAt", millis_or_null(overview.last_completed_at));
  out.set("moreWork", Value::boolean(overview.more_work));
  out.set("nextAttemptAt", millis_or_null(overview.next_attempt_at));
  out.set("skills", Value::array(std::move(skills)));
  out.set("receiving", std::move(receiving));
  out.set("cloud", Value::array(std::move(cloud)));
  out.set("pending", Value::array(std::move(pending)));
  out.set("retained", Value::array(std::move(retained)));
  return out;
}

}  // namespace

namespace {

// (3) and (4) but `offline`: what is read afresh for every snapshot.
Value snapshot_head_build(HostState& state, EngineHandlers& handlers,
                          const core::SyncContext* context) {
  Value snapshot = Value::object();
  snapshot.set("host", host_json(state, handlers));
  snapshot.set("account", account_json(handlers));
  snapshot.set("pendingRevocation", pending_revocation_json(handlers));
  snapshot.set("deviceRecoveryRequired",
               Value::boolean(context != nullptr && context->device_recovery_required));
  snapshot.set("libraryInUse", Value::boolean(state.library_in_use.load()));
  snapshot.set("running", Value::boolean(false));
  snapshot.set("eventCursor", Value::unsigned_integer(state.events.cursor()));
  snapshot.set("session", Value::string(state.session));
  snapshot.set("scheduler", scheduler_status_json(state, handlers.wall_clock()));
  snapshot.set("notifications", notify_state_json(*state.notifications));
  snapshot.set("libraryWatch", library_watch_json(state));
  snapshot.set("groupDetachRequiresRecovery",
               Value::boolean(context != nullptr && context->group_detach_requires_recovery));
  Value settings = Value::object();
  settings.set("removeDeletedFromComputers",
               Value::boolean(state.engine.state != nullptr &&
                              core::remove_deleted_setting(*state.engine.state)));
  snapshot.set("settings", std::move(settings));
  return snapshot;
}

// The written texts of `sync`'s list `name`, when its items were written as they were made.
std::shared_ptr<const StatusSyncWritten::ItemTexts> list_texts(const SyncItemTexts& texts,
                                                               std::string_view name,
                                                               const Value& list) {
  const auto& kept = name == "skills" ? texts.skills : name == "cloud" ? texts.cloud : nullptr;
  if (kept == nullptr) return nullptr;
  return texts.values_left_out || kept->size() == list.as_array().size() ? kept : nullptr;
}

// The sync object in its pieces, and its lists cut into parts as the intake cuts them: each
// part closes before the item that would bring it to the fill limit. None when one part would
// not fit a frame; such a snapshot is sent the long way, which refuses it. The skill lists are
// put together from their items' texts; the whole is the bytes `to_json` writes: members in
// ascending byte order, compact.
std::shared_ptr<StatusSyncWritten> sync_written(const Value& sync, SyncItemTexts& texts) {
  auto written = std::make_shared<StatusSyncWritten>();
  // The item texts of each list by its member's name, each list taken once.
  std::vector<std::pair<std::string_view, std::size_t>> listed;
  const auto listed_at = [&](std::string_view name) -> std::optional<std::size_t> {
    for (const auto& [known, at] : listed) {
      if (known == name) return at;
    }
    return std::nullopt;
  };
  const auto list_add = [&](std::string_view name,
                            std::shared_ptr<const StatusSyncWritten::ItemTexts> items) {
    written->lists.push_back(std::move(items));
    written->part_openings.emplace_back();
    listed.emplace_back(name, written->lists.size() - 1);
    return written->lists.size() - 1;
  };
  std::vector<const contracts::json::Member*> members;
  for (const auto& member : sync.as_object()) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  for (const contracts::json::Member* member : members) {
    StatusSyncWritten::Member& piece = written->members.emplace_back();
    contracts::json::write_json_string(piece.text, member->name);
    piece.text += ':';
    auto kept = member->value.is_array() ? list_texts(texts, member->name, member->value) : nullptr;
    if (kept == nullptr) {
      piece.text += contracts::json::to_json(member->value);
      continue;
    }
    piece.text += '[';
    piece.list = list_add(member->name, std::move(kept));
  }
  // The lists are members of "sync": "sync.skills" is member "skills".
  const auto member_of = [](std::string_view list) { return list.substr(list.find('.') + 1); };
  const auto lists = reply_part_lists("status.snapshot");
  Value emptied = Value::object();
  for (const auto& member : sync.as_object()) {
    const bool in_parts = member.value.is_array() &&
                          std::any_of(lists.begin(), lists.end(), [&](std::string_view list) {
                            return member_of(list) == member.name;
                          });
    emptied.set(member.name, in_parts ? Value::array() : member.value);
  }
  for (const std::string_view name : lists) {
    const Value* list = sync.find(member_of(name));
    if (list == nullptr || !list->is_array()) continue;
    std::optional<std::size_t> taken = listed_at(member_of(name));
    if (!taken) {
      // A list whose items were not written when they were made is written now, each item
      // once, by one writer whose stacks are kept.
      StatusSyncWritten::ItemTexts made;
      std::string item;
      contracts::json::Writer writer(item);
      for (const Value& element : list->as_array()) {
        item.clear();
        writer.value(element);
        made.push_back(std::make_shared<const std::string>(item));
      }
      taken = list_add(member_of(name),
                       std::make_shared<const StatusSyncWritten::ItemTexts>(std::move(made)));
    }
    const std::size_t at = *taken;
    std::string& opening = written->part_openings[at];
    opening = R"(,"part":{"list":)";
    contracts::json::write_json_string(opening, name);
    opening += R"(,"items":[)";
    // A part closes before the item that would bring its items, with their commas, to the fill
    // limit.
    const StatusSyncWritten::ItemTexts& items = *written->lists[at];
    std::size_t held_bytes = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t bytes = items[i]->size();
      if (i != 0 && held_bytes + bytes < kPartFillLimit) {
        ++written->parts.back().count;
        held_bytes += 1 + bytes;
        continue;
      }
      written->parts.push_back({at, i, 1});
      held_bytes = bytes;
    }
  }
  for (std::size_t part = 0; part < written->parts.size(); ++part) {
    // The id and its opening take fewer than 64 bytes.
    if (written->part_tail_size(part) + 64 > kFrameLimit) return nullptr;
  }
  written->lists_empty = contracts::json::to_json(emptied);
  return written;
}

}  // namespace

Value status_snapshot_build(HostState& state, EngineHandlers& handlers) {
  // (1) The claim and the account, with their events.
  handlers.library_account_check(state);
  // (2) One overview for every sync key.
  core::SyncContext* context = handlers.sync_runtime().context();
  const core::SyncStateOverview overview =
      context != nullptr ? core::sync_state_overview(*context, core::OverviewLists::LeftOut)
                         : core::SyncStateOverview{};
  // (3) to (5)
  Value snapshot = snapshot_head_build(state, handlers, context);
  snapshot.set("offline", Value::boolean(overview.failure_code ==
                                         std::optional<std::string>("transport_unavailable")));
  SyncItemTexts texts;
  snapshot.set("sync", sync_json(state, overview, context, texts));
  // (6) The written sync object was an earlier snapshot's.
  {
    const std::lock_guard guard(state.last_status_snapshot_lock);
    state.last_status_snapshot = snapshot;
    state.last_status_sync_written.reset();
  }
  return snapshot;
}

namespace {

// What beside the engine goes into the sync object, as it stands now.
struct SnapshotSurroundings {
  core::SyncContext* context = nullptr;
  std::uint64_t holds = 0;
  bool paused = false;
  std::uint64_t session = 0;
};

SnapshotSurroundings snapshot_surroundings(HostState& state, EngineHandlers& handlers) {
  return {handlers.sync_runtime().context(), state.engine_lock.holds(), state.user_paused.load(),
          state.session_generation.load()};
}

// (2), (5) and (6) for the intake: the sync object built and written now, kept with `head` as
// the last snapshot, and given to the intake, which sends it behind the head it is returned.
// Its skill lists are written from their items' texts and made as no value: the last snapshot
// holds the head alone beside the written object, which last_status_snapshot_copy reads back
// for a caller that wants the whole value. The whole snapshot is built as a value and returned
// when the written object would not fit a frame.
Value snapshot_written_build(HostState& state, const SnapshotSurroundings& now, Value head) {
  core::SyncContext* context = now.context;
  const core::SyncStateOverview overview =
      context != nullptr ? core::sync_state_overview(*context, core::OverviewLists::LeftOut)
                         : core::SyncStateOverview{};
  head.set("offline", Value::boolean(overview.failure_code ==
                                     std::optional<std::string>("transport_unavailable")));
  SyncItemTexts texts;
  texts.values_left_out = true;
  std::shared_ptr<StatusSyncWritten> made =
      sync_written(sync_json(state, overview, context, texts), texts);
  if (!made) {
    SyncItemTexts with_values;
    Value snapshot = head;
    snapshot.set("sync", sync_json(state, overview, context, with_values));
    // (6)
    const std::lock_guard guard(state.last_status_snapshot_lock);
    state.last_status_snapshot = std::move(snapshot);
    state.last_status_sync_written.reset();
    return state.last_status_snapshot;
  }
  made->sync_context = context;
  made->session_generation = now.session;
  made->user_paused = now.paused;
  made->offline = *head.find("offline");
  // (6)
  const std::lock_guard guard(state.last_status_snapshot_lock);
  state.last_status_snapshot = head;
  state.last_status_sync_written = made;
  state.last_status_sync_holds = now.holds;
  prepared_status::give(std::move(made));
  return head;
}

}  // namespace

Value status_snapshot_after_run(HostState& state, EngineHandlers& handlers) {
  if (!prepared_status::offered()) return host::status_snapshot_build(state, handlers);
  // (1)
  handlers.library_account_check(state);
  const SnapshotSurroundings now = snapshot_surroundings(state, handlers);
  // (3) and (4); the run changed what the sync object holds, whatever was written before it.
  Value head = snapshot_head_build(state, handlers, now.context);
  return snapshot_written_build(state, now, std::move(head));
}

Result<Value, HostError> EngineHandlers::status_snapshot_build(HostState& state) {
  if (!prepared_status::offered()) return host::status_snapshot_build(state, *this);
  // For the intake, which sends a written sync object: the one written last when nothing but
  // this snapshot held the engine since, else one written now.
  // (1)
  library_account_check(state);
  const SnapshotSurroundings now = snapshot_surroundings(state, *this);
  std::shared_ptr<const StatusSyncWritten> written;
  std::uint64_t written_holds = 0;
  {
    const std::lock_guard guard(state.last_status_snapshot_lock);
    written = state.last_status_sync_written;
    written_holds = state.last_status_sync_holds;
  }
  const bool unchanged =
      written && written_holds + 1 == now.holds && written->sync_context == now.context &&
      written->user_paused == now.paused && written->session_generation == now.session;
  // (3) and (4)
  Value head = snapshot_head_build(state, *this, now.context);
  if (!unchanged) return snapshot_written_build(state, now, std::move(head));
  head.set("offline", written->offline);
  {
    // (6) The last snapshot takes the new head beside the sync object it holds already.
    const std::lock_guard guard(state.last_status_snapshot_lock);
    state.last_status_sync_holds = now.holds;
    if (state.last_status_snapshot.is_object()) {
      for (const auto& member : head.as_object()) {
        state.last_status_snapshot.set(member.name, member.value);
      }
    }
  }
  prepared_status::give(std::move(written));
  return head;
}

}  // namespace kestrom::host
