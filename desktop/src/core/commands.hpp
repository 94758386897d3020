// The sixteen commands the page calls by name with one JSON object of arguments, the dispatcher
// the shell hands every invocation to, and the command bodies. A command answers with JSON text
// or with one sentence for the person.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/json.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop {

// JSON text, or the failure sentence.
using CommandResult = Result<std::string, std::string>;

struct AppContext {
  AppState& state;
  AppHandle& app;
};

struct Invocation {
  std::string command;
  Json arguments;
  std::function<void(CommandResult)> respond;
};

enum class CommandRuns { Async, MainThread };

// The one argument key a command reads from the page's object, and whether it must be there.
enum class KeyNeed { Required, Optional };
struct CommandKey {
  std::string_view name;
  KeyNeed need = KeyNeed::Required;
};

// A command's page arguments, read by the key its row declares (commands.cpp).
class CommandArguments;
using CommandBody = std::function<CommandResult()>;
// Reads the arguments into the body; a refusal runs none of it.
using CommandBinder = Result<CommandBody, std::string> (*)(AppContext context,
                                                           const CommandArguments& arguments);

// Every field is given: a row without its binder does not compile.
struct CommandRow {
  constexpr CommandRow(std::string_view name, CommandRuns runs, std::optional<CommandKey> key,
                       CommandBinder bind)
      : name(name), runs(runs), key(key), bind(bind) {}
  std::string_view name;
  CommandRuns runs;
  // The argument key the page sends, when the command takes one.
  std::optional<CommandKey> key;
  CommandBinder bind;
};

// The sixteen commands, in the page's order.
std::span<const CommandRow> desktop_command_table();

// False, doing nothing, for a name that is not in the table (the shell then answers "Command
// <name> not found"); otherwise takes the invocation over: an async command answers from a job
// later, a main-thread command before this returns.
bool desktop_invoke_handler(AppContext& context, Invocation invocation);
std::string command_not_found_text(std::string_view name);

// ---- request records of the switches ----
struct SetSkillAgentRequest {
  std::string kind;
  std::string skill_id;
  std::string agent_id;
  bool enabled = false;
  std::optional<std::string> expected_fingerprint;
  std::optional<std::string> group_id;
  std::optional<std::vector<std::string>> group_agents;
};
struct SetSkillActiveRequest {
  std::string kind;
  std::string skill_id;
  bool active = false;
  std::optional<std::string> expected_fingerprint;
  std::optional<std::string> group_id;
};
// The reading message on failure ("missing field `enabled`", "invalid type: ...").
Result<SetSkillAgentRequest, std::string> set_skill_agent_request_read(const Json& value);
Result<SetSkillActiveRequest, std::string> set_skill_active_request_read(const Json& value);

// ---- command bodies ----
CommandResult load_snapshot(AppContext& context, bool include_service);
CommandResult sync_now(AppState& state);
CommandResult sync_pause(AppState& state);
CommandResult sync_resume(AppState& state);
// The tray's Sync Now: started and left to run; kestrom://updated {"reason":"tray.sync"} once a
// connection was made.
void tray_sync_start(AppContext& context);
CommandResult set_skill_agent(AppState& state, const SetSkillAgentRequest& request);
CommandResult set_skill_active(AppState& state, const SetSkillActiveRequest& request);
CommandResult sign_in_start(AppContext& context);
CommandResult sign_in_cancel(AppState& state);
CommandResult set_launch_at_signin(AppState& state, bool enabled);
CommandResult open_skills_folder(AppState& state, const std::optional<std::string>& path);
CommandResult open_external_url(AppState& state, const std::string& url);
CommandResult update_tray_tooltip(AppHandle& app, const std::string& tooltip);
CommandResult resize_popover(AppHandle& app, std::uint32_t height);
CommandResult quit_app(AppHandle& app);

// ---- helpers the commands share, pure where they can be ----
inline constexpr std::uint32_t kPopoverWidth = 344;
std::uint32_t popover_height_clamp(std::uint32_t height);
std::string desktop_device_name(const os::Environment& environment);
// The trimmed address, or the sentence.
Result<std::string, std::string> external_url_check(std::string_view url);
Result<void, std::string> browser_open(const AppState& state, std::string_view url);
Result<std::string, std::string> skills_folder_path(const AppState& state,
                                                    const std::optional<std::string>& path);

}  // namespace kestrom::desktop
