// The account's transfer list. Order of a read, page by page:
// 1. one page is taken from the run's budget before it is asked for;
// 2. the page is checked whole before any item is recorded, so a broken page records nothing;
// 3. the items are recorded, the cursor moves past the last one recorded, and the partition is
//    committed before the next page is asked for: a kill between pages reads on from the
//    committed cursor and records nothing twice (an item already held is known).
#include "groups/transfers.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "groups/texts.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/agents.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
using contracts::LocalTransferState;

namespace {

// Canonical decimal texts compared as numbers: the shorter is the smaller.
bool sequence_less(std::string_view a, std::string_view b) {
  // Comparing as plain text would put "10" before "9". Length decides first, and equal lengths
  // compare digit by digit, which holds only without leading zeros.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Only moves count: a copy leaves its source with the account. A body without a readable source id
// gives false, not an error.
bool move_names_source(const contracts::GroupWrite& write, std::string_view source_skill_id) {
  if (write.kind != contracts::FollowOperationKind::Move) return false;
  const contracts::json::Value* source = write.body.find("source");
  const contracts::json::Value* skill = source ? source->find("skillId") : nullptr;
  return skill != nullptr && skill->is_string() && skill->as_string() == source_skill_id;
}

// Stops a read early: records why, and the read is not complete.
Result<bool, SyncError> transfers_stopped(SyncContext& context, std::string failure) {
  // Set before anything that can fail, so the list does not count as complete even when the load
  // or commit returns an error. The commit below also saves items and a cursor the caller has
  // already put into the partition.
  context.transfers_complete = false;
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  partition->follows.transfer_failure = std::move(failure);
  KESTROM_TRY(sync_commit(context));
  return false;
}

class EngineTransferList final : public TransferList {
 public:
  Result<bool, SyncError> transfers_fetch(SyncContext& context) override {
    // The qualified name is needed: inside the class, the unqualified one finds this member and
    // would call itself without end.
    return core::transfers_fetch(context);
  }
};

}  // namespace

Result<void, SyncError> transfer_page_check(const contracts::SkillTransferPage& page,
                                            const std::optional<std::string>& after,
                                            std::size_t limit) {
  for (const contracts::SkillTransfer& item : page.items) {
    if (auto checked = contracts::skill_transfer_check(item); !checked) {
      return unexpected(SyncError::protocol(std::move(checked).error()));
    }
  }
  // Starting from the cursor makes the first item prove that it lies past what was already read.
  // The order is strict: after "41", the items "42", "42" fail at the second one.
  const std::string* previous = after ? &*after : nullptr;
  for (const contracts::SkillTransfer& item : page.items) {
    if (previous != nullptr && !sequence_less(*previous, item.sequence)) {
      return unexpected(SyncError::protocol(std::string(texts::kTransferPageOrder)));
    }
    previous = &item.sequence;
  }
  // A page that promises more must hold items and name its last one as the next cursor. Otherwise
  // transfers_fetch could ask from the same place again or skip items. A last page may be empty.
  const bool sized = page.next_after ? !page.items.empty() && page.items.size() <= limit &&
                                           *page.next_after == page.items.back().sequence
                                     : page.items.size() <= limit;
  if (!sized) return unexpected(SyncError::protocol(std::string(texts::kTransferPage)));
  return {};
}

void settled_transfers_prune(contracts::Partition& partition) {
  contracts::FollowState& follows = partition.follows;
  // Without a cursor no entry counts as passed, so nothing may be removed.
  if (!follows.transfer_after) return;
  const std::string& cursor = *follows.transfer_after;
  std::erase_if(follows.transfers, [&](const auto& entry) {
    const contracts::LocalTransfer& local = entry.second;
    // With the cursor at "20", an entry at "20" may go but one at "21" stays: the next read would
    // bring it back as Pending and lose its settled state.
    if (sequence_less(cursor, local.transfer.sequence)) return false;
    switch (local.state) {
      case LocalTransferState::Pending:
        return false;
      case LocalTransferState::Adopted:
        return true;
      // While the source skill is still mapped, a read from a reset cursor would find that it
      // concerns this computer and record it as Pending again, so the entry must stay.
      case LocalTransferState::KeptHere:
        return !partition.mappings.contains(local.transfer.source_skill_id);
    }
    return false;
  });
}

// False means only that the map is full. True covers recorded, already held and passed-over items
// alike, so the caller may move its cursor past them.
bool transfer_record(SyncContext& context, const contracts::SkillTransfer& transfer) {
  if (!context.partition) return true;
  contracts::Partition& partition = *context.partition;
  contracts::FollowState& follows = partition.follows;
  // A held entry keeps its state: reading the list again after a cursor reset must not turn an
  // Adopted or KeptHere entry back to Pending.
  if (follows.transfers.contains(transfer.group_skill_id)) return true;
  const auto moved_here = [&](const contracts::GroupWrite& write) {
    return move_names_source(write, transfer.source_skill_id);
  };
  // A move sent from here is recognised by its write, even if the mapping is gone. A move made
  // elsewhere is recognised by the mapping this computer still has.
  const bool concerns_here =
      std::any_of(follows.queue.begin(), follows.queue.end(), moved_here) ||
      std::any_of(follows.settled.begin(), follows.settled.end(), moved_here) ||
      partition.mappings.contains(transfer.source_skill_id);
  if (!concerns_here) return true;
  // A full map would stall every later install of a moved skill: settled entries the cursor
  // has passed make room first.
  if (follows.transfers.size() >= kTransfersLimit) settled_transfers_prune(partition);
  // Pruning may free nothing, so the size is tested again. During a read the stored cursor still
  // stands before the current page, which keeps that page's items out of the pruning.
  if (follows.transfers.size() >= kTransfersLimit) return false;
  follows.transfers.emplace(transfer.group_skill_id,
                            contracts::LocalTransfer{transfer, LocalTransferState::Pending, {}});
  return true;
}

// True means the list was read to its end. False means the read stopped early, with the reason in
// transfer_failure. An error is one that ends the run, or a failed load or commit.
Result<bool, SyncError> transfers_fetch(SyncContext& context) {
  const GenerationGuard guard{*context.generation, context.generation->load()};
  for (;;) {
    if (context.transfer_page_budget == 0) {
      return transfers_stopped(context, std::string(texts::kTransferIncomplete));
    }
    --context.transfer_page_budget;
    KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
    // A copy, because the page check needs the cursor the request was made with, after a call
    // during which the partition may change.
    const std::optional<std::string> after = partition->follows.transfer_after;
    std::vector<std::pair<std::string, std::string>> query{
        {"limit", std::to_string(kTransferPageLimit)}};
    if (after) query.emplace_back("after", *after);

    // The lambda gathers request, parse, generation and page check failures into one result, since
    // the macros return from the lambda only. They are sorted out once, below.
    auto page = [&]() -> Result<contracts::SkillTransferPage, SyncError> {
      KESTROM_TRY_ASSIGN(const std::string body,
                         service_get(context, texts::kAccountTransfersPath, query));
      auto read = contracts::skill_transfer_page_from_json(body);
      if (!read) return unexpected(SyncError::protocol(read.error().display()));
      if (!guard.holds()) return unexpected(SyncError::paused());
      KESTROM_TRY(transfer_page_check(*read, after, kTransferPageLimit));
      return std::move(*read);
    }();
    if (!page) {
      if (follows_error_ends_run(page.error())) return unexpected(std::move(page).error());
      // Comes before transfers_stopped, which commits: a run whose generation has passed must not
      // write its failure into the partition.
      if (!guard.holds()) return unexpected(SyncError::paused());
      return transfers_stopped(context, sync_error_code(page.error()));
    }

    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    std::optional<std::string> cursor;
    for (const contracts::SkillTransfer& item : page->items) {
      if (!transfer_record(context, item)) {
        // If items 5 and 6 were recorded and 7 found no room, the cursor becomes 6 and the next
        // read starts at 7. If the first item already fails, the old cursor stays.
        if (cursor) partition->follows.transfer_after = *cursor;
        return transfers_stopped(context, std::string(texts::kTransferLimit));
      }
      cursor = item.sequence;
    }
    if (cursor) partition->follows.transfer_after = *cursor;
    if (page->next_after) {
      KESTROM_TRY(sync_commit(context));
      continue;
    }
    // Cleared only after the last page, so an earlier failure stays visible while pages are still
    // being read.
    partition->follows.transfer_failure.reset();
    KESTROM_TRY(sync_commit(context));
    // Follows the commit, so a failed commit does not mark the list as complete.
    context.transfers_complete = true;
    return true;
  }
}

// Changes only the loaded partition; the caller has to commit. A group skill id without an entry
// still has its adoption failure removed.
void transfer_keep_here(SyncContext& context, std::string_view group_skill_id,
                        std::string_view reason) {
  if (!context.partition) return;
  contracts::FollowState& follows = context.partition->follows;
  follows.adoption_failures.erase(std::string(group_skill_id));
  const auto found = follows.transfers.find(std::string(group_skill_id));
  if (found == follows.transfers.end()) return;
  found->second.state = LocalTransferState::KeptHere;
  found->second.detail = texts::kept_here_detail(reason);
}

// Everything that can fail comes before the first change, so an error leaves the partition as it
// was. No folder is moved and nothing is committed here.
Result<void, SyncError> transfer_adopt(contracts::Partition& partition, std::string_view group_id,
                                       std::int64_t follow_generation,
                                       const contracts::SkillTransfer& transfer,
                                       const contracts::GroupHead& head,
                                       const std::filesystem::path& source_folder) {
  if (auto text = path_to_text(source_folder); !text) return as_sync_failure(std::move(text));
  contracts::FollowState& follows = partition.follows;
  const auto group = follows.groups.find(std::string(group_id));
  // The adopted skill lives where the group places its skills, the group folder joined with
  // the skill id, which the partition's bounds check holds every group skill to.
  if (group == follows.groups.end() || !group->second.folder) {
    return unexpected(SyncError::protocol(std::string(texts::kFollowedGroup)));
  }
  auto folder = path_to_text(std::filesystem::path(*group->second.folder) / head.skill_id);
  if (!folder) return as_sync_failure(std::move(folder));
  // With the mapping gone, the skill is no longer tracked as a personal one; the group skill built
  // below takes its place.
  partition.mappings.erase(transfer.source_skill_id);
  if (const auto found = follows.transfers.find(transfer.group_skill_id);
      found != follows.transfers.end()) {
    found->second.state = LocalTransferState::Adopted;
    found->second.detail.reset();
  }
  follows.adoption_failures.erase(transfer.group_skill_id);
  // The group may have moved on since the transfer. If H1 was moved and the head is now H2, the
  // base stays empty and the status is GettingReady. If both are H1, the head becomes the base and
  // the skill is Installed.
  const bool same_content = head.bundle_hash == transfer.bundle_hash;
  contracts::GroupSkill skill;
  skill.skill_id = head.skill_id;
  skill.install_name = head.install_name;
  skill.folder = std::move(*folder);
  skill.latest = head;
  if (same_content) skill.base = head;
  // The transfer's hash, not the head's: it describes the content that was moved, which may differ
  // from the latest version.
  skill.local_hash = transfer.bundle_hash;
  skill.generation = follow_generation;
  skill.status = same_content ? contracts::GroupSkillStatus::Installed
                              : contracts::GroupSkillStatus::GettingReady;
  group->second.skills.insert_or_assign(head.skill_id, std::move(skill));
  return {};
}

// The next read starts at the beginning of the list. Entries already held keep their state,
// because transfer_record passes over them.
void transfer_cursor_reset(SyncContext& context) {
  if (context.partition) context.partition->follows.transfer_after.reset();
}

TransferList& engine_transfer_list() {
  // Stateless, so one instance serves every context.
  static EngineTransferList list;
  return list;
}

}  // namespace kestrom::core
