// The fixed texts of self uninstall, its review and sign-out, and the welcome back.
#pragma once

#include <string_view>

namespace kestrom::cli::uninstall_texts {

// Carries no line end, while the next text ends with one. Code that shows these texts has to add a
// newline only where the literal has none, or lines run together or gain blanks.
inline constexpr std::string_view kUsesProfileDir =
    "self uninstall uses --profile-dir, not --state";
inline constexpr std::string_view kNothingChanged = "Nothing was changed.\n";
// The compiler joins neighbouring literals with nothing between them. The space that closes each
// piece is what keeps "you sign" and "in" apart, so keep it when rewrapping.
inline constexpr std::string_view kKeepExplanation =
    "Your setup and preferences will be kept. Reinstalling can restore the setup after you sign "
    "in. Skill files and account content stay.";
// Promises more than kKeepExplanation: work must be reviewed before the setup is cleared.
// kNeedsDecision below is the text for work that still needs that decision.
inline constexpr std::string_view kFreshExplanation =
    "Your local setup will be cleared so reinstalling starts guided setup. Skill files and "
    "account content stay. Unfinished work must be reviewed first. Safety records and your "
    "separate GitHub sign-in are kept.";
inline constexpr std::string_view kStartFreshHeading = "Start fresh on this computer";
inline constexpr std::string_view kUninstallHeading = "Uninstall Kestrom";
inline constexpr std::string_view kFilesStay = "Your skill files and account content will stay.";
inline constexpr std::string_view kIfYouReinstall = "If you reinstall";
inline constexpr std::string_view kKeepForReinstall = "Keep setup for reinstalling";
inline constexpr std::string_view kFreshIfReinstall = "Start fresh if I reinstall";
inline constexpr std::string_view kCancel = "Cancel";
inline constexpr std::string_view kSignOutQuestion =
    "Sign out this device and turn off background sync?";
inline constexpr std::string_view kPlannedSignOut = "Sign out this device";
inline constexpr std::string_view kPlannedMoveBack =
    "Move active skills back into ~/.agents/skills as plain folders";
inline constexpr std::string_view kPlannedClear = "Clear local setup so reinstalling starts fresh";
// States an order, sign-out first and background sync second. Swapping those steps in the
// uninstall would make this preview untrue.
inline constexpr std::string_view kPreviewLead =
    "This will sign out this device before removing background sync.\n";
// Says that nothing was changed, so it holds only when shown before sign-out, moving skills or
// removing anything.
inline constexpr std::string_view kOwnedElsewhere =
    "Background sync belongs to another installation. Uninstall from that installation or "
    "disable its service first; nothing was changed.";
inline constexpr std::string_view kHostStillStopping =
    "The host is still stopping. Retry uninstall before removing the program.";
inline constexpr std::string_view kTurnedOff = "Turned off background sync";
// {s} stands in this text twice, so a fill that replaces just the first one would leave a raw slot
// on screen. With n = 3 it reads "Moved 3 active skills back into ~/.agents/skills as plain
// folders".
inline constexpr std::string_view kMovedBack =
    "Moved {n} active skill{s} back into ~/.agents/skills as plain folder{s}";
inline constexpr std::string_view kOldKept = "Local records, reviews and recovery copies";
// Leaves out the local records and reviews that kOldKept names, so showing the wrong one of the
// pair would misstate what is still on disk.
inline constexpr std::string_view kNewKept = "Recovery copies and trust settings";
inline constexpr std::string_view kOldOffer =
    "Reinstalling offers to continue this setup or start fresh";
inline constexpr std::string_view kNewOffer = "New setup will be offered on reinstall";
// The strongest of the sign-out results: it claims revocation on the server. kSignedOutLocally and
// kAlreadySignedOut claim the local half only and send the person to check their devices, so the
// three can't stand in for each other.
inline constexpr std::string_view kSignedOutRevoked =
    "Signed out. This device's server session was revoked.";
inline constexpr std::string_view kSignedOutLocally =
    "Signed out locally. Previous server sessions are not confirmed revoked; check connected "
    "devices in your account.";
inline constexpr std::string_view kAlreadySignedOut =
    "Already signed out locally. Check connected devices for any older server sessions.";
inline constexpr std::string_view kNoLocalSetup =
    "No local setup was found. Any older saved or server sessions were not changed.";
// Opens with a newline as well as closing with one, which gives a blank line after text that
// already ended its own line.
inline constexpr std::string_view kFilesUnchanged =
    "\nYour skill files and account content are unchanged.\n";
inline constexpr std::string_view kMoveWarning =
    "Warning: could not move active skills back into ~/.agents/skills ({error}). Your skill "
    "files remain in ~/.kestrom/skills.\n";
inline constexpr std::string_view kSkippedWarning =
    "Warning: skipped moving {name} back into ~/.agents/skills: {reason}\n";
// {s} and {t} work in opposition, because noun and verb take their endings in turn: n = 1 reads "1
// inactive skill remains" and n = 2 reads "2 inactive skills remain".
inline constexpr std::string_view kInactiveRemain =
    "{n} inactive skill{s} remain{t} in ~/.kestrom/skills.\n";
inline constexpr std::string_view kClearedReady =
    "Local setup cleared. Ready to start guided setup.\n";
inline constexpr std::string_view kClearedReinstall =
    "Local setup cleared. Reinstalling will start guided setup.\n";
inline constexpr std::string_view kSetupKept =
    "Setup kept. Reinstalling can restore it after you sign in.\n";
inline constexpr std::string_view kReinstallStarts = "Reinstalling will start guided setup.\n";
// The verb "is" is fixed, so whatever fills {changes} has to read as a singular at the start of a
// sentence.
inline constexpr std::string_view kSetAsideKept =
    "{changes} you set aside is kept only in the recovery backup at {backup}.\n";
inline constexpr std::string_view kRecoveryBackup = "Recovery backup: {path}\n";
inline constexpr std::string_view kGithubKept =
    "Your GitHub sign-in is kept. To remove it before removing the program, run `{command}`.\n";
inline constexpr std::string_view kNoName = "?";
inline constexpr std::string_view kNotMovedBack = "could not be moved back";

// The review and sign-out.
inline constexpr std::string_view kNeedsDecision =
    "Some work needs a decision before you can start fresh. Nothing has been cleared.";
inline constexpr std::string_view kApplyChoices = "Apply these choices and continue?";
inline constexpr std::string_view kContinueFresh = "Continue starting fresh?";
inline constexpr std::string_view kSetupChanged =
    "Your setup changed while uninstalling. Nothing was cleared; review it again.";
// Points to onboarding again, whereas kUnconfirmed offers a retry or an uninstall without
// --fresh-start. Both say the setup was kept, so neither fits once it has been cleared.
inline constexpr std::string_view kUnconfirmedWelcomeBack =
    "Signed out on this computer, but the account did not confirm disconnection. Your setup and "
    "files are kept. Check the earlier device at {page}, then run `kestrom onboard` again.";
inline constexpr std::string_view kUnconfirmed =
    "Signed out locally, but server revocation is unconfirmed. Local setup was kept. Check your "
    "connected devices, then retry or uninstall without --fresh-start.";
inline constexpr std::string_view kStoredAccountChanged =
    "The stored account changed. Local setup was kept; review it again.";
inline constexpr std::string_view kConfirmFresh = "reset-local-setup";
// Quotes the choice kContinuePrevious word for word, as kKeptSignedOut does. Rewording that choice
// means changing both of these too, or they name something that is not in the menu.
inline constexpr std::string_view kKeptSignedIn =
    "Nothing was changed. Your previous setup is kept; choose Continue previous setup to keep "
    "using it.\n";
inline constexpr std::string_view kKeptSignedOut =
    "Nothing was changed. Your previous setup is kept. To send pending changes, choose Continue "
    "previous setup, then sign in with `{command}`.\n";
inline constexpr std::string_view kNext = "Next";
inline constexpr std::string_view kKeepAndUninstall = "Keep setup and uninstall";
inline constexpr std::string_view kFinishForNow = "Finish for now";

// The welcome back.
inline constexpr std::string_view kWelcomeBack =
    "Welcome back. Your previous setup is still on this computer.";
inline constexpr std::string_view kHowContinue = "How would you like to continue?";
inline constexpr std::string_view kContinuePrevious = "Continue previous setup";
inline constexpr std::string_view kStartFresh = "Start fresh";
inline constexpr std::string_view kReconnectSkills =
    "Your previous setup is kept. Let's reconnect your skills.";

}  // namespace kestrom::cli::uninstall_texts
