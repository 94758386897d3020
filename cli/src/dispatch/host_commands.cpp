// The host-connected commands' shared option rules and their runners: the library views and
// switches (their bodies have their own files), library recovery, settings, `roots add`, `apply`,
// `rpc` and `events`.
//
// Every refusal that needs no reply is made before connecting, so a mistyped command never starts
// a temporary host.
#include "dispatch/host_commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dispatch/dispatcher.hpp"
#include "dispatch/texts.hpp"
#include "everyday/library_commands.hpp"
#include "host/host_client.hpp"
#include "kestrom/core/library.hpp"
#include "output/terminal_output.hpp"
#include "runtime/runtime_commands.hpp"

namespace kestrom::cli {
namespace {

namespace texts = dispatch_texts;
using contracts::json::Value;
using core::LibraryError;
using Words = std::vector<std::string>;

std::string journals_text(const Value& reply) {
  std::string text;
  const Value* journals = reply.find("libraryJournals");
  if (journals == nullptr || !journals->is_array() || journals->as_array().empty()) {
    return std::string(texts::kNoInterruptedChanges);
  }
  for (const Value& journal : journals->as_array()) {
    text += fmt::format(
        fmt::runtime(texts::kJournalLine),
        fmt::arg("id", terminal_safe_text(member_text(journal, "journalId").value_or(""))),
        fmt::arg("title", terminal_safe_text(member_text(journal, "title").value_or(""))));
    for (const Value& path : member_elements(journal, "paths")) {
      text += fmt::format(fmt::runtime(texts::kJournalPathLine),
                          fmt::arg("path", terminal_safe_text(json_text(path).value_or(""))));
    }
  }
  return text;
}

struct SettingChange {
  bool value = false;
};

// `settings set` checks its two words before any request.
Result<std::optional<SettingChange>, LibraryError> settings_arguments(const Words& w) {
  if (w.size() != 4) return std::optional<SettingChange>();
  if (w[2] != texts::kSettingName) {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kUnknownSetting), fmt::arg("name", w[2]))));
  }
  if (w[3] != "true" && w[3] != "false") {
    return unexpected(LibraryError::input(
        fmt::format(fmt::runtime(texts::kExpectedTrueFalse), fmt::arg("value", w[3]))));
  }
  return std::optional<SettingChange>(SettingChange{w[3] == "true"});
}

Result<CommandOutput, LibraryError> run_settings(HostClient& client,
                                                 const std::optional<SettingChange>& change) {
  Value reply;
  if (change) {
    Value params = Value::object();
    params.set(std::string(texts::kSettingKey), Value::boolean(change->value));
    KESTROM_TRY_ASSIGN(reply, host_call(client, "settings.set", std::move(params)));
  } else {
    KESTROM_TRY_ASSIGN(reply, host_call(client, "settings.get", Value::object()));
  }
  const Value& stored = json_member(json_member(reply, "settings"), texts::kSettingKey);
  const bool value = stored.is_bool() ? stored.as_bool() : (change ? change->value : true);
  std::string text = fmt::format(
      fmt::runtime(texts::kSettingLine), fmt::arg("value", value ? "true" : "false"),
      fmt::arg(
          "source",
          terminal_safe_text(
              member_text(reply, "source").value_or(std::string(texts::kSettingSourceLocal)))));
  return CommandOutput{std::move(text), std::move(reply)};
}

Result<CommandOutput, LibraryError> run_roots_add(HostClient& client, std::string path) {
  Value params = Value::object();
  params.set("path", Value::string(std::move(path)));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "roots.add", std::move(params)));
  std::string text =
      fmt::format(fmt::runtime(texts::kApprovedRoot),
                  fmt::arg("path", terminal_safe_text(member_text(reply, "path").value_or(""))));
  return CommandOutput{std::move(text), std::move(reply)};
}

// What a person reads after a review was applied. The device id goes into a command they may
// paste into a shell, so there it is quoted as one inert shell word.
std::string applied_text(const Value& reply) {
  if (member_is_true(reply, "recovered")) {
    const auto old_device = member_text(reply, "oldDeviceId");
    if (old_device && !member_is_true(reply, "oldDeviceRevoked")) {
      return fmt::format(fmt::runtime(texts::kRecoveryAppliedOldDevice),
                         fmt::arg("device", terminal_safe_text(*old_device)),
                         fmt::arg("quoted", terminal_safe_text(core::shell_quote(*old_device))));
    }
    return std::string(texts::kRecoveryApplied);
  }
  if (const auto installed = member_text(reply, "installed")) {
    return fmt::format(fmt::runtime(texts::kInstalledInto),
                       fmt::arg("folder", terminal_safe_text(*installed)));
  }
  if (member_is_true(reply, "queued")) {
    return fmt::format(
        fmt::runtime(texts::kQueuedForUpload),
        fmt::arg("id", terminal_safe_text(member_text(reply, "skillId").value_or(""))));
  }
  return std::string(texts::kApplied);
}

Result<CommandOutput, LibraryError> run_apply(HostClient& client, const std::string& token) {
  Value params = Value::object();
  params.set("reviewToken", Value::string(token));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "operation.apply", std::move(params)));
  std::string text = applied_text(reply);
  return CommandOutput{std::move(text), std::move(reply)};
}

Result<HostClient, LibraryError> runner_connect(const CommandLine& line, ProfileFolderUse use) {
  const host::ProfileContext context;
  HostOptions options = host_options_from_command(line);
  options.folder_use = use;
  KESTROM_TRY(offer_engine_update(options, person_can_answer_now()));
  return connect_or_start_host(context, options);
}

}  // namespace

Result<HostClient, LibraryError> host_connect_for_command(const CommandLine& line,
                                                          ProfileFolderUse use) {
  return runner_connect(line, use);
}

Result<CommandOutput, LibraryError> host_call_with_line(HostClient& client, std::string_view method,
                                                        Value params, std::string_view sentence) {
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, method, std::move(params)));
  return CommandOutput{std::string(sentence) + "\n", std::move(reply)};
}

void add_display_fields(const CommandLine& line, Value& params) {
  if (line.display_name) params.set("displayName", Value::string(*line.display_name));
  if (line.description) params.set("description", Value::string(*line.description));
}

std::optional<LibraryError> host_options_refusal(const CommandLine& line) {
  if (line.state) return LibraryError::input(std::string(texts::kStateIsLocal));
  const Words& w = line.words;
  if (line.passphrase_fd && !(w.size() == 2 && w[0] == "auth" && w[1] == "unlock")) {
    return LibraryError::input(std::string(texts::kPassphraseFdOnlyForUnlock));
  }
  return std::nullopt;
}

// Each runner makes the refusals that need no reply before connecting; one connection serves the
// whole command and closes when the client goes out of scope.

Result<CommandOutput, LibraryError> run_library_list_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::ReadsOnly));
  return run_library_list(client, line.agent,
                          line.synced ? SyncedFilter::SyncedOnly : SyncedFilter::Any,
                          line.json ? ListingOutput::ValueOnly : ListingOutput::TableAndValue);
}

Result<CommandOutput, LibraryError> run_library_duplicates_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::ReadsOnly));
  return run_library_duplicates(client);
}

Result<CommandOutput, LibraryError> run_library_show_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::ReadsOnly));
  return run_library_show(client, line.words[2]);
}

Result<CommandOutput, LibraryError> run_library_enable_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  return run_library_activation(client, line.words[2], SwitchTo::On);
}

Result<CommandOutput, LibraryError> run_library_disable_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  return run_library_activation(client, line.words[2], SwitchTo::Off);
}

namespace {

// `library agent enable|disable <agent> [<name-or-id>] [--all]`: one skill or --all, not both.
Result<CommandOutput, LibraryError> run_library_agent_switch(const CommandLine& line, SwitchTo to) {
  const Words& w = line.words;
  if (w.size() == 5 && line.all) {
    return unexpected(LibraryError::input(std::string(texts::kSkillAndAll)));
  }
  if (w.size() == 4 && !line.all) {
    return unexpected(LibraryError::input(std::string(texts::kSkillOrAll)));
  }
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  if (w.size() == 4) return run_library_agent_toggle_all(client, w[3], to);
  return run_library_agent_toggle(client, w[3], w[4], to);
}

}  // namespace

Result<CommandOutput, LibraryError> run_library_agent_enable_command(const CommandLine& line) {
  return run_library_agent_switch(line, SwitchTo::On);
}

Result<CommandOutput, LibraryError> run_library_agent_disable_command(const CommandLine& line) {
  return run_library_agent_switch(line, SwitchTo::Off);
}

Result<CommandOutput, LibraryError> run_library_materialize_command(const CommandLine& line) {
  const Words& w = line.words;
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  return run_library_materialize(client,
                                 w.size() == 3 ? std::optional<std::string>(w[2]) : std::nullopt);
}

Result<CommandOutput, LibraryError> run_library_recovery_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::ReadsOnly));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "recovery.list", Value::object()));
  std::string text = journals_text(reply);
  return CommandOutput{std::move(text), std::move(reply)};
}

Result<CommandOutput, LibraryError> run_library_recovery_run_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  return host_call_with_line(client, "recovery.run", Value::object(), texts::kRecoveryFinished);
}

Result<CommandOutput, LibraryError> run_library_recovery_keep_command(const CommandLine& line) {
  const Words& w = line.words;
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  Value params = Value::object();
  params.set("journalId", Value::string(w[3]));
  params.set("path", Value::string(w[4]));
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, "recovery.keepCurrent", std::move(params)));
  std::string text;
  for (const Value& kept : member_elements(reply, "kept")) {
    if (auto at = member_text(kept, "keptAt")) {
      text +=
          fmt::format(fmt::runtime(texts::kCopyKeptAt), fmt::arg("path", terminal_safe_text(*at)));
    }
  }
  text += texts::kContinueRecovery;
  return CommandOutput{std::move(text), std::move(reply)};
}

Result<CommandOutput, LibraryError> run_settings_get_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::ReadsOnly));
  return run_settings(client, std::nullopt);
}

Result<CommandOutput, LibraryError> run_settings_set_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(const std::optional<SettingChange> setting, settings_arguments(line.words));
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  return run_settings(client, setting);
}

Result<CommandOutput, LibraryError> run_roots_add_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(std::string root_path, request_path_arg(line.words[2]));
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  return run_roots_add(client, std::move(root_path));
}

Result<CommandOutput, LibraryError> run_apply_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  return run_apply(client, line.words[1]);
}

Result<CommandOutput, LibraryError> run_events_command(const CommandLine& line) {
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::ReadsOnly));
  return run_events_on(client, line, kEventsSilenceLimit);
}

// `rpc --list` only reads; a call may change anything.
Result<CommandOutput, LibraryError> run_rpc_command(const CommandLine& line) {
  const Words& w = line.words;
  if (w.size() == 1) {
    if (!line.list) return unexpected(unknown_command_error(w));
    KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::ReadsOnly));
    return run_rpc_list(client);
  }
  KESTROM_TRY_ASSIGN(Value rpc_params, rpc_params_parse(line));
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line, ProfileFolderUse::Changes));
  return run_rpc_call(client, w[1], std::move(rpc_params));
}

}  // namespace kestrom::cli
