// The guided setup. Its order, which each step relies on:
// 1. refusals before any output; the welcome and the welcome-back offer;
// 2. the marker `onboarding.pending`, written before the host is reached, so that any end from
//    here on leaves the profile offering setup again;
// 3. the steps, every change a review the host prepared, each preceded by a readiness check;
// 4. the marker removed only when setup finished (local-only use, or verified skills).
#include "onboard/wizard.hpp"

#include <fmt/format.h>

#include <set>

#include "account/devices_commands.hpp"
#include "account/sign_in.hpp"
#include "account/vault_passphrase.hpp"
#include "dispatch/host_commands.hpp"
#include "everyday/library_view.hpp"
#include "everyday/selection_helpers.hpp"
#include "front/envelope_slots.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "onboard/background_sync.hpp"
#include "onboard/local_skills.hpp"
#include "onboard/recovery.hpp"
#include "onboard/review.hpp"
#include "onboard/setup_checks.hpp"
#include "onboard/texts.hpp"
#include "output/terminal_output.hpp"
#include "prompts/onboarding_marker.hpp"
#include "prompts/person_input.hpp"
#include "reset/fresh_review.hpp"
#include "sync/status_view.hpp"
#include "uninstall/welcome_back.hpp"

namespace kestrom::cli {
namespace {

namespace otexts = onboard_texts;
using contracts::json::Value;
using core::LibraryError;

// How long opening a browser for the sign-in may take.
constexpr std::chrono::milliseconds kBrowserOpenLimit = std::chrono::seconds(10);

// The result is a reference, as is that of the sync helper below, so the snapshot passed in must
// stay alive and unchanged while it is in use. Where a function replaces its snapshot, the account
// is looked up again through this helper.
const Value& wizard_account_of(const Value& snapshot) { return json_member(snapshot, "account"); }
const Value& wizard_sync_of(const Value& snapshot) { return json_member(snapshot, "sync"); }

std::string display_name_of(const Value& snapshot) {
  return member_text(json_member(wizard_account_of(snapshot), "account"), "displayName")
      .value_or("");
}

// Each key becomes a member with the value true in the outcome's details. The keys steer the end
// of the run: `run_onboard` looks for "localOnly" and "signInLater", while "paused" matches
// neither of these and so does not by itself remove the onboarding marker.
CommandOutput wizard_outcome(std::string_view text,
                             std::initializer_list<std::string_view> true_keys) {
  Value details = Value::object();
  for (const std::string_view key : true_keys) details.set(std::string(key), Value::boolean(true));
  return CommandOutput{std::string(text), std::move(details)};
}

std::string_view wizard_skill_verb(std::uint64_t n) {
  return n == 1 ? otexts::kSkillIs : otexts::kSkillsAre;
}

// The fetched snapshot is dropped on purpose: the caller wants only the check, which stops the run
// with the fetch's error when it fails. Steps that also need the data call `snapshot_fetch_ready`
// directly.
Result<void, LibraryError> wizard_readiness(const SetupIdentity& identity, HostClient& client) {
  KESTROM_TRY(snapshot_fetch_ready(identity, client));
  return {};
}

// ---- account -----------------------------------------------------------------------------

Result<CommandOutput, LibraryError> main_setup_choice_road(const CommandLine& line,
                                                           HostClient& client,
                                                           const SetupIdentity& identity,
                                                           const std::string& library_home,
                                                           bool new_device_review) {
  // The choices are built from a new snapshot, because the caller's was taken before the first
  // sync and may no longer match the skills, pending changes or retained items.
  KESTROM_TRY_ASSIGN(const Value choice, snapshot_fetch_ready(identity, client));
  // One pending change, or one retained item that needs review, is enough to stop here with a
  // recovery error. The test comes before any prompt, so no new choice is stacked on unfinished
  // work.
  bool open_work = !member_elements(wizard_sync_of(choice), "pending").empty();
  for (const Value& item : member_elements(wizard_sync_of(choice), "retained")) {
    open_work = open_work || retained_item_needs_review(item);
  }
  if (open_work) {
    return unexpected(LibraryError::recovery_required(std::string(otexts::kExistingWorkPending)));
  }
  const std::vector<SelectChoice> rows =
      collect_account_skill_choices(member_elements(wizard_sync_of(choice), "cloud"), choice);
  std::vector<Value> preselected;
  std::vector<Value> chosen;
  // The loop runs again only when the folder step answers `ChangeSelection`; the last answer then
  // comes back as the preselection, so the person edits it instead of starting over. An empty
  // answer skips the account skills, and without rows the prompt is never shown.
  while (!rows.empty()) {
    KESTROM_TRY_ASSIGN(std::vector<Value> answer,
                       prompt_multi_select(otexts::kAccountSkillsTitle, rows, preselected));
    if (answer.empty()) break;
    preselected = answer;
    KESTROM_TRY_ASSIGN(FolderStepResult placed,
                       choose_account_skills_folder(client, identity, answer, library_home));
    if (std::holds_alternative<ChangeSelection>(placed)) continue;
    // Identifiers are added only once a folder was settled, so a selection that the person went
    // back to change leaves nothing behind in `chosen`.
    for (Value& id : std::get<std::vector<Value>>(placed)) chosen.push_back(std::move(id));
    break;
  }
  KESTROM_TRY_ASSIGN(LocalChoice local, choose_local_skills(client, identity,
                                                            rows.empty() ? OfferChoiceFirst::No
                                                                         : OfferChoiceFirst::Yes));
  // An empty `local` means that the local step gave no choice, which differs from a choice of zero
  // skills. Without a choice the run pauses only if no account skill was placed either: two placed
  // skills and no local choice go on with two, while zero chosen local skills go on with a count
  // of zero.
  if (local) {
    for (Value& id : *local) chosen.push_back(std::move(id));
  } else if (chosen.empty()) {
    return wizard_outcome(otexts::kNothingChosen, {"paused"});
  }
  // Taken again after the choices, since the counts and the hint below must reflect what was just
  // added, and not the snapshot the rows were built from.
  KESTROM_TRY_ASSIGN(const Value final_snapshot, snapshot_fetch_ready(identity, client));
  print_line("", TextStyle::Plain);
  const std::size_t c = chosen.size();
  if (c == 1) print_line(otexts::kOneSynced, TextStyle::Success);
  if (c > 1) {
    print_line(fmt::format(fmt::runtime(otexts::kManySynced), fmt::arg("n", c)),
               TextStyle::Success);
  }
  const Value::Array& entries = member_elements(wizard_sync_of(final_snapshot), "skills");
  // This looks at the state of the whole library and not at `chosen`: even after new choices,
  // setup counts as paused when no skill is both enabled and installed.
  if (count_enabled_installed(entries) == 0)
    return wizard_outcome(otexts::kNoSkillSyncing, {"paused"});
  // With new choices, background sync is offered and the hint about other computers follows.
  // Without them, the person is told how many skills already sync, and background sync is offered
  // only if this device's earlier skills had needed a review.
  if (c > 0) {
    KESTROM_TRY(offer_background_sync(line, client, identity));
    print_other_computer_hint(final_snapshot);
  } else {
    const std::uint64_t k = count_enabled_installed(entries);
    print_line(fmt::format(fmt::runtime(otexts::kAlreadySetUpSyncing), fmt::arg("n", k),
                           fmt::arg("verb", wizard_skill_verb(k))),
               TextStyle::Success);
    if (new_device_review) KESTROM_TRY(offer_background_sync(line, client, identity));
  }
  Value details = Value::object();
  details.set("verifiedSkills", Value::array(Value::Array(chosen.begin(), chosen.end())));
  return CommandOutput{fmt::format(fmt::runtime(otexts::kCheckProgress),
                                   fmt::arg("command", command_with_profile_args(line, "status"))),
                       std::move(details)};
}

Result<CommandOutput, LibraryError> onboard_receive_and_choose(const CommandLine& line,
                                                               HostClient& client,
                                                               const SetupIdentity& identity,
                                                               bool new_device_review) {
  KESTROM_TRY_ASSIGN(const Value received, print_receiving_status(client, identity));
  print_line("", TextStyle::Plain);
  print_account_skill_next_steps(line, received);
  // Collected from the snapshot taken on receiving, before local skills are chosen. What the
  // person adds next is therefore reported apart, under "addedSkills", and is not counted as
  // received.
  const std::vector<Value> verified =
      collect_enabled_local_skills(member_elements(wizard_sync_of(received), "skills"));
  // A new array is built on each call, because both the stopped outcome and the finished one need
  // their own value to move into the details.
  const auto verified_json = [&] {
    return Value::array(Value::Array(verified.begin(), verified.end()));
  };
  KESTROM_TRY_ASSIGN(
      LocalChoice local,
      choose_local_skills(client, identity,
                          new_device_review ? OfferChoiceFirst::Yes : OfferChoiceFirst::No));
  // No choice ends the step as paused but still reports the skills already received. A choice of
  // zero skills is not a stop: it passes this test, prints no "added" line and goes on to the
  // offer of background sync.
  if (!local) {
    CommandOutput stopped = wizard_outcome(otexts::kReceiveStopped, {"paused"});
    stopped.value.set("verifiedSkills", verified_json());
    return stopped;
  }
  if (!local->empty()) {
    print_line("", TextStyle::Plain);
    print_line(fmt::format(
                   fmt::runtime(otexts::kAddedToAccount), fmt::arg("n", local->size()),
                   fmt::arg("word", local->size() == 1 ? otexts::kSkillWord : otexts::kSkillsWord)),
               TextStyle::Success);
  }
  // The local choice may have changed the library, so the hint gets a new snapshot. The fetch also
  // repeats the readiness check before background sync is offered.
  KESTROM_TRY_ASSIGN(const Value after, snapshot_fetch_ready(identity, client));
  KESTROM_TRY(offer_background_sync(line, client, identity));
  print_other_computer_hint(after);
  Value details = Value::object();
  details.set("verifiedSkills", verified_json());
  details.set("addedSkills", Value::array(Value::Array(local->begin(), local->end())));
  return CommandOutput{fmt::format(fmt::runtime(otexts::kCheckProgress),
                                   fmt::arg("command", command_with_profile_args(line, "status"))),
                       std::move(details)};
}

}  // namespace

// Sorts the account into the cases the wizard acts on. What the snapshot already shows is answered
// without a request; otherwise a device listing serves as the probe, and only its success or kind
// of failure matters, not its contents. An error is returned only for a pause, an outdated client
// or a busy host that gave no code.
Result<AccountCheck, LibraryError> onboard_account_check(HostClient& client,
                                                         const Value& snapshot) {
  const Value& account = wizard_account_of(snapshot);
  if (!member_is_true(account, "signedIn") || member_is_true(account, "signInRequired") ||
      member_text(wizard_sync_of(snapshot), "failureCode") ==
          std::optional<std::string>("sign_in_required")) {
    return AccountCheck::SignInNeeded;
  }
  // Sign-in problems are tested first, so they win when both apply. A device waiting for recovery,
  // or a library in use, is not probed at all; `onboard_main_setup` runs this check again once the
  // device is recovered.
  if (member_is_true(snapshot, "deviceRecoveryRequired") ||
      member_is_true(snapshot, "libraryInUse")) {
    return AccountCheck::NotChecked;
  }
  print_line(otexts::kCheckingAccount, TextStyle::Plain);
  // The saved error is cleared before the call so that the code read further down can only come
  // from this request, and not from an earlier failure.
  last_host_error_clear();
  auto listed = host_call(client, "devices.list", Value::object());
  // Tested before the reply is looked at, so that a pause requested during the call ends setup as
  // a pause instead of being taken for an unreachable or failing service.
  KESTROM_TRY(setup_paused_check());
  if (listed) return AccountCheck::Ready;
  if (listed.error().kind() == core::LibraryErrorKind::SignIn) return AccountCheck::SignInNeeded;
  const auto code = member_text(last_host_error_copy(), "code");
  // The host's reply was tolerated: a later failure must not report it.
  last_host_error_clear();
  // Without a code from the host only the error's kind is left to go by. Busy is passed on as an
  // error; other kinds let setup continue, as the listing is only a probe and the later steps
  // report their own failures.
  if (!code) {
    if (listed.error().kind() == core::LibraryErrorKind::Busy) {
      return unexpected(std::move(listed.error()));
    }
    return AccountCheck::Ready;
  }
  if (*code == "rate_limited") return AccountCheck::Busy;
  if (*code == "unavailable" || *code == "transport_unavailable" ||
      *code == "temporarily_unavailable") {
    return AccountCheck::Unreachable;
  }
  if (*code == "client_upgrade_required") {
    return unexpected(LibraryError::unsupported(fmt::format(
        fmt::runtime(otexts::kClientTooOld), fmt::arg("page", product::kDownloadPageUrl))));
  }
  // Being refused the list of computers does not block setup: the person is told, and the result
  // is still `Ready`, the same as for a code not named above.
  if (*code == "forbidden") print_line(otexts::kCannotListComputers, TextStyle::Plain);
  return AccountCheck::Ready;
}

// Returns either a new snapshot after sign-in or a finished outcome when the person chose not to
// sign in, so callers must test which one they hold. A `choice` already made earlier in the run
// skips the menu, and the person is not asked the same thing twice.
Result<SignInStep, LibraryError> onboard_sign_in_step(const CommandLine& line, HostClient& client,
                                                      std::optional<SignInChoice> choice) {
  print_line(otexts::kSignInExpiredStep, TextStyle::Plain);
  KESTROM_TRY_ASSIGN(const Value snapshot, host_call(client, "status.snapshot", Value::object()));
  if (!choice) {
    KESTROM_TRY_ASSIGN(
        const std::size_t chosen,
        prompt_choose_number(otexts::kSignInAgain,
                             {std::string(otexts::kSignIn), std::string(otexts::kUseCode),
                              std::string(otexts::kLocalOnly), std::string(otexts::kFinishForNow)},
                             {}));
    // The numbers follow the order of the menu, from zero: 0 is the browser, 1 the code, 2
    // local-only use and 3 finishing for now. Reordering the labels without changing these tests
    // would send an answer down the wrong path. The last two return before the sign-out below, so
    // they leave the old session as it is.
    if (chosen == 3) {
      return SignInStep(wizard_outcome(
          fmt::format(fmt::runtime(otexts::kFilesKeptSignInLater),
                      fmt::arg("command", command_with_profile_args(line, "onboard"))),
          {"signInLater"}));
    }
    if (chosen == 2) return SignInStep(onboard_local_only_done());
    choice = chosen == 1 ? SignInChoice::Code : SignInChoice::Browser;
  }
  const Value& account = wizard_account_of(snapshot);
  if (member_is_true(account, "signedIn")) {
    // The stale session is signed out first, naming the account and device it belongs to.
    Value expected = Value::object();
    expected.set("accountID", json_member(json_member(account, "account"), "accountId"));
    expected.set("deviceID", json_member(account, "deviceId"));
    Value params = Value::object();
    params.set("expectedAccount", std::move(expected));
    // A failed sign-out ends the step here, so a new sign-in never starts on top of a session that
    // could not be closed.
    KESTROM_TRY(host_call(client, "auth.logout", std::move(params)));
  }
  KESTROM_TRY_ASSIGN(Value fresh, onboard_sign_in(line, client, *choice));
  return SignInStep(std::move(fresh));
}

Result<Value, LibraryError> onboard_sign_in(const CommandLine& line, HostClient& client,
                                            SignInChoice choice) {
  lifecycle::SystemCommandRunner runner(kBrowserOpenLimit);
  SignInRequest request;
  request.device_name = line.device_name ? *line.device_name : default_device_name(runner);
  // A device code requested on the command line wins over the menu: with that option set, even the
  // answer "browser" signs in by code. The browser mode needs both the choice and the option left
  // unset.
  request.mode = choice == SignInChoice::Code || line.device_code ? ApprovalMode::DeviceCode
                                                                  : ApprovalMode::Browser;
  request.browser = line.no_browser ? BrowserOpening::DoNotOpen : BrowserOpening::Open;
  print_line("", TextStyle::Plain);
  KESTROM_TRY(run_sign_in(client, request, runner));
  // The snapshot is read after the sign-in because the name printed below, and the account tests
  // of the callers, need the new account and not the state before it.
  KESTROM_TRY_ASSIGN(Value snapshot, host_call(client, "status.snapshot", Value::object()));
  print_line("", TextStyle::Plain);
  print_line(
      fmt::format(fmt::runtime(otexts::kSignedInAs), fmt::arg("name", display_name_of(snapshot))),
      TextStyle::Success);
  return snapshot;
}

// The "localOnly" key makes this a finished setup: `run_onboard` removes the marker when it sees
// it, and the offer is not repeated on its account.
CommandOutput onboard_local_only_done() {
  print_line(otexts::kLocalOnlyReady, TextStyle::Success);
  print_line(otexts::kExplore, TextStyle::Plain);
  return wizard_outcome(otexts::kLocalOnlyOutcome, {"localOnly"});
}

// Reached when the account could not be checked. Accepting gives a "paused" outcome and not
// "localOnly", so the marker stays and setup is offered again; declining becomes a busy error. The
// service is named as the person's own sync computer when the snapshot has a hub object, and by
// the product's name otherwise.
Result<CommandOutput, LibraryError> offer_local_only(const Value& snapshot, ServiceWas service) {
  const bool busy = service == ServiceWas::Busy;
  const std::string_view who = json_member(snapshot, "hub").is_object()
                                   ? otexts::kYourSyncComputer
                                   : product::kServiceDisplayName;
  print_line(fmt::format(fmt::runtime(busy ? otexts::kBusyCheck : otexts::kUnreachableCheck),
                         fmt::arg("who", who)),
             TextStyle::Plain);
  KESTROM_TRY_ASSIGN(const bool local, prompt_yes_no(otexts::kLocalOnlyForNow));
  if (!local) {
    return unexpected(LibraryError::busy(
        fmt::format(fmt::runtime(busy ? otexts::kBusyDeclined : otexts::kUnreachableDeclined),
                    fmt::arg("who", who))));
  }
  print_line(otexts::kSkillsKeepWorking, TextStyle::Plain);
  return wizard_outcome(otexts::kTryAgainNextTime, {"paused"});
}

// A reply that is not an array counts as no changed folders. The status is compared exactly, with
// case, and the items are copied so that the result does not depend on the reply.
Value::Array collect_replaced_roots(const Value& roots) {
  Value::Array replaced;
  if (!roots.is_array()) return replaced;
  for (const Value& item : roots.as_array()) {
    if (member_text(item, "status") == std::optional<std::string>("Replaced")) {
      replaced.push_back(item);
    }
  }
  return replaced;
}

Result<CommandOutput, LibraryError> onboard_setup_steps(const CommandLine& line,
                                                        HostClient& client) {
  // 1. Skills folders whose saved identity changed.
  KESTROM_TRY_ASSIGN(const Value roots, host_call(client, "roots.list", Value::object()));
  // Changed folders are split by who owns them. Those of the engine are only reported, as a count,
  // while each of the others needs the person's consent in the loop below.
  const SplitRoots split = split_engine_owned_roots(collect_replaced_roots(roots));
  if (split.engine_owned.size() == 1) {
    print_line(otexts::kOneManagedFolderChanged, TextStyle::Warning);
  } else if (split.engine_owned.size() > 1) {
    print_line(fmt::format(fmt::runtime(otexts::kManagedFoldersChanged),
                           fmt::arg("n", split.engine_owned.size())),
               TextStyle::Warning);
  }
  // Folders are settled one at a time, each with its own review and apply. Declining the second of
  // three ends setup at once: the first stays confirmed, and the third is not shown in this run.
  for (const Value& root : split.others) {
    Value params = Value::object();
    params.set("rootId", json_member(root, "rootId"));
    KESTROM_TRY_ASSIGN(const Value review,
                       host_call(client, "review.rootRebind", std::move(params)));
    print_line(otexts::kCheckFolder, TextStyle::Heading);
    print_line(fmt::format(fmt::runtime(otexts::kFolderLine),
                           fmt::arg("path", member_text(review, "path").value_or(""))),
               TextStyle::Plain);
    print_line(otexts::kIdentityChanged, TextStyle::Plain);
    print_line(otexts::kFilesUntouched, TextStyle::Plain);
    KESTROM_TRY_ASSIGN(const bool use, prompt_yes_no(otexts::kUseFolderForSkills));
    if (!use) return wizard_outcome(otexts::kFolderPaused, {"paused"});
    Value apply = Value::object();
    // The token ties the apply to the review just shown, so what is carried out is the change the
    // person agreed to.
    apply.set("reviewToken", json_member(review, "reviewToken"));
    KESTROM_TRY_ASSIGN(const Value applied, host_call(client, "operation.apply", std::move(apply)));
    if (verbose_requested()) {
      for (const Value& out : member_elements(applied, "outcomes")) {
        print_line(out.is_string() ? out.as_string() : otexts::kNeedsReviewOutcome,
                   TextStyle::Muted);
      }
    }
    print_line(otexts::kFolderConfirmed, TextStyle::Success);
  }
  // 2. The library summary.
  KESTROM_TRY_ASSIGN(const Value library, host_call(client, "library.list", Value::object()));
  const auto library_home = member_text(library, "libraryHome");
  // Checked before any account work, since the later step that places account skills in a folder
  // needs this path. An empty text is treated like a missing one.
  if (!library_home || library_home->empty()) {
    return unexpected(LibraryError::unsupported(
        fmt::format(fmt::runtime(otexts::kEngineDidNotProvide), fmt::arg("key", "libraryHome"))));
  }
  const Value::Array& skills = member_elements(library, "skills");
  print_line(fmt::format(fmt::runtime(otexts::kFound),
                         fmt::arg("count", count_noun(skills.size(), "skill", "skills"))),
             TextStyle::Plain);
  for (const Value& warning : member_elements(library, "warnings")) {
    print_line(fmt::format(fmt::runtime(otexts::kNeedsAttention),
                           fmt::arg("text", warning.is_string() ? warning.as_string()
                                                                : otexts::kUnknownWarning)),
               TextStyle::Warning);
  }
  if (skills.empty()) {
    print_line(fmt::format(fmt::runtime(otexts::kNoSkillsYet),
                           fmt::arg("page", product::kPublicSkillsPageUrl)),
               TextStyle::Plain);
  }
  // 3. The account.
  KESTROM_TRY_ASSIGN(Value snapshot, host_call(client, "status.snapshot", Value::object()));
  if (verbose_requested()) {
    const Value& host = json_member(snapshot, "host");
    print_line(fmt::format(fmt::runtime(otexts::kProfileService),
                           fmt::arg("profile", member_text(host, "profile").value_or("")),
                           fmt::arg("issuer", member_text(host, "issuer").value_or(""))),
               TextStyle::Muted);
  }
  // Kept apart from "signedIn" because an account can be signed in and still need a new sign-in.
  // When it is set at this point, the menu below is skipped and `choice` stays empty, so the
  // sign-in step asks with its own menu.
  bool required = member_is_true(wizard_account_of(snapshot), "signInRequired");
  std::optional<SignInChoice> choice;
  if (!member_is_true(wizard_account_of(snapshot), "signedIn") && !required) {
    KESTROM_TRY_ASSIGN(
        const std::size_t chosen,
        prompt_choose_number(otexts::kConnectAccount,
                             {std::string(otexts::kSignIn), std::string(otexts::kUseCode),
                              std::string(otexts::kLocalOnly)},
                             {}));
    if (chosen == 2) return onboard_local_only_done();
    choice = chosen == 1 ? SignInChoice::Code : SignInChoice::Browser;
    // 4. A passphrase vault is unlocked before anything of the account is read.
    if (member_text(wizard_account_of(snapshot), "vault") ==
        std::optional<std::string>("passphrase vault")) {
      print_line(otexts::kUnlockVaultLine, TextStyle::Plain);
      KESTROM_TRY_ASSIGN(const bool unlock, prompt_yes_no(otexts::kUnlockVaultNow));
      if (!unlock) return unexpected(setup_paused_error());
      // This refers into `snapshot`, which is replaced after the unlock, so it must not be used
      // past that point. Only an explicit false means a new vault; a missing or non-boolean value
      // is taken as an existing one.
      const Value& initialized = json_member(wizard_account_of(snapshot), "vaultInitialized");
      const VaultState state =
          initialized.is_bool() && !initialized.as_bool() ? VaultState::New : VaultState::Existing;
      KESTROM_TRY_ASSIGN(const SecretText passphrase, read_vault_passphrase(std::nullopt, state));
      // Reading the passphrase waits for the person, so a pause requested meanwhile is honoured
      // before the vault is touched.
      KESTROM_TRY(setup_paused_check());
      KESTROM_TRY(host_vault_unlock(client, passphrase.view(), state));
      // The earlier snapshot was taken with the vault locked. The new one may show a stored
      // sign-in, in which case the account check below runs and no new sign-in is needed if it
      // succeeds.
      KESTROM_TRY_ASSIGN(snapshot, host_call(client, "status.snapshot", Value::object()));
    }
    // 5. Secure storage that cannot hold the sign-in.
    if (const auto error = member_text(wizard_account_of(snapshot), "vaultError")) {
      print_line(fmt::format(fmt::runtime(otexts::kSecureStorage), fmt::arg("error", *error)),
                 TextStyle::Plain);
      print_line(otexts::kHeadlessLinux, TextStyle::Plain);
      print_line(otexts::kVaultAfterRestart, TextStyle::Plain);
      return unexpected(LibraryError::sign_in(std::string(otexts::kUnlockOrConfigure)));
    }
  }
  // 6. The account check.
  if (member_is_true(wizard_account_of(snapshot), "signedIn") && !required) {
    KESTROM_TRY_ASSIGN(const AccountCheck check, onboard_account_check(client, snapshot));
    switch (check) {
      case AccountCheck::Unreachable:
        return offer_local_only(snapshot, ServiceWas::Unreachable);
      case AccountCheck::Busy:
        return offer_local_only(snapshot, ServiceWas::Busy);
      case AccountCheck::Ready:
        // A `choice` at this point means that the person began unconnected and the unlock brought
        // back a stored sign-in, hence the different wording. Without one, the account was signed
        // in from the start.
        print_line(
            fmt::format(fmt::runtime(choice ? otexts::kUnlockedSignIn : otexts::kAlreadySignedInAs),
                        fmt::arg("name", display_name_of(snapshot))),
            TextStyle::Plain);
        break;
      case AccountCheck::NotChecked:
        break;
      case AccountCheck::SignInNeeded:
        // The check can find a sign-in unusable although the snapshot looked fine. Setting the
        // flag leads into the same sign-in step as an account known to need it, along with any
        // choice already made.
        required = true;
        break;
    }
  }
  // 7. Sign-in.
  if (required) {
    KESTROM_TRY_ASSIGN(SignInStep step, onboard_sign_in_step(line, client, choice));
    if (auto* ended = std::get_if<CommandOutput>(&step)) return std::move(*ended);
    snapshot = std::move(std::get<Value>(step));
  } else if (!member_is_true(wizard_account_of(snapshot), "signedIn")) {
    KESTROM_TRY_ASSIGN(snapshot,
                       onboard_sign_in(line, client, choice.value_or(SignInChoice::Browser)));
  }
  // 8. The main setup.
  return onboard_main_setup(line, client, std::move(snapshot), *library_home);
}

// The set removes repeated names and keeps them sorted, so the line does not depend on the order
// of the listing. At most two names are shown: five give two names and "more" with n = 3, exactly
// two leave "more" empty, and none gives no line at all.
std::optional<std::string> other_computers_line(const Value& listing) {
  const std::set<std::string> names = collect_other_host_names(member_elements(listing, "items"));
  if (names.empty()) return std::nullopt;
  const std::vector<std::string> first = collect_shortened_names(names, 2);
  const std::string more = names.size() > 2 ? fmt::format(fmt::runtime(otexts::kAndMoreComputers),
                                                          fmt::arg("n", names.size() - 2))
                                            : std::string();
  return fmt::format(fmt::runtime(otexts::kOtherComputers),
                     fmt::arg("names", fmt::join(first, ", ")), fmt::arg("more", more));
}

// Keeps the order of the cloud list and leaves out what this computer already has. The cloud item
// travels with its row, so a selection does not have to be matched back by its name, which may be
// empty or shared by two skills.
std::vector<SelectChoice> collect_account_skill_choices(const Value::Array& cloud,
                                                        const Value& snapshot) {
  std::vector<SelectChoice> rows;
  for (const Value& item : cloud) {
    if (!account_skill_not_here(item, snapshot)) continue;
    rows.push_back(SelectChoice{member_text(item, "displayName").value_or(""),
                                std::string(otexts::kAvailableFromAccount), "", item});
  }
  return rows;
}

// An item is offered only if it is active in the account and no entry with the same identifier has
// a local object. An entry that is known here but has no local object does not count as present,
// so that skill is still offered.
bool account_skill_not_here(const Value& item, const Value& snapshot) {
  if (member_text(item, "state") != std::optional<std::string>("active")) return false;
  const Value& skill_id = json_member(item, "skillId");
  for (const Value& entry : member_elements(wizard_sync_of(snapshot), "skills")) {
    if (json_member(entry, "skillId") == skill_id && json_member(entry, "local").is_object()) {
      return false;
    }
  }
  return true;
}

// Both conditions are needed: an enabled skill without a local object has not arrived here, and a
// local one that is not enabled does not sync.
std::vector<Value> collect_enabled_local_skills(const Value::Array& entries) {
  std::vector<Value> ids;
  for (const Value& entry : entries) {
    if (member_is_true(entry, "enabled") && json_member(entry, "local").is_object()) {
      ids.push_back(json_member(entry, "skillId"));
    }
  }
  return ids;
}

// Takes the snapshot by value because recovery may replace it. Each "no" from the person ends in a
// "paused" outcome, which leaves the marker in place, and readiness is checked again after the
// prompts that come before a change.
Result<CommandOutput, LibraryError> onboard_main_setup(const CommandLine& line, HostClient& client,
                                                       Value snapshot,
                                                       const std::string& library_home) {
  KESTROM_TRY(setup_paused_check());
  // 2. Device recovery.
  if (member_is_true(snapshot, "deviceRecoveryRequired")) {
    KESTROM_TRY_ASSIGN(RecoveryResult recovered, offer_device_recovery(line, client, snapshot));
    if (!recovered) return wizard_outcome(otexts::kRecoveryDeclined, {"paused"});
    // While recovery was required, the account check returned `NotChecked` without asking the
    // service. It is repeated on the recovered snapshot, so that an expired sign-in or a service
    // out of reach shows before the steps that depend on it.
    KESTROM_TRY_ASSIGN(const AccountCheck check, onboard_account_check(client, *recovered));
    switch (check) {
      case AccountCheck::Ready:
      case AccountCheck::NotChecked:
        snapshot = std::move(*recovered);
        break;
      case AccountCheck::SignInNeeded: {
        KESTROM_TRY_ASSIGN(SignInStep step, onboard_sign_in_step(line, client, std::nullopt));
        if (auto* ended = std::get_if<CommandOutput>(&step)) return std::move(*ended);
        // The steps start over with the new snapshot, since nothing learned under the old sign-in
        // may be carried along, including whether the device needs recovery.
        return onboard_main_setup(line, client, std::move(std::get<Value>(step)), library_home);
      }
      case AccountCheck::Unreachable:
        return offer_local_only(*recovered, ServiceWas::Unreachable);
      case AccountCheck::Busy:
        return offer_local_only(*recovered, ServiceWas::Busy);
    }
  }
  // 3-5. The earlier skills, then the identity every later check compares against.
  bool new_device_review = false;
  for (const Value& entry : member_elements(wizard_sync_of(snapshot), "skills")) {
    new_device_review =
        new_device_review || member_text(entry, "failureCode") ==
                                 std::optional<std::string>(otexts::kNewDeviceRequiresReview);
  }
  KESTROM_TRY_ASSIGN(RecoveryResult reviewed, review_previous_skills(line, client, snapshot));
  if (!reviewed) return wizard_outcome(otexts::kEarlierReviewStopped, {"paused"});
  const Value working = std::move(*reviewed);
  // From here on `working` is the reference point: the identity is taken from it, and each
  // readiness check compares against that identity, so a changed account is noticed before a
  // change is made.
  KESTROM_TRY_ASSIGN(const SetupIdentity identity, setup_identity_from_snapshot(working));
  // 6-8. The other computers of the account; a failing listing only leaves its line out.
  auto listing = run_devices_list(client, DeviceListing::ActiveOnly, DeviceIds::Hidden);
  // Comes before the listing's result is examined, because a failed listing is tolerated below and
  // would otherwise hide a requested pause.
  KESTROM_TRY(setup_paused_check());
  if (listing) {
    KESTROM_TRY(wizard_readiness(identity, client));
    if (const auto line_text = other_computers_line(listing->value)) {
      print_line(*line_text, TextStyle::Plain);
    }
  } else {
    // The failure was tolerated, so its saved details are dropped; a later error would otherwise
    // be reported with them.
    last_host_error_clear();
  }
  print_line("", TextStyle::Plain);
  // 10. Earlier approved changes.
  const std::size_t pending = member_elements(wizard_sync_of(working), "pending").size();
  if (pending > 0) {
    print_line(fmt::format(fmt::runtime(otexts::kWaitingToSync),
                           fmt::arg("count", count_is_are(pending, otexts::kEarlierChange,
                                                          otexts::kEarlierChanges))),
               TextStyle::Plain);
    KESTROM_TRY_ASSIGN(
        const bool sync_now,
        prompt_yes_no(pending == 1 ? otexts::kSyncThatChange : otexts::kSyncThoseChanges));
    if (!sync_now) return wizard_outcome(otexts::kCurrentSetupKept, {"paused"});
  } else {
    print_line(otexts::kCheckingAndSyncing, TextStyle::Plain);
  }
  // The person may have taken a long time to answer, so the state is checked again before syncing.
  KESTROM_TRY(wizard_readiness(identity, client));
  // 12. A paused sync is resumed only when the person says so.
  if (member_is_true(wizard_sync_of(working), "paused")) {
    KESTROM_TRY_ASSIGN(const bool resume, prompt_yes_no(otexts::kResumeQuestion));
    if (!resume) return wizard_outcome(otexts::kSyncStaysPaused, {"paused"});
    KESTROM_TRY(wizard_readiness(identity, client));
    KESTROM_TRY(host_call(client, "sync.resume", Value::object()));
  }
  // The first sync comes before any choice of skills, so both roads below start from the account's
  // current contents. The host's answer at connection time decides between them: one that can
  // receive gets the receiving road, the others the folder choice.
  KESTROM_TRY(onboard_first_sync(client, identity));
  if (host::welcome_has_capability(client.hello_answer, "sync.receive")) {
    return onboard_receive_and_choose(line, client, identity, new_device_review);
  }
  return main_setup_choice_road(line, client, identity, library_home, new_device_review);
}

Result<CommandOutput, LibraryError> run_onboard(const CommandLine& line) {
  // Refused before anything is printed: the prompts need a person at a terminal, and JSON output
  // could not carry them.
  if (line.json || !terminal_is_interactive()) {
    return unexpected(LibraryError::input(std::string(otexts::kOnboardNeedsTerminal)));
  }
  if (line.publishing || line.state || line.into || line.agents) {
    return unexpected(LibraryError::input(std::string(otexts::kOnboardOptions)));
  }
  console_ctrl_handler_install();
  print_line("", TextStyle::Plain);
  print_line(otexts::kBrand, TextStyle::Heading);
  print_line(otexts::kTagline, TextStyle::Plain);
  print_line("", TextStyle::Plain);
  print_line(otexts::kPressQ, TextStyle::Plain);
  if (line.profile != "default" || line.profile_dir) {
    std::string args = "--profile " + shell_word_quoted(line.profile);
    if (line.profile_dir) {
      // Made absolute so that the command shown for resuming still finds the same profile when it
      // is run from another folder. Both values are quoted, so spaces in them survive being pasted
      // into a shell.
      KESTROM_TRY_ASSIGN(const std::string folder, absolute_path_arg(*line.profile_dir));
      args += " --profile-dir " + shell_word_quoted(folder);
    }
    print_line(fmt::format(fmt::runtime(otexts::kKeepProfileArgs), fmt::arg("args", args)),
               TextStyle::Plain);
    print_line(fmt::format(fmt::runtime(otexts::kResumeWith), fmt::arg("args", args)),
               TextStyle::Plain);
  }
  KESTROM_TRY_ASSIGN(const WelcomeBack welcome, offer_welcome_back(line));
  // Returns before the marker is written, so putting setup off at this point adds no marker of its
  // own.
  if (welcome == WelcomeBack::Deferred)
    return wizard_outcome(otexts::kSetupKept, {"setupDeferred"});
  KESTROM_TRY_ASSIGN(const std::string marker, onboarding_pending_mark(line));
  const CommandLine copy = line;
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(copy, ProfileFolderUse::Changes));
  auto steps = onboard_setup_steps(copy, client);
  if (steps) {
    // The steps report this as a normal outcome, but the command must not end as a success without
    // the sign-in. The text is kept and becomes a sign-in error, and the marker stays.
    if (member_is_true(steps->value, "signInLater")) {
      return unexpected(LibraryError::sign_in(steps->text));
    }
    // For "verifiedSkills" the presence of the key counts and not its contents, so an empty list
    // also removes the marker. If the removal fails, that error is returned in place of the
    // outcome.
    if (member_is_true(steps->value, "localOnly") || steps->value.find("verifiedSkills")) {
      KESTROM_TRY(onboarding_pending_clear(marker));
    }
    return steps;
  }
  // A pause was the person's own wish and gets no warning. Other errors add the commands for
  // checking and resuming, and the error itself is still returned.
  if (!setup_paused_is(steps.error())) {
    print_line(otexts::kSetupStopped, TextStyle::Warning);
    print_line(fmt::format(fmt::runtime(otexts::kCheckThenResume),
                           fmt::arg("status", command_with_profile_args(copy, "status")),
                           fmt::arg("onboard", command_with_profile_args(copy, "onboard"))),
               TextStyle::Plain);
  }
  return steps;
}

// The result tells the caller whether to start the guided setup. It is offered only for a call
// without words at an interactive terminal, so scripts and named commands are never held up by a
// question.
Result<bool, LibraryError> offer_guided_setup(const CommandLine& line) {
  if (line.json || !terminal_is_interactive() || !line.words.empty()) return false;
  console_ctrl_handler_install();
  KESTROM_TRY_ASSIGN(const WelcomeBack welcome, offer_welcome_back(line));
  // In these two cases the person has already answered, so true is returned without the question
  // below. A deferral likewise counts as a no, and the question does not follow it.
  if (welcome == WelcomeBack::Continued || welcome == WelcomeBack::FreshStartDone) return true;
  if (welcome == WelcomeBack::Deferred) return false;
  const HostOptions options = host_options_from_command(line);
  const host::ProfileContext context;
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location, resolve_profile_dir(context, options));
  const std::string& folder = location.folder;
  // State without a marker means that setup ended earlier, so nothing is offered. State with a
  // marker is a setup that was cut short, and no state is a new profile; both lead to the
  // question.
  if (platform::path_exists(folder + "/state.sqlite3") &&
      !platform::path_exists(folder + "/" + std::string(core::kOnboardingPendingFile))) {
    return false;
  }
  print_line(otexts::kOfferWelcome, TextStyle::Plain);
  return prompt_yes_no(otexts::kOfferQuestion);
}

}  // namespace kestrom::cli
