// Standard Base64 (RFC 4648 alphabet with '+' and '/'), padded, without line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrom::contracts {

std::string base64_encode(std::string_view bytes);
// base64_encode's text added at the end of `out`, with no text of its own in between.
void base64_encode_append(std::string_view bytes, std::string& out);
// The bytes of canonical text only: correct '=' padding, no other characters, and the unused low
// bits of the last symbol zero, so each byte string has exactly one accepted text.
std::optional<std::string> base64_decode_canonical(std::string_view text);
// The bytes of padded text, the unused low bits of its last symbol ignored: for a reader that
// tells text that is no Base64 at all from text that is only not the canonical encoding of its
// bytes (base64_encode of the result differs from it).
std::optional<std::string> base64_decode_padded(std::string_view text);

}  // namespace kestrom::contracts
