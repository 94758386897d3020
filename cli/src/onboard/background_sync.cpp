// The background-sync offer. Steps 1 to 7 change nothing; only `service enable` changes the
// computer, after which the temporary host gives way to the background host, which is then
// checked on a connection of its own.
#include "onboard/background_sync.hpp"

#include <fmt/format.h>

#include "dispatch/host_commands.hpp"
#include "everyday/library_view.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/handshake.hpp"
#include "kestrom/lifecycle/front.hpp"
#include "onboard/texts.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

namespace btexts = onboard_texts;
using contracts::json::Value;
using core::LibraryError;

// True only when the welcome holds a string `appBuild`. The offer then declines, even if the host
// calls itself temporary.
bool welcome_has_app_build(const HostClient& client) {
  return json_member(json_member(client.hello_answer, "welcome"), "appBuild").is_string();
}

}  // namespace

Result<CommandOutput, LibraryError> run_service_lifecycle(const CommandLine& line,
                                                          std::string_view verb) {
  // Builds the arguments as they would be typed, for example `service status --profile work
  // --profile-dir /home/me/p`. The folder is made absolute first, so it does not depend on the
  // directory in which it is later read.
  std::vector<std::string> arguments{"service", std::string(verb), "--profile", line.profile};
  if (line.profile_dir) {
    KESTROM_TRY_ASSIGN(std::string folder, absolute_path_arg(*line.profile_dir));
    arguments.emplace_back("--profile-dir");
    arguments.push_back(std::move(folder));
  }
  lifecycle::LifecycleOutcome outcome = lifecycle::lifecycle_command_run(arguments);
  if (auto* output = std::get_if<lifecycle::LifecycleOutput>(&outcome)) {
    return CommandOutput{std::move(output->text), std::move(output->json)};
  }
  if (auto* error = std::get_if<LibraryError>(&outcome)) return unexpected(std::move(*error));
  // Reached when the outcome is neither an output nor an error.
  return unexpected(LibraryError::internal(std::string(btexts::kServiceUnavailable)));
}

Result<void, LibraryError> offer_background_sync(const CommandLine& line,
                                                 HostClient& temporary_host,
                                                 const SetupIdentity& identity) {
  // The lambda holds `line` by reference, which is enough because the offer calls it only before
  // returning and does not keep it.
  return offer_background_sync_with(line, temporary_host, identity, [&line](std::string_view verb) {
    return run_service_lifecycle(line, verb);
  });
}

Result<void, LibraryError> offer_background_sync_with(const CommandLine& line,
                                                      HostClient& temporary_host,
                                                      const SetupIdentity& identity,
                                                      const ServiceLifecycleRun& service) {
  KESTROM_TRY_ASSIGN(const Value snapshot, snapshot_fetch_ready(identity, temporary_host));
  KESTROM_TRY_ASSIGN(const CommandOutput status, service("status"));
  print_line("", TextStyle::Plain);
  // From here to the vault test, each reason to decline prints its text and returns success, since
  // a setup without background sync is still complete. The first match wins: an installed service
  // is reported even when sync is paused too.
  if (member_is_true(status.value, "installed")) {
    print_line(btexts::kAlreadySetUp, TextStyle::Plain);
    return {};
  }
  // Compared as optionals, so a snapshot without `managedBy` also declines.
  if (member_text(json_member(snapshot, "host"), "managedBy") !=
          std::optional<std::string>("temporary") ||
      welcome_has_app_build(temporary_host)) {
    print_line(btexts::kRunningElsewhere, TextStyle::Plain);
    return {};
  }
  if (member_is_true(json_member(snapshot, "sync"), "paused")) {
    print_line(btexts::kSyncIsPaused, TextStyle::Plain);
    return {};
  }
  if (member_text(json_member(snapshot, "account"), "vault") ==
      std::optional<std::string>("passphrase vault")) {
    print_line(btexts::kVaultLocksLine1, TextStyle::Plain);
    print_line(btexts::kVaultLocksLine2, TextStyle::Plain);
    print_line(btexts::kVaultLocksLine3, TextStyle::Plain);
    return {};
  }
  print_line(btexts::kSettingUp, TextStyle::Plain);
  // Fetched anew because sync may have been paused since the first snapshot. A pause found now is
  // an error and no longer a quiet decline, as the setup has already been announced.
  KESTROM_TRY_ASSIGN(const Value again, snapshot_fetch_ready(identity, temporary_host));
  if (member_is_true(json_member(again, "sync"), "paused")) {
    return unexpected(LibraryError::busy(std::string(btexts::kSyncWasPaused)));
  }
  auto enabled = service("enable");
  if (!enabled) {
    // Only Unsupported is taken as a normal end: the reason is shown with the command for syncing
    // by hand, and the setup succeeds. Other errors are passed on.
    if (enabled.error().kind() != core::LibraryErrorKind::Unsupported) {
      return unexpected(std::move(enabled.error()));
    }
    print_line(fmt::format(fmt::runtime(btexts::kNotAvailable),
                           fmt::arg("message", enabled.error().message())),
               TextStyle::Muted);
    print_line(fmt::format(fmt::runtime(btexts::kSkillsArriveWhenSyncing),
                           fmt::arg("command", command_with_profile_args(line, "sync once"))),
               TextStyle::Plain);
    return {};
  }
  // A successful `enable` is not enough; both the service and its host must be reported as running
  // before a connection is tried.
  if (!member_is_true(enabled->value, "running") ||
      !member_is_true(enabled->value, "hostRunning")) {
    return unexpected(LibraryError::busy(std::string(btexts::kNotVerified)));
  }
  // The temporary host's connection cannot show what the background host does, so the checks below
  // use a new one.
  KESTROM_TRY_ASSIGN(HostClient background,
                     host_connect_for_command(line, ProfileFolderUse::Changes));
  KESTROM_TRY_ASSIGN(const Value served, host_call(background, "status.snapshot", Value::object()));
  KESTROM_TRY(snapshot_check_ready(served));
  const Value& account = json_member(served, "account");
  // `accountId` lies one level deeper than `deviceId`: account.account.accountId against
  // account.deviceId. All four conditions must hold, so the right account on the right device
  // still fails when the scheduler is off.
  const bool same =
      json_member(json_member(account, "account"), "accountId") == identity.account_id &&
      json_member(account, "deviceId") == identity.device_id &&
      !member_is_true(json_member(served, "sync"), "paused") &&
      member_is_true(json_member(served, "scheduler"), "enabled");
  if (!same) return unexpected(LibraryError::busy(std::string(btexts::kReadinessChanged)));
  // Reads the answer kept from the temporary host's handshake, so that host need not be running
  // any more.
  print_line(host::welcome_has_capability(temporary_host.hello_answer, "sync.receive")
                 ? btexts::kOnWithReceive
                 : btexts::kOnSelectedOnly,
             TextStyle::Success);
  print_line(fmt::format(fmt::runtime(btexts::kPauseAnyTime),
                         fmt::arg("command", command_with_profile_args(line, "sync pause"))),
             TextStyle::Plain);
  return {};
}

// Picks its lines from the snapshot alone and asks no host: a `hub` object selects the hub hint,
// and sync.receiving.enabled decides between receiving and approving on the other computer.
void print_other_computer_hint(const Value& snapshot) {
  print_line("", TextStyle::Plain);
  print_line(btexts::kOtherComputerHeading, TextStyle::Heading);
  print_line(fmt::format(fmt::runtime(btexts::kInstallTheCli),
                         fmt::arg("page", product::kDownloadPageUrl)),
             TextStyle::Plain);
  print_line(json_member(snapshot, "hub").is_object() ? btexts::kHubHint : btexts::kSameAccountHint,
             TextStyle::Plain);
  print_line(member_is_true(json_member(json_member(snapshot, "sync"), "receiving"), "enabled")
                 ? btexts::kReceivingHint
                 : btexts::kApproveThereHint,
             TextStyle::Plain);
}

}  // namespace kestrom::cli
