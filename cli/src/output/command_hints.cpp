#include "output/command_hints.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "help/help.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {
namespace {

constexpr std::string_view kProgram = "kestrom ";
// What a printed command already says about its profile: such a command is left as it is.
constexpr std::array kProfileOptions = {std::string_view("--profile"),
                                        std::string_view("--library-home"),
                                        std::string_view("--issuer")};

struct HintState {
  std::mutex lock;
  std::string arguments;
};
HintState& hint_state() {
  static HintState state;
  return state;
}

// A folder as typed back from anywhere: absolute, with what cannot be shown replaced.
std::string folder_shown(std::string_view folder) {
  auto absolute = absolute_path_arg(folder);
  std::string out;
  for (const char32_t c : lifecycle::text_scalars(absolute ? *absolute : std::string(folder))) {
    contracts::utf8_append(out, c);
  }
  return out;
}

std::string option_shown(std::string_view option, std::string_view value) {
  return fmt::format(" {} {}", option, shell_word_quoted(value));
}

bool is_command_word(std::string_view word) {
  if (word.empty() || word.front() < 'a' || word.front() > 'z') return false;
  for (const char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The words after "kestrom " up to the first that is no command word, at most four.
std::vector<std::string> words_after_program(std::string_view rest) {
  std::vector<std::string> words;
  while (words.size() < 4) {
    const std::size_t end = rest.find_first_of(" `\n.,;:)'\"");
    const std::string_view word = rest.substr(0, end);
    if (!is_command_word(word)) break;
    words.emplace_back(word);
    if (end == std::string_view::npos || rest[end] != ' ') break;
    rest.remove_prefix(end + 1);
  }
  return words;
}

// The byte length of the command's name after "kestrom ": the words of a row of the command table,
// or of a lifecycle command (`service <verb>`, `self <verb>`); zero when they name none.
std::size_t command_name_length_after_program(std::string_view rest) {
  const std::vector<std::string> words = words_after_program(rest);
  if (words.empty()) return 0;
  std::size_t count = 0;
  if (words[0] == "service" || words[0] == "self") {
    count = std::min<std::size_t>(words.size(), 2);
  } else if (const CommandRow* row = command_row_of_words(words); row != nullptr) {
    count = 1 + static_cast<std::size_t>(std::count(row->name.begin(), row->name.end(), ' '));
  }
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i) length += words[i].size() + (i == 0 ? 0 : 1);
  return length;
}

// Where "kestrom" starts a command rather than ends a longer word or a path ("~/.kestrom ").
bool starts_a_command(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  return before == ' ' || before == '`' || before == '\n' || before == '(' || before == '"' ||
         before == '\'';
}

}  // namespace

std::string shell_word_quoted(std::string_view value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string profile_arguments_of(const CommandLine& line) {
  std::string out;
  if (line.profile != "default") out += option_shown("--profile", line.profile);
  if (line.profile_dir) out += option_shown("--profile-dir", folder_shown(*line.profile_dir));
  return out;
}

std::string profile_arguments_of_lifecycle_run(const std::vector<std::string>& arguments) {
  std::optional<std::string> profile;
  std::optional<std::string> folder;
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--profile") {
      profile = arguments[++i];
    } else if (arguments[i] == "--profile-dir") {
      folder = arguments[++i];
    }
  }
  std::string out;
  if (profile && *profile != "default") out += option_shown("--profile", *profile);
  if (folder) out += option_shown("--profile-dir", folder_shown(*folder));
  return out;
}

std::string command_with_profile_args(const CommandLine& line, std::string_view command) {
  std::string out = fmt::format("kestrom {}{}", command, profile_arguments_of(line));
  if (line.library_home) out += option_shown("--library-home", folder_shown(*line.library_home));
  if (line.issuer) out += option_shown("--issuer", *line.issuer);
  return out;
}

void hint_profile_arguments_set(std::string arguments) {
  HintState& state = hint_state();
  const std::lock_guard held(state.lock);
  state.arguments = std::move(arguments);
}

std::string commands_keep_profile_arguments(std::string_view text) {
  std::string arguments;
  {
    HintState& state = hint_state();
    const std::lock_guard held(state.lock);
    arguments = state.arguments;
  }
  if (arguments.empty() || text.find(kProgram) == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find(kProgram); at != std::string_view::npos;
       at = text.find(kProgram, at + 1)) {
    if (!starts_a_command(text, at)) continue;
    const std::size_t name_at = at + kProgram.size();
    const std::size_t name_length = command_name_length_after_program(text.substr(name_at));
    if (name_length == 0) continue;
    // The command runs to its closing backtick or the end of its line.
    const std::size_t after = name_at + name_length;
    const std::string_view rest = text.substr(after, text.find_first_of("`\n", after) - after);
    const bool names_a_profile = std::any_of(
        kProfileOptions.begin(), kProfileOptions.end(),
        [&](std::string_view option) { return rest.find(option) != std::string_view::npos; });
    if (names_a_profile) continue;
    out.append(text.substr(copied, after - copied));
    out += arguments;
    copied = after;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace kestrom::cli
