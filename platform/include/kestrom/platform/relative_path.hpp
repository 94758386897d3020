// Relative paths: '/'-separated components under an opened root; the empty text is the root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::platform {

// Splits a relative path into its components. A component may not be empty, "." or "..", nor
// hold NUL, '\' or ':'; a refusal is Unsafe "invalid relative path " and the quoted path.
Result<std::vector<std::string>, PlatformError> relative_path_components(std::string_view path);

// A text between double quotes with '"' and '\' escaped, tab, CR and LF as backslash escapes and
// other non-printable characters as \u{..} escapes.
std::string quoted_text(std::string_view text);

}  // namespace kestrom::platform
