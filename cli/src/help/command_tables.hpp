// The command tables: every command with its argument syntax and description, the everyday
// commands a newcomer sees, and the command groups. Declared once; help renders them and the
// usage check enforces their argument syntax, so the two never disagree.
#pragma once

#include <span>
#include <string_view>

namespace kestrom::cli {

struct CommandRow {
  // The command words, one to three separated by single spaces ("sync history remove").
  std::string_view name;
  // The argument syntax after the name: its leading words before the first one beginning with
  // "-" or "[--" are the positional arguments; one beginning with "[" is optional.
  std::string_view usage;
  // One or more sentences; "{service}" stands for the hosted service's web address.
  std::string_view description;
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
