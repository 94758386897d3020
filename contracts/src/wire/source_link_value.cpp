/*
 * Converts SourceLink to and from JSON with a hand-written codec: both of its readings end in
 * provenance_source_value, and both of its writings give kind first and then url if there is one.
 */
#include "kestrom/contracts/wire/source_link_value.hpp"

#include <utility>

namespace kestrom::contracts {

SourceLink source_link_from_value(const json::Value& value) {
  return provenance_source_value(value);
}

Result<SourceLink, json::ReadError> source_link_from_json(std::string_view text) {
  return json::from_json<SourceLink>(text);
}

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

bool Codec<SourceLink>::read(Reader& r, SourceLink& out) {
  // The value is taken off the reader whole because provenance_source_value works on a parsed
  // Value; false comes only from malformed JSON.
  Value whole;
  if (!r.read_value(whole)) return false;
  out = provenance_source_value(whole);
  return true;
}

bool Codec<SourceLink>::from_value(const Value& v, SourceLink& out, std::string&) {
  out = provenance_source_value(v);
  return true;
}

void Codec<SourceLink>::write(Writer& w, const SourceLink& v) {
  w.begin_object();
  w.key("kind");
  w.string(v.kind);
  // An absent url is left out, not written as null; to_value must follow the same rule so that
  // both forms agree.
  if (v.url) {
    w.key("url");
    w.string(*v.url);
  }
  w.end_object();
}

Value Codec<SourceLink>::to_value(const SourceLink& v) {
  Value::Object members;
  members.push_back(Member{"kind", Value::string(v.kind)});
  if (v.url) members.push_back(Member{"url", Value::string(*v.url)});
  return Value::object(std::move(members));
}

}  // namespace kestrom::contracts::json
