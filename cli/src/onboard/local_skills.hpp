// The choice of local skills to start syncing, shared by the guided setup and `sync add`: the
// library listed through the host, the skills that can be added offered (the others counted by
// why they are not), each chosen skill enrolled and confirmed, then applied, synced and verified
// one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "onboard/setup_checks.hpp"
#include "parse/command_line.hpp"
#include "prompts/terminal_prompts.hpp"

namespace kestrom::cli {

// Managed elsewhere, already syncing, without a stable local identity: in this order.
using NotListedCounters = std::array<std::uint32_t, 3>;

std::optional<SelectChoice> local_skill_choice(const contracts::json::Value& item,
                                               const contracts::json::Value& snapshot,
                                               NotListedCounters& counters);
std::vector<SelectChoice> collect_local_skill_choices(const contracts::json::Value::Array& items,
                                                      const contracts::json::Value& snapshot,
                                                      NotListedCounters& counters);
std::vector<std::string> collect_choice_labels(const NotListedCounters& counters);

// None when the person picked "Finish later"; otherwise the applied skills' ids in order.
using LocalChoice = std::optional<std::vector<contracts::json::Value>>;
enum class OfferChoiceFirst : std::uint8_t { No, Yes };
Result<LocalChoice, core::LibraryError> choose_local_skills(HostClient& client,
                                                            const SetupIdentity& identity,
                                                            OfferChoiceFirst offer_choice);

// The refusals of `sync add` that need no host.
std::optional<core::LibraryError> sync_add_refusal(const CommandLine& line);
Result<CommandOutput, core::LibraryError> run_sync_add(const CommandLine& line, HostClient& client);
// Refuses first, then connects.
Result<CommandOutput, core::LibraryError> run_sync_add_command(const CommandLine& line);

}  // namespace kestrom::cli
