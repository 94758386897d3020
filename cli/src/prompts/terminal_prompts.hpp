// The prompts every dialogue of the command line asks with: a free answer, a numbered choice, a
// yes/no question and a paged multi-select with search. Each writes to standard output, reads one
// line at a time through the one reader of standard input, and ends in the setup-paused error
// when the person types "q", when input ends or when the stop flag is set. Callers use them only
// after `terminal_is_interactive` said yes; they never write JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

// A line of an answer may hold this many bytes, its line feed included.
inline constexpr std::size_t kAnswerByteLimit = 4096;

// Input "Setup paused. Completed work is kept; run `kestrom onboard` again to continue."
core::LibraryError setup_paused_error();
// The pause is recognised by its kind and its exact text; nothing else marks it.
bool setup_paused_is(const core::LibraryError& error);
// The paused error when the stop flag is set.
Result<void, core::LibraryError> setup_paused_check();

// The trimmed answer, possibly empty.
Result<std::string, core::LibraryError> prompt_read_answer(std::string_view prompt);
// The 0-based index of the chosen option; an empty answer chooses the first. `hints` may be
// shorter than `options`.
Result<std::size_t, core::LibraryError> prompt_choose_number(
    std::string_view title, const std::vector<std::string>& options,
    const std::vector<std::string>& hints);
// Yes or no; an empty answer is no.
Result<bool, core::LibraryError> prompt_yes_no(std::string_view question);

// One row of a multi-select, owned by the caller.
struct SelectChoice {
  std::string label;
  std::string detail;
  std::string note;  // may be empty
  contracts::json::Value value;
};
// At most this many rows are selected at once.
inline constexpr std::size_t kSelectionLimit = 100;
// Copies of the chosen rows' values, in list order.
Result<std::vector<contracts::json::Value>, core::LibraryError> prompt_multi_select(
    std::string_view title, const std::vector<SelectChoice>& rows,
    const std::vector<contracts::json::Value>& preselected);

}  // namespace kestrom::cli
