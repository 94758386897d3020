/*
 * Turns JSON text or parsed Value trees into bools, strings, paths, raw JSON and string sets, and
 * words the errors when input does not fit. The codecs' read functions pull from a Reader, which
 * carries the failure, while from_value functions take a finished Value and put any message in the
 * caller's string. Both signal failure by returning false, after which the output must not be
 * relied on. The message helpers share one_of for listing accepted names, and describe_value words
 * what was found instead.
 */
#include "kestrom/contracts/json/record.hpp"

#include "kestrom/contracts/json/texts.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrom::contracts::json {

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return json_texts::invalid_type(found, expected);
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  return json_texts::invalid_value(found, expected);
}

// Needs count of at least 1: with 0 the result would be a bare "one of ", so callers handle the
// empty list first. Names a, b, c give "one of `a`, `b`, `c`", while two names are joined by "or".
std::string one_of(const std::string_view* names, std::size_t count) {
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string describe_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return json_texts::kFoundNull;
    case Value::Kind::Bool:
      return v.as_bool() ? json_texts::kFoundTrue : json_texts::kFoundFalse;
    case Value::Kind::Number: {
      ParsedNumber n;
      // Number text that does not parse as a whole is quoted as it stands, so a message can still
      // be made.
      if (detail::parse_number_text(v.number(), n)) return describe_number(n);
      return json_texts::found_number(v.number());
    }
    case Value::Kind::String:
      return describe_string(v.as_string());
    case Value::Kind::Array:
      return json_texts::kFoundSequence;
    case Value::Kind::Object:
      return json_texts::kFoundMap;
  }
  return json_texts::kFoundValue;
}

Result<Value, ReadError> value_from_json(std::string_view text) {
  {
    Value out;
    // A failure here is dropped, not reported. The second reading starts again from the first
    // byte, and its outcome, value or error, is the one the caller gets.
    if (Reader(text).read_document_indexed(out)) return out;
  }
  // The text holds something the indexed reading leaves to this one: an error to place.
  Reader r(text);
  Value out;
  // end_document must also succeed, so a complete value followed by stray content, as in `1 2`, is
  // an error.
  if (!r.read_value(out) || !r.end_document()) return unexpected(r.error());
  return out;
}

namespace detail {

std::string missing_field_message(std::string_view key) { return json_texts::missing_field(key); }

std::string duplicate_field_message(std::string_view key) {
  return json_texts::duplicate_field(key);
}

std::string unknown_field_message(std::string_view key, const std::string_view* keys,
                                  std::size_t count) {
  if (count == 0) return json_texts::unknown_field_of_none(key);
  return json_texts::unknown_field(key, one_of(keys, count));
}

std::string unknown_variant_message(std::string_view text, const std::string_view* variants,
                                    std::size_t count) {
  if (count == 0) return json_texts::unknown_variant_of_none(text);
  return json_texts::unknown_variant(text, one_of(variants, count));
}

// Orders by name; the stable sort keeps members with equal names in their original relative order.
void sort_members(Value::Object& members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
}

bool parse_number_text(std::string_view text, ParsedNumber& out) {
  Reader r(text);
  const int c = r.peek();
  // Checked before reading so that leading whitespace or another kind of value is turned down at
  // once.
  if (c != '-' && (c < '0' || c > '9')) return false;
  // at_end makes the number span the whole text: `12` passes, `12 ` does not.
  return r.read_number(out) && r.at_end();
}

}  // namespace detail

// ---- codecs ---------------------------------------------------------------------------------

bool Codec<bool>::read(Reader& r, bool& out) {
  const int c = r.peek_nonspace();
  if (c == 't') {
    // The first letter picks the literal and is consumed here, so read_ident has only the rest to
    // match. The output is set before that match, so it counts only if true is returned.
    r.bump();
    out = true;
    return r.read_ident("rue");
  }
  if (c == 'f') {
    r.bump();
    out = false;
    return r.read_ident("alse");
  }
  if (c < 0) return r.fail_peek(json_texts::kEofValue);
  return r.invalid_type(json_texts::kExpectBoolean);
}

bool Codec<bool>::from_value(const Value& v, bool& out, std::string& error) {
  if (!v.is_bool()) {
    error = invalid_type_message(describe_value(v), json_texts::kExpectBoolean);
    return false;
  }
  out = v.as_bool();
  return true;
}

namespace {
// Shared by the string and path codecs, which differ only in the expectation named when the next
// value is not a string.
bool read_text(Reader& r, std::string& out, std::string_view expected) {
  const int c = r.peek_nonspace();
  if (c == '"') return r.read_string(out);
  if (c < 0) return r.fail_peek(json_texts::kEofValue);
  return r.invalid_type(expected);
}
}  // namespace

bool Codec<std::string>::read(Reader& r, std::string& out) {
  return read_text(r, out, json_texts::kExpectString);
}

bool Codec<std::string>::from_value(const Value& v, std::string& out, std::string& error) {
  if (!v.is_string()) {
    error = invalid_type_message(describe_value(v), json_texts::kExpectString);
    return false;
  }
  out = v.as_string();
  return true;
}

bool Codec<std::filesystem::path>::read(Reader& r, std::filesystem::path& out) {
  std::string text;
  if (!read_text(r, text, json_texts::kExpectPath)) return false;
  out = std::move(text);
  return true;
}

bool Codec<std::filesystem::path>::from_value(const Value& v, std::filesystem::path& out,
                                              std::string& error) {
  if (!v.is_string()) {
    error = invalid_type_message(describe_value(v), json_texts::kExpectPath);
    return false;
  }
  out = v.as_string();
  return true;
}

bool Codec<RawJson>::read(Reader& r, RawJson& out) {
  std::string_view raw;
  if (!r.read_raw(raw)) return false;
  // Copies the bytes, so the result does not depend on the buffer behind the view.
  out.text.assign(raw.data(), raw.size());
  return true;
}

bool Codec<RawJson>::from_value(const Value& v, RawJson& out, std::string&) {
  // The text is written afresh from the tree, so spacing in the original input is not carried over
  // as it is by read. This conversion never reports an error.
  out.text = to_json(v);
  return true;
}

Value Codec<RawJson>::to_value(const RawJson& v) {
  auto parsed = value_from_json(v.text);
  // There is no error channel here: text that does not parse becomes a default Value.
  return parsed ? std::move(parsed).value() : Value();
}

bool Codec<std::set<std::string>>::read(Reader& r, std::set<std::string>& out) {
  return detail::read_array(r, json_texts::kExpectSequence, [&](Reader& rr) {
    std::string text;
    if (!Codec<std::string>::read(rr, text)) return false;
    // Repeats collapse without an error: `["b","a","b"]` adds just a and b.
    out.insert(std::move(text));
    return true;
  });
}

bool Codec<std::set<std::string>>::from_value(const Value& v, std::set<std::string>& out,
                                              std::string& error) {
  if (!v.is_array()) {
    error = invalid_type_message(describe_value(v), json_texts::kExpectSequence);
    return false;
  }
  out.clear();
  for (const Value& e : v.as_array()) {
    std::string text;
    // The first element that is not a string ends the conversion with that element's message,
    // leaving the earlier ones in the set.
    if (!Codec<std::string>::from_value(e, text, error)) return false;
    out.insert(std::move(text));
  }
  return true;
}

void Codec<std::set<std::string>>::write(Writer& w, const std::set<std::string>& v) {
  w.begin_array();
  // The set iterates in sorted order, so equal sets are written alike whatever order they were
  // filled in.
  for (const std::string& e : v) w.string(e);
  w.end_array();
}

Value Codec<std::set<std::string>>::to_value(const std::set<std::string>& v) {
  Value::Array a;
  a.reserve(v.size());
  for (const std::string& e : v) a.push_back(Value::string(e));
  return Value::array(std::move(a));
}

}  // namespace kestrom::contracts::json
