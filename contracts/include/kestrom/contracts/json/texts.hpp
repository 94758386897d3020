// The fixed texts of the JSON toolkit: the syntax faults, the expectations and found-value
// descriptions of type errors, and the whole messages built from them. The record codecs are
// templates, so these are visible to every includer; nothing outside the toolkit uses them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrom::contracts::json_texts {

// ---- faults of the text ---------------------------------------------------------------------
inline constexpr char kEofList[] = "EOF while parsing a list";
inline constexpr char kEofObject[] = "EOF while parsing an object";
inline constexpr char kEofString[] = "EOF while parsing a string";
inline constexpr char kEofValue[] = "EOF while parsing a value";
inline constexpr char kExpectedColon[] = "expected `:`";
inline constexpr char kExpectedCommaOrBracket[] = "expected `,` or `]`";
inline constexpr char kExpectedCommaOrBrace[] = "expected `,` or `}`";
inline constexpr char kExpectedIdent[] = "expected ident";
inline constexpr char kExpectedValue[] = "expected value";
inline constexpr char kInvalidEscape[] = "invalid escape";
inline constexpr char kInvalidNumber[] = "invalid number";
inline constexpr char kNumberOutOfRange[] = "number out of range";
inline constexpr char kInvalidCodePoint[] = "invalid unicode code point";
inline constexpr char kControlCharacter[] =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr char kKeyMustBeString[] = "key must be a string";
inline constexpr char kLoneSurrogate[] = "lone leading surrogate in hex escape";
inline constexpr char kTrailingComma[] = "trailing comma";
inline constexpr char kTrailingCharacters[] = "trailing characters";
inline constexpr char kUnexpectedEndOfHexEscape[] = "unexpected end of hex escape";
inline constexpr char kRecursionLimit[] = "recursion limit exceeded";

// ---- what a field kind expects ("invalid type: ..., expected {}") -----------------------------
inline constexpr char kExpectString[] = "a string";
inline constexpr char kExpectPath[] = "path string";
inline constexpr char kExpectBoolean[] = "a boolean";
inline constexpr char kExpectSequence[] = "a sequence";
inline constexpr char kExpectMap[] = "a map";
inline constexpr char kExpectPair[] = "a tuple of size 2";
inline constexpr char kExpectUnit[] = "unit";
inline constexpr char kExpectUnitVariant[] = "unit variant";
inline constexpr char kExpectVariantIdentifier[] = "variant identifier";
inline constexpr char kExpectStringOrMap[] = "string or map";
inline constexpr char kExpectMapWithOneKey[] = "map with a single key";
inline constexpr char kExpectFewerElements[] = "fewer elements in array";

// ---- how a found value is named -------------------------------------------------------------
inline constexpr char kFoundNull[] = "null";
inline constexpr char kFoundTrue[] = "boolean `true`";
inline constexpr char kFoundFalse[] = "boolean `false`";
inline constexpr char kFoundSequence[] = "sequence";
inline constexpr char kFoundMap[] = "map";
inline constexpr char kFoundValue[] = "value";
// "string \"{text}\"", the text already escaped for display.
std::string found_string(std::string_view escaped);
std::string found_integer(std::string_view digits);
std::string found_float(std::string_view text);
// Any other number text held by a value.
std::string found_number(std::string_view text);

// ---- whole messages -------------------------------------------------------------------------
// A read error's display text: "{message} at line {line} column {column}".
std::string placed_error(std::string_view message, std::size_t line, std::size_t column);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// `expected` is a list such as "`a` or `b`"; without fields the message says so.
std::string unknown_field(std::string_view key, std::string_view expected);
std::string unknown_field_of_none(std::string_view key);
std::string unknown_variant(std::string_view text, std::string_view expected);
std::string unknown_variant_of_none(std::string_view text);
std::string invalid_length(std::size_t length, std::string_view expected);
// "struct {name}" and "struct {name} with {count} elements" (one element: "element").
std::string record_expectation(std::string_view name);
std::string record_length(std::string_view name, std::size_t count);
std::string tagged_expectation(std::string_view name);

// ---- the strict gate of hosted answers ------------------------------------------------------
inline constexpr char kStrictMissingValue[] = "missing value";
inline constexpr char kStrictNestingTooDeep[] = "nesting too deep";
inline constexpr char kStrictUnexpectedToken[] = "unexpected token";
inline constexpr char kStrictDuplicateKey[] = "duplicate key";
inline constexpr char kStrictUnsupportedLiteral[] = "unsupported literal";
inline constexpr char kStrictUnterminatedString[] = "unterminated string";
inline constexpr char kStrictString[] = "string";
inline constexpr char kNotBoundedUtf8[] = "response is not bounded UTF-8";
inline constexpr char kTrailingData[] = "trailing data after JSON";
// "malformed JSON: {kind}", the kind's text inserted.
std::string malformed_json(std::string_view kind);
// A hosted answer the gate let through that is not the expected record.
std::string response_shape(std::string_view read_error);

}  // namespace kestrom::contracts::json_texts
