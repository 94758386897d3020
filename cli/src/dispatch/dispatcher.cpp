#include "dispatch/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "dispatch/host_commands.hpp"
#include "dispatch/texts.hpp"
#include "front/cli_error.hpp"
#include "help/help.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/product.hpp"
#include "pull/pull.hpp"
#include "standalone/checks.hpp"
#include "standalone/engine.hpp"
#include "standalone/install_commands.hpp"
#include "standalone/library_commands.hpp"

namespace kestrom::cli {
namespace {

namespace texts = dispatch_texts;
using contracts::json::Value;
using core::LibraryError;
using Words = std::vector<std::string>;

bool words_are(const Words& words, std::initializer_list<std::string_view> want) {
  return words.size() == want.size() && std::equal(want.begin(), want.end(), words.begin());
}

bool words_begin(const Words& words, std::initializer_list<std::string_view> want) {
  return words.size() >= want.size() && std::equal(want.begin(), want.end(), words.begin());
}

bool word_is_one_of(std::string_view word, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), word) != choices.end();
}

// The guided-setup offer could only ever ask on a bare `kestrom` in an interactive terminal
// without --json. Onboarding is not part of this build, so the offer answers no and the banner
// shows.
Result<bool, LibraryError> offer_guided_setup(const CommandLine&) { return false; }

CommandOutput version_answer() {
  Value value = Value::object();
  value.set(std::string(texts::kPreviewKey), Value::boolean(product::kPreview));
  value.set(std::string(texts::kVersionKey), Value::string(std::string(product::kVersion)));
  return CommandOutput{version_banner(), std::move(value)};
}

Result<CommandOutput, LibraryError> run_runtime_command(const CommandLine& line) {
  const Words& w = line.words;
  const bool with_executable =
      w.size() == 3 && word_is_one_of(w[1], {"select", "switch", "inspect"});
  const bool without_arguments =
      w.size() == 2 && word_is_one_of(w[1], {"ensure", "status", "return", "identity"});
  if (!with_executable && !without_arguments) return unexpected(unknown_command_error(w));
  // The runtime commands (select, switch, inspect, ensure, status, return, identity) are not part
  // of this build.
  return unexpected(command_not_built_yet(w));
}

Result<CommandOutput, LibraryError> run_state_command(const CommandLine& line);

// The in-process commands, chosen by the number of words and the words.
Result<CommandOutput, LibraryError> run_in_process_command(const CommandLine& line) {
  const Words& w = line.words;
  if (w.empty()) return help_output(help_banner_text());
  if (words_are(w, {"version"})) return version_answer();
  const bool standalone =
      words_are(w, {"status"}) || words_are(w, {"recover"}) || words_are(w, {"roots", "list"}) ||
      (w.size() == 2 && (w[0] == "doctor" || w[0] == "validate")) ||
      (w.size() == 3 &&
       (words_begin(w, {"roots", "rebind"}) || words_begin(w, {"library", "scan"}) ||
        words_begin(w, {"library", "rebind"}) || words_begin(w, {"install", "review"}) ||
        words_begin(w, {"install", "apply"}))) ||
      (w.size() == 4 &&
       (words_begin(w, {"library", "export"}) || words_begin(w, {"library", "adopt"}))) ||
      (w.size() == 6 && words_begin(w, {"library", "set-executable"}));
  if (!standalone) return unexpected(unknown_command_error(w));
  if (w[0] == "validate") return run_validate(line);
  if (w[0] == "doctor") return run_doctor_path(line);
  // Wrong words and missing options are refused before the state folder is touched.
  if (auto refusal = standalone_arguments_refusal(line)) return unexpected(std::move(*refusal));
  // A failed command leaves no state folder behind that it made and recorded nothing in.
  const std::optional<NewStateFolder> made = new_state_folder_note(line);
  auto outcome = run_state_command(line);
  if (!outcome) new_state_folder_remove_if_unused(made);
  return outcome;
}

// The commands of a --state folder.
Result<CommandOutput, LibraryError> run_state_command(const CommandLine& line) {
  const Words& w = line.words;
  if (words_are(w, {"roots", "list"})) return run_roots_list(line);
  if (words_begin(w, {"roots", "rebind"})) return run_roots_rebind(line);
  if (words_begin(w, {"library", "scan"})) return run_library_scan(line);
  if (words_begin(w, {"library", "adopt"})) return run_library_adopt(line);
  if (words_begin(w, {"library", "rebind"})) return run_library_rebind(line);
  if (words_begin(w, {"library", "set-executable"})) return run_library_set_executable(line);
  if (words_begin(w, {"library", "export"})) return run_library_export(line);
  if (words_begin(w, {"install", "review"})) return run_install_review(line);
  if (words_begin(w, {"install", "apply"})) return run_install_apply(line);
  if (words_are(w, {"recover"})) return run_recover(line);
  if (words_are(w, {"status"})) return run_standalone_status(line);
  return unexpected(unknown_command_error(w));
}

HostCommandOutcome host_outcome_of(Result<CommandOutput, LibraryError> outcome) {
  if (outcome) return std::move(*outcome);
  return std::move(outcome.error());
}

Result<CommandOutput, LibraryError> host_outcome_as_result(HostCommandOutcome outcome) {
  if (auto* output = std::get_if<CommandOutput>(&outcome)) return std::move(*output);
  return unexpected(std::get<LibraryError>(std::move(outcome)));
}

}  // namespace

LibraryError command_not_built_yet(const Words& words) {
  return LibraryError::unsupported(
      fmt::format(fmt::runtime(texts::kNotBuiltYet),
                  fmt::arg("command", fmt::join(redact_arguments(words), " "))));
}

bool is_host_command_shape(const CommandLine& line) {
  const Words& w = line.words;
  const std::size_t n = w.size();
  if (n == 0) return false;
  if (word_is_one_of(w[0], {"auth", "sync", "groups", "settings"})) return true;
  if (n == 1) {
    return word_is_one_of(w[0], {"devices", "serve", "reset", "events", "rpc"}) ||
           (w[0] == "status" && !line.state);
  }
  if (n == 2 && (w[0] == "apply" || w[0] == "rpc")) return true;
  if (n == 2 && w[0] == "library" &&
      word_is_one_of(w[1], {"list", "duplicates", "materialize", "recovery"})) {
    return true;
  }
  if (n == 3) {
    if (words_begin(w, {"devices", "revoke"}) || words_begin(w, {"devices", "delete"}) ||
        words_begin(w, {"roots", "add"}) || w[0] == "rpc" || words_begin(w, {"github", "token"})) {
      return true;
    }
    if (w[0] == "library" && word_is_one_of(w[1], {"enable", "disable", "show", "materialize"})) {
      return true;
    }
  }
  if (n >= 3 && (words_begin(w, {"library", "agent", "enable"}) ||
                 words_begin(w, {"library", "agent", "disable"}))) {
    return true;
  }
  return n >= 2 && words_begin(w, {"library", "recovery"});
}

HostCommandOutcome try_host_command(const CommandLine& line) {
  if (!is_host_command_shape(line)) return HostCommandNotMine{};
  return host_outcome_of(run_host_command(line));
}

Result<CommandOutput, LibraryError> dispatch_command(CommandLine line) {
  const Words& w = line.words;
  // 1. The interactive uninstall comes before help and every option rule.
  if (words_are(w, {"self", "uninstall"}) && !line.help) {
    return unexpected(command_not_built_yet(w));
  }
  // 2. Help, and the usage check of the command tables.
  HelpAnswer help = render_help(line);
  if (auto* output = std::get_if<CommandOutput>(&help)) return std::move(*output);
  if (auto* error = std::get_if<LibraryError>(&help)) return unexpected(std::move(*error));
  // 3. Engine-pin options.
  const bool engine_pin = line.use_installed || line.expect_runtime.has_value();
  const bool uninstall_options = line.fresh_start || line.remove_binary;
  if (engine_pin) {
    if (!words_are(w, {"runtime", "ensure"})) {
      return unexpected(LibraryError::input(std::string(texts::kEnginePinOnlyForEnsure)));
    }
    if (uninstall_options) {
      return unexpected(LibraryError::input(std::string(texts::kUninstallOptionsOnly)));
    }
  } else {
    // 4. Uninstall options (with `self uninstall` only a help request gets here, answered above).
    if (uninstall_options && !words_are(w, {"self", "uninstall"})) {
      return unexpected(LibraryError::input(std::string(texts::kUninstallOptionsOnly)));
    }
    // 5. One-word hand-offs.
    if (w.size() == 1) {
      if (line.json && w[0] == "reset") {
        return unexpected(LibraryError::input(std::string(texts::kResetHasNoJson)));
      }
      if (w[0] == "pull") return pull::run_pull(line);
      // `onboard` is not part of this build.
      if (w[0] == "onboard") return unexpected(command_not_built_yet(w));
    }
  }
  // 6. The guided-setup offer.
  KESTROM_TRY_ASSIGN(const bool guided, offer_guided_setup(line));
  if (guided) return unexpected(command_not_built_yet({"onboard"}));
  // 7. Engine runtime commands.
  if (!w.empty() && w[0] == "runtime") return run_runtime_command(line);
  // 8. Host-connected commands.
  HostCommandOutcome host = try_host_command(line);
  if (!std::holds_alternative<HostCommandNotMine>(host))
    return host_outcome_as_result(std::move(host));
  // 9. The library home of a profile (changed while its host is stopped).
  if (words_begin(w, {"profile", "library-home"})) {
    return run_profile_library_home(line, library_home_argument(w));
  }
  // 10. In-process commands.
  return run_in_process_command(line);
}

}  // namespace kestrom::cli
