// The arms of the library roots (add, list, scan, adopt, the rebind review), the setup repair
// review, the recovery methods and `operation.apply`.
#include <fmt/format.h>

#include <algorithm>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/setup/setup_health.hpp"
#include "kestrom/core/setup/skill_move.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/host/params.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "service/engine_handlers.hpp"
#include "service/import_reviews.hpp"
#include "service/records.hpp"
#include "service/sync_methods.hpp"
#include "service/sync_runtime.hpp"
#include "service/texts.hpp"

namespace kestrom::host {
namespace texts = service_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// Absent text becomes JSON null, so the replies built with this keep the key present whether or
// not there is a value.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value::string(*text) : Value();
}

// A folder parameter: absolute and inside the library home.
Result<fs::path, HostError> param_library_path(ArmContext& context, const Value& params,
                                               std::string_view key) {
  // The absolute-path check comes first, so the library home check only sees a path that passed
  // it. Either failure returns from here, and the arm calling this goes no further.
  KESTROM_TRY_ASSIGN(auto path, param_required_absolute_path(params, key));
  KESTROM_TRY(library_home_path_check(context.home, path));
  return path;
}

// Three kinds are plain words. The fourth carries its reason inside the text, so a client must
// match "Unsupported(" as a prefix and not the whole string.
std::string root_status_json_text(const core::RootStatus& status) {
  switch (status.kind) {
    case core::RootStatus::Kind::Ok:
      return "Ok";
    case core::RootStatus::Kind::Missing:
      return "Missing";
    case core::RootStatus::Kind::Replaced:
      return "Replaced";
    // Leaves the switch for the shared tail below, the only place that reads `refusal`.
    case core::RootStatus::Kind::Unsupported:
      break;
  }
  // The refusal is written as a JSON string inside the status text, so quotes in it are escaped:
  // the refusal a"b gives Unsupported("a\"b"). The reply writer then escapes the whole text once
  // more.
  std::string quoted;
  contracts::json::write_json_string(quoted, status.refusal);
  return "Unsupported(" + quoted + ")";
}

// One scanned folder as the client sees it. `bundleHash`, `detail` and `localId` may be null;
// `name` and `status` are always texts.
Value scan_entry_json(const core::SkillScanEntry& entry) {
  Value out = Value::object();
  out.set("bundleHash", optional_text(entry.bundle_hash));
  // The entry's own note wins. Only without one does a renamed skill get its state text as the
  // detail; every other state without a note shows null.
  std::optional<std::string> detail = entry.note;
  if (!detail && entry.state.kind == core::SkillScanState::Kind::RenamedFrom) {
    detail = core::skill_scan_state_text(entry.state);
  }
  out.set("detail", optional_text(detail));
  out.set("localId", optional_text(entry.local_id));
  out.set("name", Value::string(entry.name));
  out.set("status", Value::string(std::string(core::skill_scan_state_code(entry.state.kind))));
  return out;
}

// The folders from `path` up that are not there yet, deepest first.
std::vector<fs::path> missing_folders(const fs::path& path) {
  // With /a present and /a/b/c asked for, the walk collects /a/b/c, then /a/b, and stops at /a.
  std::vector<fs::path> missing;
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    auto details = platform::path_entry_details(at.string());
    // Only a lookup that succeeds and finds an entry ends the walk. A lookup that fails counts as
    // missing, the same as one that finds nothing.
    if (details && *details) break;
    missing.push_back(at);
    // The parent of a filesystem root is the root itself, so `at` would never become empty there
    // and the loop would not end without this check.
    if (at == at.parent_path()) break;
  }
  return missing;
}

}  // namespace

// Adds a library root, on request making its folder first. The path has passed the library home
// check before anything is created on disk.
ArmResult arm_roots_add(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto path, param_library_path(context, params, "path"));
  const Value* create = params.find("create");
  // Only the folders this call made are taken away again if the root is refused: a folder that
  // was there before is never removed. Shallowest first on the way in, deepest first on the way
  // out, since a folder can only be made inside its parent and removed once empty.
  std::vector<fs::path> created;
  // Only a JSON `true` asks for the folders. A missing `create` or one of another type counts as
  // false and is not an error.
  if (create != nullptr && create->is_bool() && create->as_bool()) {
    auto missing = missing_folders(path);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (auto made = platform::path_create_dir(it->string()); !made) {
        return unexpected(local_failure_error(made.error().message()));
      }
      // Recorded only after the folder was made, so the list holds nothing this call did not
      // create.
      created.push_back(*it);
    }
  }
  // Runs after the folders are made, so the engine judges the root with its folder in place.
  auto added = core::library_root_add(context.engine, path.string());
  if (!added) {
    // Results of the removals are ignored: a folder that cannot be removed stays behind, and the
    // client still gets the engine's reason for refusing the root.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
      (void)platform::path_remove_dir(it->string());
    }
    return unexpected(host_error_from_library(std::move(added.error())));
  }
  Value out = Value::object();
  out.set("path", Value::string(added->path));
  out.set("rootId", Value::string(added->root_id));
  return out;
}

ArmResult arm_roots_list(ArmContext& context, const Value&) {
  // A failed refresh is logged and does not stop the listing; only a failure of the listing itself
  // reaches the client.
  if (auto refreshed = core::root_witness_refresh(context.engine); !refreshed) {
    context.handlers.log(fmt::format(fmt::runtime(texts::kWitnessRefreshDeferred),
                                     fmt::arg("error", refreshed.error().display())));
  }
  KESTROM_TRY_ASSIGN(auto roots, from_library(core::library_roots_list(context.engine)));
  Value::Array out;
  for (const auto& root : roots) {
    Value item = Value::object();
    item.set("engineOwned", Value::boolean(root.managed));
    item.set("path", Value::string(root.path));
    item.set("rootId", Value::string(root.root_id));
    // One root in a bad state does not fail the call: it is listed like the others, with its
    // condition in `status`.
    item.set("status", Value::string(root_status_json_text(root.status)));
    out.push_back(std::move(item));
  }
  return Value::array(std::move(out));
}

ArmResult arm_library_scan(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto root, param_library_path(context, params, "root"));
  // A failed scan returns its error in place of the list, so the client never gets part of one.
  KESTROM_TRY_ASSIGN(auto entries, from_library(core::library_scan(context.engine, root.string())));
  Value::Array out;
  for (const auto& entry : entries) out.push_back(scan_entry_json(entry));
  return Value::array(std::move(out));
}

// Adopts one named skill under a root. The reply has the hash, id and name that a scan entry has,
// but neither its status nor its detail.
ArmResult arm_library_adopt(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto root, param_library_path(context, params, "root"));
  KESTROM_TRY_ASSIGN(const auto name, param_required_str(params, "name"));
  KESTROM_TRY_ASSIGN(auto entry,
                     from_library(core::skill_adopt(context.engine, root.string(), name)));
  Value out = Value::object();
  out.set("bundleHash", optional_text(entry.bundle_hash));
  out.set("localId", optional_text(entry.local_id));
  out.set("name", Value::string(entry.name));
  return out;
}

// First half of a root rebind: nothing is accepted here. The review is stored under a token, and
// arm_operation_apply later hands it to the RootRebindReview overload of ReviewApply.
ArmResult arm_review_root_rebind(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto root_id, param_required_str(params, "rootId"));
  KESTROM_TRY_ASSIGN(auto review,
                     from_library(core::root_replacement_review(context.engine, root_id)));
  // This path comes from the engine's review and not from the client, who sent only an id, so it
  // needs its own check before a token is issued for it.
  KESTROM_TRY(library_home_path_check(context.home, review.path));
  Value result = Value::object();
  result.set("kind", Value::string("rootRebind"));
  // Has to be copied into the reply before `review` is moved into the stored record below.
  result.set("path", Value::string(review.path));
  result.set("rootId", Value::string(std::string(root_id)));
  // The stored record keeps the whole review, including the recorded and current folder
  // identities, which the apply step passes back to the engine.
  auto issued = context.handlers.reviews().review_issue(
      context.host, context.handlers.bound_identity(), context.handlers.wall_clock(),
      RootRebindReview{std::string(root_id), std::move(review)});
  return review_result_with_token(std::move(result), issued);
}

// Plans the repair of the chosen findings and stores the plan under a token. The repair itself
// runs only when the token is applied.
ArmResult arm_review_setup_repair(ArmContext& context, const Value& params) {
  const Value* findings = params.find("findings");
  // An empty array passes this check and goes to the engine as an empty choice; only a missing or
  // non-array value is refused here.
  if (findings == nullptr || !findings->is_array()) {
    return unexpected(host_error(texts::kInvalidInput, texts::kFindingsRequired));
  }
  std::vector<std::string> ids;
  // One element that is not a string refuses the whole request before any planning, so a client
  // never gets a plan for part of its choice.
  for (const Value& element : findings->as_array()) {
    if (!element.is_string())
      return unexpected(host_error(texts::kInvalidInput, texts::kFindingsStrings));
    ids.emplace_back(element.as_string());
  }
  KESTROM_TRY_ASSIGN(auto plan,
                     from_library(core::setup_findings_repair(context.engine, context.home, ids)));
  // The reply is made from the plan before the plan is moved into the stored review, so what the
  // client is shown is what the token will run.
  Value result = core::setup_repair_json(plan);
  // The findings as the client chose them.
  result.set("findings", *findings);
  auto issued = context.handlers.reviews().review_issue(
      context.host, context.handlers.bound_identity(), context.handlers.wall_clock(),
      SetupRepairReview{std::move(plan)});
  return review_result_with_token(std::move(result), issued);
}

// Shows what is still open, in two separate lists: unsettled operations from the engine's store,
// and the library's journals. It settles nothing itself; arm_recovery_run does that.
ArmResult arm_recovery_list(ArmContext& context, const Value&) {
  KESTROM_TRY_ASSIGN(auto operations, from_library(core::operations_list(context.engine.store())));
  Value::Array open_operations;
  for (const auto& operation : operations) {
    // Settled operations are left out, so an empty `operations` list means that nothing in the
    // store waits for recovery.
    if (core::phase_is_settled(operation.phase)) continue;
    Value item = Value::object();
    item.set("destination", Value::string(operation.destination));
    item.set("detail", optional_text(operation.detail));
    item.set("operationId", Value::string(operation.op_id));
    item.set("phase", Value::string(std::string(core::phase_text(operation.phase))));
    open_operations.push_back(std::move(item));
  }
  KESTROM_TRY_ASSIGN(auto journals, from_library(core::journals_list(context.engine)));
  Value::Array stored;
  for (const auto& journal : journals) {
    Value::Array paths;
    for (const auto& path : core::journal_paths(journal)) {
      // A path that cannot be written as JSON text fails the whole listing. The status snapshot
      // differs here: its path_text replaces the bytes and goes on.
      KESTROM_TRY_ASSIGN(auto text, path_to_json_string(path));
      paths.push_back(std::move(text));
    }
    Value item = Value::object();
    item.set("journalId", Value::string(journal.id));
    item.set("paths", Value::array(std::move(paths)));
    item.set("title", Value::string(journal.title));
    stored.push_back(std::move(item));
  }
  Value out = Value::object();
  out.set("libraryJournals", Value::array(std::move(stored)));
  out.set("operations", Value::array(std::move(open_operations)));
  return out;
}

ArmResult arm_recovery_run(ArmContext& context, const Value&) {
  // Nothing may be undone while a change is still running: under the engine lock no other
  // request can be mid-change, and the undo itself refuses (busy) while this process holds an
  // open journal.
  KESTROM_TRY_ASSIGN(auto outcomes, from_library(core::install_recover(context.engine)));
  // The steps run in order: operations, then journals, then the group connections. A failure
  // returns at once, so later steps are reached only when the earlier ones succeeded.
  KESTROM_TRY_ASSIGN(auto undone, from_library(core::journals_undo_all(context.engine)));
  // Loaded after the undo, so the connections are read as the recovery left them.
  KESTROM_TRY(from_library(core::group_agent_connections_load(context.engine)));
  // What blocked a group's detach is settled now.
  if (core::SyncContext* sync = context.handlers.sync_runtime().context()) {
    sync->group_detach_requires_recovery = false;
  }
  status_changed_emit(context.host, {"sync", "library", "operations"}, "recovery.run");
  Value::Array journals;
  // The undo lines are moved out, so `undone` must not be read after this loop.
  for (auto& line : undone) journals.push_back(Value::string(std::move(line)));
  Value::Array settled;
  for (const auto& outcome : outcomes) {
    Value item = Value::object();
    item.set("detail", Value::string(outcome.detail));
    // `from` and `to` are the operation's phases before and after the recovery, in the same phase
    // texts that arm_recovery_list uses.
    item.set("from", Value::string(std::string(core::phase_text(outcome.from))));
    item.set("operationId", Value::string(outcome.operation_id));
    item.set("to", Value::string(std::string(core::phase_text(outcome.to))));
    settled.push_back(std::move(item));
  }
  Value out = Value::object();
  out.set("libraryJournals", Value::array(std::move(journals)));
  out.set("outcomes", Value::array(std::move(settled)));
  return out;
}

// Settles one path of one journal through the engine's keep-current step, where arm_recovery_run
// undoes all journals. Both the journal id and the path are required.
ArmResult arm_recovery_keep_current(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto journal_id, param_required_str(params, "journalId"));
  KESTROM_TRY_ASSIGN(const auto path, param_required_str(params, "path"));
  KESTROM_TRY_ASSIGN(auto kept, from_library(core::recovery_keep_current(
                                    context.engine, std::string(journal_id), std::string(path))));
  // Sent only after the engine call succeeded; a failed call returns above without an event.
  status_changed_emit(context.host, {"library", "operations"}, "recovery.keepCurrent");
  Value::Array items;
  for (const auto& item : kept) {
    Value record = Value::object();
    record.set("from", Value::string(item.from));
    record.set("keptAt", Value::string(item.to));
    items.push_back(std::move(record));
  }
  Value out = Value::object();
  out.set("kept", Value::array(std::move(items)));
  return out;
}

namespace {

// Visitor that carries out a taken review according to its type. It holds references, so it must
// not outlive the call that made it; arm_operation_apply uses it for a single std::visit.
struct ReviewApply {
  ArmContext& context;
  const Value& params;

  // The personal-sync kinds (sync_review_arms.cpp).
  template <typename SyncReview>
  ArmResult operator()(SyncReview& review) const {
    // Catches each review type without an overload of its own, since a plain overload wins over a
    // template that matches equally well. A new review type that is no sync kind therefore needs
    // its own overload, or it ends up here.
    return sync_review_apply(context, params, review);
  }

  ArmResult operator()(RootRebindReview& rebind) const {
    // Checked again although the review step checked it: time has passed since the token was
    // issued, and the path may no longer pass.
    KESTROM_TRY(library_home_path_check(context.home, rebind.review.path));
    // Both identities come from the stored review and are not read afresh, so the engine is told
    // which replacement the client was shown.
    KESTROM_TRY_ASSIGN(auto lines,
                       from_library(core::root_replacement_accept(
                           context.engine, rebind.root_id, rebind.review.path,
                           core::ReplacementAcceptance::AcceptReplacement,
                           core::RootReviewIdentities{rebind.review.recorded_identity,
                                                      rebind.review.current_identity})));
    Value::Array outcomes;
    for (auto& line : lines) outcomes.push_back(Value::string(std::move(line)));
    Value out = Value::object();
    out.set("outcomes", Value::array(std::move(outcomes)));
    return out;
  }

  ArmResult operator()(SetupRepairReview& repair) const {
    // Runs the stored plan as it was reviewed; the findings are not planned again here.
    KESTROM_TRY(from_library(core::library_setup_run(context.engine, context.home, repair.plan)));
    Value::Array repaired;
    for (const auto& id : repair.plan.findings) repaired.push_back(Value::string(id));
    Value out = Value::object();
    // `actions` is a count and `repaired` a list of finding ids, and the two need not match: a
    // plan of three actions for two findings gives 3 and two ids.
    out.set("actions", Value::unsigned_integer(repair.plan.actions.size()));
    out.set("repaired", Value::array(std::move(repaired)));
    return out;
  }

  ArmResult operator()(HostedPublishReview&) const {
    // This kind cannot be applied through `operation.apply`. The refusal comes from inside the
    // visit, so the client still sees a "started" and a "failed" event around it.
    return unexpected(host_error(texts::kInvalidInput, texts::kReviewPublishOnly));
  }

  // The imports, the group personal copy and the update (import_reviews.cpp).
  ArmResult operator()(ImportFolderReview& review) const {
    // These overloads share one function but must each be spelled out: without its own, a type
    // would fall to the template above and go to the sync arms.
    return import_review_apply(context, params, review);
  }
  ArmResult operator()(GitHubImportReview& review) const {
    return import_review_apply(context, params, review);
  }
  ArmResult operator()(HostedImportReview& review) const {
    return import_review_apply(context, params, review);
  }
  ArmResult operator()(GroupPersonalCopyReview& review) const {
    return import_review_apply(context, params, review);
  }
  ArmResult operator()(UpdateReview& review) const {
    return import_review_apply(context, params, review);
  }
};

void operation_updated_emit(HostState& host, std::string_view token, std::string_view kind,
                            std::string_view phase, std::optional<Value> code) {
  Value data = Value::object();
  // With no code given, the key is left out. A given null is still set, so "started" has no `code`
  // while "completed" carries `code` as null.
  if (code) data.set("code", std::move(*code));
  data.set("kind", Value::string(std::string(kind)));
  // The review token doubles as the operation id, which lets a client match these events to the
  // request it sent.
  data.set("operationId", Value::string(std::string(token)));
  data.set("phase", Value::string(std::string(phase)));
  event_emit(host.events, "operation.updated", std::move(data));
}

}  // namespace

// Applies a review issued earlier, found by its token, and reports the start and the end as events
// around the work.
ArmResult arm_operation_apply(ArmContext& context, const Value& params) {
  KESTROM_TRY_ASSIGN(const auto token, param_required_str(params, "reviewToken"));
  // Peeks first, so a request that fails the confirmation check returns before review_take is
  // called and before any event is sent.
  KESTROM_TRY(review_confirmation_check(context.handlers.reviews().review_peek(
                                            context.host, context.handlers.bound_identity(), token),
                                        params));
  KESTROM_TRY_ASSIGN(auto review, context.handlers.reviews().review_take(
                                      context.host, context.handlers.bound_identity(), token));
  // Named before the visit: the overloads get the review by mutable reference and may move parts
  // out of it, while the name is still needed afterwards.
  const std::string kind = review_kind_name(review);
  operation_updated_emit(context.host, token, kind, "started", std::nullopt);
  auto applied = std::visit(ReviewApply{context, params}, review);
  // Each "started" is followed by "completed" or "failed" when the visit returns. The error code
  // goes into the event, and the full error goes back in the reply.
  operation_updated_emit(context.host, token, kind, applied ? "completed" : "failed",
                         applied ? Value() : Value::string(applied.error().code));
  // Also after a failed application: part of it may have been carried out.
  status_changed_emit(context.host, {"sync", "library", "groups", "operations"}, "operation.apply");
  // This computer may now sync as the account's device, or may still not.
  if (kind == "deviceRecovery") auth_changed_emit(context.host, context.handlers);
  return applied;
}

}  // namespace kestrom::host
