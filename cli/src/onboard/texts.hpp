// The fixed texts of the setup checks and the background-sync offer.
#pragma once

#include <string_view>

namespace kestrom::cli::onboard_texts {

inline constexpr std::string_view kSignInExpired =
    "Your sign-in on this computer has expired or was disconnected. Local files are kept.";
inline constexpr std::string_view kLibraryInUse =
    "Kestrom is already running for these skills in the app or another profile. Finish setup "
    "there.";
inline constexpr std::string_view kRecoveryNeeded =
    "Earlier device work needs a review: `kestrom sync recover-device`.";
inline constexpr std::string_view kEngineDidNotProvide =
    "The running engine did not provide {key}. Update it before continuing setup.";
inline constexpr std::string_view kAccountOrEngineChanged =
    "Your account or engine changed. Run onboarding again for a fresh review.";

inline constexpr std::string_view kNotVerifiedAsSynced =
    "This skill is not yet verified as synced. Its approved work is kept; check `kestrom status`.";
inline constexpr std::string_view kSyncing = "Syncing\u2026";
inline constexpr std::string_view kSyncNotCompleted =
    "Sync has not completed: {reason}. Progress is kept; inspect `kestrom status` and retry when "
    "ready.";
inline constexpr std::string_view kReasonOffline = "the service is offline";
inline constexpr std::string_view kReasonPaused = "sync is paused";
inline constexpr std::string_view kReasonAttention = "sync needs attention";
inline constexpr std::string_view kAddingFromAccount = "Adding {count} from your account\u2026";
inline constexpr std::string_view kAccountHasNoSkills =
    "Your account has no skills yet. Skills you add on any computer will arrive here "
    "automatically.";
inline constexpr std::string_view kSkillsSyncingHere =
    "{count} from your account {verb} on this computer and syncing.";
inline constexpr std::string_view kNotHereYet = "{name} isn't on this computer yet. {detail}";
inline constexpr std::string_view kAddUnderAnotherName =
    "  Add it under another folder name: `{command}`";
inline constexpr std::string_view kInstallCommand =
    "sync install {id} --into <folder> --name <name>";
inline constexpr std::string_view kStaysOff =
    "{count} off this computer because you stopped or removed {them} here. Sync one again with "
    "`{command}`.";

// The background-sync offer.
inline constexpr std::string_view kAlreadySetUp =
    "Background sync is already set up. Check it with `kestrom service status`.";
inline constexpr std::string_view kRunningElsewhere =
    "Kestrom is running from the app or another terminal. Turn on background sync there.";
inline constexpr std::string_view kSyncIsPaused =
    "Sync is paused. Background settings are unchanged; resume explicitly when ready.";
inline constexpr std::string_view kVaultLocksLine1 =
    "Your passphrase vault locks when this host stops. Background sync cannot unlock it "
    "automatically.";
inline constexpr std::string_view kVaultLocksLine2 =
    "When ready, run `kestrom service enable`, then `kestrom auth unlock` to unlock that service "
    "host.";
inline constexpr std::string_view kVaultLocksLine3 =
    "For now this unlocked host and its credentials are kept; no service handover was requested.";
inline constexpr std::string_view kSettingUp =
    "Setting up background sync to keep your skills up to date\u2026";
inline constexpr std::string_view kSyncWasPaused =
    "Sync was paused. Background settings are unchanged.";
inline constexpr std::string_view kNotAvailable =
    "Background sync isn't available on this computer: {message}";
inline constexpr std::string_view kSkillsArriveWhenSyncing =
    "Skills arrive here whenever this computer syncs, for example with `{command}`.";
inline constexpr std::string_view kNotVerified =
    "Your skills are synced, but background sync could not be verified. Check `kestrom service "
    "status`.";
inline constexpr std::string_view kOnWithReceive =
    "Background sync is on. Skills in your account stay up to date here, including ones you add "
    "later.";
inline constexpr std::string_view kOnSelectedOnly =
    "Background sync is on. Only the skills you selected will sync.";
inline constexpr std::string_view kPauseAnyTime = "Pause any time with `{command}`.";
inline constexpr std::string_view kReadinessChanged =
    "The background host started, but sync readiness changed. Inspect `kestrom status`.";
inline constexpr std::string_view kServiceUnavailable = "service command unavailable";

inline constexpr std::string_view kOtherComputerHeading = "Use your skills on another computer";
inline constexpr std::string_view kInstallTheCli =
    "Install the CLI from {page}, then run `kestrom onboard`.";
inline constexpr std::string_view kHubHint =
    "Choose to sync through your own computer and connect to the same sync computer you used "
    "here.";
inline constexpr std::string_view kSameAccountHint = "Sign into this same account there.";
inline constexpr std::string_view kReceivingHint =
    "Your account's skills are added there as it syncs. You can stop any skill on that computer.";
inline constexpr std::string_view kApproveThereHint =
    "Nothing is installed there until you approve it on that computer.";

}  // namespace kestrom::cli::onboard_texts
