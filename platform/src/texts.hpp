// Every fixed text of the platform layer, each a whole sentence built from named arguments.
// The messages of PlatformError are these texts behind the variant's prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrom::platform::platform_texts {

// ---- causes and error framing ----------------------------------------------------------------
inline constexpr std::string_view kAlreadyExists = "entity already exists";
inline constexpr std::string_view kNameTooLong = "name too long";
// A description to fall back on; os_error still adds the number, so the code is not lost.
inline constexpr std::string_view kUnknownOsError = "Unknown error";
std::string os_error(std::string_view description, int code);
std::string io_error(std::string_view op, std::string_view path, std::string_view cause);
std::string in_use_error(std::string_view op, std::string_view path, std::string_view cause);
std::string unsafe_error(std::string_view text);
std::string unsupported_error(std::string_view text);
std::string cross_volume_error(std::string_view paths);
// The path text of an operation with a source and a destination.
std::string source_to_destination(std::string_view source, std::string_view destination);

// ---- roots and relative paths ----------------------------------------------------------------
inline constexpr std::string_view kEmptyRelativePath = "empty relative path";
inline constexpr std::string_view kNoParentFolder = "no parent folder";
// The argument must be quoted by the caller.
std::string invalid_relative_path(std::string_view quoted_path);
std::string is_symbolic_link(std::string_view path);
// destination_digest_kept reports this when the destination exists but is not a folder; a missing
// destination is no error there and gives an empty optional.
std::string is_not_directory(std::string_view path);
std::string is_symbolic_link_or_not_directory(std::string_view path);
std::string was_replaced_or_moved(std::string_view path);

// ---- entries ---------------------------------------------------------------------------------
inline constexpr std::string_view kRefusingToRemoveRoot = "refusing to remove the root";
inline constexpr std::string_view kNoAtomicExchange =
    "this file system has no atomic directory exchange";
std::string is_not_regular_file(std::string_view path);
std::string has_other_hard_links(std::string_view path);
// The limit need not be the file's own. In destination_digest_kept it is what remains of
// kDestinationBytes: with a limit of 100 bytes and 70 already counted, a file of 40 is refused and
// one of 30 passes.
std::string exceeds_size_limit(std::string_view path);
std::string changed_while_read(std::string_view path);
std::string folder_changed_during_walk(std::string_view path);
std::string cannot_be_represented_on_windows(std::string_view name);
std::string non_unicode_name(std::string_view name);
std::string resolves_to_unlisted_entry(std::string_view name);

// ---- tree walks ------------------------------------------------------------------------------
inline constexpr std::string_view kTooManyDirectories = "too many directories";
// list_folder_tree returns this when its list is full and one more entry comes, so a folder with
// exactly the limit passes. Files and folders both count; ignored names do not.
inline constexpr std::string_view kFolderHasTooManyEntries = "folder has too many entries";
// destination_digest_kept checks this before it adds a line for a file or folder. Ignored names go
// to the skipped list first and do not count towards the limit.
inline constexpr std::string_view kDestinationHasTooManyEntries =
    "destination has too many entries to review";
// The skill-tree walks use this for the folder that holds the bad name. At the top of the walk
// they pass the top's path, or the root's own path when the top is empty, so the message does not
// name an empty folder.
std::string non_utf8_name_in(std::string_view quoted_folder);
// The wording list_folder_tree uses for the same condition, a name that is not valid UTF-8.
std::string non_unicode_name_in(std::string_view quoted_folder);
// Covers links and other special entries in one text, because the walks see both as
// EntryKind::Special. stat_skill_tree also uses it when a listed file has become another kind by
// the time it is examined.
std::string is_link_or_special_file(std::string_view path);

// ---- the file watcher ----------------------------------------------------------------------
inline constexpr std::string_view kWatchSettleTimedOut =
    "the file watcher did not take in its queued events in time";
inline constexpr std::string_view kWatchCannotSettle = "this file watcher cannot settle";

// ---- access, volumes and holders -------------------------------------------------------------
inline constexpr std::string_view kNotRegularFileOrFolder = "not a regular file or folder";
inline constexpr std::string_view kNetworkAndFuseUnsupported =
    "network and FUSE file systems are not supported";
// Names no path, so the caller has to say elsewhere which entry is meant.
std::string owned_by_other_user(std::uint64_t owner, std::uint64_t current);
std::string access_description(std::uint64_t owner, std::uint64_t group, unsigned mode);
std::string access_description_with_list(std::uint64_t owner, std::uint64_t group, unsigned mode);
std::string unknown_file_system(std::uint64_t magic);
std::string volume_description(std::string_view file_system, std::uint64_t magic);
std::string volumes_not_supported(std::string_view file_system);
std::string process_holder(std::string_view name, std::string_view pid);

// ---- folders of the profile, home and runtime ------------------------------------------------
std::string variable_not_set(std::string_view variable);
std::string folder_owned_by_other_user(std::string_view path, std::uint64_t owner,
                                       std::uint64_t current);
std::string folder_is_link_or_not_directory(std::string_view path);
// A Unix socket address holds its path in a small fixed array, so a folder path that is fine for
// files can still be too long for a socket.
inline constexpr std::string_view kRuntimeDirTooLongForSocket =
    "runtime directory path is too long for a socket";

// ---- names of folders and files --------------------------------------------------------------
inline constexpr std::string_view kProductFolderName = "kestrom";
inline constexpr std::string_view kClaimsFolderName = ".claims";
// Two components without a leading slash, to be joined below the home folder.
inline constexpr std::string_view kXdgStateBelowHome = ".local/state";
// The id keeps the folders of different users apart: user 1000 gets "kestrom-1000".
inline constexpr std::string_view kRuntimeFolderPrefix = "kestrom-";  // + the user id
inline constexpr std::string_view kSocketSuffix = ".sock";
inline constexpr std::string_view kShortSocketPrefix = "p-";
// With the tag "new" and the unique part "7" the name is ".kestrom-new-7"; the leading dot makes
// it a hidden name on Unix.
inline constexpr std::string_view kTemporarySiblingPrefix = ".kestrom-";  // + tag, '-', unique

}  // namespace kestrom::platform::platform_texts
