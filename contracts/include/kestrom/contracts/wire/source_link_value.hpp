// Reading the free "link" value of skill records into a SourceLink.
//
// The value may be of any JSON kind; it is taken whole and normalised, so a link that says
// nothing usable never makes a record unreadable. Null is the caller's business (the records hold
// `std::optional<SourceLink>`, and null gives none).
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/source_link.hpp"

namespace kestrom::contracts {

SourceLink source_link_from_value(const json::Value& value);
// Fails only when the text is not one well-formed JSON value.
Result<SourceLink, json::ReadError> source_link_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

// A SourceLink field: read from any value, written as {"kind":..,"url":..} without a url when it
// has none, which reads back as the same link.
template <>
struct Codec<SourceLink> {
  static bool read(Reader& r, SourceLink& out);
  static bool from_value(const Value& v, SourceLink& out, std::string& error);
  static void write(Writer& w, const SourceLink& v);
  static Value to_value(const SourceLink& v);
  static bool is_empty(const SourceLink&) { return false; }
};

}  // namespace kestrom::contracts::json
