/*
 * Finds an invoked command in one table, reads its argument and runs its body, either on the
 * calling thread or as a job. Control goes from desktop_invoke_handler to the row's bind, which
 * reads the declared key through CommandArguments and returns a closure that owns the values it
 * read. A refused argument reaches respond as the error, and the body never runs. load_snapshot
 * and set_launch_at_signin do their work on a further thread through run_blocking, then store the
 * service state in AppState, where the next load picks it up.
 */
#include "core/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/launch_at_signin.hpp"
#include "core/snapshot.hpp"
#include "core/texts.hpp"
#include "core/update.hpp"

namespace kestrom::desktop {
namespace {

constexpr std::uint32_t kPopoverMinHeight = 160;
constexpr std::uint32_t kPopoverMaxHeight = 640;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format(fmt::runtime(texts::kInvalidArgs), key, command, why);
}

// How the argument reader names a value it did not expect.
std::string value_description(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_bool()) return fmt::format("boolean `{}`", value.as_bool() ? "true" : "false");
  if (value.is_number()) {
    const std::string& text = value.as_number().text;
    // Judged by how the number was written, not by its value: 12 is an integer, while 12.0 and 1e3
    // are floating point.
    const bool fraction = text.find_first_of(".eE") != std::string::npos;
    return fmt::format("{} `{}`", fraction ? "floating point" : "integer", text);
  }
  if (value.is_string()) return fmt::format("string {}", json_write(value));
  if (value.is_array()) return "sequence";
  return "map";
}

}  // namespace

// The page's argument object, read by the one key the command's row declares: the key is named
// once, in the table.
class CommandArguments {
 public:
  // A row without a key gets an empty key name, and the binders of those rows ignore the
  // arguments. The object is held by reference, so a binder must copy what its body needs before
  // this reader goes.
  CommandArguments(const CommandRow& row, const Json& arguments)
      : command_(row.name), key_(row.key.value_or(CommandKey{})), arguments_(arguments) {}

  // The value of the required key, or the refusal naming it.
  Result<const Json*, std::string> required() const {
    // Only a missing key is refused here. A key that is present but null passes and fails the type
    // check of the caller, so {"enabled":null} is reported as an invalid type, not as a missing
    // key.
    const Json* value = arguments_.find(key_.name);
    if (value == nullptr) {
      return unexpected(fmt::format(fmt::runtime(texts::kMissingRequiredKey), command_, key_.name));
    }
    return value;
  }
  Result<bool, std::string> boolean() const {
    KESTROM_TRY_ASSIGN(const Json* value, required());
    if (!value->is_bool()) return unexpected(mismatch(*value, "a boolean"));
    return value->as_bool();
  }
  Result<std::string, std::string> text() const {
    KESTROM_TRY_ASSIGN(const Json* value, required());
    if (!value->is_string()) return unexpected(mismatch(*value, "a string"));
    return value->as_string();
  }
  // Missing or null counts as absent.
  Result<std::optional<std::string>, std::string> optional_text() const {
    const Json* value = arguments_.find(key_.name);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return unexpected(mismatch(*value, "a string"));
    return std::optional<std::string>(value->as_string());
  }
  Result<std::uint32_t, std::string> u32() const {
    KESTROM_TRY_ASSIGN(const Json* value, required());
    const auto number = value->as_u64();
    // Checked before the cast, which would wrap: 4294967296 would otherwise become 0 and be taken
    // as a height.
    if (!number || *number > 0xffffffffull) return unexpected(mismatch(*value, "u32"));
    return static_cast<std::uint32_t>(*number);
  }
  // A record of the key: the reader's own message goes into the invalid-argument text.
  template <typename T>
  Result<T, std::string> record(Result<T, std::string> (*read)(const Json&)) const {
    KESTROM_TRY_ASSIGN(const Json* value, required());
    // The reader knows only the record, so its message is wrapped here with the key and the
    // command name.
    auto out = read(*value);
    if (!out) return unexpected(invalid_args(key_.name, command_, out.error()));
    return out;
  }

 private:
  std::string mismatch(const Json& value, std::string_view expected) const {
    return invalid_args(
        key_.name, command_,
        fmt::format(fmt::runtime(texts::kInvalidType), value_description(value), expected));
  }

  std::string_view command_;
  CommandKey key_;
  const Json& arguments_;
};

namespace {

using Bound = Result<CommandBody, std::string>;
using Args = const CommandArguments&;

// Each row binds its own body: a row cannot fall through to another command's.
constexpr CommandRow kDesktopCommandTable[] = {
    {"load_snapshot", CommandRuns::Async, CommandKey{"includeService"},
     [](AppContext context, Args args) -> Bound {
       KESTROM_TRY_ASSIGN(const bool include, args.boolean());
       // Mutable because load_snapshot takes the context by non-const reference, and a captured
       // copy is const in a plain lambda.
       return CommandBody([context, include]() mutable { return load_snapshot(context, include); });
     }},
    {"sync_now", CommandRuns::Async, std::nullopt,
     [](AppContext context, Args) -> Bound {
       // Binds to the AppState itself, not to the context parameter, which is gone once the binder
       // returns. A reference to the parameter would dangle when the body runs.
       return CommandBody([&state = context.state] { return sync_now(state); });
     }},
    {"sync_pause", CommandRuns::Async, std::nullopt,
     [](AppContext context, Args) -> Bound {
       return CommandBody([&state = context.state] { return sync_pause(state); });
     }},
    {"sync_resume", CommandRuns::Async, std::nullopt,
     [](AppContext context, Args) -> Bound {
       return CommandBody([&state = context.state] { return sync_resume(state); });
     }},
    {"set_skill_agent", CommandRuns::Async, CommandKey{"request"},
     [](AppContext context, Args args) -> Bound {
       KESTROM_TRY_ASSIGN(auto request, args.record(set_skill_agent_request_read));
       return CommandBody(
           [&state = context.state, request] { return set_skill_agent(state, request); });
     }},
    {"set_skill_active", CommandRuns::Async, CommandKey{"request"},
     [](AppContext context, Args args) -> Bound {
       KESTROM_TRY_ASSIGN(auto request, args.record(set_skill_active_request_read));
       return CommandBody(
           [&state = context.state, request] { return set_skill_active(state, request); });
     }},
    {"sign_in_start", CommandRuns::Async, std::nullopt,
     [](AppContext context, Args) -> Bound {
       return CommandBody([context]() mutable { return sign_in_start(context); });
     }},
    {"sign_in_cancel", CommandRuns::Async, std::nullopt,
     [](AppContext context, Args) -> Bound {
       return CommandBody([&state = context.state] { return sign_in_cancel(state); });
     }},
    {"set_launch_at_signin", CommandRuns::Async, CommandKey{"enabled"},
     [](AppContext context, Args args) -> Bound {
       KESTROM_TRY_ASSIGN(const bool enabled, args.boolean());
       return CommandBody(
           [&state = context.state, enabled] { return set_launch_at_signin(state, enabled); });
     }},
    {"open_skills_folder", CommandRuns::Async, CommandKey{"path", KeyNeed::Optional},
     [](AppContext context, Args args) -> Bound {
       // The only reader that accepts an absent key: the body then receives an empty optional and
       // chooses the folder without a path from the page.
       KESTROM_TRY_ASSIGN(auto path, args.optional_text());
       return CommandBody(
           [&state = context.state, path] { return open_skills_folder(state, path); });
     }},
    {"open_external_url", CommandRuns::MainThread, CommandKey{"url"},
     [](AppContext context, Args args) -> Bound {
       KESTROM_TRY_ASSIGN(auto url, args.text());
       return CommandBody([&state = context.state, url] { return open_external_url(state, url); });
     }},
    {"check_for_update", CommandRuns::Async, std::nullopt,
     [](AppContext context, Args) -> Bound {
       return CommandBody([&app = context.app]() -> CommandResult {
         // Looked up when the body runs; a shell without an updater gives null, which becomes an
         // ordinary failure sentence.
         UpdaterSource* updaters = app.updater_source();
         if (updaters == nullptr) return unexpected(std::string(texts::kCouldNotCheckForUpdates));
         return check_for_update(*updaters);
       });
     }},
    {"install_update", CommandRuns::Async, std::nullopt,
     [](AppContext context, Args) -> Bound {
       return CommandBody([&app = context.app, &state = context.state]() -> CommandResult {
         UpdaterSource* updaters = app.updater_source();
         if (updaters == nullptr) return unexpected(std::string(texts::kCouldNotInstallUpdate));
         return install_update(state, *updaters);
       });
     }},
    {"update_tray_tooltip", CommandRuns::MainThread, CommandKey{"tooltip"},
     [](AppContext context, Args args) -> Bound {
       KESTROM_TRY_ASSIGN(auto tooltip, args.text());
       return CommandBody(
           [&app = context.app, tooltip] { return update_tray_tooltip(app, tooltip); });
     }},
    {"resize_popover", CommandRuns::MainThread, CommandKey{"height"},
     [](AppContext context, Args args) -> Bound {
       KESTROM_TRY_ASSIGN(const std::uint32_t height, args.u32());
       return CommandBody([&app = context.app, height] { return resize_popover(app, height); });
     }},
    {"quit_app", CommandRuns::MainThread, std::nullopt,
     [](AppContext context, Args) -> Bound {
       return CommandBody([&app = context.app] { return quit_app(app); });
     }},
};
// The constructor forces each row to pass a binder but would accept nullptr, so that case is
// caught here at compile time.
static_assert(std::ranges::none_of(kDesktopCommandTable,
                                   [](const CommandRow& row) { return row.bind == nullptr; }),
              "every command binds its own body");

}  // namespace

std::span<const CommandRow> desktop_command_table() {
  return {kDesktopCommandTable, std::size(kDesktopCommandTable)};
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format(fmt::runtime(texts::kCommandNotFound), name);
}

bool desktop_invoke_handler(AppContext& context, Invocation invocation) {
  const auto table = desktop_command_table();
  const auto row = std::find_if(table.begin(), table.end(),
                                [&](const CommandRow& r) { return r.name == invocation.command; });
  if (row == table.end()) return false;
  // The context holds references to the state and the handle, which outlive every job.
  auto run = [context, &row = *row, arguments = std::move(invocation.arguments),
              respond = std::move(invocation.respond)] {
    // Binding happens inside the job for an async command, so a bad argument is also answered from
    // there, not before the handler returns. The reader refers to the arguments this closure owns,
    // and the row lives in the static table.
    auto body = row.bind(context, CommandArguments(row, arguments));
    if (!body) {
      respond(unexpected(body.error()));
      return;
    }
    respond((*body)());
  };
  if (row->runs == CommandRuns::MainThread) {
    run();
  } else {
    context.state.jobs.start(std::move(run));
  }
  // True means only that the command was found and taken over; a refused argument or a failed body
  // is reported through respond.
  return true;
}

std::uint32_t popover_height_clamp(std::uint32_t height) {
  // A height of 100 becomes 160, 400 stays as it is, and 900 becomes 640.
  return std::clamp(height, kPopoverMinHeight, kPopoverMaxHeight);
}

CommandResult update_tray_tooltip(AppHandle& app, const std::string& tooltip) {
  app.tray_tooltip_set(tooltip);
  // The JSON text null, the answer of a command that has no result to give.
  return std::string("null");
}

CommandResult resize_popover(AppHandle& app, std::uint32_t height) {
  PopoverWindow* window = app.window_find(kMainWindow);
  if (window == nullptr || !window->size_set(kPopoverWidth, popover_height_clamp(height))) {
    return unexpected(std::string(texts::kCouldNotResize));
  }
  // Runs only after the new size was set, so the window is placed by its current height; a failed
  // resize leaves it where it was.
  window->reposition();
  return std::string("null");
}

CommandResult quit_app(AppHandle& app) {
  // This only asks the loop to end, so the function still returns and the page gets its answer
  // through respond.
  app.exit_request(0);
  return std::string("null");
}

CommandResult load_snapshot(AppContext& context, bool include_service) {
  AppState& state = context.state;
  // A copy taken under the lock, so the build below can run for long without holding it.
  const BackgroundServiceState cached = state.service_state_copy();
  // The automatic enabling is open only to loads that read the service, and only until one of them
  // has found the host available. If the host is away on the first load, the flag stays false and
  // the next such load may try again.
  const bool allow_auto =
      include_service && !state.auto_service_tried.load(std::memory_order_relaxed);
  auto snapshot = state.jobs.run_blocking([&] {
    return desktop_snapshot_build(state, include_service ? ServiceRead::Read : ServiceRead::Cached,
                                  cached,
                                  allow_auto ? AutoEnable::Allowed : AutoEnable::NotAllowed);
  });
  // Empty when the build threw. Returning here leaves the flag, the stored service state and the
  // tooltip as they were.
  if (!snapshot) return unexpected(std::string(texts::kCouldNotRefresh));
  if (allow_auto && snapshot->host_available) {
    state.auto_service_tried.store(true, std::memory_order_relaxed);
  }
  // A load that worked from the cached copy must not store it back: set_launch_at_signin may have
  // replaced the state in the meantime, and the older copy would overwrite it.
  if (include_service) state.service_state_replace(snapshot->service);
  context.app.tray_tooltip_set(tray_tooltip_text(*snapshot));
  return desktop_snapshot_json_text(*snapshot);
}

// The outcome has two layers. The outer optional is empty when the work threw, which gives the
// general sentence; the inner Result carries the sentence of startup_shortcut_set. Hence the
// double dereference, valid only after both checks.
CommandResult set_launch_at_signin(AppState& state, bool enabled) {
  auto outcome = state.jobs.run_blocking([&] {
    auto result = startup_shortcut_set(state.environment, enabled ? "enable" : "disable");
    // The marker follows the shortcut: it is written only after the change succeeded, so a failed
    // switch leaves the earlier marker in place.
    if (result) {
      background_sync_marker_write(state.host_settings,
                                   enabled ? BackgroundSync::Enabled : BackgroundSync::Disabled);
    }
    return result;
  });
  if (!outcome) return unexpected(std::string(texts::kCouldNotUpdateBackgroundSync));
  if (!*outcome) return unexpected(outcome->error());
  // Stored so that a later load_snapshot without the service read starts from the new state.
  state.service_state_replace(**outcome);
  return background_service_state_json_text(**outcome);
}

}  // namespace kestrom::desktop
