// The command-line record and its hand-written parser.
//
// The parser knows every option of the commands that reach it and checks only four rules about
// which commands an option belongs to; each command checks the rest of its own arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

// The value of --since: a session (possibly empty) and a cursor.
struct EventsSince {
  std::string session;
  std::uint64_t cursor = 0;
  friend bool operator==(const EventsSince&, const EventsSince&) = default;
};

struct CommandLine {
  std::vector<std::string> words;

  // Flags.
  bool help = false;
  bool json = false;
  bool yes = false;
  bool all = false;
  bool list = false;
  bool synced = false;
  bool personal = false;
  bool force = false;
  bool token_stdin = false;
  bool plain = false;
  bool verbose = false;
  bool device_code = false;
  bool no_browser = false;
  bool publishing = false;
  bool group_editing = false;
  bool git = false;
  bool export_bundle = false;  // --export
  bool accept_replacement = false;
  bool affects_group = false;
  bool public_skill = false;  // --public
  bool one_way = false;
  bool use_installed = false;
  bool schedule = false;
  bool temporary = false;
  bool supervised = false;
  bool fresh_start = false;
  bool remove_binary = false;

  // Value options.
  std::string profile = "default";
  std::optional<std::string> profile_dir;
  std::optional<std::string> library_home;
  std::optional<std::string> issuer;
  std::optional<std::string> state;
  std::optional<std::string> into;
  std::optional<std::string> name;
  std::optional<std::string> to;
  std::optional<std::string> path;
  std::optional<EventsSince> since;
  std::optional<std::string> expect_runtime;
  std::optional<std::string> token_file;
  std::optional<std::string> group;
  std::optional<std::string> agent;
  std::optional<std::uint64_t> wait_seconds;
  std::optional<std::uint64_t> expect_generation;
  std::optional<std::string> app_build;
  std::optional<std::string> device_name;
  std::optional<std::string> agents;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::int32_t> passphrase_fd;
};

// Whether a command changes something, or only reads: a --profile-dir that does not exist is made
// only for a command that changes something.
enum class ProfileFolderUse { Changes, ReadsOnly };

// The four things that locate and reach a profile's host, and what the command does with it.
struct HostOptions {
  std::string profile;
  std::optional<std::string> profile_dir;
  std::optional<std::string> library_home;
  std::optional<std::string> issuer;
  ProfileFolderUse folder_use = ProfileFolderUse::Changes;
};

Result<CommandLine, core::LibraryError> parse_command_line(std::vector<std::string> arguments);

// "<redacted>" for a text holding the pull-token prefix; "--opt=<redacted>" for an option written
// with "=" and its value; the text otherwise.
std::string redact_argument(std::string_view argument);
std::vector<std::string> redact_arguments(const std::vector<std::string>& arguments);

// Input: there is no command "kestrom {words}". Run `{hint}` for help.
core::LibraryError unknown_command_error(const std::vector<std::string>& words);

HostOptions host_options_from_command(const CommandLine& line);

// The path made absolute against the current folder.
Result<std::string, core::LibraryError> absolute_path_arg(std::string_view path);
// The same for a path that goes into a request to the host, which holds UTF-8 alone: a path that
// is not UTF-8 is refused as input, shown with what cannot be shown replaced.
Result<std::string, core::LibraryError> request_path_arg(std::string_view path);

// The third word of `profile library-home`: none when absent or "--reset".
std::optional<std::string> library_home_argument(const std::vector<std::string>& words);

// Decimal rules of the value options.
std::optional<std::uint64_t> unsigned_decimal_from_text(std::string_view text);
std::optional<std::int32_t> signed_decimal_from_text(std::string_view text);
std::optional<EventsSince> events_since_from_text(std::string_view text);

}  // namespace kestrom::cli
