/*
 * Builds the wording of JSON reading errors, each function filling one fixed sentence and
 * returning it as a new string that owns its text. The pieces nest: a phrase for what was found
 * and one for what was expected go into a sentence about type, value or length, which can then be
 * given its place in the text. Arguments go in exactly as passed, and braces inside them are not
 * read as format fields. No state is kept between calls.
 */
#include "kestrom/contracts/json/texts.hpp"

#include <fmt/format.h>

namespace kestrom::contracts::json_texts {

// The quotes are added here but nothing inside them is escaped, so the caller passes text already
// escaped: a raw `a"b` would give `string "a"b"`.
std::string found_string(std::string_view escaped) {
  return fmt::format("string \"{text}\"", fmt::arg("text", escaped));
}

std::string placed_error(std::string_view message, std::size_t line, std::size_t column) {
  return fmt::format("{message} at line {line} column {column}", fmt::arg("message", message),
                     fmt::arg("line", line), fmt::arg("column", column));
}

// Taking the digits as text lets an integer too large for any machine type appear in full.
std::string found_integer(std::string_view digits) {
  return fmt::format("integer `{digits}`", fmt::arg("digits", digits));
}

std::string found_float(std::string_view text) {
  return fmt::format("floating point `{text}`", fmt::arg("text", text));
}

std::string found_number(std::string_view text) {
  return fmt::format("number `{text}`", fmt::arg("text", text));
}

// For example, `found_integer("7")` with "a string" gives "invalid type: integer `7`, expected a
// string".
std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {found}, expected {expected}", fmt::arg("found", found),
                     fmt::arg("expected", expected));
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {found}, expected {expected}", fmt::arg("found", found),
                     fmt::arg("expected", expected));
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{key}`", fmt::arg("key", key));
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{key}`", fmt::arg("key", key));
}

// `expected` is a finished phrase, put in without backticks; an empty one would leave the sentence
// hanging after "expected".
std::string unknown_field(std::string_view key, std::string_view expected) {
  return fmt::format("unknown field `{key}`, expected {expected}", fmt::arg("key", key),
                     fmt::arg("expected", expected));
}

std::string unknown_field_of_none(std::string_view key) {
  return fmt::format("unknown field `{key}`, there are no fields", fmt::arg("key", key));
}

std::string unknown_variant(std::string_view text, std::string_view expected) {
  return fmt::format("unknown variant `{text}`, expected {expected}", fmt::arg("text", text),
                     fmt::arg("expected", expected));
}

std::string unknown_variant_of_none(std::string_view text) {
  return fmt::format("unknown variant `{text}`, there are no variants", fmt::arg("text", text));
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {length}, expected {expected}", fmt::arg("length", length),
                     fmt::arg("expected", expected));
}

std::string record_expectation(std::string_view name) {
  return fmt::format("struct {name}", fmt::arg("name", name));
}

std::string record_length(std::string_view name, std::size_t count) {
  // Only 1 takes the singular; a count of 0 reads "with 0 elements".
  if (count == 1) return fmt::format("struct {name} with 1 element", fmt::arg("name", name));
  return fmt::format("struct {name} with {count} elements", fmt::arg("name", name),
                     fmt::arg("count", count));
}

std::string tagged_expectation(std::string_view name) {
  return fmt::format("internally tagged enum {name}", fmt::arg("name", name));
}

std::string malformed_json(std::string_view kind) {
  return fmt::format("malformed JSON: {kind}", fmt::arg("kind", kind));
}

std::string response_shape(std::string_view read_error) {
  return fmt::format("response shape: {read_error}", fmt::arg("read_error", read_error));
}

}  // namespace kestrom::contracts::json_texts
