// Self uninstall. From the first change on, its order is fixed, and a failure leaves the earlier
// steps done:
// 1. active skills moved back into the shared folder as plain folders;
// 2. the review's choices applied (sync paused meanwhile and always resumed), the sign-out, and
//    when starting fresh the clearing of the local setup;
// 3. background sync turned off, and the host's lock waited for;
// 4. the marker: `installation.uninstalled` for a kept setup, or `onboarding.pending` (written
//    before the other is removed) for a cleared one;
// 5. the lifecycle's uninstall of the program's machinery.
// Before step 1 nothing changes, and the preview never reaches a host.
#include <fmt/format.h>

#include <thread>

#include "dispatch/host_commands.hpp"
#include "everyday/library_view.hpp"
#include "front/envelope_slots.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/lifecycle/environment.hpp"
#include "kestrom/lifecycle/front.hpp"
#include "kestrom/lifecycle/installation.hpp"
#include "kestrom/lifecycle/owner.hpp"
#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/lifecycle/uninstall.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "kestrom/platform/root.hpp"
#include "onboard/setup_checks.hpp"
#include "output/terminal_output.hpp"
#include "prompts/onboarding_marker.hpp"
#include "prompts/person_input.hpp"
#include "prompts/terminal_prompts.hpp"
#include "uninstall/texts.hpp"
#include "uninstall/welcome_back.hpp"

namespace kestrom::cli {
namespace {

namespace utexts = uninstall_texts;
using contracts::json::Value;
using core::LibraryError;

// How long the service status may take to answer.
constexpr std::chrono::milliseconds kServiceTimeout = std::chrono::seconds(15);
// How long the host may take to release its lock, and how often it is looked at.
constexpr std::chrono::seconds kHostStopWait{10};
// At 50 ms a look, the full 10 s wait comes to about 200 looks at the lock.
constexpr std::chrono::milliseconds kHostStopPoll{50};

// A person's no is a normal result, not an error: the command succeeds with "uninstalled" false
// and leaves out "freshStart", which offer_welcome_back relies on to tell a stop from a finished
// fresh start.
CommandOutput uninstall_nothing_changed(std::string text) {
  Value value = Value::object();
  value.set("uninstalled", Value::boolean(false));
  return CommandOutput{std::move(text), std::move(value)};
}

// The run and both marker functions resolve the folder here from the same options, so they agree
// on which profile they touch.
Result<host::ProfileLocation, LibraryError> uninstall_profile_location(const CommandLine& line) {
  const host::ProfileContext context;
  return resolve_profile_dir(context, host_options_from_command(line));
}

// --json needs no test here: without --yes, run_self_uninstall has already returned its preview
// for it, so the review is not reached.
bool uninstall_interactive(const CommandLine& line) {
  return terminal_is_interactive() && !line.yes;
}

// A fresh start asks for this review up to four times: at the start, after choices are applied,
// just before the sign-out and just after it. The answers are compared, so nothing is cleared on
// the strength of an outdated one.
Result<Value, LibraryError> uninstall_fresh_review(HostClient& client) {
  return host_call(client, "installation.freshReview", Value::object());
}

std::string previous_setup_kept_text(const CommandLine& line, bool signed_in) {
  if (signed_in) return std::string(utexts::kKeptSignedIn);
  return fmt::format(fmt::runtime(utexts::kKeptSignedOut),
                     fmt::arg("command", command_with_profile_args(line, "auth login")));
}

// True means go on with the uninstall and keep the setup, and then fresh_start has been turned off
// for the caller too. False means stop, with fresh_start left as it was.
Result<bool, LibraryError> prompt_keep_or_finish(bool& fresh_start) {
  KESTROM_TRY_ASSIGN(
      const std::size_t chosen,
      prompt_choose_number(
          utexts::kNext,
          {std::string(utexts::kKeepAndUninstall), std::string(utexts::kFinishForNow)}, {}));
  if (chosen != 0) return false;
  fresh_start = false;
  return true;
}

// The copy lets the caller edit the list and set it back. A missing list also comes back empty, so
// a caller that must tell the two apart has to test the original value.
Value::Array uninstall_list_copy(const Value& list) {
  return list.is_array() ? list.as_array() : Value::Array{};
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "ba" into "baa" and ends. The searched text must not be
// empty, since it would match without end.
void uninstall_replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Asks a running host once to stop, then watches its lock. The request's own result is dropped
// because only the lock shows whether the host is gone; a free lock returns at once.
Result<void, LibraryError> wait_for_host_stop(const host::ProfileLocation& location) {
  if (lifecycle::host_lock_is_held(location.folder)) (void)lifecycle::host_request_stop(location);
  // The steady clock keeps the wait at its full length even if the system time is changed
  // meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kHostStopWait;
  while (lifecycle::host_lock_is_held(location.folder)) {
    // The lock is looked at before the deadline, so a host that lets go during the last pause
    // still counts as stopped.
    if (std::chrono::steady_clock::now() >= deadline) {
      return unexpected(LibraryError::busy(std::string(utexts::kHostStillStopping)));
    }
    std::this_thread::sleep_for(kHostStopPoll);
  }
  return {};
}

// What came of moving the skills back. Either the counts and the skipped list come from the host's
// reply, or error is set and they stay zero and empty. With no local setup everything keeps its
// defaults.
struct Materialized {
  std::uint64_t moved = 0;
  std::uint64_t inactive = 0;
  std::vector<std::pair<std::string, std::string>> skipped;
  std::optional<std::string> error;
};

// Every member is written in each case, so a reader of the JSON finds "error" as null after a
// success instead of missing.
Value materialize_json(const Materialized& m) {
  Value skipped = Value::array();
  for (const auto& [name, reason] : m.skipped) {
    Value item = Value::object();
    item.set("name", Value::string(name));
    item.set("reason", Value::string(reason));
    skipped.as_array().push_back(std::move(item));
  }
  Value out = Value::object();
  out.set("materialized", Value::unsigned_integer(m.moved));
  out.set("skipped", std::move(skipped));
  out.set("inactiveRemaining", Value::unsigned_integer(m.inactive));
  out.set("error", m.error ? Value::string(*m.error) : Value());
  return out;
}

}  // namespace

// There are three ways out: an error, an outcome with proceed false and a text when the person
// stops, or proceed true once the sign-out and any clearing are done. choices is filled through
// the reference so that the caller can resume sync and report what was applied even after an
// error. fresh_start may come back false.
Result<UninstallReviewOutcome, LibraryError> uninstall_review_and_sign_out(
    const CommandLine& line, HostClient& client, bool& fresh_start, WelcomeBackRun welcome_back,
    AppliedChoices& choices) {
  const bool interactive = uninstall_interactive(line);
  // Read once, so that the summary, the items and the set-aside list are all worked out against
  // the same moment.
  const std::int64_t now = unix_seconds_now();
  // Holds a value only while a fresh start is going ahead. When it is empty, the code below signs
  // out and clears nothing, whatever the run was started with.
  std::optional<Value> review;
  UninstallReviewOutcome outcome;
  const auto stop = [&](std::string text) {
    outcome.proceed = false;
    outcome.stop_text = std::move(text);
    return outcome;
  };
  if (fresh_start) {
    auto first = uninstall_fresh_review(client);
    bool skip_set_aside_question = false;
    bool go_on = true;
    if (first) {
      // The host agreed to a fresh start at once, so there is nothing to decide beyond the
      // set-aside question further down.
      review = std::move(*first);
    } else if (first.error().kind() != core::LibraryErrorKind::RecoveryRequired || !interactive) {
      // Only a recovery-required refusal can be settled by a person's choices, and only with
      // someone there to ask. Other errors, and a run with --yes, end here before the sign-out.
      return unexpected(std::move(first.error()));
    } else {
      const LibraryError refusal = first.error();
      KESTROM_TRY_ASSIGN(const Value status, host_call(client, "auth.status", Value::object()));
      const bool signed_in = member_is_true(json_member(status, "account"), "signedIn");
      print_line(utexts::kNeedsDecision, TextStyle::Warning);
      KESTROM_TRY_ASSIGN(std::optional<FreshReviewState> state,
                         fresh_review_summary(
                             refusal, signed_in ? AccountState::SignedIn : AccountState::SignedOut,
                             FreshWording::FreshStart, now));
      // No state counts as a no: the choices are not offered, and the run goes straight to the
      // stop or keep question below.
      go_on = state.has_value();
      if (state) {
        fresh_review_print_items(*state, FreshWording::FreshStart, now);
        KESTROM_TRY_ASSIGN(go_on, prompt_yes_no(utexts::kApplyChoices));
        if (go_on) {
          // The first review was refused, so a new one is needed once the choices are in place. If
          // the host still refuses, that error ends the run.
          KESTROM_TRY(fresh_review_keep_copies(client, *state, choices));
          KESTROM_TRY_ASSIGN(review, uninstall_fresh_review(client));
          // The person has just seen the items and agreed to them, so the general question about
          // set-aside changes would ask twice.
          skip_set_aside_question = true;
        }
      }
      if (!go_on) {
        // In a welcome back the setup is already the kept one, so offering to keep it and
        // uninstall would lead nowhere new. The run stops and says how to go on with it.
        if (welcome_back == WelcomeBackRun::Yes)
          return stop(previous_setup_kept_text(line, signed_in));
        // On keep, review is still empty and fresh_start is now false, so the code falls through
        // to the plain sign-out.
        KESTROM_TRY_ASSIGN(const bool keep, prompt_keep_or_finish(fresh_start));
        if (!keep) return stop(std::string(utexts::kNothingChanged));
      }
    }
    if (review) {
      outcome.set_aside = json_member(*review, "setAside");
      if (!skip_set_aside_question) {
        // With --json, standard output holds the envelope alone: what is set aside is its
        // "setAside", and the backup that keeps it its "backup".
        const bool any = line.json ? !member_elements(*review, "setAside").empty()
                                   : print_review_set_aside(*review, FreshWording::FreshStart, now);
        // With --yes the set-aside list may be printed, but nothing is asked and the run goes on.
        if (any && interactive) {
          KESTROM_TRY_ASSIGN(const bool cont, prompt_yes_no(utexts::kContinueFresh));
          if (!cont) return stop(std::string(utexts::kNothingChanged));
        }
      }
    }
  }
  // The sign-out, in every case.
  KESTROM_TRY_ASSIGN(const Value status, host_call(client, "auth.status", Value::object()));
  const Value& account = json_member(status, "account");
  outcome.signed_in = member_is_true(account, "signedIn");
  Value params = Value::object();
  // Names the account and device this run saw signed in, tying the request to them. When signed
  // out, the parameters stay an empty object and the call is made all the same.
  if (outcome.signed_in) {
    Value expected = Value::object();
    expected.set("accountID", json_member(json_member(account, "account"), "accountId"));
    expected.set("deviceID", json_member(account, "deviceId"));
    params.set("expectedAccount", std::move(expected));
  }
  // The prompts may have stood open for a while, so the whole review is compared once more. If an
  // item was set aside since the person agreed, the two differ and the run ends before the
  // sign-out.
  if (review) {
    KESTROM_TRY_ASSIGN(const Value again, uninstall_fresh_review(client));
    if (!(again == *review))
      return unexpected(LibraryError::conflict(std::string(utexts::kSetupChanged)));
  }
  // From here on the sign-out stands: the failures below leave the setup uncleared but the account
  // signed out.
  KESTROM_TRY_ASSIGN(outcome.sign_out, host_call(client, "auth.logout", std::move(params)));
  outcome.proceed = true;
  if (!review) {
    outcome.set_aside = Value();
    return outcome;
  }
  // Clearing needs the server's word that the old sign-in is revoked. A kept setup has returned
  // above and accepts an unconfirmed one, and a run that was already signed out has nothing to
  // confirm.
  if (outcome.signed_in && !member_is_true(outcome.sign_out, "serverRevocationConfirmed")) {
    return unexpected(LibraryError::recovery_required(
        welcome_back == WelcomeBackRun::Yes
            ? fmt::format(fmt::runtime(utexts::kUnconfirmedWelcomeBack),
                          fmt::arg("page", product::kDevicesPageUrl))
            : std::string(utexts::kUnconfirmed)));
  }
  // The sign-out may itself change the review, so this one is not compared as a whole. It serves
  // to check the account and to supply a current fingerprint.
  KESTROM_TRY_ASSIGN(const Value second, uninstall_fresh_review(client));
  // The review's own account comes first, and the current one stands in when it is null. With
  // "account" null and "currentAccount" A, a later A passes and a later B is a conflict.
  const Value& expected_account = json_member(*review, "account").is_null()
                                      ? json_member(*review, "currentAccount")
                                      : json_member(*review, "account");
  const Value& now_account = json_member(second, "account");
  // A null account passes, since after the sign-out there may be none left.
  if (!now_account.is_null() && !(now_account == expected_account)) {
    return unexpected(LibraryError::conflict(std::string(utexts::kStoredAccountChanged)));
  }
  KESTROM_TRY(setup_paused_check());
  Value start = Value::object();
  start.set("confirm", Value::string(std::string(utexts::kConfirmFresh)));
  // Taken from the review made after the sign-out: the first one describes a state that may no
  // longer hold.
  start.set("fingerprint", json_member(second, "fingerprint"));
  KESTROM_TRY_ASSIGN(const Value cleared,
                     host_call(client, "installation.freshStart", std::move(start)));
  outcome.backup = json_member(cleared, "backup");
  return outcome;
}

// Safe to repeat: an existing folder gets its access restricted again and an existing marker
// counts as success. Only the file's presence carries meaning, as offer_welcome_back tests nothing
// else.
Result<void, LibraryError> uninstalled_marker_write(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, uninstall_profile_location(line));
  const auto failed = [](const platform::PlatformError& error) {
    return LibraryError::internal(platform::platform_error_message(error));
  };
  if (auto made = platform::private_directories_create(location.folder); !made) {
    return unexpected(failed(made.error()));
  }
  // Access is narrowed before the marker is created, so the file never sits in a folder still open
  // to others.
  if (auto restricted = platform::restrict_access_to_user(location.folder); !restricted) {
    return unexpected(failed(restricted.error()));
  }
  auto root = platform::root_open(location.folder);
  if (!root) return unexpected(failed(root.error()));
  const std::string name(core::kInstallationUninstalledFile);
  auto created = platform::private_file_create(*root, name);
  if (!created && !created.error().cause().is_already_exists()) {
    return unexpected(failed(created.error()));
  }
  // Flushed whether new or already there: the welcome back relies on its name surviving.
  if (auto flushed = platform::regular_file_flush(*root, name); !flushed) {
    return unexpected(failed(flushed.error()));
  }
  return {};
}

// A missing folder and a missing marker both count as cleared, so this can run when no marker was
// ever written.
Result<void, LibraryError> uninstalled_marker_clear(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, uninstall_profile_location(line));
  auto root = platform::root_open(location.folder);
  if (!root) {
    if (root.error().is_not_found()) return {};
    return unexpected(LibraryError::internal(platform::platform_error_message(root.error())));
  }
  if (auto removed = platform::remove_file(*root, std::string(core::kInstallationUninstalledFile));
      !removed) {
    if (removed.error().is_not_found()) return {};
    return unexpected(LibraryError::internal(platform::platform_error_message(removed.error())));
  }
  return {};
}

// Plans first, then previews or asks, and only then changes anything. It serves both the command
// itself and the welcome back, which passes --fresh-start and is worded differently.
Result<CommandOutput, LibraryError> run_self_uninstall(const CommandLine& line,
                                                       WelcomeBackRun welcome_back) {
  if (line.state) return unexpected(LibraryError::input(std::string(utexts::kUsesProfileDir)));
  KESTROM_TRY_ASSIGN(const lifecycle::LifecycleEnv env, lifecycle::lifecycle_env_from_process());
  lifecycle::SystemCommandRunner runner;
  const lifecycle::LifecycleContext context{runner, env, kServiceTimeout};
  lifecycle::UninstallOptions options;
  options.profile = line.profile;
  options.profile_folder = line.profile_dir;
  options.remove_binary = line.remove_binary;
  // The mode is left at its default here and becomes Apply only near the end, so this report is
  // the plan that the preview shows.
  KESTROM_TRY_ASSIGN(lifecycle::UninstallReport plan,
                     lifecycle::lifecycle_uninstall(context, options));
  bool fresh = line.fresh_start;
  // --json alone or piped input without --yes gives the preview. --yes runs without questions,
  // with or without --json, and a terminal without either goes on to the prompts.
  if (!line.yes && (line.json || !terminal_is_interactive())) {
    plan.json.set("freshStart", Value::boolean(fresh));
    if (Value* planned = plan.json.find("planned"); planned != nullptr && planned->is_array()) {
      Value::Array& items = planned->as_array();
      items.insert(items.begin(), Value::string(std::string(utexts::kPlannedSignOut)));
      items.push_back(Value::string(std::string(utexts::kPlannedMoveBack)));
      if (fresh) items.push_back(Value::string(std::string(utexts::kPlannedClear)));
    }
    std::string text = std::string(utexts::kPreviewLead) +
                       std::string(fresh ? utexts::kFreshExplanation : utexts::kKeepExplanation) +
                       "\n" + plan.text;
    return CommandOutput{std::move(text), std::move(plan.json)};
  }
  if (!line.yes) {
    console_ctrl_handler_install();
    print_line(welcome_back == WelcomeBackRun::Yes ? utexts::kStartFreshHeading
                                                   : utexts::kUninstallHeading,
               TextStyle::Heading);
    print_line(utexts::kFilesStay, TextStyle::Plain);
    // --fresh-start has already answered this question, so such a run goes straight to the
    // explanation.
    if (!fresh) {
      KESTROM_TRY_ASSIGN(const std::size_t chosen,
                         prompt_choose_number(
                             utexts::kIfYouReinstall,
                             {std::string(utexts::kKeepForReinstall),
                              std::string(utexts::kFreshIfReinstall), std::string(utexts::kCancel)},
                             {}));
      // The answers are counted from 0: keep is 0, fresh is 1 and cancel is 2.
      if (chosen == 2) return uninstall_nothing_changed(std::string(utexts::kNothingChanged));
      fresh = chosen == 1;
    }
    print_line(fresh ? utexts::kFreshExplanation : utexts::kKeepExplanation, TextStyle::Plain);
    KESTROM_TRY_ASSIGN(const bool go, prompt_yes_no(utexts::kSignOutQuestion));
    if (!go) return uninstall_nothing_changed(std::string(utexts::kNothingChanged));
  }
  // The run.
  auto installation = lifecycle::installation_detect_current(env);
  if (!installation) return unexpected(LibraryError::internal(installation.error().text()));
  KESTROM_TRY_ASSIGN(const lifecycle::LifecycleProfile profile,
                     lifecycle::lifecycle_profile_new(line.profile, installation->service_path,
                                                      line.profile_dir, env.os));
  auto backend = lifecycle::service_backend_for(context);
  KESTROM_TRY_ASSIGN(const lifecycle::ServiceStatus service, backend->status(profile));
  // Background sync that runs another existing program belongs to another installation, and
  // turning it off would break that one. A service whose program is gone does not block the run,
  // and either of this installation's two paths counts as its own.
  if (service.installed && service.executable &&
      platform::path_exists_following(*service.executable) &&
      !lifecycle::paths_same_location(env.os, *service.executable, installation->executable) &&
      !lifecycle::paths_same_location(env.os, *service.executable, installation->service_path)) {
    return unexpected(LibraryError::busy(std::string(utexts::kOwnedElsewhere)));
  }
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, uninstall_profile_location(line));
  // Null means that no sign-out was tried, which is the result without a local setup. It differs
  // from false, which would be an answer.
  Value sign_out = Value::object();
  sign_out.set("signedOut", Value());
  sign_out.set("serverRevocationConfirmed", Value());
  Value backup;
  Value set_aside;
  bool signed_in = false;
  Materialized materialized;
  // Either file is enough. With neither, no host is connected, nobody is signed out and no marker
  // is written, but the machinery is still removed.
  const bool local_setup = platform::path_exists(location.folder + "/state.sqlite3") ||
                           platform::path_exists(location.folder + "/profile.json");
  if (local_setup) {
    // The client lives only inside this block, so it is gone before the wait for the host's lock
    // below.
    KESTROM_TRY_ASSIGN(HostClient client,
                       host_connect_for_command(line, ProfileFolderUse::Changes));
    if (auto reply = host_call(client, "library.materialize", Value::object())) {
      materialized.moved = member_elements(*reply, "materialized").size();
      materialized.inactive = member_count(*reply, "inactiveRemaining");
      for (const Value& item : member_elements(*reply, "skipped")) {
        materialized.skipped.emplace_back(
            member_text(item, "name").value_or(std::string(utexts::kNoName)),
            member_text(item, "reason").value_or(std::string(utexts::kNotMovedBack)));
      }
    } else {
      // A failed move does not end the uninstall. Its text is kept for the warning and the JSON,
      // and the recorded host error is cleared because the run goes on.
      last_host_error_clear();
      materialized.error = reply.error().display();
    }
    AppliedChoices choices;
    auto reviewed = uninstall_review_and_sign_out(line, client, fresh, welcome_back, choices);
    // Placed before the result is looked at, so it runs after a success, a stop and an error
    // alike.
    resume_sync_if_paused(choices, client);
    if (!reviewed) {
      // Choices applied before the failure stay in force, so the person is told of them along with
      // the error.
      print_applied_choices(choices);
      return unexpected(std::move(reviewed.error()));
    }
    if (!reviewed->proceed) return uninstall_nothing_changed(std::move(reviewed->stop_text));
    signed_in = reviewed->signed_in;
    sign_out = std::move(reviewed->sign_out);
    backup = std::move(reviewed->backup);
    set_aside = std::move(reviewed->set_aside);
  }
  KESTROM_TRY(setup_paused_check());
  // An error here, or a host that does not let go in time, ends the run before a marker is written
  // or the machinery is touched.
  if (service.installed) {
    KESTROM_TRY(lifecycle::run_service_command(context, profile, lifecycle::ServiceVerb::Disable,
                                               lifecycle::ServiceFlags{}));
  }
  KESTROM_TRY(wait_for_host_stop(location));
  if (local_setup) {
    // fresh is the final answer, not the option: the review may have turned it off, and the marker
    // has to match what was really done to the setup.
    if (fresh) {
      KESTROM_TRY(onboarding_pending_mark(line));
      KESTROM_TRY(uninstalled_marker_clear(line));
    } else {
      KESTROM_TRY(uninstalled_marker_write(line));
    }
  }
  options.mode = lifecycle::UninstallMode::Apply;
  KESTROM_TRY_ASSIGN(lifecycle::UninstallReport applied,
                     lifecycle::lifecycle_uninstall(context, options));
  // A reference into the applied report: the edits below change it in place, and it is moved out
  // as the command's value at the end.
  Value& result = applied.json;
  Value::Array done = uninstall_list_copy(json_member(result, "done"));
  const bool done_is_list = json_member(result, "done").is_array();
  // Goes to the front because background sync was turned off before the steps the lifecycle lists.
  // The same list feeds both the JSON and the printed text.
  if (service.installed && done_is_list) {
    done.insert(done.begin(), Value::string(std::string(utexts::kTurnedOff)));
  }
  if (materialized.moved > 0 && done_is_list) {
    done.push_back(Value::string(fmt::format(fmt::runtime(utexts::kMovedBack),
                                             fmt::arg("n", materialized.moved),
                                             fmt::arg("s", plural_s(materialized.moved)))));
  }
  if (done_is_list) result.set("done", Value::array(done));
  // The lifecycle is not told about the fresh start, so its wording for what was kept is swapped
  // here for wording that fits a cleared setup. Entries that are not text pass through unchanged.
  if (fresh && json_member(result, "kept").is_array()) {
    Value::Array kept = json_member(result, "kept").as_array();
    for (Value& item : kept) {
      if (!item.is_string()) continue;
      std::string text(item.as_string());
      uninstall_replace_all(text, utexts::kOldKept, utexts::kNewKept);
      uninstall_replace_all(text, utexts::kOldOffer, utexts::kNewOffer);
      item = Value::string(std::move(text));
    }
    result.set("kept", Value::array(std::move(kept)));
  }
  std::string text;
  if (!local_setup) {
    text = utexts::kNoLocalSetup;
  } else if (!signed_in) {
    text = utexts::kAlreadySignedOut;
  } else {
    text = member_is_true(sign_out, "serverRevocationConfirmed") ? utexts::kSignedOutRevoked
                                                                 : utexts::kSignedOutLocally;
  }
  text += utexts::kFilesUnchanged;
  // Each entry becomes a sentence on its own line, so entries must come without a final full stop.
  for (const Value& item : done) {
    if (item.is_string()) text += std::string(item.as_string()) + ".\n";
  }
  if (materialized.error) {
    text += fmt::format(fmt::runtime(utexts::kMoveWarning), fmt::arg("error", *materialized.error));
  }
  for (const auto& [name, reason] : materialized.skipped) {
    text += fmt::format(fmt::runtime(utexts::kSkippedWarning), fmt::arg("name", name),
                        fmt::arg("reason", reason));
  }
  // "t" is an ending used only for a single item: it is "s" for 1 and empty for 2 or more.
  if (materialized.inactive > 0) {
    text += fmt::format(fmt::runtime(utexts::kInactiveRemain), fmt::arg("n", materialized.inactive),
                        fmt::arg("s", plural_s(materialized.inactive)),
                        fmt::arg("t", materialized.inactive == 1 ? "s" : ""));
  }
  // Tested before fresh, which is also true in a finished welcome back, because that run is never
  // offered the choice to keep the setup.
  if (welcome_back == WelcomeBackRun::Yes) {
    text += utexts::kClearedReady;
  } else if (fresh) {
    text += utexts::kClearedReinstall;
  } else if (local_setup) {
    text += utexts::kSetupKept;
  } else {
    text += utexts::kReinstallStarts;
  }
  if (welcome_back == WelcomeBackRun::No) {
    for (const Value& item : member_elements(result, "next")) {
      if (item.is_string()) text += "\n" + std::string(item.as_string()) + "\n";
    }
  }
  // The backup is named whenever it holds set-aside changes; otherwise its path appears only with
  // --verbose. One change reads "1 change" and three read "3 changes". A kept setup has no backup,
  // so neither text is added.
  if (set_aside.is_array() && !set_aside.as_array().empty() && backup.is_string()) {
    const std::size_t n = set_aside.as_array().size();
    text += fmt::format(
        fmt::runtime(utexts::kSetAsideKept),
        fmt::arg("changes", n == 1 ? std::string("1 change") : fmt::format("{} changes", n)),
        fmt::arg("backup", backup.as_string()));
  } else if (line.verbose && backup.is_string()) {
    text += fmt::format(
        fmt::runtime(utexts::kRecoveryBackup),
        fmt::arg("path", lifecycle::display_path_home_relative(env, backup.as_string())));
  }
  if (member_is_true(sign_out, "githubTokenKept")) {
    text += fmt::format(fmt::runtime(utexts::kGithubKept),
                        fmt::arg("command", command_with_profile_args(line, "github token clear")));
  }
  // Overwrites with the final choice, which may differ from the option given. offer_welcome_back
  // reads it to learn whether the fresh start took place.
  result.set("freshStart", Value::boolean(fresh));
  result.set("backup", backup.is_string() ? backup : Value());
  result.set("setAside", fresh ? set_aside : Value());
  result.set("signOut", std::move(sign_out));
  result.set("materialize", materialize_json(materialized));
  return CommandOutput{std::move(text), std::move(result)};
}

// None means there is no marker and nothing was asked. Deferred leaves the marker for the next
// time, Continued has swapped it for the pending one, and FreshStartDone follows a finished
// uninstall run.
Result<WelcomeBack, LibraryError> offer_welcome_back(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, uninstall_profile_location(line));
  if (!platform::path_exists(location.folder + "/" +
                             std::string(core::kInstallationUninstalledFile))) {
    return WelcomeBack::None;
  }
  print_line(utexts::kWelcomeBack, TextStyle::Plain);
  KESTROM_TRY_ASSIGN(
      const std::size_t chosen,
      prompt_choose_number(utexts::kHowContinue,
                           {std::string(utexts::kContinuePrevious),
                            std::string(utexts::kStartFresh), std::string(utexts::kFinishForNow)},
                           {}));
  if (chosen == 2) return WelcomeBack::Deferred;
  if (chosen == 0) {
    // The new marker is written before the old one goes, so a failure in between leaves both
    // instead of neither.
    KESTROM_TRY(onboarding_pending_mark(line));
    KESTROM_TRY(uninstalled_marker_clear(line));
    print_line(utexts::kReconnectSkills, TextStyle::Plain);
    return WelcomeBack::Continued;
  }
  // --yes and --json stay behind: starting fresh always asks.
  KESTROM_TRY_ASSIGN(CommandLine fresh_line,
                     parse_command_line({"self", "uninstall", "--fresh-start"}));
  // Only what picks the profile, library and issuer and the plain output is carried over.
  // Everything else, such as removing the binary, keeps what parsing the three words gives.
  fresh_line.profile = line.profile;
  fresh_line.profile_dir = line.profile_dir;
  fresh_line.library_home = line.library_home;
  fresh_line.issuer = line.issuer;
  fresh_line.plain = line.plain;
  // An error passes up to the caller. The old marker is removed only late in that run, so after an
  // earlier failure the welcome back is offered again.
  KESTROM_TRY_ASSIGN(const CommandOutput done, run_self_uninstall(fresh_line, WelcomeBackRun::Yes));
  print_text_block(done.text);
  // A stopped run returns only "uninstalled", so the missing "freshStart" reads as not true and
  // the result is Deferred.
  return member_is_true(done.value, "freshStart") ? WelcomeBack::FreshStartDone
                                                  : WelcomeBack::Deferred;
}

}  // namespace kestrom::cli
