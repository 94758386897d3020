// Device recovery review and the next steps after sign-in.
#include "onboard/recovery.hpp"

#include <fmt/format.h>

#include "everyday/library_view.hpp"
#include "host/host_client.hpp"
#include "kestrom/host/handshake.hpp"
#include "onboard/review.hpp"
#include "onboard/setup_checks.hpp"
#include "onboard/texts.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace otexts = onboard_texts;
using contracts::json::Value;
using core::LibraryError;

// After sign-in, a person is led through two stages: taking over what an earlier device
// registration left, then reconnecting skills that stopped for review. print_sign_in_next_steps
// runs both in that order and carries the snapshot from one to the next; an empty RecoveryResult
// means there is nothing further to do now, and ends the run quietly. Only skills whose local
// files match the account's copy are offered, and choices pass through the prompts as indexes into
// that candidate list. Because prompts can stay open for long, state is read again before changes,
// and a mismatch becomes a conflict error.
std::string_view recovery_skill_word(std::size_t n) {
  return n == 1 ? otexts::kSkillWord : otexts::kSkillsWord;
}

// Used where something read earlier no longer holds, so such cases share the conflict kind and
// differ only in their text.
LibraryError recovery_stale(std::string_view text) {
  return LibraryError::conflict(std::string(text));
}

// An item without a skillId reads as empty text, so it does not match a real id.
bool recovery_has_skill_id(const Value::Array& items, const std::string& skill_id) {
  for (const Value& item : items) {
    if (member_text(item, "skillId").value_or("") == skill_id) return true;
  }
  return false;
}

// The result refers into the snapshot, which must outlive it and not be reassigned meanwhile.
// print_sign_in_next_steps therefore takes it only after its last assignment to snapshot.
const Value& recovery_sync_of(const Value& snapshot) { return json_member(snapshot, "sync"); }

// The profile arguments of the current command are added, so the suggested command acts on the
// same profile.
void recovery_hint(std::string_view text, const CommandLine& line, std::string_view command) {
  print_line(fmt::format(fmt::runtime(text),
                         fmt::arg("command", command_with_profile_args(line, command))),
             TextStyle::Plain);
}

// Only this one failure code counts. Skills that failed for another reason, or have no code, are
// left out of the review.
bool recovery_review_code(const Value& item) {
  const auto code = member_text(item, "failureCode");
  return code && *code == otexts::kNewDeviceRequiresReview;
}

// The earlier skills sorted into candidates and stopped lines.
struct Sorted {
  // Each candidate keeps the review it was judged by, and that same review is applied later.
  std::vector<ReconnectCandidate> candidates;
  // Finished sentences, already holding the skill's name and the reason.
  std::vector<std::string> stopped;
};

// A skill that awaits review ends in exactly one of the two lists, unless an error ends the whole
// sort. Tests that need only the snapshot come first, so the host is asked for a review only when
// the skill could still be reconnected.
Result<Sorted, LibraryError> sort_earlier_skills(HostClient& client, const SetupIdentity& identity,
                                                 const Value& snapshot) {
  Sorted sorted;
  const Value& sync = recovery_sync_of(snapshot);
  const Value::Array& cloud = member_elements(sync, "cloud");
  for (const Value& item : member_elements(sync, "skills")) {
    if (!recovery_review_code(item)) continue;
    KESTROM_TRY_ASSIGN(const std::string skill_id, json_require_str(item, "skillId"));
    const Value* copy = nullptr;
    for (const Value& entry : cloud) {
      if (member_text(entry, "skillId").value_or("") == skill_id) {
        copy = &entry;
        break;
      }
    }
    const Value& local = json_member(item, "local");
    std::string name;
    // The account's display name is preferred, then the local folder name, then empty text.
    if (copy != nullptr && !member_text(*copy, "displayName").value_or("").empty()) {
      name = *member_text(*copy, "displayName");
    } else {
      name = member_text(local, "name").value_or("");
    }
    // Captures by reference, so it reports the name of the skill in the current round of the loop.
    const auto stop = [&](std::string_view reason) {
      sorted.stopped.push_back(fmt::format(fmt::runtime(otexts::kStoppedLine),
                                           fmt::arg("name", name), fmt::arg("reason", reason)));
    };
    // A skill with a pending or retained request is stopped before its files are compared, because
    // that request has to be settled on its own.
    if (recovery_has_skill_id(member_elements(sync, "pending"), skill_id) ||
        recovery_has_skill_id(member_elements(sync, "retained"), skill_id)) {
      stop(otexts::kReasonSeparateDecision);
      continue;
    }
    // A copy that is not active is treated like a missing one. The null test must come first,
    // since the second half reads through the pointer.
    if (copy == nullptr || member_text(*copy, "state").value_or("") != "active") {
      stop(otexts::kReasonNoAccountCopy);
      continue;
    }
    if (!local.is_object()) {
      stop(otexts::kReasonFolderUnavailable);
      continue;
    }
    KESTROM_TRY(snapshot_fetch_ready(identity, client));
    KESTROM_TRY_ASSIGN(const std::string root, json_require_str(local, "root"));
    KESTROM_TRY_ASSIGN(const std::string folder, json_require_str(local, "name"));
    Value params = Value::object();
    params.set("skillId", Value::string(skill_id));
    params.set("root", Value::string(root));
    params.set("name", Value::string(folder));
    // Kept as a result instead of returned on error, so one skill whose review fails is listed as
    // stopped and the others go on.
    auto review = host_call(client, "review.install", std::move(params));
    // Checked before the review's outcome is looked at: if the account or device is no longer
    // ready, the run ends here instead of blaming the skill.
    KESTROM_TRY(snapshot_fetch_ready(identity, client));
    if (!review) {
      stop(otexts::kReasonNeedsAttention);
      continue;
    }
    // An answer of another kind or for another skill is not a reason to stop just this one; the
    // whole review is given up as changed.
    if (member_text(*review, "kind").value_or("") != "install" ||
        member_text(*review, "skillId").value_or("") != skill_id) {
      return unexpected(recovery_stale(otexts::kSkillReviewChanged));
    }
    KESTROM_TRY_ASSIGN(const std::string hash, json_require_str(*review, "bundleHash"));
    const auto replaced = member_text(json_member(*review, "replaces"), "bundleHash");
    // The review's bundle and the one it would replace must have equal hashes. If both are "abc"
    // the skill is a candidate; if the replaced hash is "abd" or absent, it is stopped as
    // different.
    if (replaced && *replaced == hash) {
      sorted.candidates.push_back(ReconnectCandidate{name, std::move(*review)});
    } else {
      stop(otexts::kReasonFilesDiffer);
    }
  }
  return sorted;
}

// The ways out of confirm_reconnect. Looking at files is not among them, because it leads back to
// the same question.
enum class ReconnectStep : std::uint8_t { Reconnect, Choose, Stop };

// Applies nothing itself; it shows the selection, asks, and returns the step for
// review_previous_skills to carry out.
Result<ReconnectStep, LibraryError> confirm_reconnect(HostClient& client,
                                                      const SetupIdentity& identity,
                                                      const std::vector<ReconnectCandidate>& all,
                                                      const std::vector<Value>& chosen) {
  const std::size_t n = chosen.size();
  print_line(fmt::format(fmt::runtime(otexts::kReconnectQuestion), fmt::arg("n", n),
                         fmt::arg("word", recovery_skill_word(n))),
             TextStyle::Heading);
  for (const Value& value : chosen) {
    KESTROM_TRY_ASSIGN(const ReconnectCandidate* candidate, offered_item_at(all, value));
    print_line(fmt::format(fmt::runtime(otexts::kIndented), fmt::arg("line", candidate->name)),
               TextStyle::Plain);
  }
  print_line(otexts::kContentsStay, TextStyle::Plain);
  const std::string reconnect =
      fmt::format(fmt::runtime(otexts::kReconnectOption), fmt::arg("n", n),
                  fmt::arg("word", recovery_skill_word(n)));
  // Answers 0, 2 and 3 leave the loop. Answer 1 falls through, shows the files of each chosen
  // skill in turn, and asks again.
  for (;;) {
    KESTROM_TRY_ASSIGN(const std::size_t option,
                       prompt_choose_number(otexts::kNext,
                                            {reconnect, std::string(otexts::kReviewFiles),
                                             std::string(otexts::kChangeSelection),
                                             std::string(otexts::kFinishForNow)},
                                            {}));
    if (option == 0) return ReconnectStep::Reconnect;
    if (option == 2) return ReconnectStep::Choose;
    if (option == 3) return ReconnectStep::Stop;
    for (const Value& value : chosen) {
      KESTROM_TRY_ASSIGN(const ReconnectCandidate* candidate, offered_item_at(all, value));
      print_line(candidate->name, TextStyle::Heading);
      KESTROM_TRY(review_file_viewer(client, identity, candidate->review));
    }
  }
}

}  // namespace

// Shared by the exits where the person stops or nothing can be reconnected, so each ends with the
// same way back in.
void print_awaiting_review_stopped(const CommandLine& line) {
  print_line(otexts::kAwaitingStopped, TextStyle::Plain);
  recovery_hint(otexts::kContinueWith, line, "onboard");
}

// The code and the id must be on the same item: a skill listed with another failure does not count
// as awaiting review.
bool item_needs_review(const Value::Array& items, const std::string& skill_id) {
  for (const Value& item : items) {
    if (recovery_review_code(item) && member_text(item, "skillId").value_or("") == skill_id)
      return true;
  }
  return false;
}

// An empty list gives false, which lets review_previous_skills return without asking anything.
bool any_item_needs_review(const Value::Array& items) {
  for (const Value& item : items) {
    if (recovery_review_code(item)) return true;
  }
  return false;
}

// The value should be an index made by collect_recovery_choice_lines, so one that does not fit is
// an internal error: with three candidates, 0 to 2 are taken and 3 is refused. The pointer refers
// into the vector, which must not change while it is used.
Result<const ReconnectCandidate*, LibraryError> offered_item_at(
    const std::vector<ReconnectCandidate>& candidates, const Value& chosen) {
  const auto at = chosen.as_u64();
  if (!at || *at >= candidates.size()) {
    return unexpected(LibraryError::internal(std::string(otexts::kSelectionMismatch)));
  }
  return &candidates[*at];
}

// Each row's value is its position in candidates. The same, unchanged vector must be given to
// offered_item_at later.
std::vector<SelectChoice> collect_recovery_choice_lines(
    const std::vector<ReconnectCandidate>& candidates) {
  std::vector<SelectChoice> rows;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    rows.push_back(SelectChoice{candidates[i].name, std::string(otexts::kSameFilesDetail),
                                member_text(candidates[i].review, "destination").value_or(""),
                                Value::unsigned_integer(i)});
  }
  return rows;
}

// Returns an empty result when the person stops, otherwise a snapshot taken after the recovery.
// Until operation.apply is called, the host has only been asked for snapshots and the review.
Result<RecoveryResult, LibraryError> offer_device_recovery(const CommandLine& line,
                                                           HostClient& client,
                                                           const Value& snapshot) {
  KESTROM_TRY_ASSIGN(const SetupIdentity identity, setup_identity_take(snapshot));
  KESTROM_TRY(snapshot_fetch_checked(identity, client));
  KESTROM_TRY_ASSIGN(const Value review,
                     host_call(client, "review.deviceRecovery", Value::object()));
  // Both counts are proved to be there up front, because the lines that print them further down
  // read the optional without testing it.
  for (const std::string_view key : {"localSkills", "preservedOperations"}) {
    if (!json_member(review, key).as_u64()) {
      return unexpected(LibraryError::unsupported(
          fmt::format(fmt::runtime(otexts::kRecoveryDidNotProvide), fmt::arg("key", key))));
    }
  }
  // The review must be about this sign-in: its new device has to be the one in the identity taken
  // from the snapshot.
  if (member_text(review, "kind").value_or("") != "deviceRecovery" ||
      !(json_member(review, "newDevice") == identity.device_id)) {
    return unexpected(recovery_stale(otexts::kRecoveryOtherSignIn));
  }
  KESTROM_TRY_ASSIGN(const std::string previous, json_require_str(review, "previousDevice"));
  KESTROM_TRY_ASSIGN(const std::string current, json_require_str(review, "newDevice"));
  // A review that names this computer as its own earlier registration would archive this one.
  if (previous == current) return unexpected(recovery_stale(otexts::kRecoveryOtherSignIn));
  print_line("", TextStyle::Plain);
  print_line(otexts::kEarlierSetup, TextStyle::Plain);
  print_line(otexts::kEarlierKept, TextStyle::Plain);
  KESTROM_TRY_ASSIGN(std::size_t chosen, prompt_choose_number(otexts::kNext,
                                                              {std::string(otexts::kReviewPrevious),
                                                               std::string(otexts::kFinishForNow)},
                                                              {}));
  if (chosen == 1) {
    print_awaiting_review_stopped(line);
    return RecoveryResult();
  }
  print_line(otexts::kYourPreviousSetup, TextStyle::Heading);
  print_line(fmt::format(fmt::runtime(otexts::kSkillsKeptHere),
                         fmt::arg("n", *json_member(review, "localSkills").as_u64())),
             TextStyle::Plain);
  print_line(fmt::format(fmt::runtime(otexts::kRequestsKept),
                         fmt::arg("n", *json_member(review, "preservedOperations").as_u64())),
             TextStyle::Plain);
  print_line(otexts::kConnectionArchived, TextStyle::Plain);
  print_line(otexts::kNothingResent, TextStyle::Plain);
  KESTROM_TRY_ASSIGN(
      chosen, prompt_choose_number(
                  otexts::kContinueWithSignIn,
                  {std::string(otexts::kKeepAndReview), std::string(otexts::kFinishForNow)}, {}));
  if (chosen == 1) {
    print_awaiting_review_stopped(line);
    return RecoveryResult();
  }
  // The person may have taken a while over two questions, so the need for recovery is read again
  // before anything is applied.
  KESTROM_TRY_ASSIGN(const Value again, snapshot_fetch_checked(identity, client));
  if (!member_is_true(again, "deviceRecoveryRequired")) {
    return unexpected(recovery_stale(otexts::kRecoveryChanged));
  }
  // The token comes from the review whose counts were just shown, which ties the apply to what the
  // person agreed to.
  KESTROM_TRY_ASSIGN(const std::string token, json_require_str(review, "reviewToken"));
  Value params = Value::object();
  params.set("reviewToken", Value::string(token));
  KESTROM_TRY_ASSIGN(const Value applied, host_call(client, "operation.apply", std::move(params)));
  // The recovery itself has been applied by now, so an earlier device that was not revoked brings
  // a warning and a command to retry, not an error. Without an oldDeviceId nothing is said.
  if (const auto old_device = member_text(applied, "oldDeviceId");
      old_device && !member_is_true(applied, "oldDeviceRevoked")) {
    print_line(
        fmt::format(fmt::runtime(otexts::kEarlierDeviceAccess), fmt::arg("device", *old_device)),
        TextStyle::Warning);
    recovery_hint(otexts::kRetryDisconnection, line, "devices revoke " + *old_device);
  }
  // Fetched directly and compared by hand, so that a changed account or device gets a message of
  // its own.
  KESTROM_TRY_ASSIGN(Value after, host_call(client, "status.snapshot", Value::object()));
  KESTROM_TRY_ASSIGN(const SetupIdentity now, setup_identity_from_snapshot(after));
  if (!(now.account_id == identity.account_id) || !(now.device_id == identity.device_id)) {
    return unexpected(recovery_stale(otexts::kAccountChangedDuringRecovery));
  }
  print_line(otexts::kPreviousKept, TextStyle::Success);
  return RecoveryResult(std::move(after));
}

// With nothing to review, the given snapshot comes back unchanged. An empty result means the
// person stopped or no skill could be reconnected; otherwise a fresh snapshot is returned.
Result<RecoveryResult, LibraryError> review_previous_skills(const CommandLine& line,
                                                            HostClient& client,
                                                            const Value& snapshot) {
  if (!any_item_needs_review(member_elements(recovery_sync_of(snapshot), "skills"))) {
    return RecoveryResult(snapshot);
  }
  KESTROM_TRY_ASSIGN(const SetupIdentity identity, setup_identity_from_snapshot(snapshot));
  // Sync has to be resumed before the sync below. Choosing to finish leaves it paused.
  if (member_is_true(recovery_sync_of(snapshot), "paused")) {
    print_line(otexts::kSyncPausedHere, TextStyle::Plain);
    KESTROM_TRY_ASSIGN(
        const std::size_t chosen,
        prompt_choose_number(
            otexts::kReviewPreviousSkills,
            {std::string(otexts::kResumeAndReview), std::string(otexts::kFinishForNow)}, {}));
    if (chosen == 1) {
      print_awaiting_review_stopped(line);
      return RecoveryResult();
    }
    KESTROM_TRY(snapshot_fetch_ready(identity, client));
    KESTROM_TRY(host_call(client, "sync.resume", Value::object()));
  }
  print_line(otexts::kCheckingEarlierStopped, TextStyle::Plain);
  // This sync runs before the snapshot that is sorted, so skills are judged by their state after
  // it, not by the older snapshot passed in.
  KESTROM_TRY(onboard_first_sync(client, identity));
  KESTROM_TRY_ASSIGN(const Value current, snapshot_fetch_ready(identity, client));
  KESTROM_TRY_ASSIGN(const Sorted sorted, sort_earlier_skills(client, identity, current));
  // Printed before the test for candidates, so the reasons are shown even when no skill can be
  // reconnected.
  if (!sorted.stopped.empty()) {
    print_line(otexts::kStillStopped, TextStyle::Heading);
    for (const std::string& stopped : sorted.stopped) {
      print_line(fmt::format(fmt::runtime(otexts::kIndented), fmt::arg("line", stopped)),
                 TextStyle::Plain);
    }
    print_line(otexts::kNothingOverwritten, TextStyle::Plain);
    recovery_hint(otexts::kSeeDetails, line, "status --verbose");
    recovery_hint(otexts::kSeparateCopy, line, "sync export <new-folder>");
  }
  if (sorted.candidates.empty()) {
    print_awaiting_review_stopped(line);
    return RecoveryResult();
  }
  print_line(otexts::kReadyToReconnect, TextStyle::Heading);
  print_line(otexts::kSameFiles, TextStyle::Plain);
  print_line(otexts::kChooseReconnect, TextStyle::Plain);
  const std::vector<SelectChoice> rows = collect_recovery_choice_lines(sorted.candidates);
  std::vector<Value> chosen;
  for (;;) {
    // The last answer is also the preselection, so going back from the confirmation opens the list
    // with the same rows marked.
    KESTROM_TRY_ASSIGN(chosen, prompt_multi_select(otexts::kSkillsToReconnect, rows, chosen));
    if (chosen.empty()) {
      print_awaiting_review_stopped(line);
      return RecoveryResult();
    }
    KESTROM_TRY_ASSIGN(const ReconnectStep step,
                       confirm_reconnect(client, identity, sorted.candidates, chosen));
    if (step == ReconnectStep::Choose) continue;
    if (step == ReconnectStep::Stop) {
      print_awaiting_review_stopped(line);
      return RecoveryResult();
    }
    break;
  }
  // Each skill is checked, applied and verified before the next one starts. An error returns at
  // once and leaves the earlier ones reconnected.
  for (const Value& value : chosen) {
    KESTROM_TRY_ASSIGN(const ReconnectCandidate* candidate,
                       offered_item_at(sorted.candidates, value));
    KESTROM_TRY_ASSIGN(const std::string skill_id, json_require_str(candidate->review, "skillId"));
    KESTROM_TRY_ASSIGN(const Value ready, snapshot_fetch_ready(identity, client));
    const Value& sync = recovery_sync_of(ready);
    // Checked on a fresh snapshot for each skill: no sync may be running, the skill must still
    // await review, and no request for it may have appeared since it was sorted.
    if (member_is_true(ready, "running") ||
        !item_needs_review(member_elements(sync, "skills"), skill_id) ||
        recovery_has_skill_id(member_elements(sync, "pending"), skill_id) ||
        recovery_has_skill_id(member_elements(sync, "retained"), skill_id)) {
      return unexpected(recovery_stale(otexts::kSyncWorkChanged));
    }
    KESTROM_TRY(onboard_apply_review(client, identity, candidate->review));
    KESTROM_TRY_ASSIGN(const std::string revision,
                       json_require_str(candidate->review, "revisionId"));
    // Passing the revision from the review ties the check to that revision; the `sync add` path
    // passes none.
    KESTROM_TRY(skill_sync_verified_check(client, identity, skill_id, revision));
  }
  print_line(fmt::format(fmt::runtime(otexts::kReconnected), fmt::arg("n", chosen.size()),
                         fmt::arg("word", recovery_skill_word(chosen.size()))),
             TextStyle::Success);
  KESTROM_TRY_ASSIGN(Value after, snapshot_fetch_ready(identity, client));
  if (any_item_needs_review(member_elements(recovery_sync_of(after), "skills"))) {
    print_line(otexts::kOthersStayStopped, TextStyle::Plain);
  }
  return RecoveryResult(std::move(after));
}

// Stopping early counts as success, since the messages for it have already been printed.
Result<void, LibraryError> print_sign_in_next_steps(const CommandLine& line, HostClient& client) {
  KESTROM_TRY_ASSIGN(Value snapshot, host_call(client, "status.snapshot", Value::object()));
  if (member_is_true(snapshot, "deviceRecoveryRequired")) {
    KESTROM_TRY_ASSIGN(RecoveryResult recovered, offer_device_recovery(line, client, snapshot));
    if (!recovered) return {};
    // Later steps need the state after recovery; the old snapshot still says that recovery is
    // required.
    snapshot = std::move(*recovered);
  }
  KESTROM_TRY_ASSIGN(RecoveryResult reviewed, review_previous_skills(line, client, snapshot));
  if (!reviewed) return {};
  snapshot = std::move(*reviewed);
  const Value& sync = recovery_sync_of(snapshot);
  // Without this capability nothing is received here, and the hint is given only when there are no
  // skills yet.
  if (!host::welcome_has_capability(client.hello_answer, "sync.receive")) {
    if (member_elements(sync, "skills").empty()) {
      recovery_hint(otexts::kSignedInChoose, line, "onboard");
    }
    return {};
  }
  // Sync can still be paused at this point, because review_previous_skills offers to resume it
  // only when some skill awaits review.
  if (member_is_true(sync, "paused")) {
    recovery_hint(otexts::kKeepUpToDate, line, "onboard");
    return {};
  }
  KESTROM_TRY_ASSIGN(const SetupIdentity identity, setup_identity_from_snapshot(snapshot));
  // The inner function catches the early returns of both steps, so a failed sync or status does
  // not leave the outer function as an error. The person is already signed in, and gets a hint on
  // how to finish instead.
  auto received = [&]() -> Result<Value, LibraryError> {
    KESTROM_TRY(onboard_first_sync(client, identity));
    return print_receiving_status(client, identity);
  }();
  if (received) {
    print_account_skill_next_steps(line, *received);
    recovery_hint(otexts::kKeepUpToDate, line, "onboard");
  } else {
    recovery_hint(otexts::kSignedInFinishWith, line, "onboard");
  }
  return {};
}

}  // namespace kestrom::cli
