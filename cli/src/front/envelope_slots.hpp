// The process-wide values that the failure envelope reports besides the error itself, and the
// verbose flag. Each slot has its own lock; nothing ever holds both.
//
// `last_host_error` keeps the `error` of the latest host reply that carried one. A command that
// tolerates a failed host call on purpose (it goes on, or answers something else) must clear the
// slot right there, or a later unrelated failure of the run would report that stale host error
// under "host".
#pragma once

#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"

namespace kestrom::cli {

// Replaces the slot's content with the `error` member of a host reply, as received.
void last_host_error_store(contracts::json::Value error);
// A copy of the slot's content; null when empty.
contracts::json::Value last_host_error_copy();
// Empties the slot: before a host call whose error the caller looks at afterwards, and wherever a
// failed host call is tolerated.
void last_host_error_clear();

// What a command recorded durably before it failed, for the calling program to see.
void recorded_change_store(contracts::json::Value recorded);
contracts::json::Value recorded_change_copy();

// The process's arguments after the program name, as given, for a command that starts another
// engine with the very same ones.
void process_arguments_store(std::vector<std::string> arguments);
std::vector<std::string> process_arguments_copy();
// Whether the run prints JSON: any argument exactly "--json", wherever it stands (also as an
// option's value); of the stored arguments, `json_output_requested`.
bool json_output_of(const std::vector<std::string>& arguments);
bool json_output_requested();

void verbose_requested_set(bool verbose);
bool verbose_requested();

}  // namespace kestrom::cli
