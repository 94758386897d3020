// The command tables: every command with its argument syntax, description, where it runs and its
// runner, the everyday commands a newcomer sees, and the command groups. Declared once; help
// renders them, the usage check enforces their argument syntax and the dispatcher runs the row the
// words name, so the three never disagree.
//
// Adding a command: write its runner (a function of the command line) beside its family's, and add
// its row to `kCommandTable` with its place. The usage check has already fitted the positional
// words to the row's usage when the runner starts.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "front/command_output.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

struct CommandLine;

// Where a command runs, and so which shared rules come before its runner.
enum class CommandPlace : std::uint8_t {
  // Through a connection to the profile's host: --state and a misplaced --passphrase-fd are
  // refused first.
  Host,
  // In this process, needing neither a host nor a state folder.
  InProcess,
  // On a --state folder: its argument refusals come before the folder is touched, and a failed
  // command leaves no new folder behind.
  Standalone,
  // On a --state folder when --state is given, else through the host.
  StandaloneWithStateElseHost,
};

using CommandRunner = Result<CommandOutput, core::LibraryError> (*)(const CommandLine& line);

struct CommandRow {
  // The command words, one to three separated by single spaces ("sync history remove").
  std::string_view name;
  // The argument syntax after the name: its leading words before the first one beginning with
  // "-" or "[--" are the positional arguments; one beginning with "[" is optional.
  std::string_view usage;
  // One or more sentences; "{service}" stands for the hosted service's web address.
  std::string_view description;
  CommandPlace runs;
  CommandRunner run;
};

struct EverydayRow {
  std::string_view name;
  std::string_view summary;
};

struct GroupRow {
  std::string_view words;
  std::string_view description;
};

std::span<const CommandRow> command_table();
std::span<const EverydayRow> everyday_table();
std::span<const GroupRow> group_table();

}  // namespace kestrom::cli
