// The journal's statement that other areas put in their own: whether a stored journal still
// names something.
#pragma once

#include <string_view>

namespace kestrom::core::journal_texts {

// True when a stored journal mentions the text ?1 anywhere (for other owners' statements).
inline constexpr std::string_view kJournalsMention =
    "EXISTS(SELECT 1 FROM file_journals WHERE instr(document, ?1) > 0)";

}  // namespace kestrom::core::journal_texts
