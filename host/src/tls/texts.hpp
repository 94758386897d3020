// The texts of the TLS library's door: details of a connection that could not start, in the
// account side's words for its own libraries.
#pragma once

#include <string_view>

namespace kestrom::host::tls_texts {

inline constexpr std::string_view kTlsLibraryMissing =
    "the TLS library could not be opened ({reason})";
inline constexpr std::string_view kTlsLibraryIncomplete =
    "the TLS library {library} has no function {symbol}";

}  // namespace kestrom::host::tls_texts
