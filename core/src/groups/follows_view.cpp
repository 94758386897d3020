// The follows view and its records. Every object is built from a map keyed by member name, so
// its members come out in ascending byte order as host replies are written.
#include "kestrom/core/groups/follows_view.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "groups/merge.hpp"
#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace json = contracts::json;
namespace texts = groups_texts;

using contracts::FollowOperationKind;
using contracts::GroupSkillStatus;
using json::Value;

namespace {

using Members = std::map<std::string, Value>;

// The map is taken by value so that its values can be moved into the reply; the names are map
// keys, hence const, and are copied. Walking the map is what gives the ascending order, so an
// object built around this helper would have to sort its own members.
Value object_of(Members members) {
  Value::Object out;
  out.reserve(members.size());
  for (auto& [name, value] : members) out.push_back({name, std::move(value)});
  return Value::object(std::move(out));
}

// Absent text becomes a JSON null, so the member stays in the reply. A text that is present but
// empty stays a string, which keeps the two apart for the reader.
Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

Value integer_or_null(const std::optional<std::int64_t>& number) {
  return number ? Value::integer(*number) : Value();
}

// A skill counts as stopped when it is excluded itself or when its whole group is. The group's own
// report tests the group set alone, so stopping one skill marks that skill's entry and not the
// group.
bool stopped_here(const GroupExclusions& exclusions, const std::string& group_id,
                  const std::string& skill_id) {
  return exclusions.groups.contains(group_id) || exclusions.skills.contains({group_id, skill_id});
}

// An empty set of choices gives an empty object, not null. The callers write null themselves when
// no choice is recorded, so the two cases stay distinct in the reply.
Value agent_choices_json(const AgentChoices& choices) {
  Members members;
  for (const auto& [agent, on] : choices) members.emplace(agent, Value::boolean(on));
  return object_of(std::move(members));
}

// Two answers only: a kind other than "github" is reported as a repository, so a new kind of link
// falls there until it gets a case of its own.
std::string_view link_source(const contracts::SourceLink& link) {
  return link.kind == "github" ? texts::kLinkSourceGitHub : texts::kLinkSourceRepository;
}

// A save of the skill that produced the group's current revision and superseded a conflict that
// no resolve or discard of the skill names yet: the person's conflicting version is still kept.
bool conflict_kept(const contracts::GroupSkill& skill, const contracts::FollowState& follows) {
  // The search runs from the back of the settled list and stops at the first completed save of
  // this skill. Saves with another outcome are passed over, and an earlier completed save is not
  // considered even when this one fails the tests below.
  const contracts::GroupWrite* save = nullptr;
  for (auto it = follows.settled.rbegin(); it != follows.settled.rend(); ++it) {
    if (it->kind == FollowOperationKind::Save && it->skill_id == skill.skill_id &&
        it->outcome == texts::kOutcomeCompleted) {
      save = &*it;
      break;
    }
  }
  // The save must have produced the revision the group holds now. If it made r5 and the group has
  // since moved to r6, the answer is false whatever the save superseded.
  if (save == nullptr ||
      contracts::group_write_revision_id(*save) != skill.latest.current_revision_id) {
    return false;
  }
  // Both lists are searched, so a resolve or discard still waiting in the queue covers its
  // conflict before it is sent. The outcome of a settled one is not looked at: naming the conflict
  // is enough.
  const auto covered = [&](const std::string& conflict_id) {
    for (const auto* list : {&follows.queue, &follows.settled}) {
      for (const contracts::GroupWrite& write : *list) {
        if ((write.kind != FollowOperationKind::Resolve &&
             write.kind != FollowOperationKind::Discard) ||
            write.skill_id != skill.skill_id) {
          continue;
        }
        // The conflict is named only in the write's JSON body. A body without the member, or with
        // one that is not a string, names nothing, and the search goes on to the next write.
        const Value* named = write.body.find("conflictId");
        if (named != nullptr && named->is_string() && named->as_string() == conflict_id) {
          return true;
        }
      }
    }
    return false;
  };
  // One superseded conflict left unnamed is enough. With c1 and c2 superseded and a discard naming
  // c1 alone, c2 makes this true; a save that superseded nothing falls through to false.
  for (const contracts::GroupConflict& conflict : save->supersedes) {
    if (!covered(conflict.conflict_id)) return true;
  }
  return false;
}

// A lost save the merge will take up, unless the same inputs were already found not to merge.
bool awaits_merge(const contracts::FollowedGroup& group, const contracts::GroupSkill& skill,
                  const GroupReportInputs& inputs) {
  const auto candidate =
      merge_candidate_build(group, skill, skill_group_writes(inputs.follows.queue, skill.skill_id),
                            inputs.editing_permitted);
  // A candidate may exist without a lost save, and such a one is not reported as awaiting a merge.
  if (!candidate || !candidate->lost_save) return false;
  // Without a record of attempts nothing can rule the merge out, so a lost save is reported as
  // waiting.
  if (inputs.merge_attempts == nullptr) return true;
  const auto tried = inputs.merge_attempts->find(skill.skill_id);
  // An earlier attempt rules the merge out only if it was final and both its inputs still match.
  // After a final attempt on hash h1 and revision r1, the pair h1 and r1 gives false, while h1
  // with r2, or h2 with r1, gives true again.
  return tried == inputs.merge_attempts->end() || !tried->second.final ||
         tried->second.installed_hash != candidate->installed_hash ||
         tried->second.group_revision_id != candidate->latest.current_revision_id;
}

Value skill_entry(const contracts::FollowedGroup& group, const contracts::GroupSkill& skill,
                  const GroupReportInputs& inputs, bool may_edit) {
  // emplace keeps the first value given for a name and silently drops a second, so each member
  // must be added once. Code that means to replace a member uses insert_or_assign instead.
  Members m;
  const std::string& display_name = skill.latest.metadata.display_name;
  m.emplace("skillId", Value::string(skill.skill_id));
  m.emplace("installName", Value::string(skill.install_name));
  m.emplace("displayName", Value::string(display_name));
  m.emplace("status", Value::string(std::string(contracts::group_skill_status_text(skill.status))));
  m.emplace("failureCode", text_or_null(skill.failure_code));
  // A linked skill in a revision conflict gets a text built here from its display name and the
  // link's source, in place of the stored detail. All three conditions are needed; an absent
  // failure code compares unequal and takes the stored detail, which may be null.
  if (skill.latest.link && skill.conflict_id && skill.failure_code == texts::kRevisionConflict) {
    m.emplace("failureDetail", Value::string(texts::synced_from_repository(
                                   display_name, link_source(*skill.latest.link))));
  } else {
    m.emplace("failureDetail", text_or_null(skill.failure_detail));
  }
  m.emplace("folder", Value::string(skill.folder));
  m.emplace("generation", Value::integer(skill.generation));
  m.emplace("installedRevisionId",
            skill.base ? Value::string(skill.base->current_revision_id) : Value());
  m.emplace("currentRevisionId", Value::string(skill.latest.current_revision_id));
  m.emplace("conflictId", text_or_null(skill.conflict_id));
  // The base is tested first because the last comparison reads through it. Matching revisions are
  // not enough: base r5 and latest r5 still give false while the status is NeedsAttention or a
  // replaceable hash is set, and base r4 with latest r5 gives false even when Installed.
  const bool up_to_date = skill.base && skill.status == GroupSkillStatus::Installed &&
                          !skill.replaceable_hash &&
                          skill.base->current_revision_id == skill.latest.current_revision_id;
  m.emplace("upToDate", Value::boolean(up_to_date));
  m.emplace("pendingApply", Value::boolean(skill.pending_apply.has_value()));
  m.emplace("awaitsMerge", Value::boolean(awaits_merge(group, skill, inputs)));
  // The two cheap tests come first, so the settled writes are searched only for a person who may
  // edit and a skill that is not retired. For others the member is false even if a conflict is
  // kept.
  m.emplace("conflictKept", Value::boolean(may_edit && skill.status != GroupSkillStatus::Retired &&
                                           conflict_kept(skill, inputs.follows)));
  m.emplace("stopped",
            Value::boolean(stopped_here(inputs.exclusions, group.group_id, skill.skill_id)));
  // Only a choice recorded for this very skill is shown. Null means that there is none; the choice
  // recorded for the group is reported in the group's own member of the same name.
  const auto own = inputs.choices.by_skill.find({group.group_id, skill.skill_id});
  m.emplace("agents",
            own != inputs.choices.by_skill.end() ? agent_choices_json(own->second) : Value());
  // Unlike the optional members above, which are null when absent, this one is left out altogether
  // for a skill without a link. A link without an address still appears, with a null in its place.
  if (skill.latest.link) {
    m.emplace("link",
              object_of({{"source", Value::string(std::string(link_source(*skill.latest.link)))},
                         {"url", text_or_null(skill.latest.link->url)}}));
  }
  return object_of(std::move(m));
}

}  // namespace

std::vector<Value> group_skill_status_entries(const contracts::FollowedGroup& group,
                                              const GroupReportInputs& inputs) {
  // Worked out once for the group and passed to each skill. The permission and the role must both
  // allow editing; a group with no role recorded compares unequal to both roles and so gives
  // false.
  const bool may_edit = inputs.editing_permitted &&
                        (group.role == texts::kRoleOwner || group.role == texts::kRolePublisher);
  std::vector<Value> out;
  out.reserve(group.skills.size());
  for (const auto& [skill_id, skill] : group.skills) {
    out.push_back(skill_entry(group, skill, inputs, may_edit));
  }
  return out;
}

Value followed_group_report(const contracts::FollowedGroup& group,
                            const GroupReportInputs& inputs) {
  Members m;
  m.emplace("groupId", Value::string(group.group_id));
  m.emplace("name", Value::string(group.name));
  m.emplace("visibility", Value::string(group.visibility));
  // Following is derived from the grant and not stored apart, so this member and the next always
  // agree: true comes with an object, false with null.
  m.emplace("following", Value::boolean(group.grant.has_value()));
  m.emplace("follow", group.grant
                          ? object_of({{"followedAt", Value::string(group.grant->followed_at)},
                                       {"generation", Value::integer(group.grant->generation)},
                                       {"version", Value::integer(group.grant->version)}})
                          : Value());
  m.emplace("endedReason", text_or_null(group.ended_reason));
  m.emplace("role", text_or_null(group.role));
  m.emplace("membershipVersion", integer_or_null(group.membership_version));
  m.emplace("headSequence", text_or_null(group.head_sequence));
  m.emplace("appliedSequence", text_or_null(group.applied_sequence));
  m.emplace("folder", text_or_null(group.folder));
  m.emplace("failureCode", text_or_null(group.failure_code));
  const auto choice = inputs.choices.by_group.find(group.group_id);
  m.emplace("agents",
            choice != inputs.choices.by_group.end() ? agent_choices_json(choice->second) : Value());

  // The status value is the index here, so the array must have a place for each status. A new
  // status needs a larger array, or the increment writes past its end, and an entry in the list
  // below, or its count is never reported.
  std::array<std::int64_t, 5> counts{};
  for (const auto& [skill_id, skill] : group.skills)
    ++counts[static_cast<std::size_t>(skill.status)];
  Value cleanup = Value::array();
  for (const contracts::GroupSkill* skill : cleanup_pending_skills(group)) {
    cleanup.as_array().push_back(object_of(
        {{"folder", Value::string(skill->folder)}, {"skillId", Value::string(skill->skill_id)}}));
  }
  Members count_members;
  // A status with no skills is still written, as 0: two Installed and one Retired give 2, 1 and
  // three zeros. The order of this list does not reach the reply, since the map sorts by the
  // status text.
  for (const GroupSkillStatus status :
       {GroupSkillStatus::GettingReady, GroupSkillStatus::Installed, GroupSkillStatus::SavedHere,
        GroupSkillStatus::NeedsAttention, GroupSkillStatus::Retired}) {
    count_members.emplace(std::string(contracts::group_skill_status_text(status)),
                          Value::integer(counts[static_cast<std::size_t>(status)]));
  }
  m.emplace("counts", object_of(std::move(count_members)));
  m.emplace("cleanupPending", std::move(cleanup));
  m.emplace("connection", json::to_value(group.connection));
  Value skills = Value::array();
  // The loop keeps the returned list alive until it ends, so its entries can be moved out instead
  // of copied.
  for (Value& entry : group_skill_status_entries(group, inputs)) {
    skills.as_array().push_back(std::move(entry));
  }
  m.emplace("skills", std::move(skills));
  m.emplace("stopped", Value::boolean(inputs.exclusions.groups.contains(group.group_id)));
  Value stopped_skills = Value::array();
  // These ids come from the exclusions alone and are not matched with the group's skills here, so
  // a reader should not expect a skill entry for each of them.
  for (std::string& skill_id : stopped_group_skills(inputs.exclusions, group.group_id)) {
    stopped_skills.as_array().push_back(Value::string(std::move(skill_id)));
  }
  m.emplace("stoppedSkills", std::move(stopped_skills));
  // Activity is recorded by its opposite: a group is active unless the inactive set names it, so
  // an empty set makes all groups active.
  m.emplace("active", Value::boolean(!inputs.inactive.contains(group.group_id)));
  return object_of(std::move(m));
}

namespace {

// Returns the map and not a finished object, so that callers can still add or replace members
// before object_of fixes them in order.
Members group_write_members(const contracts::GroupWrite& write) {
  Members m;
  m.emplace("operationId", Value::string(write.id));
  m.emplace("kind", Value::string(std::string(contracts::follow_operation_kind_text(write.kind))));
  m.emplace("groupId", Value::string(write.group_id));
  m.emplace("skillId", text_or_null(write.skill_id));
  const std::optional<contracts::EditorAuthority> authority =
      contracts::group_write_authority(write);
  m.emplace("authority", authority ? contracts::editor_authority_to_json(*authority) : Value());
  m.emplace("uncertain", Value::boolean(write.uncertain));
  m.emplace("outcome", text_or_null(write.outcome));
  m.emplace("blocked", text_or_null(write.blocked));
  m.emplace("automatic", Value::boolean(group_write_is_automatic_discard(write)));
  return m;
}

}  // namespace

Value group_write_view(const contracts::GroupWrite& write) {
  return object_of(group_write_members(write));
}

// Appends to the caller's list, so the order of the calls is the order of the rows.
void group_write_view_with_details(const contracts::FollowState& follows,
                                   const contracts::GroupWrite& write, std::vector<Value>& list) {
  Members m = group_write_members(write);
  // A write that ended short of completion shows the refusal stored for its current step.
  if (write.outcome && *write.outcome != texts::kOutcomeCompleted &&
      write.step < write.keys.size()) {
    // Receipts are found by the key of the step the write stopped at: with keys k0 and k1, step 1
    // looks up k1, while step 2 is past the end and was turned away above. No receipt, one of
    // another status, or a body that does not parse leaves the row without details.
    const auto stored = follows.receipts.find(write.keys[write.step]);
    if (stored != follows.receipts.end() && stored->second.status == 0) {
      if (auto details = json::value_from_json(stored->second.body.bytes)) {
        m.insert_or_assign("details", std::move(*details));
      }
    }
  }
  list.push_back(object_of(std::move(m)));
}

std::vector<Value> retained_write_rows(const std::vector<contracts::RetainedGroupWrite>& retained) {
  std::vector<Value> rows;
  rows.reserve(retained.size());
  for (const contracts::RetainedGroupWrite& entry : retained) {
    Members m = group_write_members(entry.write);
    // Whatever the send recorded, the person chose to keep the write: that is what it is now.
    m.insert_or_assign("outcome", Value::string(std::string(texts::kOutcomeRetained)));
    // Only retained rows carry this member; it is null when no hash was kept with the write.
    m.insert_or_assign("localHash", text_or_null(entry.local_hash));
    rows.push_back(object_of(std::move(m)));
  }
  return rows;
}

// The ids and the install name come from the transfer record, while the state and its detail come
// from the local entry around it.
Value transfer_status_view(const contracts::LocalTransfer& local) {
  const contracts::SkillTransfer& transfer = local.transfer;
  return object_of({
      {"operationId", Value::string(transfer.operation_id)},
      {"groupId", Value::string(transfer.group_id)},
      {"groupSkillId", Value::string(transfer.group_skill_id)},
      {"sourceSkillId", Value::string(transfer.source_skill_id)},
      {"installName", Value::string(transfer.install_name)},
      {"state", Value::string(std::string(contracts::local_transfer_state_text(local.state)))},
      {"detail", text_or_null(local.detail)},
  });
}

Value FollowsView::to_json() const {
  // The view is const here, so the items are copied and the same view can be turned into JSON more
  // than once.
  const auto array_of = [](const std::vector<Value>& items) {
    Value array = Value::array();
    for (const Value& item : items) array.as_array().push_back(item);
    return array;
  };
  return object_of({
      {"available", Value::boolean(available)},
      {"editingPermitted", Value::boolean(editing_permitted)},
      {"failureCode", text_or_null(failure_code)},
      {"transferFailure", text_or_null(transfer_failure)},
      {"summarizedAt", integer_or_null(summarized_at)},
      {"groups", array_of(groups)},
      {"writes", array_of(writes)},
      {"transfers", array_of(transfers)},
  });
}

FollowsView group_local_state_load(SyncContext& context) {
  FollowsView view;
  view.available = context.group_sync_enabled;
  view.editing_permitted = context.group_editing_permitted;
  // With no partition loaded only the two flags above are set and the rest keeps its defaults. The
  // check must come before the partition is dereferenced below.
  if (!context.partition) return view;
  // Read only, so that its count of changes stays as the last commit left it: the view is asked
  // for after every person's run, and the next run's begin then keeps the document without
  // comparing every entry.
  const contracts::Partition& partition = *std::as_const(context.partition);
  const contracts::FollowState& follows = partition.follows;
  const GroupStateOwner owner{context.issuer, partition.account.account_id};
  // Each of the three reads below may fail without failing the view. What could not be read stays
  // empty, so the report then shows groups and skills as not stopped, agents as null, or groups as
  // active.
  GroupExclusions exclusions;
  if (auto read = sync_exclusions_read(context, context.issuer, owner.account_id)) {
    exclusions = std::move(*read);
  }
  GroupAgentChoices choices;
  if (auto read = group_agent_choices_read(context.engine.store(), owner)) {
    choices = std::move(*read);
  }
  std::set<std::string> inactive;
  if (auto read = group_inactive_list(context.engine.store(), owner)) inactive = std::move(*read);

  view.failure_code = follows.failure_code;
  view.transfer_failure = follows.transfer_failure;
  view.summarized_at = follows.summarized_at;
  // Built after the reads above so that it takes their results. The attempts are passed by
  // pointer, so the inputs must not outlive the context.
  const GroupReportInputs inputs{follows,
                                 exclusions,
                                 choices,
                                 inactive,
                                 context.group_editing_permitted,
                                 &context.group_merge_attempts};
  for (const auto& [group_id, group] : follows.groups) {
    view.groups.push_back(followed_group_report(group, inputs));
  }
  // The writes go into one list in three runs: the queue in its own order, then settled writes
  // from the back, then the retained ones.
  for (const contracts::GroupWrite& write : follows.queue) {
    group_write_view_with_details(follows, write, view.writes);
  }
  // Counts settled rows only, so a long queue takes no room from them. The limit is tested before
  // each row: with fewer settled writes than the limit all are shown, otherwise those nearest the
  // end of the list.
  std::size_t listed = 0;
  for (auto it = follows.settled.rbegin();
       it != follows.settled.rend() && listed < kFollowsViewSettledWrites; ++it, ++listed) {
    group_write_view_with_details(follows, *it, view.writes);
  }
  // Retained writes are added without a limit and without refusal details.
  for (Value& row : retained_write_rows(follows.retained)) view.writes.push_back(std::move(row));
  for (const auto& [key, transfer] : follows.transfers) {
    view.transfers.push_back(transfer_status_view(transfer));
  }
  return view;
}

}  // namespace kestrom::core
