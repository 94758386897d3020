// Small pure checks on identifier and counter texts from outside.
#pragma once

#include <string_view>

namespace kestrom::contracts {

// Lower-case hyphenated RFC 4122 UUIDs of versions 1 to 5 only (the nil UUID fails).
bool is_uuid(std::string_view text);

// 1 to 20 ASCII digits, the first not '0'. The value is not parsed, so "0" fails and a 20-digit
// text above the unsigned 64-bit range passes.
bool is_canonical_positive_integer(std::string_view text);

// A cursor of a paged hosted list: 32 to 2,048 characters of ASCII letters, digits, '-' and '_'.
bool is_page_cursor(std::string_view text);

}  // namespace kestrom::contracts
