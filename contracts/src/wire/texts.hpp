// The fixed texts of the hosted-service record checks.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace kestrom::contracts::wire_texts {

// Being inline, each text is one object however many sources include this header.
inline constexpr std::string_view kRemovedPageOmitsNextAfter = "removed page omits nextAfter";
inline constexpr std::string_view kRemovedPageOutOfBounds = "removed page";
inline constexpr std::string_view kRemovedRevisionInvalid = "removed revision";

// The reader's message follows the fixed prefix, so "x" gives "removed page: x"; the argument's
// name must match the one in braces.
inline std::string removed_page_unreadable(std::string_view read_error) {
  return fmt::format("removed page: {read_error}", fmt::arg("read_error", read_error));
}

}  // namespace kestrom::contracts::wire_texts
