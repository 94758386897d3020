// The fixed texts of profiles, their files, the folder claims and the engine runtimes.
#pragma once

#include <string_view>

namespace kestrom::host::profile_texts {

// File and folder names.
inline constexpr std::string_view kProfileFile = "profile.json";
// Spelled out in full, not built from kLockSuffix, so a change to that suffix does not reach this
// name.
inline constexpr std::string_view kConfigLockFile = "config.lock";
inline constexpr std::string_view kRuntimeFolder = "runtime";
// This program's runtime id, remembered in the per-user runtime folder by the program's path.
inline constexpr std::string_view kRememberedDigestFile = "engine-{hash}.digest";
// The same word ends kRememberedDigestFile, but as a literal of its own: changing one leaves the
// other as it was.
inline constexpr std::string_view kRememberedDigestTag = "digest";
inline constexpr std::string_view kSelectionFile = "selection.json";
inline constexpr std::string_view kFormatsFile = "formats.json";
inline constexpr std::string_view kEnginesFolder = "engines";
inline constexpr std::string_view kEngineFile = "kestrom";
// Carries its own dot, as kHolderSuffix does, so it is joined straight to a name: "a" gives
// "a.lock". Adding another dot would name a different file.
inline constexpr std::string_view kLockSuffix = ".lock";
inline constexpr std::string_view kHolderSuffix = ".holder";
// The leading dot keeps such names out of plain folder listings on Unix, and the closing hyphen
// parts the prefix from what follows: "x" gives ".incoming-x".
inline constexpr std::string_view kStagingPrefix = ".incoming-";
inline constexpr std::string_view kReplaceTag = "profile";

// The variable that lets a profile use an isolated test service on this computer.
inline constexpr std::string_view kLoopbackVariable = "KESTROM_ALLOW_LOOPBACK_ISSUER";

// Profiles and profile.json.
inline constexpr std::string_view kBadProfileName =
    "profile names are lowercase letters, digits and -";
inline constexpr std::string_view kNoHomeDirectory = "no home directory";
// The words in braces are placeholder names. A text may move them about freely, but renaming one
// also means renaming the argument wherever the text is filled in.
inline constexpr std::string_view kPathError = "{path}: {error}";
// Only the format found is filled in. The highest format this build reads, 1, is part of the
// sentence, so raising it means editing this text as well.
inline constexpr std::string_view kNewerProfileFormat =
    "{path}: written by a newer kestrom (profile format {format}); this build reads up to format "
    "1. Use the newer kestrom for this profile";
inline constexpr std::string_view kUnreadableProfileFormat = "{path}: unreadable profile format";
inline constexpr std::string_view kNotFound = "{path}: not found";
inline constexpr std::string_view kNeedsIssuer =
    "profile {name} needs --issuer the first time it is used";
inline constexpr std::string_view kNotHttpsOrigin = "{url} is not an https origin";
// Both issuers appear, so the two must not be swapped: {stored} is the one the profile keeps,
// {given} the one just asked for.
inline constexpr std::string_view kPinnedIssuer =
    "profile {name} is pinned to {stored}; use another --profile for {given}";
// The variable is written out here and not taken from kLoopbackVariable. Rename both together, or
// the user is told to set a variable of another name.
inline constexpr std::string_view kIsolatedIssuer =
    "profile {name} uses an isolated test issuer; set KESTROM_ALLOW_LOOPBACK_ISSUER=1";
inline constexpr std::string_view kLibraryHomeOptionRelative =
    "--library-home must be an absolute path";
// The same rule as kLibraryHomeOptionRelative, without naming the option, so it also reads
// correctly for a path that did not come from the command line.
inline constexpr std::string_view kLibraryHomeRelative =
    "the library home must be an absolute path";
inline constexpr std::string_view kLibraryHomeNotFolder =
    "{path} is not a folder, so it cannot be the library home";
inline constexpr std::string_view kLibraryHomeMismatch =
    "profile {name} manages the library home {stored}, not {option}; change it with `kestrom "
    "profile library-home <dir>` or use another --profile";
inline constexpr std::string_view kUnsupportedHubMarker = "unsupported hub profile marker";
inline constexpr std::string_view kHomeNoVariant =
    "data did not match any variant of untagged enum Home";
inline constexpr std::string_view kIssuerRequired = "missing field `issuer`";
// The field's name is filled in, as in "invalid type for `issuer`"; neither the type found nor the
// one expected is told.
inline constexpr std::string_view kBadField = "invalid type for `{key}`";

// The configuration lock.
inline constexpr std::string_view kConfigLockBusy =
    "another kestrom process is changing this profile's engine or settings";

// Folder claims.
inline constexpr std::string_view kClaimPrefixed = "folder claim: {error}";
inline constexpr std::string_view kClaimKeepsChanging = "{path} keeps changing";
// Needs nothing but the folder, so it can be used when the holder is unknown; kClaimConflictHolder
// needs a description of it.
inline constexpr std::string_view kClaimConflict =
    "{folder} (or a folder inside it) is managed by another kestrom process; use that profile, or "
    "stop it first";
inline constexpr std::string_view kClaimConflictHolder =
    "{folder} is managed by {holder}; use that profile, or stop it first";
// A phrase, not a sentence, because it fits the {holder} of kClaimConflictHolder. Profile "work"
// with pid 42 gives "{folder} is managed by the kestrom host for profile work (pid 42); use that
// profile, or stop it first".
inline constexpr std::string_view kHolderHost =
    "the kestrom host for profile {profile} (pid {pid})";
inline constexpr std::string_view kHolderCommand = "a kestrom command using {state} (pid {pid})";
inline constexpr std::string_view kClaimLockRemoved =
    "host {pid}: the library claim's lock file was removed; claiming again";

// Runtime selection and installed engines.
inline constexpr std::string_view kSelectionUnreadable =
    "selection_unreadable: {path} cannot be read by this kestrom; use the engine that selected it";
// Opens with the same code as kSelectionUnreadable, so the code alone does not tell the two apart;
// the path does.
inline constexpr std::string_view kFormatsUnreadable =
    "selection_unreadable: {path} cannot be read by this kestrom";
inline constexpr std::string_view kEngineFolderBroken =
    "{folder} does not hold the engine its name promises; remove it and stage again";
inline constexpr std::string_view kSelectedEngineMissing =
    "selected_engine_missing: the selected engine {id} is missing at {executable}; select an "
    "engine again with `kestrom runtime select <path>`";
// Shares its advice with kSelectedEngineMissing, but the leading code differs: there the
// executable is absent, here it is present and no longer the one selected.
inline constexpr std::string_view kSelectedEngineChanged =
    "selected_engine_changed: the selected engine {id} at {executable} was changed; select an "
    "engine again with `kestrom runtime select <path>`";

// The engine probe and the compatibility rules.
inline constexpr std::string_view kProbeStartFailed = "{path} could not be started: {error}";
inline constexpr std::string_view kProbeTimedOut = "{path} did not describe itself in time";
inline constexpr std::string_view kProbeNotEngine =
    "{path} is not an engine that supports runtime selection";
inline constexpr std::string_view kProbeOtherExecutable =
    "{path} described another executable than itself";
inline constexpr std::string_view kCompatMalformed =
    "the engine does not describe its formats in a way this kestrom understands";
inline constexpr std::string_view kCompatNewerSchema =
    "the engine describes its formats with a newer schema";
inline constexpr std::string_view kCompatStartupFormats =
    "the engine's startup formats must be readable format tags";
inline constexpr std::string_view kCompatRpc =
    "the engine speaks local RPC protocol {protocol}, clients use {ours}";
// The state is ahead of the engine: with state 7 and engine 6 it reads "the state has schema 7 and
// the engine writes 6". kCompatMigration covers the opposite direction, such as from 6 to 7.
inline constexpr std::string_view kCompatStateNewer =
    "the state has schema {state} and the engine writes {engine}";
inline constexpr std::string_view kCompatMigration =
    "the engine would migrate the state from schema {state} to {engine}";
// Tells both numbers without saying which is newer, so it reads correctly for a difference in
// either direction.
inline constexpr std::string_view kCompatPartition =
    "the sync state has partition schema {stored} and the engine reads {engine}";
// {list} is a single placeholder, so several formats have to be joined into one text, separators
// included, before it is filled in.
inline constexpr std::string_view kCompatFormatMissing =
    "an engine that served this profile wrote formats this one cannot read: {list}";

// The runtime checks.
inline constexpr std::string_view kFindThisProgram = "find this program: {error}";
inline constexpr std::string_view kReadProgram = "read {path}: {error}";
// Puts the code first, as kStandaloneNotSelected and kServeNotSelected do by themselves. Wrapping
// either of those in this one would print the code twice.
inline constexpr std::string_view kCodedMessage = "{code}: {message}";
inline constexpr std::string_view kStandaloneNotSelected =
    "{code}: {folder} is managed by its selected engine {id} ({executable}); run this command "
    "with that engine, or use the profile's commands (--profile-dir) so its host does the work";
inline constexpr std::string_view kIncompatibleStateWords = "incompatible state";
// A bare code, like the two after it: the colon and space come from the template whose {code} it
// fills.
inline constexpr std::string_view kNotSelected = "not_selected";
inline constexpr std::string_view kStateUnreadable = "state_unreadable";
inline constexpr std::string_view kCompatibilityRefused = "compatibility_refused";
// Names two engines: {id} is the selected one, {own} the program that is running. Swapped, the
// message would point the user at the wrong executable.
inline constexpr std::string_view kServeNotSelected =
    "{code}: profile {profile} is served by its selected engine {id} ({executable}); this program "
    "is {own}";

// Reason codes.
inline constexpr std::string_view kUnknownCompatibility = "unknown_compatibility";
inline constexpr std::string_view kRpcProtocol = "rpc_protocol";
inline constexpr std::string_view kStateNewer = "state_newer";
inline constexpr std::string_view kMigrationRequired = "migration_required";
inline constexpr std::string_view kPartitionSchema = "partition_schema";
inline constexpr std::string_view kFormatMissing = "format_missing";
// Only in the way back to a previous engine: what it would be checked against cannot be read.
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kSelectedUndescribed =
    "the selected engine did not describe its formats";

}  // namespace kestrom::host::profile_texts
