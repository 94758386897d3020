// The fixed texts of the uninstall plan and its report.
#pragma once

#include <string_view>

namespace kestrom::lifecycle::uninstall_texts {

// Supplies the wording from which lifecycle_uninstall builds its preview and its final report.
// Each possible step has two forms, one for the plan and one for the result, so the same step can
// stand in either list. Names in braces are filled at run time by fmt, and the headings and list
// items are joined into the text in a fixed order.
inline constexpr std::string_view kFindThisProgram = "find this program: {error}";
inline constexpr std::string_view kMacApp =
    "this kestrom is part of the Mac app; remove the app instead";
inline constexpr std::string_view kTurnOff = "Turn off background sync";
inline constexpr std::string_view kTurnedOff = "Turned off background sync";
inline constexpr std::string_view kOtherService =
    "The background service, which belongs to another installation ({path})";
inline constexpr std::string_view kRemoveAutostart =
    "Stop starting the Kestrom tray at sign-in (remove {path})";
inline constexpr std::string_view kRemovedAutostart =
    "Stopped starting the Kestrom tray at sign-in (removed {path})";
inline constexpr std::string_view kDelete = "Delete {path}";
inline constexpr std::string_view kRemoveProgram = "Remove the program: {hint}";
inline constexpr std::string_view kAgentFolder = "{name} skills in {folder}: untouched";
inline constexpr std::string_view kSkillFoldersStay =
    "Every skill folder kestrom managed stays where it is, with its current contents";
inline constexpr std::string_view kLocalRecords =
    "Local records, reviews and recovery copies in {folder}. Reinstalling offers to continue this "
    "setup or start fresh";
inline constexpr std::string_view kLogs = "Logs in {folder}";
inline constexpr std::string_view kAccountSkills = "Your synced skills in your {service} account";
// The two line feeds at the end leave a blank line before the first heading.
inline constexpr std::string_view kOpening =
    "Your skills stay where they are, on this computer and in your account. Uninstalling never "
    "removes them.\n\n";
inline constexpr std::string_view kDone = "Done:";
inline constexpr std::string_view kThisWill = "This will:";
inline constexpr std::string_view kAlsoKept = "Also kept:";
inline constexpr std::string_view kThen = "Then:";
// Replaces kThen when no step is listed above it, since "Then:" would have nothing to follow.
inline constexpr std::string_view kToUninstall = "To uninstall:";
// Adds the bullet and the line feed, so the items themselves must contain neither.
inline constexpr std::string_view kItem = "  - {item}\n";
inline constexpr std::string_view kGoAhead =
    "Run `kestrom self uninstall --yes{suffix}` to go ahead.\n";
// Starts with a space because {suffix} in kGoAhead follows --yes directly; an empty suffix then
// leaves no gap.
inline constexpr std::string_view kRemoveBinaryOption = " [--remove-binary]";
inline constexpr std::string_view kDeleted = "Deleted {path}";
// Shared by the autostart entry and the program file.
inline constexpr std::string_view kDeleteFailed = "delete {path}: {error}";

}  // namespace kestrom::lifecycle::uninstall_texts
