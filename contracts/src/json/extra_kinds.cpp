/*
 * Carries bytes through JSON as strings of canonical padded Base64, on top of the string codec,
 * with one refusal text shared by reading from text and from a value.
 */
#include "kestrom/contracts/json/extra_kinds.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/base64.hpp"

namespace kestrom::contracts::json {

std::string base64_refusal_message() {
  return invalid_value_message("string", "canonical padded Base64");
}

bool Codec<Base64Bytes>::read(Reader& r, Base64Bytes& out) {
  std::string text;
  if (!Codec<std::string>::read(r, text)) return false;
  auto bytes = base64_decode_canonical(text);
  // The string is already consumed here, so the error is placed at the cursor after it.
  if (!bytes) return r.fail_here(base64_refusal_message());
  out.bytes = std::move(*bytes);
  return true;
}

bool Codec<Base64Bytes>::from_value(const Value& v, Base64Bytes& out, std::string& error) {
  std::string text;
  if (!Codec<std::string>::from_value(v, text, error)) return false;
  auto bytes = base64_decode_canonical(text);
  if (!bytes) {
    error = base64_refusal_message();
    return false;
  }
  // Reached only once the whole text has decoded, so a refusal leaves `out` as it was.
  out.bytes = std::move(*bytes);
  return true;
}

void Codec<Base64Bytes>::write(Writer& w, const Base64Bytes& v) {
  w.string(base64_encode(v.bytes));
}

Value Codec<Base64Bytes>::to_value(const Base64Bytes& v) {
  return Value::string(base64_encode(v.bytes));
}

// `name` goes into the message as given, without quotes or escaping.
std::string untagged_mismatch_message(std::string_view name) {
  return fmt::format("data did not match any variant of untagged enum {}", name);
}

}  // namespace kestrom::contracts::json
