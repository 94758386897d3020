// `kestrom onboard`: the frame of guided setup (entry checks, welcome, the welcome-back offer,
// the marker of an unfinished setup), its steps (skills folders, library summary, account and
// vault), the account check and sign-in, and the main setup that settles earlier work, brings
// the account's skills here, adds local skills and runs the first sync.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "front/command_output.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "parse/command_line.hpp"
#include "prompts/terminal_prompts.hpp"

namespace kestrom::cli {

Result<CommandOutput, core::LibraryError> run_onboard(const CommandLine& line);
// True: the dispatcher runs `run_onboard` now.
Result<bool, core::LibraryError> offer_guided_setup(const CommandLine& line);

enum class AccountCheck : std::uint8_t { Unreachable, Busy, Ready, NotChecked, SignInNeeded };
enum class SignInChoice : std::uint8_t { Browser, Code };
enum class ServiceWas : std::uint8_t { Unreachable, Busy };

Result<AccountCheck, core::LibraryError> onboard_account_check(
    HostClient& client, const contracts::json::Value& snapshot);
// A fresh snapshot, or the outcome that ends the wizard.
using SignInStep = std::variant<contracts::json::Value, CommandOutput>;
Result<SignInStep, core::LibraryError> onboard_sign_in_step(const CommandLine& line,
                                                            HostClient& client,
                                                            std::optional<SignInChoice> choice);
Result<contracts::json::Value, core::LibraryError> onboard_sign_in(const CommandLine& line,
                                                                   HostClient& client,
                                                                   SignInChoice choice);
CommandOutput onboard_local_only_done();
Result<CommandOutput, core::LibraryError> offer_local_only(const contracts::json::Value& snapshot,
                                                           ServiceWas service);

Result<CommandOutput, core::LibraryError> onboard_setup_steps(const CommandLine& line,
                                                              HostClient& client);
contracts::json::Value::Array collect_replaced_roots(const contracts::json::Value& roots);

Result<CommandOutput, core::LibraryError> onboard_main_setup(const CommandLine& line,
                                                             HostClient& client,
                                                             contracts::json::Value snapshot,
                                                             const std::string& library_home);
std::vector<SelectChoice> collect_account_skill_choices(const contracts::json::Value::Array& cloud,
                                                        const contracts::json::Value& snapshot);
bool account_skill_not_here(const contracts::json::Value& item,
                            const contracts::json::Value& snapshot);
std::vector<contracts::json::Value> collect_enabled_local_skills(
    const contracts::json::Value::Array& entries);
// "Your other computers: a, b, and 1 more." from a device listing; none when no name is left.
std::optional<std::string> other_computers_line(const contracts::json::Value& listing);

}  // namespace kestrom::cli
