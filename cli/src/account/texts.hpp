// The fixed texts of the account commands: sign-in, the passphrase vault, the device name, the
// credential store choice and the GitHub token.
#pragma once

#include <string_view>

namespace kestrom::cli::account_texts {

// ---- sign-in -----------------------------------------------------------------------------------
inline constexpr std::string_view kConnecting = "Connecting {device} to your account.";
// Printed when the opener exited with 0, otherwise the next text is used. Both end in a colon
// because run_sign_in prints the address on the following line.
inline constexpr std::string_view kBrowserOpened = "Browser opened. If needed, open:";
inline constexpr std::string_view kOpenThisAddress = "Open this address to sign in:";
// The escape is one character but three bytes in UTF-8, so size() is larger than the width on
// screen.
inline constexpr std::string_view kWaiting = "Waiting for approval\u2026";
// Placeholders are matched by name when the program runs, not when it is built. run_sign_in passes
// "uri" and "code"; renaming one here alone makes fmt throw a format_error. With the code AB12 the
// line ends in "enter the code AB12".
inline constexpr std::string_view kDeviceCodeOpen = "Open {uri} and enter the code {code}";
// Filled from verificationUriComplete, while the line above takes verificationUri and a code to
// type.
inline constexpr std::string_view kDirectLink = "Direct link: {uri}";
// Carries its own newline because it is the command's output text, and completed_text may append
// the recovery hint straight after it. Texts passed to eprint_line, such as the waiting line, have
// none.
inline constexpr std::string_view kSignedIn = "Signed in as {name} on this device.\n";
// Adjacent literals join with nothing between them. The space before the closing quote is needed,
// or the words would read "youare". The same holds for the other split texts here.
inline constexpr std::string_view kGroupEditingAllowed =
    "Group editing allowed for {name} on this device. Your edits to skills in groups where you "
    "are an editor now sync to everyone following them.\n";
inline constexpr std::string_view kPublishingAdded =
    "Publishing added for {name} on this device.\n";
// Appended after a success text that already ends its line, so it begins without a newline and
// ends with one.
inline constexpr std::string_view kRecoveryFromEarlierSignIn =
    "This state directory holds sync work from an earlier sign-in of this account.\n"
    "Review it with: kestrom sync recover-device\n";
// Shown only when the host's reply has no "message" of its own.
inline constexpr std::string_view kSignInFailed = "sign-in failed";
// Returned as an error, not as output text, hence no capital, full stop or newline.
inline constexpr std::string_view kSignInCancelled = "sign-in cancelled";
// The outcome when Ctrl-C came too late: the host answers the cancel with a finished sign-in.
inline constexpr std::string_view kCompletedBeforeCancel =
    "Signed in as {name} on this device (it completed before cancelling).\n";
// Takes the place of a missing display name and must read well inside the sentences above: "Signed
// in as your account on this device."
inline constexpr std::string_view kYourAccount = "your account";
inline constexpr std::string_view kAccountSkillsHint =
    "Skills from your account are added when this computer syncs: run `kestrom sync once`, or "
    "keep it up to date with `kestrom service enable`.\n";
inline constexpr std::string_view kLoginHasNoJson =
    "auth login is interactive; it has no --json mode";
inline constexpr std::string_view kUpgradeHasNoJson =
    "auth upgrade is interactive; it has no --json mode";
// The program that opens an address in the person's browser.
inline constexpr std::string_view kBrowserOpener = "xdg-open";

// ---- passphrase and device name ----------------------------------------------------------------
inline constexpr std::string_view kNewVaultPrompt = "New vault passphrase: ";
// Asked for an existing vault, once. A new vault gets the prompt above, followed by the repeat
// prompt below.
inline constexpr std::string_view kVaultPrompt = "Vault passphrase: ";
inline constexpr std::string_view kRepeatPrompt = "Repeat passphrase: ";
// {error} is the reason the secret read failed, so the sentence also has to make sense for
// failures other than a missing terminal.
inline constexpr std::string_view kTerminalRequired =
    "a terminal is required to read the passphrase ({error})";
inline constexpr std::string_view kPassphraseNotUtf8 = "the passphrase is not valid UTF-8";
// The two entries are compared byte for byte, so a trailing space in one of them is enough to end
// here.
inline constexpr std::string_view kPassphrasesDiffer = "the passphrases did not match";
inline constexpr std::string_view kPassphraseFdStandard =
    "--passphrase-fd needs a descriptor other than 0, 1 and 2 (standard input, output and error)";
// Needs both "fd" and "error" from the caller. For descriptor 5 it starts with "reading the
// passphrase from descriptor 5:".
inline constexpr std::string_view kPassphraseFdRead =
    "reading the passphrase from descriptor {fd}: {error}";
inline constexpr std::string_view kFrameTooLarge = "frame too large";
// Used when the unlock request cannot be written; host_vault_unlock reports it as a busy error.
inline constexpr std::string_view kHostConnection = "host connection: {error}";
// With the name atlas this gives "kestrom CLI on atlas (Linux)". default_device_name then shortens
// the whole text if it is too long.
inline constexpr std::string_view kDeviceName = "kestrom CLI on {name} ({system})";
// Replaces a computer name that is empty or cannot be read, giving "kestrom CLI on this computer
// (Linux)".
inline constexpr std::string_view kThisComputer = "this computer";
inline constexpr std::string_view kSystemName = "Linux";

// ---- account commands --------------------------------------------------------------------------
inline constexpr std::string_view kStatusSignedIn =
    "Signed in to {issuer} as {name} (device {device}); credentials in {vault}\n";
inline constexpr std::string_view kStatusVaultLocked =
    "Cannot read your sign-in to {issuer}: {reason}\n";
inline constexpr std::string_view kStatusNotSignedIn = "Not signed in to {issuer}\n";
inline constexpr std::string_view kVaultCreated = "Passphrase vault created and unlocked.\n";
inline constexpr std::string_view kVaultUnlocked = "Vault unlocked.\n";
inline constexpr std::string_view kLogoutRevoked =
    "Signed out. This device's session was revoked.\n";
inline constexpr std::string_view kLogoutLocal =
    "Signed out locally. The service could not confirm revocation; remove the device from your "
    "account's connected devices in a browser.\n";
inline constexpr std::string_view kLogoutKept =
    "Your local skills and account copies stay. Sync is stopped on this computer.\n";
inline constexpr std::string_view kLogoutTokenKept =
    "Your GitHub token stays stored for imports; remove it with `kestrom github token clear`.\n";
inline constexpr std::string_view kVaultPlatform =
    "This profile now uses the operating system's credential store.\n";
// The newline straight after the command keeps it at the end of its line, apart from the sentence
// that follows.
inline constexpr std::string_view kVaultPassphrase =
    "This profile now uses a passphrase vault. Create it with: kestrom auth unlock\nIt stays "
    "locked after the host stops or the machine restarts.\n";
inline constexpr std::string_view kVaultResetDone =
    "The local credential store was reset. Sign in again with: kestrom auth login\n";
inline constexpr std::string_view kVaultResetHasNoJson =
    "auth vault reset asks for confirmation; it has no --json mode";
inline constexpr std::string_view kVaultResetQuestion =
    "This deletes this profile's local credential store. Any sign-in in it is lost on this "
    "computer (remove the device from your account's connected devices in a browser). Local "
    "skills and sync state are kept. Type RESET to continue:";
// The question above spells this word out for the person, so the two have to change together.
inline constexpr std::string_view kResetWord = "RESET";
inline constexpr std::string_view kNotConfirmed = "not confirmed; nothing was changed";
// The phrase the host's vault.reset handler compares with.
inline constexpr std::string_view kVaultResetConfirmation = "destroy-local-credentials";
// Stops the build if the phrase changes length, for example through a dropped letter. A change
// that keeps 25 characters still compiles, so the spelling has to be kept equal to the host's by
// hand.
static_assert(kVaultResetConfirmation.size() == 25);
inline constexpr std::string_view kTokenStored = "A GitHub token for {login} is stored\n";
inline constexpr std::string_view kNoToken = "No GitHub token is stored\n";
inline constexpr std::string_view kTokenStoredFor = "GitHub token stored for {login}\n";
inline constexpr std::string_view kTokenRemoved = "GitHub token removed";
inline constexpr std::string_view kTokenRead = "reading the token from standard input: {error}";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kUnknown = "?";

// ---- devices ------------------------------------------------------------------------------------
inline constexpr std::string_view kDeviceUnknown = "unknown";
inline constexpr std::string_view kDevicesSignIn =
    "Sign in with kestrom auth login to see your devices.";
inline constexpr std::string_view kIncompleteIdentity =
    "The host returned an incomplete account identity.";
inline constexpr std::string_view kIncompletePage = "The host returned an incomplete device page.";
inline constexpr std::string_view kIncompleteSummary =
    "The host returned an incomplete device summary.";
inline constexpr std::string_view kNoPagination = "The host omitted device pagination.";
inline constexpr std::string_view kPaginationUnfinished =
    "Device pagination did not complete. Try again.";
inline constexpr std::string_view kInvalidCursor = "The host returned an invalid device cursor.";
inline constexpr std::string_view kIdentityChanged =
    "The signed-in account or device changed. Run kestrom devices again.";
inline constexpr std::string_view kNoDevicesInView = "No devices in this view.\n";
// Begins with a space because the name line puts {marker} directly after {name}: "atlas (this
// device)". With an empty marker the line then ends right after the name.
inline constexpr std::string_view kThisDeviceMarker = " (this device)";
inline constexpr std::string_view kDeviceNameLine = "{name}{marker}\n";
// The two leading spaces set the details under the name line; the contact and ID lines below use
// the same indent.
inline constexpr std::string_view kDevicePlatformLine =
    "  Platform: {platform} | Connection: {status}\n";
inline constexpr std::string_view kDeviceContactLine = "  Last service contact: {seen}\n";
inline constexpr std::string_view kDeviceIdLine = "  Device ID: {id}\n";
inline constexpr std::string_view kDevicesClosing =
    "Active means authorized, not online. Remote skill installation and sync progress are "
    "unavailable.\n"
    "For skills here: kestrom library list; kestrom groups following\n"
    "Disconnect a computer: kestrom devices revoke <device>\n"
    "Include disconnected devices: kestrom devices --all\n"
    "Delete a disconnected registration: kestrom devices delete <device-id>\n";
inline constexpr std::string_view kTypeYToContinue = "Type y to continue:";
inline constexpr std::string_view kDeviceNotConfirmed = "Not confirmed; nothing was changed.";
inline constexpr std::string_view kRevokeNeedsYes =
    "devices revoke asks for confirmation; add --yes to use --json";
inline constexpr std::string_view kDeleteNeedsYes =
    "devices delete asks for confirmation; add --yes to use --json";
inline constexpr std::string_view kNameTheDevice =
    "Name the device to disconnect. See your devices with: kestrom devices";
// The minimum is an argument, so the number is not written a second time in this text.
inline constexpr std::string_view kShortIdPrefix =
    "Use at least {minimum} characters of the device ID, or the full device name. See device IDs "
    "with: kestrom devices --verbose";
// The quotes around {query} show where the person's input begins and ends, which matters for
// device names with spaces.
inline constexpr std::string_view kNoDeviceMatches =
    "No device in your account matches \"{query}\". See your devices with: kestrom devices";
// A heading, then one line for each candidate, then the closing advice. None of the three ends in
// a newline, so whoever joins them has to put the breaks in.
inline constexpr std::string_view kSeveralDevicesMatch =
    "\"{query}\" matches more than one device:";
// For example "  atlas (Linux, last service contact unknown)". The details help to tell apart
// devices that share a name.
inline constexpr std::string_view kAmbiguousDeviceLine =
    "  {name} ({platform}, last service contact {seen})";
inline constexpr std::string_view kAmbiguousNothingChanged =
    "Nothing was changed. Use the device ID: kestrom devices --verbose";
inline constexpr std::string_view kRevokeThisComputer =
    "That is this computer. To disconnect it, sign out with: kestrom auth logout";
// {note} takes a whole sentence with its full stop, such as the two below: "Disconnect atlas? It
// is already disconnected. Its files stay."
inline constexpr std::string_view kRevokeQuestion = "Disconnect {name}? {note} Its files stay.\n";
inline constexpr std::string_view kRevokeNoteActive =
    "It loses access to your account and stops syncing.";
inline constexpr std::string_view kRevokeNoteDisconnected = "It is already disconnected.";
inline constexpr std::string_view kPromptPlatformLine = "  Platform: {platform}\n";
inline constexpr std::string_view kUnexpectedDevice = "The host returned an unexpected device.";
inline constexpr std::string_view kDisconnected =
    "Disconnected {name}. Its files stay on that computer.\n";
inline constexpr std::string_view kAlreadyDisconnected =
    "{name} was already disconnected. Its files stay on that computer.\n";
// {message} stands on a line of its own, so it may be any text, with or without a full stop.
inline constexpr std::string_view kRevokeUnconfirmed =
    "{message}\nThe disconnection could not be confirmed. Run the same command again to finish "
    "it.";
inline constexpr std::string_view kUseFullDeviceId =
    "Use the full device ID from: kestrom devices --all --verbose";
inline constexpr std::string_view kDeleteThisComputer =
    "That is this computer. Sign out with kestrom auth logout, then delete it from another device "
    "or the website.";
// {id} completes a command the person can copy, so nothing may follow it, not even a full stop.
inline constexpr std::string_view kDisconnectFirst =
    "Disconnect this device first: kestrom devices revoke {id}";
inline constexpr std::string_view kNoLongerListed =
    "Registration no longer listed. Confirm its deletion again to settle a previous request.\n";
// This question and the text below each end their line, so they can be printed one after the
// other.
inline constexpr std::string_view kDeleteQuestion =
    "Permanently delete this device registration?\n";
inline constexpr std::string_view kDeleteKeeps =
    "Files on the device, saved skills and skill history stay. Signing in again creates a new "
    "registration.\n";
inline constexpr std::string_view kUnexpectedDeletion =
    "The host returned an unexpected deletion result.";
inline constexpr std::string_view kDeletionUnconfirmed =
    "{message}\nDeletion could not be confirmed. Run the same command again to finish it.";
// Names the registration by its ID, the same value that the delete command takes.
inline constexpr std::string_view kDeletedRegistration =
    "Deleted device registration {id}. Files and saved skills remain.\n";

}  // namespace kestrom::cli::account_texts
