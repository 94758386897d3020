// The fixed texts of the terminal prompts and the onboarding marker.
#pragma once

#include <string_view>

namespace kestrom::cli::prompt_texts {

inline constexpr std::string_view kChooseNumberPrompt = "Choose a number [1]:";
inline constexpr std::string_view kYesNoPrompt = "{question} [y/N]";
// The question fills a named placeholder. The literal [y/N] follows it, so a question passed in
// needs no answer hint of its own.
inline constexpr std::string_view kSelectPrompt = "Select:";
inline constexpr std::string_view kOptionLine = "  {number}. {option}";
// Five spaces put a hint under the option text of kOptionLine for one-digit numbers: in "  1. Yes"
// two spaces, the digit, the dot and a space come before "Yes".
inline constexpr std::string_view kHintIndent = "     ";
inline constexpr std::string_view kChooseOneOfTheNumbers =
    "Choose one of the numbers above, or q to finish later.";
inline constexpr std::string_view kEnterYesOrNo = "Enter y or n, or q to finish later.";
inline constexpr std::string_view kArrowKeys =
    "Arrow keys are not available at this prompt. Type your answer, or q to finish later.";
inline constexpr std::string_view kAnswerTooLong =
    "That answer is too long; setup stopped without using it.";

inline constexpr std::string_view kNoneAvailable = "{title}: none available.";
inline constexpr std::string_view kSelectHeading =
    "{title} | {selected} selected | page {page}/{pages}";
inline constexpr std::string_view kSelectRow = "  [{mark}] {number}. {label}";
// Details are indented six columns, which puts them under the number in kSelectRow, after "  [x]
// ". This form and the next differ only by the note, so an entry without one shows no dangling
// bar.
inline constexpr std::string_view kSelectDetailWithNote = "      {detail} | {note}";
inline constexpr std::string_view kSelectDetail = "      {detail}";
inline constexpr std::string_view kSelectHelp =
    "Numbers toggle (e.g. 1 3); /words searches, / clears; n/p pages; Enter continues; q quits.";
inline constexpr std::string_view kEnterSkillNumbers =
    "Enter skill numbers, n/p, /search, or Enter to continue.";
// The 100 is plain text here and does not follow a limit changed elsewhere.
inline constexpr std::string_view kSelectionLimit =
    "Choose up to 100 skills at a time. You can run onboarding again for more.";

inline constexpr std::string_view kMarkerClearFailed =
    "Could not clear the earlier setup hint: {error}";

}  // namespace kestrom::cli::prompt_texts
