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
    const bool fraction = text.find_first_of(".eE") != std::string::npos;
    return fmt::format("{} `{}`", fraction ? "floating point" : "integer", text);
  }
  if (value.is_string()) return fmt::format("string {}", json_write(value));
  if (value.is_array()) return "sequence";
  return "map";
}

struct ArgumentRead {
  std::string_view command;
  const Json& arguments;

  // The value of a required key, or the refusal.
  Result<const Json*, std::string> required(std::string_view key) const {
    const Json* value = arguments.find(key);
    if (value == nullptr) {
      return unexpected(invalid_args(
          key, command, fmt::format(fmt::runtime(texts::kMissingRequiredKey), command, key)));
    }
    return value;
  }
  std::string mismatch(std::string_view key, const Json& value, std::string_view expected) const {
    return invalid_args(
        key, command,
        fmt::format(fmt::runtime(texts::kInvalidType), value_description(value), expected));
  }
  Result<bool, std::string> boolean(std::string_view key) const {
    KESTROM_TRY_ASSIGN(const Json* value, required(key));
    if (!value->is_bool()) return unexpected(mismatch(key, *value, "a boolean"));
    return value->as_bool();
  }
  Result<std::string, std::string> text(std::string_view key) const {
    KESTROM_TRY_ASSIGN(const Json* value, required(key));
    if (!value->is_string()) return unexpected(mismatch(key, *value, "a string"));
    return value->as_string();
  }
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const Json* value = arguments.find(key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return unexpected(mismatch(key, *value, "a string"));
    return std::optional<std::string>(value->as_string());
  }
  Result<std::uint32_t, std::string> u32(std::string_view key) const {
    KESTROM_TRY_ASSIGN(const Json* value, required(key));
    const auto number = value->as_u64();
    if (!number || *number > 0xffffffffull) return unexpected(mismatch(key, *value, "u32"));
    return static_cast<std::uint32_t>(*number);
  }
};

// The body of one command with its arguments read; a refusal of the arguments runs none of it.
Result<std::function<CommandResult()>, std::string> command_bind(AppContext context,
                                                                 std::string_view name,
                                                                 const Json& arguments) {
  const ArgumentRead read{name, arguments};
  AppState& state = context.state;
  AppHandle& app = context.app;
  using Body = std::function<CommandResult()>;
  if (name == "load_snapshot") {
    KESTROM_TRY_ASSIGN(const bool include, read.boolean("includeService"));
    return Body([context, include]() mutable { return load_snapshot(context, include); });
  }
  if (name == "sync_now") return Body([&state] { return sync_now(state); });
  if (name == "sync_pause") return Body([&state] { return sync_pause(state); });
  if (name == "sync_resume") return Body([&state] { return sync_resume(state); });
  if (name == "set_skill_agent" || name == "set_skill_active") {
    KESTROM_TRY_ASSIGN(const Json* value, read.required("request"));
    if (name == "set_skill_agent") {
      auto request = set_skill_agent_request_read(*value);
      if (!request) return unexpected(invalid_args("request", name, request.error()));
      return Body([&state, r = *request] { return set_skill_agent(state, r); });
    }
    auto request = set_skill_active_request_read(*value);
    if (!request) return unexpected(invalid_args("request", name, request.error()));
    return Body([&state, r = *request] { return set_skill_active(state, r); });
  }
  if (name == "sign_in_start") {
    return Body([context]() mutable { return sign_in_start(context); });
  }
  if (name == "sign_in_cancel") return Body([&state] { return sign_in_cancel(state); });
  if (name == "set_launch_at_signin") {
    KESTROM_TRY_ASSIGN(const bool enabled, read.boolean("enabled"));
    return Body([&state, enabled] { return set_launch_at_signin(state, enabled); });
  }
  if (name == "open_skills_folder") {
    KESTROM_TRY_ASSIGN(auto path, read.optional_text("path"));
    return Body([&state, path] { return open_skills_folder(state, path); });
  }
  if (name == "open_external_url") {
    KESTROM_TRY_ASSIGN(auto url, read.text("url"));
    return Body([&state, url] { return open_external_url(state, url); });
  }
  if (name == "check_for_update") {
    return Body([&app]() -> CommandResult {
      UpdaterSource* updaters = app.updater_source();
      if (updaters == nullptr) return unexpected(std::string(texts::kCouldNotCheckForUpdates));
      return check_for_update(*updaters);
    });
  }
  if (name == "install_update") {
    return Body([&app, &state]() -> CommandResult {
      UpdaterSource* updaters = app.updater_source();
      if (updaters == nullptr) return unexpected(std::string(texts::kCouldNotInstallUpdate));
      return install_update(state, *updaters);
    });
  }
  if (name == "update_tray_tooltip") {
    KESTROM_TRY_ASSIGN(auto tooltip, read.text("tooltip"));
    return Body([&app, tooltip] { return update_tray_tooltip(app, tooltip); });
  }
  if (name == "resize_popover") {
    KESTROM_TRY_ASSIGN(const std::uint32_t height, read.u32("height"));
    return Body([&app, height] { return resize_popover(app, height); });
  }
  return Body([&app] { return quit_app(app); });
}

}  // namespace

std::string command_not_found_text(std::string_view name) {
  return fmt::format(fmt::runtime(texts::kCommandNotFound), name);
}

bool desktop_invoke_handler(AppContext& context, Invocation invocation) {
  const auto row = std::find_if(kDesktopCommandTable.begin(), kDesktopCommandTable.end(),
                                [&](const CommandRow& r) { return r.name == invocation.command; });
  if (row == kDesktopCommandTable.end()) return false;
  // The context holds references to the state and the handle, which outlive every job.
  auto run = [context, command = invocation.command, arguments = std::move(invocation.arguments),
              respond = std::move(invocation.respond)] {
    auto body = command_bind(context, command, arguments);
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
  return true;
}

std::uint32_t popover_height_clamp(std::uint32_t height) {
  return std::clamp(height, kPopoverMinHeight, kPopoverMaxHeight);
}

CommandResult update_tray_tooltip(AppHandle& app, const std::string& tooltip) {
  app.tray_tooltip_set(tooltip);
  return std::string("null");
}

CommandResult resize_popover(AppHandle& app, std::uint32_t height) {
  PopoverWindow* window = app.window_find(kMainWindow);
  if (window == nullptr || !window->size_set(kPopoverWidth, popover_height_clamp(height))) {
    return unexpected(std::string(texts::kCouldNotResize));
  }
  window->reposition();
  return std::string("null");
}

CommandResult quit_app(AppHandle& app) {
  app.exit_request(0);
  return std::string("null");
}

CommandResult load_snapshot(AppContext& context, bool include_service) {
  AppState& state = context.state;
  const BackgroundServiceState cached = state.service_state_copy();
  const bool allow_auto =
      include_service && !state.auto_service_tried.load(std::memory_order_relaxed);
  auto snapshot = state.jobs.run_blocking([&] {
    return desktop_snapshot_build(state, include_service ? ServiceRead::Read : ServiceRead::Cached,
                                  cached,
                                  allow_auto ? AutoEnable::Allowed : AutoEnable::NotAllowed);
  });
  if (!snapshot) return unexpected(std::string(texts::kCouldNotRefresh));
  if (allow_auto && snapshot->host_available) {
    state.auto_service_tried.store(true, std::memory_order_relaxed);
  }
  if (include_service) state.service_state_replace(snapshot->service);
  context.app.tray_tooltip_set(tray_tooltip_text(*snapshot));
  return desktop_snapshot_json_text(*snapshot);
}

CommandResult set_launch_at_signin(AppState& state, bool enabled) {
  auto outcome = state.jobs.run_blocking([&] {
    auto result = startup_shortcut_set(state.environment, enabled ? "enable" : "disable");
    if (result) {
      background_sync_marker_write(state.host_settings,
                                   enabled ? BackgroundSync::Enabled : BackgroundSync::Disabled);
    }
    return result;
  });
  if (!outcome) return unexpected(std::string(texts::kCouldNotUpdateBackgroundSync));
  if (!*outcome) return unexpected(outcome->error());
  state.service_state_replace(**outcome);
  return background_service_state_json_text(**outcome);
}

}  // namespace kestrom::desktop
