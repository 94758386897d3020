// The group methods of the host: the directory and the account's memberships, one group's record,
// the collections summary and the collection stop, the followed groups' state, following and
// unfollowing, the per-group and per-skill agent and activity switches, stopping and including a
// group here, letting a blocked change go, sharing a skill's edit, and the personal copy review.
// Each arm reads its parameters in the documented order, calls one engine operation and answers
// one object; every rule about groups is the engine's.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/groups.hpp"
#include "kestrom/host/params.hpp"
#include "service/engine_handlers.hpp"
#include "service/group_arms.hpp"
#include "service/records.hpp"
#include "service/sync_methods.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
using contracts::json::Value;

namespace {

// Carries an engine result over to the host's error type, so that the arms can use KESTROM_TRY on
// engine calls. The value is moved through unchanged.
template <typename T>
Result<T, HostError> from_sync(Result<T, core::SyncError> result) {
  if (!result) return unexpected(host_error_from_sync(std::move(result.error())));
  // A void result has no value to move, and the other branch would not compile for it; `if
  // constexpr` drops that branch.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The methods that change what this computer follows refuse before reading anything while the
// service does not offer group sync.
Result<void, HostError> group_sync_required(ArmContext& context) {
  // Having no sync context counts the same as a service without group sync, so these methods
  // answer "unsupported" and not a sign-in error. Following, unfollowing, the agent and activity
  // switches and sharing call this first; stopping, including and letting a change go do not.
  core::SyncContext* sync = context.handlers.sync_runtime().context();
  if (sync == nullptr || !sync->group_sync_enabled) {
    return unexpected(host_error(texts::kUnsupportedCode, texts::kGroupsNotAvailable));
  }
  return {};
}

// The reply of the groups.follows family: the followed groups as this computer holds them, or
// the empty state when there is no sync context yet.
Value follow_status(ArmContext& context) {
  core::SyncContext* sync = context.handlers.sync_runtime().context();
  // A default view gives the reply its usual type without a sign-in, so a caller does not have to
  // handle an error for a plain question.
  if (sync == nullptr) return core::FollowsView{}.to_json();
  return core::group_local_state_load(*sync).to_json();
}

// A value of the wrong type is treated as absent and raises no error. An empty string is still a
// value and is passed on as one.
std::optional<std::string> optional_text(const Value& params, std::string_view name) {
  const Value* value = params.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// "agents": an array of the agents a group skill can be switched for; each listed one is on and
// every other one off.
Result<core::AgentChoices, HostError> group_agents_param(const Value& params) {
  // The engine's list serves both for the check and for the error text, so the two cannot
  // disagree.
  const std::vector<std::string> choosable = core::choosable_agent_ids();
  const Value* agents = params.find("agents");
  if (agents == nullptr || !agents->is_array()) {
    std::string listed;
    for (const auto& id : choosable) {
      // Puts each id in quotes, with a comma before all but the first: ids a and b give "a", "b".
      listed += (listed.empty() ? "\"" : ", \"") + id + "\"";
    }
    return unexpected(refused_owned(
        fmt::format(fmt::runtime(texts::kGroupAgentsRequired), fmt::arg("agents", listed))));
  }
  core::AgentChoices choices;
  // Every choosable agent gets an entry, off at first. The map's keys then double as the list of
  // accepted names, and an empty "agents" array switches all of them off.
  for (const auto& id : choosable) choices[id] = false;
  for (const Value& element : agents->as_array()) {
    // An element that is not a string becomes the empty text and goes through the same check as an
    // unknown name.
    const std::string text = element.is_string() ? std::string(element.as_string()) : std::string();
    // This test has to come before the assignment below, because operator[] would add an unknown
    // name to the map. A name listed twice only sets the same entry again.
    if (!choices.contains(text)) {
      return unexpected(
          refused_owned(fmt::format(fmt::runtime(texts::kUnknownAgent), fmt::arg("agent", text))));
    }
    choices[text] = true;
  }
  return choices;
}

// There is no default: a missing "active", the text "true" or the number 1 are all refused, so a
// switch is never guessed.
Result<core::GroupActivity, HostError> active_param(const Value& params) {
  const Value* value = params.find("active");
  if (value == nullptr || !value->is_bool()) return unexpected(refused(texts::kActiveBoolean));
  return value->as_bool() ? core::GroupActivity::Active : core::GroupActivity::Inactive;
}

// The shared ending of the four agent and activity switches: an engine error becomes a host error,
// otherwise the followed groups after the change are the reply.
ArmResult follows_after(Result<core::FollowsView, core::SyncError> done) {
  KESTROM_TRY_ASSIGN(auto view, from_sync(std::move(done)));
  return view.to_json();
}

// Called after the engine operation has succeeded, so the status read here already reflects it.
ArmResult operation_with_status(ArmContext& context, std::string operation_id) {
  Value out = Value::object();
  out.set("operationId", Value::string(std::move(operation_id)));
  out.set("status", follow_status(context));
  return out;
}

// What the review stored for its apply: the identity it was made for, the entry and the bundle
// hash the folder held.
Value placed_record(const core::GroupPersonalCopyReview& review) {
  // The key names here are read back by group_personal_copy_apply through placed_text, so both
  // places have to change together. "bundleHash" appears twice on purpose: inside "entry" it is
  // the entry's own hash, outside it is the review's.
  Value entry = Value::object();
  entry.set("bundleHash", Value::string(review.entry.bundle_hash));
  entry.set("installName", Value::string(review.entry.install_name));
  entry.set("path", Value::string(review.entry.path));
  entry.set("revisionId", Value::string(review.entry.revision_id));
  entry.set("skillId", Value::string(review.entry.skill_id));
  Value out = Value::object();
  out.set("accountId", Value::string(review.account.account_id));
  out.set("bundleHash", Value::string(review.bundle_hash));
  out.set("deviceId", Value::string(review.account.device_id));
  out.set("entry", std::move(entry));
  return out;
}

// A key that is missing or not a string reads as the empty text, so a key renamed on one side only
// would show up as an empty field and not as an error here.
std::string placed_text(const Value& record, std::string_view name) {
  const Value* value = record.find(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The groups side of operation.apply for a reviewed personal copy, on the host's sync context.
class EngineGroupPersonalCopies final : public GroupPersonalCopies {
 public:
  // Keeps the runtime and not its sync context, because the context may come and go between a
  // review and its apply.
  explicit EngineGroupPersonalCopies(std::shared_ptr<SyncRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  Result<GroupPersonalCopy, HostError> group_personal_copy_apply(
      core::EngineState&, const std::filesystem::path&,
      const GroupPersonalCopyRequest& request) override {
    // Asked for at each apply, so signing out after the review leads to the sign-in error.
    core::SyncContext* sync = runtime_->context();
    if (sync == nullptr)
      return unexpected(host_error(texts::kSignInRequiredCode, texts::kSignInFirst));
    core::GroupPersonalCopyReview review;
    // The identity is the one stored with the review and not the one signed in now, so the engine
    // is told for whom the copy was reviewed.
    review.account.account_id = placed_text(request.placed, "accountId");
    review.account.device_id = placed_text(request.placed, "deviceId");
    review.group_id = request.group_id;
    review.collection_id = request.collection_id;
    review.name = request.name;
    review.bundle_hash = placed_text(request.placed, "bundleHash");
    // Without an "entry" the fields keep their defaults, and the engine is still the one to decide
    // on the result.
    if (const Value* entry = request.placed.find("entry"); entry != nullptr) {
      review.entry.skill_id = placed_text(*entry, "skillId");
      review.entry.revision_id = placed_text(*entry, "revisionId");
      review.entry.install_name = placed_text(*entry, "installName");
      review.entry.path = placed_text(*entry, "path");
      review.entry.bundle_hash = placed_text(*entry, "bundleHash");
    }
    // Both agents are written explicitly, on or off, so neither is left out of the map.
    core::AgentChoices agents;
    agents["claude"] = request.claude;
    agents["codex"] = request.codex;
    KESTROM_TRY_ASSIGN(auto added,
                       from_sync(core::group_personal_copy_apply(*sync, review, agents)));
    return GroupPersonalCopy{std::move(added.local_id), std::move(added.folder)};
  }

 private:
  // Shared ownership keeps the runtime alive for as long as this object is held.
  std::shared_ptr<SyncRuntime> runtime_;
};

// One arm for both: the method name chooses the call.
enum class FollowChange { Follow, Unfollow };
enum class ExclusionChange { Stop, Include };

// The request only queues the change: the follows run of the next sync run sends it, so the
// request never waits on the service, and a second change of the group meanwhile is refused
// while the first is on its way.
class FollowChangeLeftToTheRun final : public core::GroupWriteSender {
 public:
  // Takes the place of a sender that talks to the service. Success only tells the engine that
  // nothing went wrong; it does not mean that the service has the change.
  Result<void, core::SyncError> group_write_send(
      core::SyncContext&, std::string_view,
      std::span<const contracts::FollowOperationKind>) override {
    return {};
  }
};

// The shared body of follow and unfollow. The checks run in a fixed order: group sync offered,
// then "groupId", then the sync context; the first that fails gives the error.
ArmResult follow_change_arm(ArmContext& context, const Value& params, FollowChange change) {
  KESTROM_TRY(group_sync_required(context));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  FollowChangeLeftToTheRun queued_only;
  // The change is queued before the sync run is requested, so that run can find it. The answer to
  // the run request is dropped on purpose: the change is already queued, and a later run can send
  // it.
  KESTROM_TRY_ASSIGN(auto operation_id,
                     from_sync(change == FollowChange::Follow
                                   ? core::follow_group(*sync, group_id, queued_only)
                                   : core::unfollow_group(*sync, group_id, queued_only)));
  (void)HostStateServices(context.host)
      .sync_run_request(SyncTrigger::Manual, context.host.session_generation.load());
  return operation_with_status(context, std::move(operation_id));
}

// The shared body of stop and include. Unlike follow_change_arm it needs no group sync, asks for
// no sync run and answers without an operation id, since the choice concerns this computer.
ArmResult exclusion_change_arm(ArmContext& context, const Value& params, ExclusionChange change) {
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  // Optional: with a skill the call concerns that skill, without one the group as a whole.
  const std::optional<std::string> skill_id = optional_text(params, "skillId");
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY(from_sync(change == ExclusionChange::Stop
                            ? core::group_follow_stop(*sync, group_id, skill_id)
                            : core::group_follow_include(*sync, group_id, skill_id)));
  return follow_status(context);
}

}  // namespace

// Hands the implementation out behind its interface, since the class itself is local to this unit.
std::shared_ptr<GroupPersonalCopies> engine_group_personal_copies_new(
    std::shared_ptr<SyncRuntime> runtime) {
  return std::make_shared<EngineGroupPersonalCopies>(std::move(runtime));
}

ArmResult arm_groups_memberships(ArmContext& context, const Value&) {
  // Here a missing sync context is an error, whereas the status and follows arms answer with an
  // empty state.
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(auto memberships, from_sync(core::group_memberships_list(*sync)));
  Value out = Value::object();
  out.set("memberships", Value::array(std::move(memberships)));
  return out;
}

ArmResult arm_groups_directory(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto resource, param_required_str(params, "resource"));
  // Left out for the first page; later calls pass the "nextCursor" of the page before.
  const std::optional<std::string> cursor = optional_text(params, "cursor");
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(auto page, from_sync(core::group_directory_page(*sync, resource, cursor)));
  Value out = Value::object();
  out.set("items", Value::array(std::move(page.items)));
  // The key is always present. On the last page it holds an empty Value, which tells the caller to
  // stop asking.
  out.set("nextCursor", page.next_cursor ? Value::string(std::move(*page.next_cursor)) : Value());
  return out;
}

ArmResult arm_groups_group(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY_ASSIGN(auto group, from_sync(core::group_detail_fetch(*sync, group_id)));
  Value out = Value::object();
  // The engine's record is passed on as it is, under one key.
  out.set("group", std::move(group));
  return out;
}

ArmResult arm_groups_status(ArmContext& context, const Value&) {
  // Read from the runtime directly and not through sync_context_for_arm, so that the status can be
  // asked without a sign-in.
  core::SyncContext* sync = context.handlers.sync_runtime().context();
  if (sync == nullptr) return core::GroupStatusView{}.to_json();
  return core::group_status_view(*sync).to_json();
}

ArmResult arm_groups_stop_locally(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto ids, param_group_collection_ids(params));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // The engine's answer carries nothing but success, so the reply is a fixed "stopped": true that
  // is reached only when this call worked.
  KESTROM_TRY(from_sync(core::group_collection_stop(*sync, ids.group_id, ids.collection_id)));
  Value out = Value::object();
  out.set("stopped", Value::boolean(true));
  return out;
}

ArmResult arm_groups_follows(ArmContext& context, const Value&) { return follow_status(context); }

ArmResult arm_groups_follow(ArmContext& context, const Value& params) {
  return follow_change_arm(context, params, FollowChange::Follow);
}

ArmResult arm_groups_unfollow(ArmContext& context, const Value& params) {
  return follow_change_arm(context, params, FollowChange::Unfollow);
}

ArmResult arm_groups_follow_agents_set(ArmContext& context, const Value& params) {
  KESTROM_TRY(group_sync_required(context));
  // Read before "groupId", so when both are wrong the caller hears about the agents. The other
  // switches keep the same order, with their value first and the ids after it.
  KESTROM_TRY_ASSIGN(const auto agents, group_agents_param(params));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // The choices cover every choosable agent, so the call replaces the group's earlier set and does
  // not add to it.
  return follows_after(core::followed_group_agents_set(*sync, group_id, agents));
}

ArmResult arm_groups_follow_active_set(ArmContext& context, const Value& params) {
  KESTROM_TRY(group_sync_required(context));
  KESTROM_TRY_ASSIGN(const auto activity, active_param(params));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  return follows_after(core::group_active_set(*sync, group_id, activity));
}

ArmResult arm_groups_skill_agents_set(ArmContext& context, const Value& params) {
  KESTROM_TRY(group_sync_required(context));
  KESTROM_TRY_ASSIGN(const auto agents, group_agents_param(params));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // As for the group, but for one skill: agents that are not listed are switched off for this
  // skill.
  return follows_after(core::group_skill_agents_set(*sync, group_id, skill_id, agents));
}

ArmResult arm_groups_skill_active_set(ArmContext& context, const Value& params) {
  KESTROM_TRY(group_sync_required(context));
  KESTROM_TRY_ASSIGN(const auto activity, active_param(params));
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  return follows_after(core::group_skill_active_set(*sync, group_id, skill_id, activity));
}

ArmResult arm_groups_follow_stop(ArmContext& context, const Value& params) {
  return exclusion_change_arm(context, params, ExclusionChange::Stop);
}

ArmResult arm_groups_follow_include(ArmContext& context, const Value& params) {
  return exclusion_change_arm(context, params, ExclusionChange::Include);
}

ArmResult arm_groups_operations_retain(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto operation_id, param_required_str(params, "operationId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  KESTROM_TRY(from_sync(core::group_write_retain(*sync, operation_id)));
  // The id is copied because the reply needs a string of its own. It is the id the caller sent, so
  // the reply can be matched to the request.
  return operation_with_status(context, std::string(operation_id));
}

ArmResult arm_groups_skill_share(ArmContext& context, const Value& params) {
  KESTROM_TRY(group_sync_required(context));
  // Only the boolean true confirms. A missing value, false or the text "true" ends here, before
  // the ids are read and before the engine is called.
  if (const Value* confirmed = params.find("affectsGroup");
      confirmed == nullptr || *confirmed != Value::boolean(true)) {
    return unexpected(host_error(texts::kConfirmationRequiredCode, texts::kShareConfirm));
  }
  KESTROM_TRY_ASSIGN(const auto group_id, param_required_str(params, "groupId"));
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // Sharing goes through no sender of its own and asks for no sync run here, unlike
  // follow_change_arm; the returned id names the engine's operation.
  KESTROM_TRY_ASSIGN(auto operation_id,
                     from_sync(core::group_skill_share(*sync, group_id, skill_id)));
  return operation_with_status(context, std::move(operation_id));
}

ArmResult arm_review_group_personal_copy(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto ids, param_group_collection_ids(params));
  // Both agents are on unless the request says otherwise. An "agents" value that is not an array
  // leaves this default; an array is parsed, and a bad one is an error.
  ClaudeCodex chosen{true, true};
  if (const Value* agents = params.find("agents"); agents != nullptr && agents->is_array()) {
    KESTROM_TRY_ASSIGN(chosen, agents_param_parse(params));
  }
  KESTROM_TRY_ASSIGN(const auto skill_id, param_required_str(params, "skillId"));
  KESTROM_TRY_ASSIGN(const auto name, param_required_str(params, "name"));
  KESTROM_TRY_ASSIGN(auto* sync, sync_context_for_arm(context));
  // Gives the review and the bundle it was made from. Nothing is copied into the library at this
  // point; that is left to group_personal_copy_apply.
  KESTROM_TRY_ASSIGN(auto reviewed, from_sync(core::group_personal_copy_review(
                                        *sync, ids.group_id, ids.collection_id, skill_id, name)));
  // This and the manifest refer into `reviewed`, which therefore must not be moved from before the
  // reply and the request are built.
  const core::GroupPersonalCopyReview& review = reviewed.review;
  const auto& manifest = reviewed.bundle.manifest();
  KESTROM_TRY_ASSIGN(auto source, path_to_json_string(std::filesystem::path(review.entry.path)));
  // Uses the name from the review and not the one in the request, so the path shown agrees with
  // the name stored for the apply.
  KESTROM_TRY_ASSIGN(auto destination,
                     path_to_json_string(core::shared_library_folder(context.home) / review.name));
  Value result = Value::object();
  result.set("bundleHash", Value::string(contracts::manifest_digest(manifest)));
  result.set("collectionId", Value::string(ids.collection_id));
  result.set("destination", std::move(destination));
  result.set("files", manifest_files_json(manifest));
  result.set("groupId", Value::string(ids.group_id));
  result.set("kind", Value::string("groupPersonalCopy"));
  result.set("locallyModified", Value::boolean(review.locally_modified));
  result.set("revisionId", Value::string(review.entry.revision_id));
  result.set("skillId", Value::string(std::string(skill_id)));
  result.set("source", std::move(source));
  // The members are filled by position, so the order has to follow the struct. The last two are
  // both booleans, and swapping them would compile and exchange the two agents.
  GroupPersonalCopyRequest request{ids.group_id,   ids.collection_id,     std::string(skill_id),
                                   review.name,    placed_record(review), chosen.claude_on,
                                   chosen.codex_on};
  // The stored review holds the ids and the placed record, not the bundle. Both path conversions,
  // which can fail, come earlier, so a failed request leaves no review behind.
  auto issued = context.handlers.reviews().review_issue(
      context.host, context.handlers.bound_identity(), context.handlers.wall_clock(),
      GroupPersonalCopyReview{std::move(request)});
  return review_result_with_token(std::move(result), issued);
}

}  // namespace kestrom::host
