#include "dispatch/dispatcher.hpp"

#include <algorithm>

#include "dispatch/host_commands.hpp"
#include "dispatch/texts.hpp"
#include "front/cli_error.hpp"
#include "help/help.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/lifecycle/uninstall.hpp"
#include "onboard/wizard.hpp"
#include "standalone/checks.hpp"
#include "standalone/engine.hpp"
#include "standalone/install_commands.hpp"
#include "standalone/library_commands.hpp"
#include "sync/sync_commands.hpp"
#include "uninstall/welcome_back.hpp"

namespace kestrom::cli {
namespace {

namespace texts = dispatch_texts;
using contracts::json::Value;
using core::LibraryError;
using Words = std::vector<std::string>;

bool words_are(const Words& words, std::initializer_list<std::string_view> want) {
  return words.size() == want.size() && std::equal(want.begin(), want.end(), words.begin());
}

CommandOutput version_answer() {
  Value value = Value::object();
  value.set(std::string(texts::kPreviewKey), Value::boolean(product::kPreview));
  value.set(std::string(texts::kVersionKey), Value::string(std::string(product::kVersion)));
  return CommandOutput{version_banner(), std::move(value)};
}

// The rules of where the row runs, then its runner.
Result<CommandOutput, LibraryError> run_row(const CommandRow& row, const CommandLine& line) {
  CommandPlace place = row.runs;
  if (place == CommandPlace::StandaloneWithStateElseHost) {
    place = line.state ? CommandPlace::Standalone : CommandPlace::Host;
  }
  switch (place) {
    case CommandPlace::Host:
      if (auto refusal = host_options_refusal(line)) return unexpected(std::move(*refusal));
      return row.run(line);
    case CommandPlace::Standalone: {
      // Wrong words and missing options are refused before the state folder is touched.
      if (auto refusal = standalone_arguments_refusal(line)) {
        return unexpected(std::move(*refusal));
      }
      // A failed command leaves no state folder behind that it made and recorded nothing in.
      const std::optional<NewStateFolder> made = new_state_folder_note(line);
      auto outcome = row.run(line);
      if (!outcome) new_state_folder_remove_if_unused(made);
      return outcome;
    }
    case CommandPlace::InProcess:
    case CommandPlace::StandaloneWithStateElseHost:
      break;
  }
  return row.run(line);
}

}  // namespace

Result<CommandOutput, LibraryError> run_version_command(const CommandLine&) {
  return version_answer();
}

// The library home of a profile, changed while its host is stopped.
Result<CommandOutput, LibraryError> run_profile_library_home_command(const CommandLine& line) {
  return run_profile_library_home(line, library_home_argument(line.words));
}

Result<CommandOutput, LibraryError> run_status_command(const CommandLine& line) {
  if (line.state) return run_standalone_status(line);
  return run_status_of_host_command(line);
}

Result<CommandOutput, LibraryError> dispatch_command(CommandLine line) {
  const Words& w = line.words;
  // 1. The interactive uninstall comes before help and every option rule.
  if (words_are(w, {"self", "uninstall"}) && !line.help) {
    return run_self_uninstall(line, WelcomeBackRun::No);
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
    // 5. The one-word command with an option rule of its own.
    if (line.json && words_are(w, {"reset"})) {
      return unexpected(LibraryError::input(std::string(texts::kResetHasNoJson)));
    }
  }
  // 6. The guided-setup offer.
  KESTROM_TRY_ASSIGN(const bool guided, offer_guided_setup(line));
  if (guided) return run_onboard(line);
  // 7. The row the words name; the usage check above has fitted its positional words.
  if (w.empty()) return help_output(help_banner_text());
  const CommandRow* row = command_row_of_words(w);
  if (row == nullptr) return unexpected(unknown_command_error(w));
  return run_row(*row, line);
}

}  // namespace kestrom::cli
