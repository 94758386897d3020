// Every text the file journals show, in one place.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrom::core::journal_text {

// Spells the recovery out twice, as the command line and as recovery.run, so a rename of either
// has to be made here and in changed_after as well. The two literals join into one text; the space
// before the closing quote keeps the words apart.
inline constexpr std::string_view kRecoveryFirst =
    "an interrupted library change needs recovery first (kestrom library recovery run / "
    "recovery.run)";
// Unlike kRecoveryFirst this asks the user to wait: the change is live in this process, not left
// over from an interrupted one.
inline constexpr std::string_view kStillRunning =
    "a library change is still running in this process; run recovery after it has finished";
inline constexpr std::string_view kJournalContext = "journal";
inline constexpr std::string_view kStagingContext = "staging";
inline constexpr std::string_view kAliasContext = "alias";
inline constexpr std::string_view kUndo = "undo";
inline constexpr std::string_view kUndoRename = "undo rename";
inline constexpr std::string_view kUndoConfig = "undo config";
inline constexpr std::string_view kUndoGroupLink = "undo group link";
inline constexpr std::string_view kKeep = "keep";
inline constexpr std::string_view kJournalBackup = "journal backup";
inline constexpr std::string_view kRefusedStep = "refused step";
inline constexpr std::string_view kNewLinkDisappeared = "new agent link disappeared";
inline constexpr std::string_view kBrokenParentLink =
    "repair the broken parent link before changing availability";
// Begins with "; " and ends with a space, so it fits straight between an error text and the name
// of a place.
inline constexpr std::string_view kKeptIntro = "; what it had created was kept in ";
inline constexpr std::string_view kNoCodexEditor =
    "the Codex settings editor is not available in this build";

// Puts the context first: "undo" and "disk full" give "undo: disk full". Wrapping the result again
// adds the outer context on the left. The returned string owns its text, so the views need to live
// only for the call.
inline std::string with_context(std::string_view context, std::string_view text) {
  return fmt::format("{}: {}", context, text);
}

// The journal's row went away under a running change: nothing more may run unjournaled.
inline std::string row_gone(std::string_view id) {
  return fmt::format(
      "the journal {} is no longer stored, so its change was stopped before the next step", id);
}

inline std::string name_taken(std::string_view destination) {
  return fmt::format("{} already exists; choose a different name", destination);
}
// The system's error stands before the hint, so the cause stays visible beside the one-volume
// rule. move_failed is the same sentence without that hint.
inline std::string cross_volume(std::string_view from, std::string_view to,
                                std::string_view error) {
  return fmt::format("{} could not be moved to {}: {} (both must be on one volume)", from, to,
                     error);
}
inline std::string move_failed(std::string_view from, std::string_view to, std::string_view error) {
  return fmt::format("{} could not be moved to {}: {}", from, to, error);
}

// Takes the new place first and the old one second, the reverse of move_failed. Both are string
// views, so swapped arguments still compile: "/b" and "/a" give "/b (was /a)".
inline std::string kept_item(std::string_view to, std::string_view from) {
  return fmt::format("{} (was {})", to, from);
}

inline std::string undone_line(std::string_view title, std::string_view id) {
  return fmt::format("{} ({}) undone", title, id);
}

// Keeps both errors, the change's own first, so a failed undo does not hide why the undo was
// needed.
inline std::string undo_stopped(std::string_view change_error, std::string_view undo_error) {
  return fmt::format("{}; undoing it stopped: {}", change_error, undo_error);
}

inline std::string backup_damaged(std::string_view path, std::string_view folder) {
  return fmt::format("the journal backup of {} is damaged; nothing was restored. Backups: {}", path,
                     folder);
}

// The command's arguments come quoted as shell words, so a pasted command cannot run anything a
// folder name holds.
inline std::string changed_after(std::string_view path, std::string_view title, std::string_view id,
                                 std::string_view quoted_id, std::string_view quoted_path,
                                 std::string_view folder) {
  // The placeholders are filled by position. The id and the path each appear twice, plain in the
  // sentence and quoted inside the command. Nothing is quoted here, so the caller must pass
  // quoted_id and quoted_path already quoted.
  return fmt::format(
      "{} changed after the interrupted change \"{}\" ({}); nothing there was overwritten. To keep "
      "a copy of what is there now and finish undoing, run `kestrom library recovery keep {} {}` "
      "(recovery.keepCurrent), then recovery again. Backups: {}",
      path, title, id, quoted_id, quoted_path, folder);
}

}  // namespace kestrom::core::journal_text
