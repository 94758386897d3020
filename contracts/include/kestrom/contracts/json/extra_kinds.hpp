// Two field kinds beside those of record.hpp: bytes held as canonical Base64 text, and untagged
// choices of forms that fail with one fixed message.
//
//   struct Response { std::uint16_t status; json::Base64Bytes body; };   // "body":"QQ=="
//
//   template <>
//   struct kestrom::contracts::json::Codec<Renewals> {
//     static bool read(Reader& r, Renewals& out) {
//       return read_untagged(r, "Renewals", [&](std::string_view raw, const Value& v) {...});
//     }
//     ...
//   };
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts::json {

// Bytes, written as padded standard Base64; reading refuses any text that is not the canonical
// encoding of its bytes.
struct Base64Bytes {
  std::string bytes;
  friend bool operator==(const Base64Bytes&, const Base64Bytes&) = default;
};

// "invalid value: ..., expected canonical padded Base64": the refusal of a non-canonical text.
std::string base64_refusal_message();

template <>
struct Codec<Base64Bytes> {
  static bool read(Reader& r, Base64Bytes& out);
  static bool from_value(const Value& v, Base64Bytes& out, std::string& error);
  static void write(Writer& w, const Base64Bytes& v);
  static Value to_value(const Base64Bytes& v);
  static bool is_empty(const Base64Bytes& v) { return v.bytes.empty(); }
};

// "data did not match any variant of untagged enum {name}".
std::string untagged_mismatch_message(std::string_view name);

// Reads one whole value and lets `choose(raw_text, value)` try the forms in order; when it
// returns false, the read fails with the untagged mismatch message alone (the error of the last
// form tried is not reported), placed where the enclosing object or array ends. The raw text
// lets a form be read again as text, so that a key repeated inside it is still refused.
template <typename Choose>
bool read_untagged(Reader& r, std::string_view name, Choose choose) {
  std::string_view raw;
  if (!r.read_raw(raw)) return false;
  auto value = value_from_json(raw);
  if (!value || !choose(raw, *value)) return r.fail_unplaced(untagged_mismatch_message(name));
  return true;
}

}  // namespace kestrom::contracts::json
