// The desktop's own JSON values: objects are sorted maps, so everything written goes out compact
// with members in ascending byte order of their names, as the host expects of its clients.
// Numbers keep the text they were read with: a host result passes through unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop {

class Json {
 public:
  struct Number {
    std::string text;
    friend bool operator==(const Number&, const Number&) = default;
  };
  using Array = std::vector<Json>;
  using Object = std::map<std::string, Json, std::less<>>;

  Json() = default;
  static Json boolean(bool value);
  static Json string(std::string value);
  static Json integer(std::int64_t value);
  static Json unsigned_integer(std::uint64_t value);
  // A number from its JSON text, which the caller has checked.
  static Json number_text(std::string text);
  static Json array(Array items = {});
  static Json object(Object members = {});

  bool is_null() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_bool() const { return std::holds_alternative<bool>(value_); }
  bool is_number() const { return std::holds_alternative<Number>(value_); }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  bool is_array() const { return std::holds_alternative<Array>(value_); }
  bool is_object() const { return std::holds_alternative<Object>(value_); }

  // True only for the JSON value true.
  bool is_true() const { return is_bool() && std::get<bool>(value_); }
  bool as_bool() const { return std::get<bool>(value_); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  const Number& as_number() const { return std::get<Number>(value_); }
  const Array& as_array() const { return std::get<Array>(value_); }
  Array& as_array() { return std::get<Array>(value_); }
  const Object& as_object() const { return std::get<Object>(value_); }
  Object& as_object() { return std::get<Object>(value_); }
  // A number written as a non-negative integer (no fraction, no exponent) that fits 64 bits.
  std::optional<std::uint64_t> as_u64() const;

  // A member of an object; null for a missing member or a value that is not an object.
  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);
  // Sets a member of an object (a null value becomes an empty object first).
  void set(std::string key, Json value);
  // The text of a string member, or none.
  std::optional<std::string> string_at(std::string_view key) const;

  friend bool operator==(const Json&, const Json&) = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> value_;
};

// Compact JSON text.
std::string json_write(const Json& value);
// One JSON value and nothing but white space around it; the error is the parser's message.
Result<Json, std::string> json_parse(std::string_view text);

}  // namespace kestrom::desktop
