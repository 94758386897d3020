// The terminal prompts. Every answer is read through `prompt_read_answer`, so its stops and
// refusals hold for every prompt: the stop flag is looked at before each prompt and again after
// each read, so an interrupt during a read ends the prompt instead of giving a partial answer.
#include "prompts/terminal_prompts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "everyday/library_view.hpp"
#include "everyday/selection_helpers.hpp"
#include "front/texts.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/skills.hpp"
#include "output/terminal_output.hpp"
#include "prompts/person_input.hpp"
#include "prompts/texts.hpp"

namespace kestrom::cli {
namespace {

namespace texts = prompt_texts;
using contracts::json::Value;
using core::LibraryError;

// Eight rows fit a terminal's screen with their detail lines and the header.
constexpr std::size_t kRowsPerPage = 8;
constexpr char kEscapeByte = '\x1b';

// The parser gives 0-based indices, and adding one restores the typed number: "3" parses to 2 and
// comes back as 3. The parser's limit is left wide open here, so the caller must check the number
// against its own options.
std::optional<std::uint64_t> chosen_number(std::string_view answer) {
  const auto parsed = parse_number_choices(answer, UINT64_MAX);
  // One word exactly: "1 2" is no choice of one option.
  if (!parsed || parsed->size() != 1) return std::nullopt;
  return parsed->front() + 1;
}

// Lower-cased with the same function as the search text, so case does not matter in a match. The
// three parts are joined by spaces, so a search may run from the end of the label into the detail.
std::string row_search_text(const SelectChoice& row) {
  return core::text_lower_full(row.label + " " + row.detail + " " + row.note);
}

}  // namespace

LibraryError setup_paused_error() {
  return LibraryError::input(std::string(front_texts::kSetupPaused));
}

// An error that gains context on its way up no longer counts as the pause, so callers must pass it
// on unchanged.
bool setup_paused_is(const LibraryError& error) {
  return error.kind() == core::LibraryErrorKind::Input &&
         error.message() == front_texts::kSetupPaused;
}

Result<void, LibraryError> setup_paused_check() {
  if (stop_requested()) return unexpected(setup_paused_error());
  return {};
}

// Only an answer holding an escape byte goes round the loop again; every other outcome returns.
// The stop flag is checked anew before the prompt is rewritten.
Result<std::string, LibraryError> prompt_read_answer(std::string_view prompt) {
  for (;;) {
    KESTROM_TRY(setup_paused_check());
    if (auto written = write_prompt_text(prompt); !written) {
      return unexpected(LibraryError::internal(written.error().text()));
    }
    // One byte past the limit tells an answer that is too long from one that just fits.
    auto read = person_answer_read(kAnswerByteLimit + 1);
    // A failed read is no choice of the person's: its own error, not the pause.
    if (!read) return unexpected(LibraryError::input(read.error().text()));
    // A bare Enter still delivers its line feed, so no bytes at all means that input has ended.
    if (read->stopped || read->bytes.empty()) return unexpected(setup_paused_error());
    // With the limit at 4096, a line of 4096 bytes with its line feed passes and a 4097th byte
    // refuses it. This comes before the UTF-8 check because a cut in the middle of a character
    // would otherwise turn "too long" into a pause.
    if (read->bytes.size() > kAnswerByteLimit) {
      return unexpected(LibraryError::input(std::string(texts::kAnswerTooLong)));
    }
    if (!contracts::is_valid_utf8(read->bytes)) return unexpected(setup_paused_error());
    // Trimming also drops the line feed, so a bare Enter reaches the callers as an empty answer,
    // which each of them treats as its default.
    const std::string answer(unicode_space_trimmed(read->bytes));
    if (answer == "q") return unexpected(setup_paused_error());
    // In line mode, arrow keys arrive as escape sequences. They are explained and asked again
    // here, so no caller has to handle them.
    if (answer.find(kEscapeByte) != std::string::npos) {
      print_line(texts::kArrowKeys, TextStyle::Plain);
      continue;
    }
    return answer;
  }
}

// `options` must not be empty: an empty answer gives index 0 without looking at the size.
Result<std::size_t, LibraryError> prompt_choose_number(std::string_view title,
                                                       const std::vector<std::string>& options,
                                                       const std::vector<std::string>& hints) {
  print_line("", TextStyle::Plain);
  print_line(title, TextStyle::Heading);
  for (std::size_t i = 0; i < options.size(); ++i) {
    print_line(fmt::format(fmt::runtime(texts::kOptionLine), fmt::arg("number", i + 1),
                           fmt::arg("option", options[i])),
               TextStyle::Plain);
    if (i < hints.size()) {
      print_line(std::string(texts::kHintIndent) + hints[i], TextStyle::Muted);
    }
  }
  for (;;) {
    KESTROM_TRY_ASSIGN(const std::string answer, prompt_read_answer(texts::kChooseNumberPrompt));
    if (answer.empty()) return 0;
    const auto number = chosen_number(answer);
    // With three options, "3" gives index 2, while "4" falls through to the reminder and asks
    // again.
    if (number && *number <= options.size()) return static_cast<std::size_t>(*number - 1);
    print_line(texts::kChooseOneOfTheNumbers, TextStyle::Plain);
  }
}

Result<bool, LibraryError> prompt_yes_no(std::string_view question) {
  const std::string prompt =
      fmt::format(fmt::runtime(texts::kYesNoPrompt), fmt::arg("question", question));
  for (;;) {
    KESTROM_TRY_ASSIGN(std::string answer, prompt_read_answer(prompt));
    // Only ASCII letters are folded, whatever the locale. That is enough for the four words
    // compared below, and other bytes pass through unchanged to be refused.
    std::transform(answer.begin(), answer.end(), answer.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (answer.empty() || answer == "n" || answer == "no") return false;
    if (answer == "y" || answer == "yes") return true;
    print_line(texts::kEnterYesOrNo, TextStyle::Plain);
  }
}

// Each pass redraws the list from three pieces of state: the selected row indices, the search text
// and the page. A pause or a failed read returns the error alone, so the toggles made so far are
// dropped and the caller's preselection is untouched.
Result<std::vector<Value>, LibraryError> prompt_multi_select(
    std::string_view title, const std::vector<SelectChoice>& rows,
    const std::vector<Value>& preselected) {
  if (rows.empty()) {
    print_line(fmt::format(fmt::runtime(texts::kNoneAvailable), fmt::arg("title", title)),
               TextStyle::Plain);
    return std::vector<Value>{};
  }
  // The ordered set keeps each row once and in list order, which the result relies on. The
  // preselection is collected under the same limit as later toggles.
  std::set<std::uint64_t> selected;
  for (const std::uint64_t i : collect_preselected_indices(rows, preselected, kSelectionLimit)) {
    selected.insert(i);
  }
  std::string search;
  std::size_t page = 0;
  for (;;) {
    // Holds indices into `rows`, not copies, so a row keeps its number and its mark while a search
    // hides others.
    std::vector<std::size_t> visible;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (search.empty() || row_search_text(rows[i]).find(search) != std::string::npos) {
        visible.push_back(i);
      }
    }
    // Rounds up: 17 visible rows give (17 + 7) / 8 = 3 pages, the last with one row. A search that
    // matches nothing still counts as one page, which keeps `pages - 1` below from wrapping round.
    const std::size_t pages =
        std::max<std::size_t>(1, (visible.size() + kRowsPerPage - 1) / kRowsPerPage);
    page = std::min(page, pages - 1);
    print_line("", TextStyle::Plain);
    print_line(fmt::format(fmt::runtime(texts::kSelectHeading), fmt::arg("title", title),
                           fmt::arg("selected", selected.size()), fmt::arg("page", page + 1),
                           fmt::arg("pages", pages)),
               TextStyle::Heading);
    for (std::size_t v = page * kRowsPerPage; v < visible.size() && v < (page + 1) * kRowsPerPage;
         ++v) {
      const std::size_t i = visible[v];
      print_line(fmt::format(fmt::runtime(texts::kSelectRow),
                             fmt::arg("mark", selected.contains(i) ? "x" : " "),
                             fmt::arg("number", i + 1), fmt::arg("label", rows[i].label)),
                 TextStyle::Plain);
      print_line(
          rows[i].note.empty()
              ? fmt::format(fmt::runtime(texts::kSelectDetail), fmt::arg("detail", rows[i].detail))
              : fmt::format(fmt::runtime(texts::kSelectDetailWithNote),
                            fmt::arg("detail", rows[i].detail), fmt::arg("note", rows[i].note)),
          TextStyle::Plain);
    }
    print_line(texts::kSelectHelp, TextStyle::Plain);
    auto read = prompt_read_answer(texts::kSelectPrompt);
    if (!read) return unexpected(std::move(read.error()));
    const std::string_view answer = *read;
    // Enter accepts the whole selection, including rows that the current search or page does not
    // show. It may be empty.
    if (answer.empty()) {
      std::vector<Value> chosen;
      for (const std::uint64_t i : selected) chosen.push_back(rows[i].value);
      return chosen;
    }
    // Tested before the page keys and the numbers, so "/p" searches for "p". A lone "/" empties
    // the search and shows every row again. The page restarts because the old one may lie beyond
    // the new matches.
    if (answer.starts_with('/')) {
      search = core::text_lower_full(answer.substr(1));
      page = 0;
      continue;
    }
    // At the first page "p", and at the last page "n", just redraws the same page.
    if (answer == "p") {
      if (page > 0) --page;
      continue;
    }
    if (answer == "n") {
      if (page + 1 < pages) ++page;
      continue;
    }
    // Numbers count over the whole list, hidden and filtered rows included.
    const auto numbers = parse_number_choices(answer, rows.size());
    // The answer is parsed as a whole before any row is toggled, so a refused one changes nothing.
    if (!numbers) {
      print_line(texts::kEnterSkillNumbers, TextStyle::Plain);
      continue;
    }
    for (const std::uint64_t i : *numbers) {
      // A selected row is switched off and needs no room, so this comes before the limit check.
      // With rows 1 and 3 selected, "1 2" leaves 2 and 3. At the limit, switching one row off
      // first frees a place for a later number in the same answer.
      if (selected.erase(i) != 0) continue;
      if (selected.size() >= kSelectionLimit) {
        // The toggles before it stay; this and the rest of the answer are left out.
        print_line(texts::kSelectionLimit, TextStyle::Plain);
        break;
      }
      selected.insert(i);
    }
  }
}

}  // namespace kestrom::cli
