/*
 * Builds the messages of the platform layer by filling named placeholders in fixed sentences. The
 * functions keep no state and only format what they are given: they do not quote, shorten or check
 * a path. Some results are meant to be nested, a cause inside an operation's error or a pair of
 * paths in place of one path. The views are read during the call only, and the returned string
 * owns its text. A name passed to arg must match its placeholder in the format string, so rename
 * both together.
 */
#include "texts.hpp"

#include <fmt/format.h>

namespace kestrom::platform::platform_texts {

using fmt::arg;

// The result serves as a cause for the framing functions below: "Device or resource busy" and 16
// give "Device or resource busy (os error 16)".
std::string os_error(std::string_view description, int code) {
  return fmt::format("{description} (os error {code})", arg("description", description),
                     arg("code", code));
}
std::string io_error(std::string_view op, std::string_view path, std::string_view cause) {
  return fmt::format("{op} {path}: {cause}", arg("op", op), arg("path", path), arg("cause", cause));
}
// Differs from io_error only in the words "is in use", which tell the reader that a holder, not
// the path itself, stopped the operation: "remove a/b is in use: <cause>".
std::string in_use_error(std::string_view op, std::string_view path, std::string_view cause) {
  return fmt::format("{op} {path} is in use: {cause}", arg("op", op), arg("path", path),
                     arg("cause", cause));
}
// Puts a prefix before a complete sentence, so the argument should read well after a colon, as the
// results of is_symbolic_link and its neighbours do.
std::string unsafe_error(std::string_view text) {
  return fmt::format("unsafe filesystem state: {text}", arg("text", text));
}
std::string unsupported_error(std::string_view text) {
  return fmt::format("unsupported: {text}", arg("text", text));
}
std::string cross_volume_error(std::string_view paths) {
  return fmt::format("{paths} are on different volumes", arg("paths", paths));
}
// The result can stand where one path is expected: with "a" and "b", io_error("rename", "a -> b",
// cause) starts "rename a -> b: ".
std::string source_to_destination(std::string_view source, std::string_view destination) {
  return fmt::format("{source} -> {destination}", arg("source", source),
                     arg("destination", destination));
}

// The quotes must already be in the argument, since none are added here; an empty path passed bare
// would leave nothing visible after "path".
std::string invalid_relative_path(std::string_view quoted_path) {
  return fmt::format("invalid relative path {path}", arg("path", quoted_path));
}
std::string is_symbolic_link(std::string_view path) {
  return fmt::format("{path} is a symbolic link", arg("path", path));
}
std::string is_not_directory(std::string_view path) {
  return fmt::format("{path} is not a directory", arg("path", path));
}
std::string is_symbolic_link_or_not_directory(std::string_view path) {
  return fmt::format("{path} is a symbolic link or not a directory", arg("path", path));
}
std::string was_replaced_or_moved(std::string_view path) {
  return fmt::format("{path} was replaced or moved", arg("path", path));
}

std::string is_not_regular_file(std::string_view path) {
  return fmt::format("{path} is not a regular file", arg("path", path));
}
std::string has_other_hard_links(std::string_view path) {
  return fmt::format("{path} has other hard links", arg("path", path));
}
std::string exceeds_size_limit(std::string_view path) {
  return fmt::format("{path} exceeds its size limit", arg("path", path));
}
std::string changed_while_read(std::string_view path) {
  return fmt::format("{path} changed while it was read", arg("path", path));
}
std::string folder_changed_during_walk(std::string_view path) {
  return fmt::format("{path} was moved while the folders below it were read", arg("path", path));
}
std::string cannot_be_represented_on_windows(std::string_view name) {
  return fmt::format("{name} cannot be represented on Windows", arg("name", name));
}
std::string non_unicode_name(std::string_view name) {
  return fmt::format("non-Unicode name {name}", arg("name", name));
}
std::string resolves_to_unlisted_entry(std::string_view name) {
  return fmt::format("{name} resolves to an entry that is not listed", arg("name", name));
}

// Takes the folder and not the entry, because a name that is not UTF-8 cannot be put into a
// message as it is.
std::string non_utf8_name_in(std::string_view quoted_folder) {
  return fmt::format("non-UTF-8 name in {folder}", arg("folder", quoted_folder));
}
std::string non_unicode_name_in(std::string_view quoted_folder) {
  return fmt::format("non-Unicode name in {folder}", arg("folder", quoted_folder));
}
std::string is_link_or_special_file(std::string_view path) {
  return fmt::format("{path} is a symbolic link or special file", arg("path", path));
}

std::string owned_by_other_user(std::uint64_t owner, std::uint64_t current) {
  return fmt::format("owned by user {owner}, not by the current user {current}",
                     arg("owner", owner), arg("current", current));
}
// The mode is printed in octal, padded with zeros to four digits: 416 becomes "0640". Four is a
// minimum width, so file type bits left in the mode would be printed too; pass the permission bits
// alone.
std::string access_description(std::uint64_t owner, std::uint64_t group, unsigned mode) {
  return fmt::format("owner {owner} group {group} mode {mode:04o}", arg("owner", owner),
                     arg("group", group), arg("mode", mode));
}
// Keeps the wording of access_description and adds a suffix, so the two texts for the same owner,
// group and mode still differ when an access list is present.
std::string access_description_with_list(std::uint64_t owner, std::uint64_t group, unsigned mode) {
  return fmt::format("owner {owner} group {group} mode {mode:04o} with an access list",
                     arg("owner", owner), arg("group", group), arg("mode", mode));
}
// The "0x" is literal text and :x prints lowercase hex without padding: 255 gives "unknown
// (0xff)".
std::string unknown_file_system(std::uint64_t magic) {
  return fmt::format("unknown (0x{magic:x})", arg("magic", magic));
}
std::string volume_description(std::string_view file_system, std::uint64_t magic) {
  return fmt::format("{file_system} (magic 0x{magic:x})", arg("file_system", file_system),
                     arg("magic", magic));
}
std::string volumes_not_supported(std::string_view file_system) {
  return fmt::format("{file_system} volumes are not supported (local disk file systems only)",
                     arg("file_system", file_system));
}
// The pid arrives as text, so the caller has already turned the number into digits.
std::string process_holder(std::string_view name, std::string_view pid) {
  return fmt::format("{name} (pid {pid})", arg("name", name), arg("pid", pid));
}

std::string variable_not_set(std::string_view variable) {
  return fmt::format("{variable} is not set", arg("variable", variable));
}
// Unlike owned_by_other_user, this names the folder, so it can stand alone without a path added
// around it.
std::string folder_owned_by_other_user(std::string_view path, std::uint64_t owner,
                                       std::uint64_t current) {
  return fmt::format("{path} is owned by user {owner}, not by the current user {current}",
                     arg("path", path), arg("owner", owner), arg("current", current));
}
std::string folder_is_link_or_not_directory(std::string_view path) {
  return fmt::format("{path} is a link or not a directory", arg("path", path));
}

}  // namespace kestrom::platform::platform_texts
