// The runtime commands' texts.
#pragma once

#include <string_view>

namespace kestrom::cli::runtime_texts {

inline constexpr std::string_view kClientName = "cli";
// No space stands between {channel}, {commit} and {dirty}, so a commit has to bring its own
// leading space: "stable" and " 0123456789ab" give "(stable 0123456789ab)". The line has no line
// end because it is put inside other texts, which add their own.
inline constexpr std::string_view kIdentityLine =
    "kestrom engine {version} ({channel}{commit}{dirty}) {id}";
inline constexpr std::string_view kUnspecifiedChannel = "unspecified channel";
// The leading space separates it from whatever precedes {dirty} in the identity line; without it
// the two would run together.
inline constexpr std::string_view kModified = " (modified)";
inline constexpr std::string_view kSelectedLine =
    "Selected engine (generation {generation}): {engine}\n";
inline constexpr std::string_view kNoSelectionLine =
    "No engine is selected for this profile; any kestrom may serve it.\n";
inline constexpr std::string_view kRunningNoHost = "Running: no host\n";
inline constexpr std::string_view kRunningLegacy =
    "Running: an older kestrom host (version {version}) that does not know about selection\n";
// {suffix} follows the engine directly, so a suffix starts with a space, and an empty one leaves a
// plain line.
inline constexpr std::string_view kRunningLine = "Running: {engine}{suffix}\n";
inline constexpr std::string_view kNotSelectedYet = " (not the selected engine yet)";
inline constexpr std::string_view kHostDoesNotAnswer =
    "a kestrom host holds this profile but does not answer; try again";
inline constexpr std::string_view kCompatibleLine =
    "Compatible with this profile's stored state; nothing would be migrated.\n";
inline constexpr std::string_view kOneWayLine =
    "One-way: after switching to it, the engine selected now could not return.\n";
inline constexpr std::string_view kNotCompatibleLine = "Not compatible: {message}\n";
inline constexpr std::string_view kNoSelectionToSwitch =
    "no engine is selected for this profile yet: first select the engine serving it now as the "
    "baseline (for example the Stable app's Contents/Helpers/kestrom) with `kestrom runtime "
    "select <path>`, then switch";
inline constexpr std::string_view kNothingToReturnTo =
    "no engine is selected for this profile, so there is none to return to";
inline constexpr std::string_view kReturnGenerationDiffers =
    "the selection is at generation {generation}, not the expected one; check `kestrom runtime "
    "status` and try again";
inline constexpr std::string_view kNoPreviousEngine =
    "no previously selected engine is recorded for this profile";
inline constexpr std::string_view kHostStartedMeanwhile =
    "a kestrom host started for this profile meanwhile; nothing was selected, try again";
inline constexpr std::string_view kOlderHostCannotHandOver =
    "an older kestrom host (version {version}) is serving this profile and cannot hand over; quit "
    "the app or run `kestrom service stop`, then try again";
inline constexpr std::string_view kAnotherEngineServes =
    "another engine is serving this profile; use `kestrom runtime switch` to hand over to this one";
inline constexpr std::string_view kSelectionChanged =
    "the selection changed meanwhile (now generation {generation}); check `kestrom runtime "
    "status` and try again";
// {state} takes a whole sentence with its own full stop, such as the three below; the line end
// comes from here, so they carry none.
inline constexpr std::string_view kSelectedLineDone =
    "Selected {engine} (generation {generation}). {state}\n";
inline constexpr std::string_view kServingNow = "It is serving this profile.";
inline constexpr std::string_view kServesFromNextStart =
    "It serves this profile from its next start.";
inline constexpr std::string_view kOlderGeneration =
    "It is running under an older generation: `kestrom runtime switch` to the same engine "
    "confirms it.";
inline constexpr std::string_view kMigrationRequired = "migration_required";
// {reasons} lands inside parentheses in mid-sentence, so it must have neither a closing full stop
// nor a line end.
inline constexpr std::string_view kReturnBlocked =
    "return_blocked: after this switch the engine selected now could not return ({reasons}). This "
    "is a one-way experiment: use disposable state, or pass --one-way to accept it";
inline constexpr std::string_view kHostResumed =
    "the running host resumed before the switch was recorded; try again";
// {reason} is read after "but" and before a full stop, so it has to be a lower-case clause without
// punctuation at its end, the form of the three texts that follow.
inline constexpr std::string_view kSwitchUnconfirmed =
    "the switch recorded {id} as the selected engine (generation {generation}), but {reason}. The "
    "previous engine no longer serves this profile. Check `kestrom runtime status` and {log}; "
    "`kestrom runtime return` is available only if the previous engine can still read this state";
inline constexpr std::string_view kPreviousNotExited = "the previous engine has not exited yet";
inline constexpr std::string_view kHostDidNotStart = "its host did not start ({kind}: {message})";
inline constexpr std::string_view kOtherHostAnswered =
    "the host that answered runs {id} under generation {generation}";
inline constexpr std::string_view kSwitched =
    "Selected {engine} (generation {generation}).\nIt is now serving this profile.\n";
inline constexpr std::string_view kHostLog = "host.log";
// There is no line end after [y/N], so the answer is typed on the same line. The capital N matches
// the rule that anything other than yes declines.
inline constexpr std::string_view kUpdateQuestion =
    "This profile still uses kestrom {selected}. Use installed kestrom {installed} and follow "
    "future installed updates? Skills, credentials and queued work stay. A database backup is "
    "saved before migration; returning to the older engine may be blocked. [y/N]";
inline constexpr std::string_view kHostRefused = "the host refused";
inline constexpr std::string_view kServiceIgnoresSelection =
    "the background service runs {executable}, which does not know about engine selection and "
    "would start it instead; update that installation or run `kestrom service install "
    "--take-over` first";
inline constexpr std::string_view kServiceRegistrationGone =
    "the background service's registration is gone; run `kestrom service install`";
inline constexpr std::string_view kServiceDidNotStart =
    "the background service did not start ({kind}: {message})";
inline constexpr std::string_view kServiceHostDidNotAnswer =
    "the background service's host did not answer ({kind}: {message})";
// The unit is written here, so {seconds} is a bare number.
inline constexpr std::string_view kServiceStartedNoHost =
    "the background service did not start a host within {seconds} s";
// Refusal of the check before `serve` starts its host, when the copy just installed has another
// runtimeId than this process. The identity is taken once per process, so trying again inside the
// same process could not succeed; only a new start can.
inline constexpr std::string_view kExecutableChanged =
    "The installed executable changed. Start it again.";
// The same mismatch met by `runtime ensure`, before any handover begins.
inline constexpr std::string_view kExecutableChangedPreparing =
    "The installed executable changed while preparing the upgrade. Try again.";
// Given when --expect-generation differs from the stored generation, with 0 standing in where
// there is none: expecting 3 while the profile is at 4 ends here, before an engine is installed.
inline constexpr std::string_view kEnsureSelectionChanged =
    "The engine selection changed. Review it again before continuing.";
// Checked after the generation, so when both differ the caller sees the selection text instead. An
// identity without a runtimeId also fails an expected one.
inline constexpr std::string_view kEnsureRuntimeChanged =
    "The installed engine changed. Review the update again.";
// Reached only without --use-installed, by a profile that follows releases and has another engine
// selected than this one, which is not newer.
inline constexpr std::string_view kEnsureSelectedCurrent =
    "The selected engine is current or newer; no change was made.\n";
// Given when this engine is selected and either no host runs or the host serves it at the current
// generation. A host at an older generation gets a handover instead.
inline constexpr std::string_view kEnsureFollowsInstalled =
    "This profile follows the installed release.\n";
// With no selection, this means only that this build is not newer than the running host's engine;
// that engine may be the same, newer or not comparable.
inline constexpr std::string_view kEnsureRunningCurrent =
    "The running engine is current or deliberately different; no change was made.\n";
// The answer for a build without a clean release version when there is neither a selection nor a
// host: it is not installed as the profile's engine.
inline constexpr std::string_view kEnsureStartsWhenNeeded =
    "The installed engine will start when needed.\n";
// Needs a release build, no selection, no host, no profile.json, no given issuer and a profile
// name other than "default" or "staging". It is a normal result, not an error.
inline constexpr std::string_view kEnsureNotConnected = "The profile has not been connected yet.\n";
// The placeholders are matched by name at run time, so renaming one here without its fmt::arg
// makes formatting throw instead of failing the build. Printing the generation ties the suggested
// command to the state the person saw: if 4 is shown and the selection has since moved to 5, the
// command is refused.
inline constexpr std::string_view kEnsurePinned =
    "This profile is pinned to kestrom {version}. Restarting keeps that choice. Use `kestrom "
    "runtime ensure --use-installed --expect-generation {generation}` to follow this installation "
    "instead. Local files and queued work are preserved; older engines may no longer read "
    "upgraded state.\n";
// Stands in when the selected build has no "version" string, so the pinned text still reads as a
// sentence.
inline constexpr std::string_view kUnknownVersion = "unknown";
inline constexpr std::string_view kKeptSelectedEngine =
    "Kept the selected engine. Run this command with that installation, or accept the update "
    "when ready.";

}  // namespace kestrom::cli::runtime_texts
