/*
 * Turns the argument list into a CommandLine: options become fields, and what is left becomes the
 * command's words in order. parse_command_line goes once from left to right, looks each argument
 * up in a table of flags and a table of options with a value, and stops at the first one it cannot
 * accept. Whether the options fit the command is checked after that pass, because an option may
 * stand before the words it belongs to. The other functions read numbers, hide secrets in
 * arguments that go into messages, and make paths absolute; none of them keeps state between
 * calls.
 */
#include "parse/command_line.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "help/help.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/platform/process.hpp"
#include "parse/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = parse_texts;
using core::LibraryError;

struct FlagOption {
  std::string_view text;
  // A pointer to the member that the flag sets, so the parser handles every flag with one
  // assignment and no branch of its own.
  bool CommandLine::*field;
};
// A row here also reserves its text: is_option_word reads this table, so a flag's text is refused
// as the value of another option.
constexpr std::array kFlagOptions = {
    FlagOption{"-h", &CommandLine::help},
    FlagOption{"--help", &CommandLine::help},
    FlagOption{"--json", &CommandLine::json},
    FlagOption{"--yes", &CommandLine::yes},
    FlagOption{"--all", &CommandLine::all},
    FlagOption{"--list", &CommandLine::list},
    FlagOption{"--synced", &CommandLine::synced},
    FlagOption{"--personal", &CommandLine::personal},
    FlagOption{"--force", &CommandLine::force},
    FlagOption{"--token-stdin", &CommandLine::token_stdin},
    FlagOption{"--plain", &CommandLine::plain},
    FlagOption{"--verbose", &CommandLine::verbose},
    FlagOption{"--device-code", &CommandLine::device_code},
    FlagOption{"--no-browser", &CommandLine::no_browser},
    FlagOption{"--publishing", &CommandLine::publishing},
    FlagOption{"--group-editing", &CommandLine::group_editing},
    FlagOption{"--git", &CommandLine::git},
    FlagOption{"--export", &CommandLine::export_bundle},
    FlagOption{"--accept-replacement", &CommandLine::accept_replacement},
    FlagOption{"--affects-group", &CommandLine::affects_group},
    FlagOption{"--public", &CommandLine::public_skill},
    FlagOption{"--one-way", &CommandLine::one_way},
    FlagOption{"--use-installed", &CommandLine::use_installed},
    FlagOption{"--schedule", &CommandLine::schedule},
    FlagOption{"--temporary", &CommandLine::temporary},
    FlagOption{"--supervised", &CommandLine::supervised},
    FlagOption{"--fresh-start", &CommandLine::fresh_start},
    FlagOption{"--remove-binary", &CommandLine::remove_binary},
};
// Twenty-seven fields, "-h" and "--help" sharing one.
static_assert(kFlagOptions.size() == 28);

// Stores one option value by its rule; false when the value breaks the rule.
using ValueStore = bool (*)(CommandLine&, std::string);

// The field is a template argument, so each instance is a plain function that fits ValueStore. An
// option given twice overwrites its first value, so the last one wins.
template <std::string CommandLine::*Field>
bool store_text_value(CommandLine& line, std::string value) {
  line.*Field = std::move(value);
  return true;
}
// The optional keeps "not given" apart from "given as empty": an empty value still counts as given
// in the scope rules.
template <std::optional<std::string> CommandLine::*Field>
bool store_optional_text(CommandLine& line, std::string value) {
  line.*Field = std::move(value);
  return true;
}
template <std::optional<std::uint64_t> CommandLine::*Field>
bool store_unsigned(CommandLine& line, std::string value) {
  // A value that is no number leaves the field empty, and the false result then ends the parse.
  line.*Field = unsigned_decimal_from_text(value);
  return (line.*Field).has_value();
}
bool store_passphrase_fd(CommandLine& line, std::string value) {
  line.passphrase_fd = signed_decimal_from_text(value);
  return line.passphrase_fd.has_value();
}
bool store_since(CommandLine& line, std::string value) {
  line.since = events_since_from_text(value);
  return line.since.has_value();
}

// What a value may hold. A text goes into requests and records, which hold UTF-8 alone; a path
// may hold any bytes the system allows, and each command that takes one says itself what it can
// do with a path that is not UTF-8 (a folder of the state may be named so, a request may not).
enum class ValueBytes : std::uint8_t { Utf8Text, Path };

struct ValueOption {
  std::string_view text;
  ValueStore store;
  // The failure when the value breaks the rule; empty for "any value".
  std::string_view rule_failure;
  // Text is the default, so an option that takes a path must say Path, or names that are not UTF-8
  // are refused for it.
  ValueBytes bytes = ValueBytes::Utf8Text;
};
// Rows without a failure text use stores that always return true. A store that can return false
// needs a text here, or the person gets an empty message.
constexpr std::array kValueOptions = {
    ValueOption{"--profile", &store_text_value<&CommandLine::profile>, {}},
    ValueOption{
        "--profile-dir", &store_optional_text<&CommandLine::profile_dir>, {}, ValueBytes::Path},
    ValueOption{
        "--library-home", &store_optional_text<&CommandLine::library_home>, {}, ValueBytes::Path},
    ValueOption{"--issuer", &store_optional_text<&CommandLine::issuer>, {}},
    ValueOption{"--state", &store_optional_text<&CommandLine::state>, {}, ValueBytes::Path},
    ValueOption{"--into", &store_optional_text<&CommandLine::into>, {}, ValueBytes::Path},
    ValueOption{"--name", &store_optional_text<&CommandLine::name>, {}},
    ValueOption{"--to", &store_optional_text<&CommandLine::to>, {}, ValueBytes::Path},
    ValueOption{"--path", &store_optional_text<&CommandLine::path>, {}, ValueBytes::Path},
    ValueOption{"--since", &store_since, texts::kSinceRule},
    ValueOption{"--expect-runtime", &store_optional_text<&CommandLine::expect_runtime>, {}},
    ValueOption{
        "--token-file", &store_optional_text<&CommandLine::token_file>, {}, ValueBytes::Path},
    ValueOption{"--group", &store_optional_text<&CommandLine::group>, {}},
    ValueOption{"--agent", &store_optional_text<&CommandLine::agent>, {}},
    ValueOption{"--wait-seconds", &store_unsigned<&CommandLine::wait_seconds>,
                texts::kWaitSecondsRule},
    ValueOption{"--expect-generation", &store_unsigned<&CommandLine::expect_generation>,
                texts::kExpectGenerationRule},
    ValueOption{"--app-build", &store_optional_text<&CommandLine::app_build>, {}},
    ValueOption{"--device-name", &store_optional_text<&CommandLine::device_name>, {}},
    ValueOption{"--agents", &store_optional_text<&CommandLine::agents>, {}},
    ValueOption{"--display-name", &store_optional_text<&CommandLine::display_name>, {}},
    ValueOption{"--description", &store_optional_text<&CommandLine::description>, {}},
    ValueOption{"--passphrase-fd", &store_passphrase_fd, texts::kPassphraseFdRule},
};
static_assert(kValueOptions.size() == 22);

// Known to the parser only so that it can be refused with its own message, both as a separate word
// and in the form with "=".
constexpr std::string_view kTokenOption = "--token";
constexpr std::string_view kTokenAssignment = "--token=";
constexpr std::string_view kReset = "--reset";

LibraryError parse_failure(std::string message) { return LibraryError::input(std::move(message)); }

// A flag or value option of this parser, or the refused token option.
bool is_option_word(std::string_view word) {
  for (const auto& flag : kFlagOptions) {
    if (word == flag.text) return true;
  }
  for (const auto& option : kValueOptions) {
    if (word == option.text) return true;
  }
  // A word in neither table is not an option word, even with two dashes, so it can still be stored
  // as a value.
  return word == kTokenOption || word.starts_with(kTokenAssignment);
}

bool words_are(const std::vector<std::string>& words,
               std::initializer_list<std::string_view> want) {
  // The sizes must match exactly, which also keeps the index below in range: "library list" does
  // not match "library list x".
  if (words.size() != want.size()) return false;
  std::size_t i = 0;
  for (std::string_view w : want) {
    if (words[i++] != w) return false;
  }
  return true;
}

// The option-scope rules, in order; the first that fails ends the parse.
Result<void, LibraryError> option_scopes_check(const CommandLine& line) {
  const auto& w = line.words;
  if (line.all) {
    // The size is tested first, so the indexes that follow exist. Options are not in the words:
    // "library agent enable x --all" has four of them.
    const bool agent_switch = (w.size() == 4 || w.size() == 5) && w[0] == "library" &&
                              w[1] == "agent" && (w[2] == "enable" || w[2] == "disable");
    if (!words_are(w, {"devices"}) && !agent_switch) {
      return unexpected(parse_failure(std::string(texts::kAllScope)));
    }
  }
  // One option of the group is enough to require the command "pull"; an optional counts once it
  // holds a value, even an empty one.
  const bool pull_option =
      line.token_file || line.token_stdin || line.personal || line.group || line.force;
  if (pull_option && !words_are(w, {"pull"})) {
    return unexpected(parse_failure(std::string(texts::kPullScope)));
  }
  if ((line.synced || line.agent) && !words_are(w, {"library", "list"})) {
    return unexpected(parse_failure(std::string(texts::kLibraryListScope)));
  }
  if (line.list && !words_are(w, {"rpc"})) {
    return unexpected(parse_failure(std::string(texts::kRpcScope)));
  }
  return {};
}

}  // namespace

std::optional<std::uint64_t> unsigned_decimal_from_text(std::string_view text) {
  // One plus sign is allowed and a second is not, because the loop accepts digits alone. Leading
  // zeros do no harm: "+007" gives 7.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit of 5 gives the largest value and passes; a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::int32_t> signed_decimal_from_text(std::string_view text) {
  bool negative = false;
  if (text.starts_with('-') || text.starts_with('+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The unsigned reader takes a plus sign of its own, so without this test "-+5" would be read as
  // -5.
  if (text.empty() || text.front() == '+') return std::nullopt;
  const auto magnitude = unsigned_decimal_from_text(text);
  if (!magnitude) return std::nullopt;
  // The negative side reaches one further: -2147483648 is accepted, 2147483648 is not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : (std::uint64_t{1} << 31) - 1;
  if (*magnitude > limit) return std::nullopt;
  // The sign is applied in 64 bits, because 2147483648 does not fit in 32 bits before it is
  // negated.
  const auto value = static_cast<std::int64_t>(*magnitude);
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::optional<EventsSince> events_since_from_text(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The split is at the first colon: "abc:42" gives "abc" and 42, while "a:b:3" fails because
  // "b:3" is no number. Nothing after the colon fails too, but an empty part before it is
  // accepted.
  const auto cursor = unsigned_decimal_from_text(text.substr(colon + 1));
  if (!cursor) return std::nullopt;
  return EventsSince{std::string(text.substr(0, colon)), *cursor};
}

// Takes the list by value because words and option values are moved out of it.
Result<CommandLine, LibraryError> parse_command_line(std::vector<std::string> arguments) {
  CommandLine line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string& a = arguments[i];
    bool flag_found = false;
    for (const auto& flag : kFlagOptions) {
      // Sets the field and the local mark together. Flags are only ever turned on, so repeating
      // one changes nothing.
      if (a == flag.text) line.*flag.field = flag_found = true;
    }
    if (flag_found) continue;
    const ValueOption* value_option = nullptr;
    for (const auto& option : kValueOptions) {
      if (a == option.text) value_option = &option;
    }
    if (value_option != nullptr) {
      // The next argument is the value, unless it is one of the program's own options: taken as
      // a value, "--state --json" would make a folder named "--json" while the entry, which
      // sees "--json" anywhere, answers in JSON as well.
      if (i + 1 == arguments.size() || is_option_word(arguments[i + 1])) {
        return unexpected(
            parse_failure(fmt::format(fmt::runtime(texts::kNeedsValue), fmt::arg("option", a))));
      }
      // A text value goes into requests and records: bytes that are not UTF-8 are refused here,
      // once, naming the option, before anything is sent or written.
      if (value_option->bytes == ValueBytes::Utf8Text &&
          !contracts::is_valid_utf8(arguments[i + 1])) {
        return unexpected(
            parse_failure(fmt::format(fmt::runtime(texts::kValueNotUtf8), fmt::arg("option", a))));
      }
      // The increment steps over the value, so the loop does not read it again as a word or an
      // option.
      if (!value_option->store(line, std::move(arguments[++i]))) {
        return unexpected(parse_failure(std::string(value_option->rule_failure)));
      }
      continue;
    }
    // Must come before the unknown-option test, which would also catch it but with a less useful
    // message. The fixed text does not repeat the token.
    if (a == kTokenOption || a.starts_with(kTokenAssignment)) {
      return unexpected(parse_failure(std::string(texts::kNoTokenArguments)));
    }
    // Accepted only directly after these two words and kept as a word, where library_home_argument
    // looks for it. Anywhere else it falls through to the unknown-option failure.
    if (a == kReset && words_are(line.words, {"profile", "library-home"})) {
      line.words.push_back(std::move(a));
      continue;
    }
    // The tables match whole arguments, so "--profile=work" ends here rather than setting the
    // profile. One dash is not enough: "-x" becomes a word.
    if (a.starts_with("--")) {
      return unexpected(parse_failure(fmt::format(fmt::runtime(texts::kUnknownOption),
                                                  fmt::arg("argument", redact_argument(a)))));
    }
    line.words.push_back(std::move(a));
  }
  // A help request is answered as it is: the scope rules do not apply to it.
  if (help_request_topic(line.words, line.help)) return line;
  KESTROM_TRY(option_scopes_check(line));
  return line;
}

std::string redact_argument(std::string_view argument) {
  // Tested first and anywhere in the text: an argument that holds the token prefix is replaced
  // whole, so no part of it is shown.
  if (argument.find(product::kPullTokenPrefix) != std::string_view::npos) {
    return std::string(texts::kRedacted);
  }
  const std::size_t equals = argument.find('=');
  // Keeps the option's name and hides its value. A bare "a=b" does not start with two dashes and
  // is returned unchanged.
  if (argument.starts_with("--") && equals != std::string_view::npos) {
    return fmt::format(fmt::runtime(texts::kRedactedValue),
                       fmt::arg("option", argument.substr(0, equals)));
  }
  return std::string(argument);
}

std::vector<std::string> redact_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (const auto& a : arguments) out.push_back(redact_argument(a));
  return out;
}

LibraryError unknown_command_error(const std::vector<std::string>& words) {
  // The hint is built from the redacted words as well, so a hidden value does not come back
  // through it.
  const std::vector<std::string> redacted = redact_arguments(words);
  return LibraryError::input(fmt::format(fmt::runtime(texts::kUnknownCommand),
                                         fmt::arg("words", fmt::join(redacted, " ")),
                                         fmt::arg("hint", help_hint_for(redacted))));
}

HostOptions host_options_from_command(const CommandLine& line) {
  // The values are passed by position, so their order must follow HostOptions.
  return HostOptions{line.profile, line.profile_dir, line.library_home, line.issuer};
}

Result<std::string, LibraryError> absolute_path_arg(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  // A relative path is joined as text and not resolved: in "/work", "../x" gives "/work/../x", and
  // an empty path gives "/work/".
  auto here = platform::current_directory();
  if (!here) return unexpected(LibraryError::internal(here.error().text()));
  std::string joined = std::move(*here);
  // In the root folder the current directory already ends with a slash, and a second one would
  // give "//x".
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(path);
  // Bytes that are not UTF-8 are replaced, so the result may no longer name the same file. Where
  // the exact path matters, request_path_arg refuses it instead.
  return contracts::utf8_lossy(joined);
}

Result<std::string, LibraryError> request_path_arg(std::string_view path) {
  // Made absolute from the bytes as given: the lossy text is only for the message.
  std::string absolute(path);
  if (!path.starts_with('/')) {
    auto here = platform::current_directory();
    if (!here) return unexpected(LibraryError::internal(here.error().text()));
    absolute = std::move(*here);
    if (!absolute.ends_with('/')) absolute.push_back('/');
    absolute.append(path);
  }
  // The whole path is tested, so a current directory that is not UTF-8 makes even a plain relative
  // name fail.
  if (!contracts::is_valid_utf8(absolute)) {
    return unexpected(LibraryError::input(fmt::format(
        fmt::runtime(texts::kPathNotUtf8), fmt::arg("path", contracts::utf8_lossy(absolute)))));
  }
  return absolute;
}

std::optional<std::string> library_home_argument(const std::vector<std::string>& words) {
  // No third word and "--reset" give the same empty result, so a caller that must tell them apart
  // has to look at the words.
  if (words.size() < 3 || words[2] == kReset) return std::nullopt;
  return words[2];
}

}  // namespace kestrom::cli
