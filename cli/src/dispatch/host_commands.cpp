// The host-connected command runner and the commands it carries out itself: library recovery,
// settings, `roots add`, `apply`, `rpc` and `events`. The library views and switches have their
// own files; the families whose handlers are not part of this build answer Unsupported.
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

namespace kestrom::cli {
namespace {

namespace texts = dispatch_texts;
using contracts::json::Value;
using core::LibraryError;
using Words = std::vector<std::string>;

bool runner_word_in(std::string_view word, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), word) != choices.end();
}

// The argument counts (words after `groups <verb>`) each group command takes.
bool group_words_have_shape(const Words& w) {
  if (w.size() < 2) return false;
  const std::string_view verb = w[1];
  const std::size_t arguments = w.size() - 2;
  if (verb == "history" && arguments == 4 && w[2] == "remove") return true;
  struct Shape {
    std::string_view verb;
    std::size_t fewest;
    std::size_t most;
  };
  static constexpr Shape kShapes[] = {
      {"list", 0, 0},      {"following", 0, 0}, {"follow", 1, 1},  {"unfollow", 1, 1},
      {"retain", 1, 1},    {"enable", 1, 2},    {"disable", 1, 2}, {"stop", 1, 2},
      {"start", 1, 2},     {"connect", 2, 3},   {"history", 2, 2}, {"move", 2, 2},
      {"copy", 2, 2},      {"keep", 2, 2},      {"remove", 2, 2},  {"share", 2, 2},
      {"conflicts", 2, 2}, {"delete", 2, 2},    {"compare", 3, 4}, {"restore", 3, 3},
      {"resolve", 3, 3},   {"discard", 3, 3},
  };
  return std::any_of(std::begin(kShapes), std::end(kShapes), [&](const Shape& shape) {
    return shape.verb == verb && arguments >= shape.fewest && arguments <= shape.most;
  });
}

// The library words this runner knows, by their exact count.
bool library_words_have_shape(const Words& w) {
  const std::size_t n = w.size();
  if (n < 2) return false;
  const std::string_view verb = w[1];
  if (runner_word_in(verb, {"list", "duplicates"})) return n == 2;
  if (runner_word_in(verb, {"show", "enable", "disable"})) return n == 3;
  if (verb == "materialize") return n == 2 || n == 3;
  if (verb == "recovery") {
    return n == 2 || (n == 3 && w[2] == "run") || (n == 5 && w[2] == "keep");
  }
  if (verb == "agent") {
    return (n == 4 || n == 5) && runner_word_in(w[2], {"enable", "disable"});
  }
  return false;
}

SwitchTo switch_of(std::string_view verb) {
  return verb == "enable" ? SwitchTo::On : SwitchTo::Off;
}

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

Result<CommandOutput, LibraryError> run_library_recovery(HostClient& client, const Words& w) {
  if (w.size() == 2) {
    KESTROM_TRY_ASSIGN(Value reply, host_call(client, "recovery.list", Value::object()));
    std::string text = journals_text(reply);
    return CommandOutput{std::move(text), std::move(reply)};
  }
  if (w[2] == "run") {
    return host_call_with_line(client, "recovery.run", Value::object(), texts::kRecoveryFinished);
  }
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

Result<CommandOutput, LibraryError> run_library_words(HostClient& client, const CommandLine& line) {
  const Words& w = line.words;
  const std::string_view verb = w[1];
  if (verb == "list") {
    return run_library_list(client, line.agent,
                            line.synced ? SyncedFilter::SyncedOnly : SyncedFilter::Any);
  }
  if (verb == "duplicates") return run_library_duplicates(client);
  if (verb == "show") return run_library_show(client, w[2]);
  if (verb == "enable" || verb == "disable") {
    return run_library_activation(client, w[2], switch_of(verb));
  }
  if (verb == "materialize") {
    return run_library_materialize(client,
                                   w.size() == 3 ? std::optional<std::string>(w[2]) : std::nullopt);
  }
  if (verb == "recovery") return run_library_recovery(client, w);
  // `library agent enable|disable <agent> [<name-or-id>]`; the mixed forms were refused already.
  if (w.size() == 4) return run_library_agent_toggle_all(client, w[3], switch_of(w[2]));
  return run_library_agent_toggle(client, w[3], w[4], switch_of(w[2]));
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

bool settings_words_have_shape(const Words& w) {
  return w.size() == 1 || (w.size() == 2 && w[1] == "get") || (w.size() == 4 && w[1] == "set");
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

// The families whose handlers come with later work: their words are accepted here and answered
// Unsupported without contacting a host.
bool family_not_built(const Words& w) {
  return runner_word_in(w[0], {"auth", "sync", "devices", "reset", "status", "github"});
}

// The commands that change nothing: a --profile-dir that does not exist is not made for them.
bool runner_words_only_read(const Words& w) {
  if (w[0] == "library") {
    return runner_word_in(w[1], {"list", "duplicates", "show"}) ||
           (w[1] == "recovery" && w.size() == 2);
  }
  if (w[0] == "settings") return w.size() <= 2;
  if (w[0] == "rpc") return w.size() == 1;
  return w[0] == "events";
}

Result<HostClient, LibraryError> runner_connect(const CommandLine& line) {
  const host::ProfileContext context;
  HostOptions options = host_options_from_command(line);
  if (runner_words_only_read(line.words)) options.folder_use = ProfileFolderUse::ReadsOnly;
  return connect_or_start_host(context, options);
}

}  // namespace

Result<CommandOutput, LibraryError> host_call_with_line(HostClient& client, std::string_view method,
                                                        Value params, std::string_view sentence) {
  KESTROM_TRY_ASSIGN(Value reply, host_call(client, method, std::move(params)));
  return CommandOutput{std::string(sentence) + "\n", std::move(reply)};
}

void add_display_fields(const CommandLine& line, Value& params) {
  if (line.display_name) params.set("displayName", Value::string(*line.display_name));
  if (line.description) params.set("description", Value::string(*line.description));
}

Result<CommandOutput, LibraryError> run_host_command(const CommandLine& line) {
  const Words& w = line.words;
  // 1. `serve` starts the host itself and never connects.
  if (w.size() == 1 && w[0] == "serve") return run_serve(line);
  // 2 and 3. The option rules of every host-connected command.
  if (line.state) return unexpected(LibraryError::input(std::string(texts::kStateIsLocal)));
  if (line.passphrase_fd && !(w.size() == 2 && w[0] == "auth" && w[1] == "unlock")) {
    return unexpected(LibraryError::input(std::string(texts::kPassphraseFdOnlyForUnlock)));
  }
  if (family_not_built(w)) return unexpected(command_not_built_yet(w));
  if (w[0] == "groups") {
    if (!group_words_have_shape(w)) return unexpected(unknown_command_error(w));
    return unexpected(command_not_built_yet(w));
  }

  // Refusals that need no reply.
  std::optional<SettingChange> setting;
  std::string root_path;
  Value rpc_params;
  if (w[0] == "library") {
    if (!library_words_have_shape(w)) return unexpected(unknown_command_error(w));
    if (w[1] == "agent" && w.size() == 5 && line.all) {
      return unexpected(LibraryError::input(std::string(texts::kSkillAndAll)));
    }
    if (w[1] == "agent" && w.size() == 4 && !line.all) {
      return unexpected(LibraryError::input(std::string(texts::kSkillOrAll)));
    }
  } else if (w[0] == "settings") {
    if (!settings_words_have_shape(w)) return unexpected(unknown_command_error(w));
    KESTROM_TRY_ASSIGN(setting, settings_arguments(w));
  } else if (w[0] == "roots") {
    KESTROM_TRY_ASSIGN(root_path, absolute_path_arg(w[2]));
  } else if (w[0] == "rpc") {
    KESTROM_TRY_ASSIGN(rpc_params, rpc_params_parse(line));
  }

  // 4. One connection for the whole command; closed when the client goes out of scope.
  KESTROM_TRY_ASSIGN(HostClient client, runner_connect(line));
  if (w[0] == "library") return run_library_words(client, line);
  if (w[0] == "settings") return run_settings(client, setting);
  if (w[0] == "roots") return run_roots_add(client, std::move(root_path));
  if (w[0] == "apply") return run_apply(client, w[1]);
  if (w[0] == "events") return run_events_on(client, line, kEventsSilenceLimit);
  if (w[0] == "rpc") {
    if (w.size() == 1) {
      if (!line.list) return unexpected(unknown_command_error(w));
      return run_rpc_list(client);
    }
    return run_rpc_call(client, w[1], std::move(rpc_params));
  }
  return unexpected(unknown_command_error(w));
}

}  // namespace kestrom::cli
