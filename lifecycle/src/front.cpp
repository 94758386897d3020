// The lifecycle front. It claims its command lines before the ordinary parser and answers them
// whole; it prints nothing (the program entry prints every result).
#include "kestrom/lifecycle/front.hpp"

#include <fmt/format.h>

#include <array>

#include "kestrom/contracts/product.hpp"
#include "kestrom/lifecycle/doctor.hpp"
#include "kestrom/lifecycle/environment.hpp"
#include "kestrom/lifecycle/installation.hpp"
#include "kestrom/lifecycle/runner.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/lifecycle/supervisor.hpp"
#include "texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = lifecycle_texts;
using contracts::json::Value;

struct VerbWord {
  std::string_view word;
  ServiceVerb verb;
};
// Read in both directions: service_verb_parse goes from word to verb and service_verb_word back.
// Each verb has one word here; with a second one, the reverse search would give whichever stands
// first.
constexpr std::array kServiceVerbs = {
    VerbWord{"install", ServiceVerb::Install},     VerbWord{"start", ServiceVerb::Start},
    VerbWord{"stop", ServiceVerb::Stop},           VerbWord{"restart", ServiceVerb::Restart},
    VerbWord{"uninstall", ServiceVerb::Uninstall}, VerbWord{"enable", ServiceVerb::Enable},
    VerbWord{"disable", ServiceVerb::Disable},     VerbWord{"status", ServiceVerb::Status},
};

constexpr std::string_view kJson = "--json";
// How long service verbs wait for a host to start, stop or let go of its lock.
constexpr std::chrono::milliseconds kServiceTimeout = std::chrono::seconds(15);
constexpr std::string_view kProfile = "--profile";
constexpr std::string_view kProfileDir = "--profile-dir";

bool is_version_flag(std::string_view a) { return a == "-V" || a == "--version"; }
bool is_help_flag(std::string_view a) { return a == "-h" || a == "--help"; }

// The result holds views into the caller's strings, so the arguments must outlive it. It serves to
// recognise a command; the options themselves are parsed from the full list.
std::vector<std::string_view> without_json(const std::vector<std::string>& arguments) {
  std::vector<std::string_view> kept;
  for (const auto& a : arguments) {
    if (a != kJson) kept.push_back(a);
  }
  return kept;
}

// The words of the acceptance test: option values of --profile and --profile-dir are not words.
std::vector<std::string_view> acceptance_words(const std::vector<std::string_view>& arguments) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view a = arguments[i];
    if (a == kProfile || a == kProfileDir) {
      // Steps over the option's value, so in "--profile service doctor" the only word is "doctor".
      // An option at the very end just finishes the loop; lifecycle_options_parse reports the
      // missing value later.
      ++i;
    } else if (!a.starts_with('-')) {
      words.push_back(a);
    }
  }
  return words;
}

// One set of options serves the service, self and doctor commands alike. The parser does not check
// whether an option suits the command, so "doctor --take-over" is accepted and the flag goes
// unused.
struct LifecycleOptions {
  bool help = false;
  bool verbose = false;
  bool offline = false;
  bool include_paths = false;
  bool take_over = false;
  bool if_installed = false;
  bool if_owned = false;
  std::optional<std::string> profile;
  std::optional<std::string> profile_folder;
  std::vector<std::string> words;
};

// Ties an option's spelling to the member it sets, so a new flag needs a field and a row in
// kFlagOptions but no new branch in the parser.
struct FlagOption {
  std::string_view text;
  bool LifecycleOptions::*field;
};
constexpr std::array kFlagOptions = {
    FlagOption{"-h", &LifecycleOptions::help},
    FlagOption{"--help", &LifecycleOptions::help},
    FlagOption{"-v", &LifecycleOptions::verbose},
    FlagOption{"--verbose", &LifecycleOptions::verbose},
    FlagOption{"--offline", &LifecycleOptions::offline},
    FlagOption{"--include-paths", &LifecycleOptions::include_paths},
    FlagOption{"--take-over", &LifecycleOptions::take_over},
    FlagOption{"--if-installed", &LifecycleOptions::if_installed},
    FlagOption{"--if-owned", &LifecycleOptions::if_owned},
};
// The output mode's option and those of `self uninstall`: accepted here and left to their owners.
constexpr std::array<std::string_view, 5> kIgnoredOptions = {"--json", "--plain", "--yes",
                                                             "--fresh-start", "--remove-binary"};

// Options may stand before, between or after the words. A value is the next argument, whatever it
// looks like, and a repeated option keeps its last value. The form "--profile=work" is not split
// and ends as an unknown option.
Result<LifecycleOptions, core::LibraryError> lifecycle_options_parse(
    const std::vector<std::string>& arguments) {
  LifecycleOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == kProfile || a == kProfileDir) {
      // Checked before ++i reads the value, which would otherwise lie past the end of the list.
      if (i + 1 == arguments.size()) {
        return unexpected(core::LibraryError::input(
            fmt::format(fmt::runtime(texts::kNeedsValue), fmt::arg("option", a))));
      }
      (a == kProfile ? options.profile : options.profile_folder) = arguments[++i];
      continue;
    }
    bool known = false;
    for (const auto& flag : kFlagOptions) {
      // One chained assignment sets the option's field and marks the argument as recognised.
      if (a == flag.text) options.*flag.field = known = true;
    }
    for (std::string_view ignored : kIgnoredOptions) known = known || a == ignored;
    if (known) continue;
    // Reached only for arguments no table knows. Anything else with a leading dash is an error,
    // even a single "-", and the rest are kept as words in their order.
    if (a.starts_with('-')) {
      return unexpected(core::LibraryError::input(
          fmt::format(fmt::runtime(texts::kUnknownOption), fmt::arg("option", a))));
    }
    options.words.push_back(a);
  }
  return options;
}

LifecycleOutput lifecycle_help_output(std::string text) {
  Value json = Value::object();
  // The JSON value takes its copy before the text is moved into the output on the next line; the
  // other order would read a moved-from string.
  json.set(std::string(texts::kUsageKey), Value::string(text));
  return LifecycleOutput{std::move(text), std::move(json)};
}

std::string service_help_text() {
  return std::string(texts::kServiceHelpHead) + std::string(texts::kServiceHelpTail);
}
std::string service_summary_text() {
  return std::string(texts::kServiceHelpHead) + std::string(texts::kServiceSummaryTail);
}

// The steps depend on each other: the environment is needed to find the installation, and its
// service_path becomes the profile's executable. The first failure is returned at once, before any
// service command runs.
LifecycleOutcome run_service_verb(const LifecycleOptions& options, ServiceVerb verb) {
  auto env = lifecycle_env_from_process();
  if (!env) return env.error();
  auto installation = installation_detect_current(*env);
  if (!installation) {
    return core::LibraryError::internal(fmt::format(
        fmt::runtime(texts::kFindThisProgram), fmt::arg("error", installation.error().text())));
  }
  // Without --profile the name is "default", for which service_unit_name adds no suffix.
  auto profile = lifecycle_profile_new(options.profile.value_or("default"),
                                       installation->service_path, options.profile_folder, env->os);
  if (!profile) return profile.error();
  SystemCommandRunner runner;
  const LifecycleContext context{runner, *env, kServiceTimeout};
  const ServiceFlags flags{options.take_over, options.if_installed, options.if_owned,
                           options.verbose};
  auto output = run_service_command(context, *profile, verb, flags);
  if (!output) return output.error();
  return std::move(*output);
}

LifecycleOutcome run_doctor_command(const LifecycleOptions& options) {
  auto env = lifecycle_env_from_process();
  if (!env) return env.error();
  SystemCommandRunner runner;
  const LifecycleContext context{runner, *env, kServiceTimeout};
  // The profile name and folder go on as optional values, unlike in run_service_verb, so
  // run_doctor can tell an omitted --profile from "--profile default".
  const DoctorOptions doctor{options.profile, options.profile_folder, options.offline,
                             options.include_paths, options.verbose};
  auto output = run_doctor(context, doctor);
  if (!output) return output.error();
  return std::move(*output);
}

// The caller has matched the first word, so w[0] is "service". The word "help" and the help flags
// give the same full text, while "service" alone gives the shorter summary.
LifecycleOutcome dispatch_service_words(const LifecycleOptions& options) {
  const auto& w = options.words;
  const auto unknown = [] {
    return core::LibraryError::input(std::string(texts::kUnknownServiceCommand));
  };
  if (w.size() == 1) {
    return lifecycle_help_output(options.help ? service_help_text() : service_summary_text());
  }
  if (w.size() == 2 && w[1] == "help") return lifecycle_help_output(service_help_text());
  const auto verb = service_verb_parse(w[1]);
  // The verb is checked before the help flag, so "service bogus --help" is an error and not a help
  // page.
  if (!verb) return unknown();
  if (w.size() == 2) {
    if (options.help) return lifecycle_help_output(service_help_text());
    return run_service_verb(options, *verb);
  }
  // Accepts "service start help". Any other third word is refused, so a stray argument never lets
  // the verb run.
  if (w.size() == 3 && w[2] == "help") return lifecycle_help_output(service_help_text());
  return unknown();
}

LifecycleOutcome dispatch_self_words(const LifecycleOptions& options) {
  const auto& w = options.words;
  if (w.size() == 1 || (w.size() == 2 && w[1] == "help")) {
    return lifecycle_help_output(std::string(texts::kSelfHelp));
  }
  // Needs the help flag as well as these words. A plain "self uninstall" does not come this far,
  // because is_lifecycle_command leaves it to the ordinary dispatcher.
  const bool uninstall_help =
      w[1] == "uninstall" && (w.size() == 2 || (w.size() == 3 && w[2] == "help"));
  if (uninstall_help && options.help) {
    return lifecycle_help_output(std::string(texts::kSelfUninstallHelp));
  }
  return core::LibraryError::input(std::string(texts::kUnknownSelfCommand));
}

}  // namespace

std::optional<ServiceVerb> service_verb_parse(std::string_view word) {
  for (const auto& entry : kServiceVerbs) {
    if (entry.word == word) return entry.verb;
  }
  return std::nullopt;
}

// Gives an empty view for a verb that is not in the table. Otherwise the view points to a string
// literal and stays valid.
std::string_view service_verb_word(ServiceVerb verb) {
  for (const auto& entry : kServiceVerbs) {
    if (entry.verb == verb) return entry.word;
  }
  return {};
}

bool is_lifecycle_command(const std::vector<std::string>& arguments) {
  const std::vector<std::string_view> kept = without_json(arguments);
  // A version flag counts only when it stands alone apart from --json: "--json -V" is claimed
  // here, while "service -V" goes on to the parser and fails as an unknown option.
  if (kept.size() == 1 && is_version_flag(kept[0])) return true;
  const std::vector<std::string_view> words = acceptance_words(kept);
  if (words.size() >= 2 && words[0] == "self" && words[1] == "uninstall") {
    // The interactive uninstall itself belongs to the ordinary dispatcher; only its help is ours.
    for (std::string_view a : kept) {
      // Looks through all kept arguments, since acceptance_words has already dropped everything
      // with a leading dash.
      if (is_help_flag(a)) return true;
    }
    return false;
  }
  if (words.empty()) return false;
  // "self" and "service" are claimed with any further words, so their mistakes get an error from
  // here. "doctor" is claimed only as the single word; "doctor extra" is left to the ordinary
  // parser.
  return words[0] == "self" || words[0] == "service" || (words.size() == 1 && words[0] == "doctor");
}

// Builds the text and the JSON from the same product constants. The preview mark is an empty
// string in the text when kPreview is false, whereas the JSON has the preview field in both cases.
LifecycleOutput lifecycle_version_output() {
  const std::string text = fmt::format(
      fmt::runtime(texts::kVersionLine), fmt::arg("name", product::kName),
      fmt::arg("version", product::kVersion), fmt::arg("target", product::kTarget),
      fmt::arg("commit", product::build_commit()),
      fmt::arg("preview", product::kPreview ? texts::kVersionPreviewMark : std::string_view()));
  Value json = Value::object();
  json.set("commit", Value::string(std::string(product::build_commit())));
  json.set("preview", Value::boolean(product::kPreview));
  json.set("target", Value::string(std::string(product::kTarget)));
  json.set("version", Value::string(std::string(product::kVersion)));
  return LifecycleOutput{text, std::move(json)};
}

// Tries the forms from strictest to loosest: not ours, supervisor, version, then parsed commands.
// LifecycleNotMine tells the caller to go on with its own parser, which is different from an
// error.
LifecycleOutcome lifecycle_command_run(const std::vector<std::string>& arguments) {
  if (!is_lifecycle_command(arguments)) return LifecycleNotMine{};
  // Only the raw first two arguments make the supervisor form: it takes the rest verbatim.
  if (arguments.size() >= 2 && arguments[0] == "service" && arguments[1] == "supervise") {
    // The size test above makes begin() + 2 valid, and the list may be empty. This must come
    // before option parsing, which would refuse options it does not know. "--json service
    // supervise" misses this form and ends as an unknown service command.
    return service_supervise(std::vector<std::string>(arguments.begin() + 2, arguments.end()));
  }
  const std::vector<std::string_view> kept = without_json(arguments);
  if (kept.size() == 1 && is_version_flag(kept[0])) return lifecycle_version_output();

  // Parses the original arguments, --json included, which is why that option is listed in
  // kIgnoredOptions.
  auto options = lifecycle_options_parse(arguments);
  if (!options) return options.error();
  const std::string_view first = options->words.front();
  if (first == "service") return dispatch_service_words(*options);
  if (first == "self") return dispatch_self_words(*options);
  // Help is answered before the environment is read, so "doctor --help" works even where no home
  // folder is set.
  if (options->help) return lifecycle_help_output(std::string(texts::kDoctorHelp));
  return run_doctor_command(*options);
}

}  // namespace kestrom::lifecycle
