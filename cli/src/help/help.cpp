#include "help/help.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "help/texts.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/lifecycle/front.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "parse/command_line.hpp"

namespace kestrom::cli {
namespace {

namespace texts = help_texts;
using Words = std::vector<std::string>;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// Calls `visit` with each word of ASCII text, whose white space is tab to carriage return and the
// space, until `visit` returns false; gives whether every word was visited. Every command name and
// most words are ASCII, and every command matches against each row's name, so these are split in
// place, without decoding.
template <typename Visit>
bool ascii_words_visit(std::string_view text, Visit visit) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !blank(text[at])) ++at;
    if (at > start && !visit(text.substr(start, at - start))) return false;
  }
  return true;
}

// Words split at Unicode white space, empty words dropped.
Words help_words_of(std::string_view text) {
  Words words;
  if (is_ascii(text)) {
    ascii_words_visit(text, [&](std::string_view word) {
      words.emplace_back(word);
      return true;
    });
    return words;
  }
  std::string current;
  for (char32_t c : lifecycle::text_scalars(text)) {
    if (lifecycle::is_unicode_white_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      contracts::utf8_append(current, c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string help_words_joined(const Words& words) {
  return fmt::format("{}", fmt::join(words, " "));
}

// The positional arguments of a usage: its leading words before the first that begins with "-"
// or "[--".
Words help_topic_words(std::string_view usage) {
  Words positional;
  for (auto& word : help_words_of(usage)) {
    if (word.starts_with("-") || word.starts_with("[--")) break;
    positional.push_back(std::move(word));
  }
  return positional;
}

struct PositionalCounts {
  std::size_t required = 0;
  std::size_t total = 0;
};
PositionalCounts positional_counts(std::string_view usage) {
  PositionalCounts counts;
  for (const auto& word : help_topic_words(usage)) {
    ++counts.total;
    if (!word.starts_with("[")) ++counts.required;
  }
  return counts;
}

// The placeholders that the given number of positional arguments fill, in order: every required
// one, and the optional ones from the left while arguments are left over.
Words placeholders_filled(std::string_view usage, std::size_t given) {
  const PositionalCounts counts = positional_counts(usage);
  std::size_t optional_left = given - counts.required;
  Words filled;
  for (auto& word : help_topic_words(usage)) {
    if (word.starts_with("[")) {
      if (optional_left == 0) continue;
      --optional_left;
      word = word.substr(1, word.size() - 2);
    }
    filled.push_back(std::move(word));
  }
  return filled;
}

// The arguments that take a service id, and where the person finds one. (`devices delete` checks
// its <device-id> itself, with a refusal of its own that says where the full id is shown.)
struct IdArgument {
  std::string_view placeholder;
  std::string_view where_shown;
  std::string_view where_shown_in_groups;
};
constexpr std::array kIdArguments = {
    IdArgument{"<skill-id>", texts::kSkillIdsShown, texts::kGroupSkillIdsShown},
    IdArgument{"<group-id>", texts::kGroupIdsShown, texts::kGroupIdsShown},
    IdArgument{"<revision-id>", texts::kRevisionIdsShown, texts::kGroupRevisionIdsShown},
    IdArgument{"<conflict-id>", texts::kConflictIdsShown, texts::kGroupConflictIdsShown},
    IdArgument{"<operation-id>", texts::kOperationIdsShown, texts::kOperationIdsShown},
};

// The placeholders of paths: a path may hold any bytes the system allows, and a command run here
// (not by the host) takes it as it is. A host command sends a folder's name as text, but makes a
// folder of <dir> or <root> absolute and refuses it there, naming the whole path.
constexpr std::array kPathPlaceholders = {
    std::string_view("<dir>"),  std::string_view("<root>"),       std::string_view("<folder>"),
    std::string_view("<path>"), std::string_view("<bundle-dir>"), std::string_view("<executable>"),
};
constexpr std::array kHostPathPlaceholders = {std::string_view("<dir>"),
                                              std::string_view("<root>")};

bool placeholder_keeps_any_bytes(const CommandRow& row, std::string_view shape) {
  const auto& paths = row.runs == CommandPlace::Host
                          ? std::span<const std::string_view>(kHostPathPlaceholders)
                          : std::span<const std::string_view>(kPathPlaceholders);
  return std::find(paths.begin(), paths.end(), shape) != paths.end();
}

// The refusal of a positional argument that cannot go into a request: a text that is not UTF-8
// (the host's reader refuses it), or, where the command sends a service id, a word that is not
// one (a name typed in its place would come back as the service's refusal).
std::optional<core::LibraryError> positional_argument_refusal(const CommandRow& row,
                                                              std::string_view placeholder,
                                                              std::string_view argument) {
  // "<to>|local": the placeholder, or one of the literal words beside it.
  const std::size_t bar = placeholder.find('|');
  const std::string_view shape = placeholder.substr(0, bar);
  if (bar != std::string_view::npos && argument == placeholder.substr(bar + 1)) return std::nullopt;
  if (!placeholder_keeps_any_bytes(row, shape) && !contracts::is_valid_utf8(argument)) {
    return core::LibraryError::input(fmt::format(fmt::runtime(texts::kArgumentNotUtf8),
                                                 fmt::arg("argument", shape),
                                                 fmt::arg("name", row.name)));
  }
  // Standalone commands take the ids of their own state folder, which have their own forms.
  if (row.runs == CommandPlace::Standalone || contracts::is_uuid(argument)) return std::nullopt;
  for (const auto& id : kIdArguments) {
    if (id.placeholder != shape) continue;
    const bool of_group = row.name.starts_with("groups ");
    return core::LibraryError::input(
        fmt::format(fmt::runtime(texts::kArgumentNotAnId), fmt::arg("argument", shape),
                    fmt::arg("name", row.name),
                    fmt::arg("where", of_group ? id.where_shown_in_groups : id.where_shown)));
  }
  return std::nullopt;
}

const CommandRow* command_named(std::string_view name) {
  for (const auto& row : command_table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

bool names_group(std::string_view head) {
  const std::string prefix = std::string(head) + " ";
  return std::ranges::any_of(command_table(),
                             [&](const CommandRow& row) { return row.name.starts_with(prefix); });
}

bool is_lifecycle_topic(const Words& head) {
  if (head.size() == 1) return head[0] == "service" || head[0] == "doctor" || head[0] == "self";
  return head.size() == 2 && (head[0] == "service" || head[0] == "self");
}

std::vector<const CommandRow*> collect_matching_help_rows(std::string_view joined) {
  const std::string prefix = std::string(joined) + " ";
  std::vector<const CommandRow*> rows;
  for (const auto& row : command_table()) {
    if (row.name.starts_with(prefix)) rows.push_back(&row);
  }
  return rows;
}

std::vector<const CommandRow*> collect_everyday_rows(const std::vector<const CommandRow*>& rows) {
  std::vector<const CommandRow*> everyday;
  for (const CommandRow* row : rows) {
    if (is_everyday_command(row->name)) everyday.push_back(row);
  }
  return everyday;
}

std::string row_description(const CommandRow& row) {
  return fmt::format(fmt::runtime(row.description),
                     fmt::arg("service", product::kServiceWebAddress));
}

std::string command_form(const CommandRow& row) {
  if (row.usage.empty())
    return fmt::format(fmt::runtime(texts::kCommandForm), fmt::arg("name", row.name));
  return fmt::format(fmt::runtime(texts::kCommandFormWithUsage), fmt::arg("name", row.name),
                     fmt::arg("usage", row.usage));
}

std::string full_row(const CommandRow& row) {
  return fmt::format(fmt::runtime(texts::kFullRow), fmt::arg("form", command_form(row)),
                     fmt::arg("description", row_description(row)));
}

std::string_view everyday_summary(std::string_view name) {
  for (const auto& row : everyday_table()) {
    if (row.name == name) return row.summary;
  }
  return {};
}

// The everyday summary, else the description up to its first ". " without trailing full stops.
std::string short_summary(const CommandRow& row) {
  if (is_everyday_command(row.name)) return std::string(everyday_summary(row.name));
  std::string description = row_description(row);
  const std::size_t end = description.find(". ");
  if (end != std::string::npos) description.resize(end);
  while (description.ends_with('.')) description.pop_back();
  return description;
}

std::string options_line(const CommandRow& row) {
  if (std::ranges::find(texts::kInteractiveCommands, row.name) !=
      std::end(texts::kInteractiveCommands)) {
    return std::string(texts::kInteractiveOptions);
  }
  const bool standalone = row.runs == CommandPlace::Standalone;
  const bool output_only = std::ranges::find(texts::kOutputOnlyCommands, row.name) !=
                           std::end(texts::kOutputOnlyCommands);
  if (standalone || output_only) return std::string(texts::kOutputOnlyOptions);
  return std::string(texts::kProfileOptions);
}

std::string single_command_help(const CommandRow& row) {
  return fmt::format(fmt::runtime(texts::kSingleCommand),
                     fmt::arg("description", row_description(row)),
                     fmt::arg("form", command_form(row)), fmt::arg("options", options_line(row)));
}

std::string full_listing() {
  std::string text(texts::kFullListingTitle);
  for (const auto& row : command_table()) {
    if (is_everyday_command(row.name)) text += full_row(row);
  }
  text += texts::kFullListingAdvanced;
  for (const auto& row : command_table()) {
    if (!is_everyday_command(row.name)) text += full_row(row);
  }
  text += texts::kOptionsBlock;
  text += texts::kInstallationBlock;
  return text;
}

std::string group_header(std::string_view joined) {
  for (const auto& group : group_table()) {
    if (group.words == joined) return std::string(group.description) + "\n";
  }
  return fmt::format(fmt::runtime(texts::kGroupHeaderOfWords), fmt::arg("words", joined));
}

enum class GroupForm : std::uint8_t { Short, Full };

std::string group_listing(std::string_view joined, const std::vector<const CommandRow*>& rows,
                          GroupForm form) {
  std::string text = group_header(joined) + "\n";
  const std::string details =
      fmt::format(fmt::runtime(texts::kGroupDetails), fmt::arg("words", joined));
  if (form == GroupForm::Full) {
    if (const CommandRow* own = command_named(joined)) text += full_row(*own);
    for (const CommandRow* row : rows) text += full_row(*row);
    return text + details;
  }
  const std::vector<const CommandRow*> everyday = collect_everyday_rows(rows);
  const std::vector<const CommandRow*>& listed = everyday.empty() ? rows : everyday;
  std::size_t longest = 0;
  for (const CommandRow* row : listed) longest = std::max(longest, row->name.size());
  // "kestrom " and at least three spaces after the longest name.
  const std::size_t width = longest + 11;
  for (const CommandRow* row : listed) {
    std::string padded =
        fmt::format(fmt::runtime(texts::kCommandForm), fmt::arg("name", row->name));
    padded.resize(std::max(padded.size(), width), ' ');
    text += fmt::format(fmt::runtime(texts::kShortRow), fmt::arg("padded", padded),
                        fmt::arg("summary", short_summary(*row)));
  }
  if (listed.size() < rows.size()) {
    return text + fmt::format(fmt::runtime(texts::kGroupMore), fmt::arg("words", joined));
  }
  return text + details;
}

HelpAnswer help_answer_from_lifecycle(lifecycle::LifecycleOutcome outcome, const Words& topic) {
  if (auto* output = std::get_if<lifecycle::LifecycleOutput>(&outcome)) {
    return CommandOutput{std::move(output->text), std::move(output->json)};
  }
  if (auto* error = std::get_if<core::LibraryError>(&outcome)) return std::move(*error);
  return unknown_command_error(topic);
}

}  // namespace

std::optional<Words> help_request_topic(const Words& words, bool help_flag) {
  if (help_flag) {
    if (!words.empty() && words[0] == texts::kHelpWord)
      return Words(words.begin() + 1, words.end());
    return words;
  }
  if (words.empty()) return std::nullopt;
  // The method and parameters of `rpc` may be any words.
  if (words[0] == "rpc") return std::nullopt;
  if (words[0] == texts::kHelpWord) return Words(words.begin() + 1, words.end());
  if (words.size() > 1 && words.back() == texts::kHelpWord) {
    const Words head(words.begin(), words.end() - 1);
    const std::string joined = help_words_joined(head);
    const CommandRow* command = command_named(joined);
    // A command with positional arguments takes a last "help" as one of them (`library show
    // help` shows the skill named help), unless its words also name a group.
    const bool plain_command = command != nullptr && help_topic_words(command->usage).empty();
    if (plain_command || names_group(joined) || is_lifecycle_topic(head)) return head;
  }
  if (words.size() > 1 && words[1] == texts::kHelpWord) {
    Words rest{words[0]};
    rest.insert(rest.end(), words.begin() + 2, words.end());
    const std::string joined = help_words_joined(rest);
    if (command_named(joined) != nullptr || names_group(joined) || is_lifecycle_topic(rest)) {
      return rest;
    }
  }
  return std::nullopt;
}

std::string help_hint_for(const Words& words) {
  if (!words.empty()) {
    for (const auto& row : command_table()) {
      const Words name = help_words_of(row.name);
      if (!name.empty() && name[0] == words[0]) {
        return fmt::format(fmt::runtime(texts::kHintOfGroup), fmt::arg("word", words[0]));
      }
    }
  }
  return std::string(texts::kHintGeneral);
}

namespace {

// Whether the name's words lead `words`. An ASCII name, as every name of the table is, is walked in
// place: every command asks this of each row, and splitting each name into strings first cost
// more than the rest of a short command's parsing.
bool name_words_lead(std::string_view name, const Words& words) {
  if (!is_ascii(name)) {
    const Words split = help_words_of(name);
    return split.size() <= words.size() && std::equal(split.begin(), split.end(), words.begin());
  }
  std::size_t matched = 0;
  return ascii_words_visit(name, [&](std::string_view word) {
    if (matched == words.size() || words[matched] != word) return false;
    ++matched;
    return true;
  });
}

}  // namespace

const CommandRow* command_row_of_words(const Words& words) {
  const CommandRow* best = nullptr;
  for (const auto& row : command_table()) {
    if (!name_words_lead(row.name, words)) continue;
    if (best == nullptr || row.name.size() > best->name.size()) best = &row;
  }
  return best;
}

bool is_everyday_command(std::string_view name) {
  return std::ranges::any_of(everyday_table(),
                             [&](const EverydayRow& row) { return row.name == name; });
}

CommandOutput help_output(std::string text) {
  contracts::json::Value value = contracts::json::Value::object();
  value.set(std::string(texts::kUsageKey), contracts::json::Value::string(text));
  return CommandOutput{std::move(text), std::move(value)};
}

std::string help_banner_text() {
  return fmt::format(fmt::runtime(texts::kBanner), fmt::arg("guide", product::kCliGuideUrl));
}

HelpAnswer render_help(const CommandLine& line) {
  const std::optional<Words> topic = help_request_topic(line.words, line.help);
  const bool request = topic.has_value();
  const Words& given = request ? *topic : line.words;

  if (given.empty()) {
    if (request) return help_output(help_banner_text());
    return HelpNotHelp{};
  }
  if (request && given.size() == 1 && given[0] == texts::kAllWord) {
    return help_output(full_listing());
  }
  if (request && (given[0] == "service" || given[0] == "self" ||
                  (given.size() == 1 && given[0] == "doctor"))) {
    Words arguments = given;
    arguments.emplace_back(texts::kHelpFlag);
    return help_answer_from_lifecycle(lifecycle::lifecycle_command_run(arguments), given);
  }

  const CommandRow* best = command_row_of_words(given);
  const std::string joined = help_words_joined(given);
  const std::vector<const CommandRow*> group_rows = collect_matching_help_rows(joined);
  if (group_rows.empty() && best == nullptr) return unknown_command_error(given);
  if (group_rows.empty() && request) return help_output(single_command_help(*best));
  if (!group_rows.empty() && (request || best == nullptr)) {
    return help_output(
        group_listing(joined, group_rows, request ? GroupForm::Full : GroupForm::Short));
  }

  // The usage check: the given positional arguments must fit the command's syntax.
  if (best->name == "rpc" && line.list) return HelpNotHelp{};
  const std::size_t name_words = help_words_of(best->name).size();
  const std::size_t given_arguments = given.size() - name_words;
  const PositionalCounts counts = positional_counts(best->usage);
  if (given_arguments < counts.required || given_arguments > counts.total) {
    return core::LibraryError::input(fmt::format(fmt::runtime(texts::kUsageFailure),
                                                 fmt::arg("form", command_form(*best)),
                                                 fmt::arg("name", best->name)));
  }
  const Words placeholders = placeholders_filled(best->usage, given_arguments);
  for (std::size_t i = 0; i < given_arguments; ++i) {
    if (auto refusal = positional_argument_refusal(*best, placeholders[i], given[name_words + i])) {
      return std::move(*refusal);
    }
  }
  return HelpNotHelp{};
}

}  // namespace kestrom::cli
