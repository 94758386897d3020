// Reset. Its order after the word RESET is fixed:
// 1. the choices of a fresh-start review, applied while sync is paused;
// 2. a new review, compared with the one the person confirmed;
// 3. the sign-out, then a review whose account must still be the one of step 2;
// 4. the reset with that review's fingerprint;
// 5. in every case the resumption of a pause this command made; on success the onboarding
//    marker, so that the next start offers setup again.
// Before RESET nothing is changed.
#include "reset/reset_command.hpp"

#include <fmt/format.h>

#include "dispatch/dispatcher.hpp"
#include "dispatch/host_commands.hpp"
#include "dispatch/texts.hpp"
#include "everyday/library_view.hpp"
#include "export/sync_export.hpp"
#include "onboard/setup_checks.hpp"
#include "onboard/wizard.hpp"
#include "output/terminal_output.hpp"
#include "prompts/onboarding_marker.hpp"
#include "prompts/person_input.hpp"
#include "prompts/terminal_prompts.hpp"
#include "reset/fresh_review.hpp"
#include "reset/texts.hpp"
#include "sync/review_view.hpp"
#include "sync/status_view.hpp"

namespace kestrom::cli {
namespace {

namespace rtexts = reset_texts;
using contracts::json::Value;
using core::LibraryError;

// Asks for synced items as well. The reset request at the end of reset_connection sends the same
// flag, so the fingerprint of a review and the reset made with it cover the same scope.
Result<Value, LibraryError> reset_review_fetch(HostClient& client) {
  Value params = Value::object();
  params.set("includeSynced", Value::boolean(true));
  return host_call(client, "installation.resetReview", std::move(params));
}

// Asks the host on each call instead of keeping an answer, because the account can change between
// the refusal seen by run_reset and the sign-out in reset_connection.
Result<bool, LibraryError> signed_in_now(HostClient& client) {
  KESTROM_TRY_ASSIGN(const Value status, host_call(client, "auth.status", Value::object()));
  return member_is_true(json_member(status, "account"), "signedIn");
}

// `confirmed` is the review that the typed RESET stands for. The steps return early on failure and
// undo nothing, so a sign-out that went through stays done when a later step refuses.
Result<Value, LibraryError> reset_connection(HostClient& client, const Value& confirmed) {
  KESTROM_TRY_ASSIGN(const Value review, reset_review_fetch(client));
  // The whole reply is compared, not just its account, so any difference since `confirmed` was
  // fetched ends the run before the sign-out.
  if (!(review == confirmed)) {
    return unexpected(LibraryError::conflict(std::string(rtexts::kAccountChanged)));
  }
  KESTROM_TRY_ASSIGN(const bool signed_in, signed_in_now(client));
  if (signed_in) {
    Value params = Value::object();
    params.set("expectedAccount", json_member(review, "currentAccount"));
    KESTROM_TRY_ASSIGN(const Value out, host_call(client, "auth.logout", std::move(params)));
    // The local sign-out has already happened here. Without the server's confirmation the reset
    // request is not sent, so the sync connection is still there for the person to look into, and
    // run_reset leaves the onboarding marker unset.
    if (!member_is_true(out, "serverRevocationConfirmed")) {
      return unexpected(
          LibraryError::recovery_required(std::string(rtexts::kSignedOutLocallyOnly)));
    }
    eprint_line(rtexts::kServerDisconnectionConfirmed, TextStyle::Warning);
  } else {
    eprint_line(rtexts::kAlreadySignedOut, TextStyle::Warning);
  }
  // The reset carries the fingerprint of this later review, since the one in `review` was taken
  // before the sign-out.
  KESTROM_TRY_ASSIGN(const Value after, reset_review_fetch(client));
  // The connection's own account is preferred, and the signed-in one takes its place when the
  // review has none: with `account` null and `currentAccount` X, X is expected.
  const Value& expected = json_member(review, "account").is_null()
                              ? json_member(review, "currentAccount")
                              : json_member(review, "account");
  const Value& now_account = json_member(after, "account");
  // A null account after the sign-out names no other connection and is accepted. A non-null one
  // has to equal the expected account.
  if (!now_account.is_null() && !(now_account == expected)) {
    return unexpected(LibraryError::conflict(std::string(rtexts::kConnectionChanged)));
  }
  Value params = Value::object();
  params.set("confirm", Value::string(std::string(rtexts::kResetConfirm)));
  params.set("fingerprint", json_member(after, "fingerprint"));
  params.set("includeSynced", Value::boolean(true));
  return host_call(client, "installation.reset", std::move(params));
}

Result<void, LibraryError> reset_export_copy(HostClient& client) {
  KESTROM_TRY_ASSIGN(const std::string folder, prompt_read_answer(rtexts::kExportPrompt));
  KESTROM_TRY_ASSIGN(const CommandOutput exported,
                     run_sync_export(client, folder, ExportGitFlag::Without));
  print_text_block(exported.text);
  return {};
}

// Reached when the review leaves nothing to apply. It ends in success with `reset` false in the
// value, which tells callers apart a kept connection and a finished reset; no path in here sends
// installation.reset.
Result<CommandOutput, LibraryError> reset_keep_work_menu(const CommandLine& line,
                                                         HostClient& client, AccountState account) {
  const bool signed_in = account == AccountState::SignedIn;
  std::vector<std::string> options;
  if (signed_in) options.emplace_back(rtexts::kSeeWhatNeedsAttention);
  options.emplace_back(rtexts::kExportRecoveryCopy);
  options.emplace_back(rtexts::kFinishForNow);
  KESTROM_TRY_ASSIGN(std::size_t chosen, prompt_choose_number(rtexts::kKeepWorkSafe, options, {}));
  // Signed out, the list lacks its first entry, so the index is moved up to the signed-in
  // numbering: 0 attention, 1 export, 2 finish. A signed-out "Finish for now" is picked as 1,
  // becomes 2 and matches neither branch below.
  if (!signed_in) ++chosen;
  if (chosen == 0) {
    KESTROM_TRY_ASSIGN(const Value snapshot, host_call(client, "status.snapshot", Value::object()));
    print_text_block(
        render_status_snapshot(snapshot, StatusDetail::Plain, StatusRows::NeedingAttention));
    // Recovery is offered only when the snapshot asks for it. Answering no falls through to the
    // same "connection kept" result as the other choices.
    if (member_is_true(snapshot, "deviceRecoveryRequired")) {
      KESTROM_TRY_ASSIGN(const Value review,
                         host_call(client, "review.deviceRecovery", Value::object()));
      print_text_block(render_review(review));
      KESTROM_TRY_ASSIGN(const bool apply, prompt_yes_no(rtexts::kApplyRecoveryReview));
      if (apply) {
        Value params = Value::object();
        params.set("reviewToken", json_member(review, "reviewToken"));
        KESTROM_TRY(host_call(client, "operation.apply", std::move(params)));
      }
    }
  } else if (chosen == 1) {
    KESTROM_TRY(reset_export_copy(client));
  }
  Value value = Value::object();
  value.set("reset", Value::boolean(false));
  value.set("workPreserved", Value::boolean(true));
  std::string text = signed_in ? fmt::format(fmt::runtime(rtexts::kConnectionKeptSignedIn),
                                             command_with_profile_args(line, "onboard"))
                               : fmt::format(fmt::runtime(rtexts::kConnectionKeptSignedOut),
                                             command_with_profile_args(line, "auth login"));
  return CommandOutput{std::move(text), std::move(value)};
}

// A plain line: no stop-flag test, and "q" means nothing here; only RESET, trimmed, goes on.
Result<void, LibraryError> reset_confirmed() {
  auto line = person_line_read(kAnswerByteLimit);
  if (!line) return unexpected(LibraryError::input(line.error().text()));
  // The case has to match: " RESET " passes and "reset" does not. Input that ended before any byte
  // has its own test and is refused like a wrong word.
  if (line->ended_before_any_byte || unicode_space_trimmed(line->line) != rtexts::kResetWord) {
    return unexpected(LibraryError::input(std::string(rtexts::kNotConfirmed)));
  }
  return {};
}

}  // namespace

Result<CommandOutput, LibraryError> run_reset(const CommandLine& line, HostClient& client) {
  if (line.json) {
    return unexpected(LibraryError::input(std::string(dispatch_texts::kResetHasNoJson)));
  }
  // Without a terminal a recovery_required refusal is returned as it came, since its choices need
  // a person. A review that succeeds still goes on to the confirmation.
  const bool interactive = terminal_is_interactive();
  const std::int64_t now = unix_seconds_now();
  if (interactive) {
    console_ctrl_handler_install();
    print_line(rtexts::kStartFresh, TextStyle::Heading);
  }
  // Exactly one of `first` and `state` is set once the confirmation is reached: `first` when the
  // host gave a review, `state` when it refused and the person made choices.
  std::optional<Value> first;
  std::optional<FreshReviewState> state;
  std::string note;
  auto reviewed = reset_review_fetch(client);
  if (reviewed) {
    first = std::move(*reviewed);
    (void)print_review_set_aside(*first, FreshWording::Reset, now);
  } else if (reviewed.error().kind() == core::LibraryErrorKind::RecoveryRequired && interactive) {
    const LibraryError refusal = reviewed.error();
    KESTROM_TRY_ASSIGN(const bool signed_in, signed_in_now(client));
    const AccountState account = signed_in ? AccountState::SignedIn : AccountState::SignedOut;
    print_line(rtexts::kSomeWorkNeedsDecision, TextStyle::Warning);
    KESTROM_TRY_ASSIGN(state, fresh_review_summary(refusal, account, FreshWording::Reset, now));
    if (!state) return reset_keep_work_menu(line, client, account);
    fresh_review_print_items(*state, FreshWording::Reset, now);
    note = rtexts::kChoicesAppliedOnlyIfContinue;
  } else {
    return unexpected(std::move(reviewed.error()));
  }
  eprint_line(note + std::string(rtexts::kResetExplanation), TextStyle::Warning);
  KESTROM_TRY(reset_confirmed());

  // Lives outside the lambda because the resumption and the printed list need it after any
  // outcome.
  AppliedChoices applied;
  // The steps run inside a lambda so that an early return from KESTROM_TRY ends here. In the body
  // of run_reset it would leave the function and skip resume_sync_if_paused.
  auto outcome = [&]() -> Result<Value, LibraryError> {
    if (!state) return reset_connection(client, *first);
    KESTROM_TRY(fresh_review_keep_copies(client, *state, applied));
    // On this path the host had refused the first review, so there is none to compare with. One
    // fetched after the choices are applied becomes the baseline.
    KESTROM_TRY_ASSIGN(const Value review, reset_review_fetch(client));
    return reset_connection(client, review);
  }();
  resume_sync_if_paused(applied, client);
  if (!outcome) {
    print_applied_choices(applied);
    return unexpected(std::move(outcome.error()));
  }
  // Marked only after the host's reset succeeded, so a refused or failed reset does not bring the
  // setup back at the next start.
  KESTROM_TRY(onboarding_pending_mark(line));
  print_line(rtexts::kDisconnected, TextStyle::Success);
  if (terminal_is_interactive()) {
    KESTROM_TRY_ASSIGN(
        const std::size_t chosen,
        prompt_choose_number(rtexts::kNext,
                             {std::string(rtexts::kStartSetup), std::string(rtexts::kFinishForNow)},
                             {}));
    if (chosen == 0) return run_onboard(line);
  }
  return CommandOutput{fmt::format(fmt::runtime(rtexts::kStartSetupWhenReady),
                                   command_with_profile_args(line, "onboard")),
                       std::move(*outcome)};
}

Result<CommandOutput, LibraryError> run_reset_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, host_connect_for_command(line, ProfileFolderUse::Changes));
  return run_reset(line, client);
}

}  // namespace kestrom::cli
