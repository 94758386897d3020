// Device recovery during guided setup and after sign-in: an earlier registration of this computer
// is archived through a review the host prepares, and its skills are then offered one by one;
// only those with the same files here and in the account can be reconnected, each after a fresh
// check that nothing changed. Nothing of the earlier registration is resent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"
#include "prompts/terminal_prompts.hpp"

namespace kestrom::cli {

// An earlier skill that can be reconnected, with its install review.
struct ReconnectCandidate {
  std::string name;
  contracts::json::Value review;
};

// None: the person finished for now.
using RecoveryResult = std::optional<contracts::json::Value>;

Result<RecoveryResult, core::LibraryError> offer_device_recovery(
    const CommandLine& line, HostClient& client, const contracts::json::Value& snapshot);
Result<RecoveryResult, core::LibraryError> review_previous_skills(
    const CommandLine& line, HostClient& client, const contracts::json::Value& snapshot);
void print_awaiting_review_stopped(const CommandLine& line);

bool item_needs_review(const contracts::json::Value::Array& items, const std::string& skill_id);
bool any_item_needs_review(const contracts::json::Value::Array& items);
Result<const ReconnectCandidate*, core::LibraryError> offered_item_at(
    const std::vector<ReconnectCandidate>& candidates, const contracts::json::Value& chosen);
std::vector<SelectChoice> collect_recovery_choice_lines(
    const std::vector<ReconnectCandidate>& candidates);

// After an interactive `auth login`: recovery, the earlier skills, then the first sync or the
// hint to choose skills.
Result<void, core::LibraryError> print_sign_in_next_steps(const CommandLine& line,
                                                          HostClient& client);

}  // namespace kestrom::cli
