// Internal to record.hpp, which includes it at its end: the codecs of every field kind, the
// machinery of field tables and the definitions of the entry points. Nothing here is meant to be
// called directly, except from a `Codec<T>` of one's own (see record.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/texts.hpp"

namespace kestrom::contracts::json {

namespace detail {

template <typename T>
constexpr RecordOptions options_of() {
  if constexpr (requires { Record<T>::options; }) {
    return Record<T>::options;
  } else {
    return {};
  }
}

template <typename T>
constexpr std::size_t field_count = std::remove_cvref_t<decltype(Record<T>::fields)>::size;

template <typename T, std::size_t I>
using FieldMember = typename std::remove_cvref_t<decltype(field_at<I>(Record<T>::fields))>::Member;

template <typename T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(std::index_sequence<I...>) {
  return {field_at<I>(Record<T>::fields).key...};
}
template <typename T>
inline constexpr auto kKeys = keys_of<T>(std::make_index_sequence<field_count<T>>{});

template <typename T, std::size_t I>
constexpr bool defaulted_at() {
  return options_of<T>().defaulted_whole ||
         field_at<I>(Record<T>::fields).presence == Presence::Defaulted;
}

std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
std::string unknown_field_message(std::string_view key, const std::string_view* keys,
                                  std::size_t count);
std::string unknown_variant_message(std::string_view text, const std::string_view* variants,
                                    std::size_t count);

template <typename T>
std::size_t find_key(std::string_view key) {
  constexpr auto& keys = kKeys<T>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return keys.size();
}

// -- text reading of records

template <typename T, std::size_t I>
bool read_field(Reader& r, T& out) {
  return Codec<FieldMember<T, I>>::read(r, out.*(field_at<I>(Record<T>::fields).member));
}

template <typename T, std::size_t... I>
bool read_field_by_index(std::size_t index, Reader& r, T& out, std::index_sequence<I...>) {
  using Fn = bool (*)(Reader&, T&);
  static constexpr Fn table[] = {&read_field<T, I>...};
  return table[index](r, out);
}

template <typename T, std::size_t I>
bool settle_field(Reader& r, const std::array<bool, field_count<T>>& seen) {
  if (seen[I] || defaulted_at<T, I>()) return true;
  if (field_at<I>(Record<T>::fields).presence == Presence::Optional) return true;
  return r.fail_unplaced(missing_field_message(field_at<I>(Record<T>::fields).key));
}

// `tag_key` names the member of an enclosing tagged union, which is no field of the record.
template <typename T, std::size_t... I>
bool read_members(Reader& r, T& out, std::index_sequence<I...> seq, std::string_view tag_key) {
  constexpr std::size_t n = field_count<T>;
  std::array<bool, n> seen{};
  bool first = true;
  std::string_view key;
  for (;;) {
    const int k = r.next_key(first, r.key_scratch(), key);
    if (k < 0) return false;
    if (k == 0) break;
    const std::size_t index = find_key<T>(key);
    if (index == n) {
      if constexpr (options_of<T>().refuse_unknown) {
        if (tag_key.empty() || key != tag_key) {
          return r.fail_unplaced(unknown_field_message(key, kKeys<T>.data(), n));
        }
      }
      if (!r.read_colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen[index]) return r.fail_unplaced(duplicate_field_message(kKeys<T>[index]));
    seen[index] = true;
    if (!r.read_colon()) return false;
    if constexpr (n > 0) {
      if (!read_field_by_index(index, r, out, seq)) return false;
    }
  }
  return (settle_field<T, I>(r, seen) && ...);
}

template <typename T, std::size_t I>
bool read_element(Reader& r, T& out, bool& first, bool& ended) {
  if (!ended) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k > 0) return read_field<T, I>(r, out);
    ended = true;
  }
  if (defaulted_at<T, I>()) return true;
  return r.fail_unplaced(
      json_texts::invalid_length(I, json_texts::record_length(Record<T>::name, field_count<T>)));
}

template <typename T, std::size_t... I>
bool read_elements(Reader& r, T& out, std::index_sequence<I...>) {
  bool first = true;
  bool ended = false;
  return (read_element<T, I>(r, out, first, ended) && ...);
}

// -- reading records from values

template <typename T, std::size_t I>
bool field_from_value(const Value& v, T& out, std::string& error) {
  return Codec<FieldMember<T, I>>::from_value(v, out.*(field_at<I>(Record<T>::fields).member),
                                              error);
}

template <typename T, std::size_t... I>
bool field_from_value_by_index(std::size_t index, const Value& v, T& out, std::string& error,
                               std::index_sequence<I...>) {
  using Fn = bool (*)(const Value&, T&, std::string&);
  static constexpr Fn table[] = {&field_from_value<T, I>...};
  return table[index](v, out, error);
}

template <typename T, std::size_t I>
bool settle_value_field(const std::array<bool, field_count<T>>& seen, std::string& error) {
  if (seen[I] || defaulted_at<T, I>()) return true;
  if (field_at<I>(Record<T>::fields).presence == Presence::Optional) return true;
  error = missing_field_message(field_at<I>(Record<T>::fields).key);
  return false;
}

template <typename T, std::size_t I>
bool element_from_value(const Value::Array& a, T& out, std::string& error) {
  if (I < a.size()) return field_from_value<T, I>(a[I], out, error);
  if (defaulted_at<T, I>()) return true;
  error = json_texts::invalid_length(I, json_texts::record_length(Record<T>::name, field_count<T>));
  return false;
}

template <typename T, std::size_t... I>
bool record_from_value(const Value& v, T& out, std::string& error, std::index_sequence<I...> seq) {
  constexpr std::size_t n = field_count<T>;
  if (v.is_object()) {
    std::array<bool, n> seen{};
    for (const Member& m : v.as_object()) {
      const std::size_t index = find_key<T>(m.name);
      if (index == n) {
        if constexpr (options_of<T>().refuse_unknown) {
          error = unknown_field_message(m.name, kKeys<T>.data(), n);
          return false;
        }
        continue;
      }
      seen[index] = true;
      if constexpr (n > 0) {
        if (!field_from_value_by_index(index, m.value, out, error, seq)) return false;
      }
    }
    return (settle_value_field<T, I>(seen, error) && ...);
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (!(element_from_value<T, I>(a, out, error) && ...)) return false;
    if (a.size() > n) {
      error = json_texts::invalid_length(a.size(), json_texts::kExpectFewerElements);
      return false;
    }
    return true;
  }
  error = invalid_type_message(describe_value(v), json_texts::record_expectation(Record<T>::name));
  return false;
}

// -- writing records

template <typename M>
bool value_is_empty(const M& m) {
  return Codec<M>::is_empty(m);
}

template <typename T, std::size_t I>
void write_field(Writer& w, const T& v) {
  const auto& f = field_at<I>(Record<T>::fields);
  const auto& m = v.*(f.member);
  if (f.omit_empty && value_is_empty(m)) return;
  w.key(f.key);
  Codec<FieldMember<T, I>>::write(w, m);
}

template <typename T, std::size_t I>
void field_to_value(Value::Object& members, const T& v) {
  const auto& f = field_at<I>(Record<T>::fields);
  const auto& m = v.*(f.member);
  if (f.omit_empty && value_is_empty(m)) return;
  members.push_back(Member{std::string(f.key), Codec<FieldMember<T, I>>::to_value(m)});
}

void sort_members(Value::Object& members);

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

// Fits a parsed integer into T, or gives the error text.
template <typename T>
bool integer_fits(const ParsedNumber& n, T& out) {
  if (n.kind == ParsedNumber::Kind::Unsigned) {
    if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(n.u);
    return true;
  }
  if constexpr (std::is_signed_v<T>) {
    if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return false;
    out = static_cast<T>(n.i);
    return true;
  }
  return false;
}

// Parses the text of a number held in a Value the way the text reader would.
bool parse_number_text(std::string_view text, ParsedNumber& out);

}  // namespace detail

// ---- codecs ---------------------------------------------------------------------------------

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out);
  static bool from_value(const Value& v, bool& out, std::string& error);
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Value to_value(bool v) { return Value::boolean(v); }
  static bool is_empty(bool v) { return !v; }
};

template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) struct Codec<T> {
  static bool read(Reader& r, T& out) {
    const int c = r.peek_nonspace();
    if (c == '-' || (c >= '0' && c <= '9')) {
      ParsedNumber n;
      if (!r.read_number(n)) return false;
      return convert(n, out, [&](std::string m) { return r.fail_here(std::move(m)); });
    }
    if (c < 0) return r.fail_peek(json_texts::kEofValue);
    return r.invalid_type(detail::integer_name<T>());
  }
  static bool from_value(const Value& v, T& out, std::string& error) {
    ParsedNumber n;
    if (!v.is_number() || !detail::parse_number_text(v.number(), n)) {
      error = invalid_type_message(describe_value(v), detail::integer_name<T>());
      return false;
    }
    return convert(n, out, [&](std::string m) {
      error = std::move(m);
      return false;
    });
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static Value to_value(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Value::integer(v);
    } else {
      return Value::unsigned_integer(v);
    }
  }
  static bool is_empty(T v) { return v == 0; }

 private:
  template <typename Fail>
  static bool convert(const ParsedNumber& n, T& out, Fail fail) {
    if (n.kind == ParsedNumber::Kind::Float) {
      return fail(invalid_type_message(describe_number(n), detail::integer_name<T>()));
    }
    if (!detail::integer_fits(n, out)) {
      return fail(invalid_value_message(describe_number(n), detail::integer_name<T>()));
    }
    return true;
  }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out);
  static bool from_value(const Value& v, std::string& out, std::string& error);
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Value to_value(const std::string& v) { return Value::string(v); }
  static bool is_empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<std::filesystem::path> {
  static bool read(Reader& r, std::filesystem::path& out);
  static bool from_value(const Value& v, std::filesystem::path& out, std::string& error);
  static void write(Writer& w, const std::filesystem::path& v) { w.string(v.native()); }
  static Value to_value(const std::filesystem::path& v) { return Value::string(v.native()); }
  static bool is_empty(const std::filesystem::path& v) { return v.empty(); }
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& out) { return r.read_value(out); }
  static bool from_value(const Value& v, Value& out, std::string&) {
    out = v;
    return true;
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static Value to_value(const Value& v) { return v; }
  static bool is_empty(const Value& v) { return v.is_null(); }
};

template <>
struct Codec<RawJson> {
  static bool read(Reader& r, RawJson& out);
  static bool from_value(const Value& v, RawJson& out, std::string& error);
  static void write(Writer& w, const RawJson& v) { w.raw(v.text); }
  static Value to_value(const RawJson& v);
  static bool is_empty(const RawJson& v) { return v.text.empty(); }
};

template <typename T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.peek_nonspace() == 'n') {
      r.bump();
      if (!r.read_ident("ull")) return false;
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::read(r, *out);
  }
  static bool from_value(const Value& v, std::optional<T>& out, std::string& error) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<T>::from_value(v, *out, error);
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Value to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Value(); }
  static bool is_empty(const std::optional<T>& v) { return !v.has_value(); }
};

namespace detail {
// Shared reading of JSON arrays into a container: `add(reader)` reads one element.
template <typename Add>
bool read_array(Reader& r, std::string_view expected, Add add) {
  const int c = r.peek_nonspace();
  if (c != '[') {
    if (c < 0) return r.fail_peek(json_texts::kEofValue);
    return r.invalid_type(expected);
  }
  if (!r.enter()) return false;
  r.bump();
  bool first = true;
  bool ok = true;
  for (;;) {
    const int k = r.next_element(first);
    if (k <= 0) {
      ok = k == 0;
      break;
    }
    if (!add(r)) {
      ok = false;
      break;
    }
  }
  r.leave();
  return r.end_array(ok);
}
}  // namespace detail

template <typename T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    return detail::read_array(r, json_texts::kExpectSequence, [&](Reader& rr) {
      out.emplace_back();
      return Codec<T>::read(rr, out.back());
    });
  }
  static bool from_value(const Value& v, std::vector<T>& out, std::string& error) {
    if (!v.is_array()) {
      error = invalid_type_message(describe_value(v), json_texts::kExpectSequence);
      return false;
    }
    out.clear();
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      out.emplace_back();
      if (!Codec<T>::from_value(e, out.back(), error)) return false;
    }
    return true;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static Value to_value(const std::vector<T>& v) {
    Value::Array a;
    a.reserve(v.size());
    for (const T& e : v) a.push_back(Codec<T>::to_value(e));
    return Value::array(std::move(a));
  }
  static bool is_empty(const std::vector<T>& v) { return v.empty(); }
};

template <>
struct Codec<std::set<std::string>> {
  static bool read(Reader& r, std::set<std::string>& out);
  static bool from_value(const Value& v, std::set<std::string>& out, std::string& error);
  static void write(Writer& w, const std::set<std::string>& v);
  static Value to_value(const std::set<std::string>& v);
  static bool is_empty(const std::set<std::string>& v) { return v.empty(); }
};

template <typename V>
struct Codec<std::map<std::string, V>> {
  static bool read(Reader& r, std::map<std::string, V>& out) {
    const int c = r.peek_nonspace();
    if (c != '{') {
      if (c < 0) return r.fail_peek(json_texts::kEofValue);
      return r.invalid_type(json_texts::kExpectMap);
    }
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    bool ok = true;
    std::string_view key;
    for (;;) {
      const int k = r.next_key(first, r.key_scratch(), key);
      if (k <= 0) {
        ok = k == 0;
        break;
      }
      std::string name(key);
      V value{};
      if (!r.read_colon() || !Codec<V>::read(r, value)) {
        ok = false;
        break;
      }
      out.insert_or_assign(std::move(name), std::move(value));
    }
    r.leave();
    return r.end_object(ok);
  }
  static bool from_value(const Value& v, std::map<std::string, V>& out, std::string& error) {
    if (!v.is_object()) {
      error = invalid_type_message(describe_value(v), json_texts::kExpectMap);
      return false;
    }
    out.clear();
    for (const Member& m : v.as_object()) {
      V value{};
      if (!Codec<V>::from_value(m.value, value, error)) return false;
      out.insert_or_assign(m.name, std::move(value));
    }
    return true;
  }
  static void write(Writer& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<V>::write(w, e);
    }
    w.end_object();
  }
  static Value to_value(const std::map<std::string, V>& v) {
    Value::Object members;
    members.reserve(v.size());
    for (const auto& [k, e] : v) members.push_back(Member{k, Codec<V>::to_value(e)});
    return Value::object(std::move(members));
  }
  static bool is_empty(const std::map<std::string, V>& v) { return v.empty(); }
};

template <typename A, typename B>
struct Codec<std::pair<A, B>> {
  static bool read(Reader& r, std::pair<A, B>& out) {
    const int c = r.peek_nonspace();
    if (c != '[') {
      if (c < 0) return r.fail_peek(json_texts::kEofValue);
      return r.invalid_type(json_texts::kExpectPair);
    }
    if (!r.enter()) return false;
    r.bump();
    bool first = true;
    const bool ok = element(r, first, 0, [&] { return Codec<A>::read(r, out.first); }) &&
                    element(r, first, 1, [&] { return Codec<B>::read(r, out.second); });
    r.leave();
    return r.end_array(ok);
  }
  static bool from_value(const Value& v, std::pair<A, B>& out, std::string& error) {
    if (!v.is_array()) {
      error = invalid_type_message(describe_value(v), json_texts::kExpectPair);
      return false;
    }
    const auto& a = v.as_array();
    if (a.size() < 2) {
      error = json_texts::invalid_length(a.size(), json_texts::kExpectPair);
      return false;
    }
    if (a.size() > 2) {
      error = json_texts::invalid_length(a.size(), json_texts::kExpectFewerElements);
      return false;
    }
    return Codec<A>::from_value(a[0], out.first, error) &&
           Codec<B>::from_value(a[1], out.second, error);
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
  static Value to_value(const std::pair<A, B>& v) {
    return Value::array({Codec<A>::to_value(v.first), Codec<B>::to_value(v.second)});
  }
  static bool is_empty(const std::pair<A, B>&) { return false; }

 private:
  template <typename ReadOne>
  static bool element(Reader& r, bool& first, std::size_t index, ReadOne read_one) {
    const int k = r.next_element(first);
    if (k < 0) return false;
    if (k == 0) return r.fail_unplaced(json_texts::invalid_length(index, json_texts::kExpectPair));
    return read_one();
  }
};

template <IsEnum E>
struct Codec<E> {
  static constexpr auto& variants = Enum<E>::variants;

  static constexpr std::array<std::string_view, std::size(Enum<E>::variants)> texts() {
    std::array<std::string_view, std::size(Enum<E>::variants)> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = variants[i].text;
    return t;
  }
  static constexpr auto kTexts = texts();

  static bool lookup(std::string_view text, E& out) {
    for (const auto& v : variants) {
      if (v.text == text) {
        out = v.value;
        return true;
      }
    }
    return false;
  }
  static std::string unknown(std::string_view text) {
    return detail::unknown_variant_message(text, kTexts.data(), kTexts.size());
  }

  static bool read(Reader& r, E& out) {
    const int c = r.peek_nonspace();
    std::string_view text;
    if (c == '"') {
      if (!r.read_string(r.key_scratch(), text)) return false;
      if (!lookup(text, out)) return r.fail_here(unknown(text));
      return true;
    }
    if (c != '{') {
      if (c < 0) return r.fail_peek(json_texts::kEofValue);
      return r.fail_peek(json_texts::kExpectedValue);
    }
    // The object form: one member, a variant text with the value null.
    if (!r.enter()) return false;
    r.bump();
    bool ok = false;
    const int k = r.peek_nonspace();
    if (k == '"') {
      if (r.read_string(r.key_scratch(), text)) {
        if (!lookup(text, out)) {
          r.fail_here(unknown(text));
        } else if (r.read_colon()) {
          if (r.peek_nonspace() == 'n') {
            r.bump();
            ok = r.read_ident("ull");
          } else {
            r.invalid_type(json_texts::kExpectUnit);
          }
        }
      }
    } else if (k < 0) {
      r.fail_peek(json_texts::kEofValue);
    } else {
      r.invalid_type(json_texts::kExpectVariantIdentifier);
    }
    r.leave();
    if (!ok) return false;
    const int end = r.peek_nonspace();
    if (end == '}') {
      r.bump();
      return true;
    }
    if (end < 0) return r.fail_here(json_texts::kEofObject);
    return r.fail_here(json_texts::kExpectedValue);
  }
  static bool from_value(const Value& v, E& out, std::string& error) {
    if (v.is_string()) {
      if (lookup(v.as_string(), out)) return true;
      error = unknown(v.as_string());
      return false;
    }
    if (v.is_object()) {
      const auto& members = v.as_object();
      if (members.size() != 1) {
        error = invalid_value_message(json_texts::kFoundMap, json_texts::kExpectMapWithOneKey);
        return false;
      }
      if (!lookup(members[0].name, out)) {
        error = unknown(members[0].name);
        return false;
      }
      if (!members[0].value.is_null()) {
        error =
            invalid_type_message(describe_value(members[0].value), json_texts::kExpectUnitVariant);
        return false;
      }
      return true;
    }
    error = invalid_type_message(describe_value(v), json_texts::kExpectStringOrMap);
    return false;
  }
  static std::string_view text_of(E e) {
    for (const auto& v : variants) {
      if (v.value == e) return v.text;
    }
    return {};
  }
  static void write(Writer& w, E v) { w.string(text_of(v)); }
  static Value to_value(E v) { return Value::string(std::string(text_of(v))); }
  static bool is_empty(E) { return false; }
};

// The work is done by the function templates of detail below, defined out of line and not inline:
// a record family's header declares them `extern template` for its records and its source
// instantiates them once (KESTROM_JSON_EXTERN_RECORD in record.hpp), so a file that reads or
// writes a record holding other records does not compile theirs again.
namespace detail {
template <typename T>
bool record_read(Reader& r, T& out);
template <typename T>
bool record_read_tagged_object(Reader& r, T& out, std::string_view tag_key);
template <typename T>
bool record_from_whole_value(const Value& v, T& out, std::string& error);
template <typename T>
void record_write(Writer& w, const T& v);
template <typename T>
void record_write_members(Writer& w, const T& v);
template <typename T>
Value record_to_value(const T& v);
}  // namespace detail

template <IsRecord T>
struct Codec<T> {
  static bool read(Reader& r, T& out) { return detail::record_read(r, out); }
  // With the cursor on an object's opening brace: reads the object as this record, where the
  // member `tag_key` is the tag of an enclosing union and is passed over.
  static bool read_tagged_object(Reader& r, T& out, std::string_view tag_key) {
    return detail::record_read_tagged_object(r, out, tag_key);
  }
  static bool from_value(const Value& v, T& out, std::string& error) {
    return detail::record_from_whole_value(v, out, error);
  }
  static void write(Writer& w, const T& v) { detail::record_write(w, v); }
  // The members alone, inside an object the caller has begun.
  static void write_members(Writer& w, const T& v) { detail::record_write_members(w, v); }
  static Value to_value(const T& v) { return detail::record_to_value(v); }
  // A record counts as empty for `.omit_when_empty()` only where it says so.
  static bool is_empty(const T& v) {
    if constexpr (requires { Record<T>::is_empty(v); }) {
      return Record<T>::is_empty(v);
    } else {
      return false;
    }
  }
};

namespace detail {

template <typename T>
using FieldSeq = std::make_index_sequence<field_count<T>>;

template <typename T, std::size_t... I>
void write_fields(Writer& w, const T& v, std::index_sequence<I...>) {
  (write_field<T, I>(w, v), ...);
}

template <typename T, std::size_t... I>
void fields_to_value(Value::Object& members, const T& v, std::index_sequence<I...>) {
  (field_to_value<T, I>(members, v), ...);
}

template <typename T>
bool record_read(Reader& r, T& out) {
  const int c = r.peek_nonspace();
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    const bool ok = read_members(r, out, FieldSeq<T>{}, {});
    r.leave();
    return r.end_object(ok);
  }
  if (c == '[') {
    if (!r.enter()) return false;
    r.bump();
    const bool ok = read_elements(r, out, FieldSeq<T>{});
    r.leave();
    return r.end_array(ok);
  }
  if (c < 0) return r.fail_peek(json_texts::kEofValue);
  return r.invalid_type(json_texts::record_expectation(Record<T>::name));
}

template <typename T>
bool record_read_tagged_object(Reader& r, T& out, std::string_view tag_key) {
  if (!r.enter()) return false;
  r.bump();
  const bool ok = read_members(r, out, FieldSeq<T>{}, tag_key);
  r.leave();
  return r.end_object(ok);
}

template <typename T>
bool record_from_whole_value(const Value& v, T& out, std::string& error) {
  return record_from_value(v, out, error, FieldSeq<T>{});
}

template <typename T>
void record_write(Writer& w, const T& v) {
  w.begin_object();
  write_fields(w, v, FieldSeq<T>{});
  w.end_object();
}

template <typename T>
void record_write_members(Writer& w, const T& v) {
  write_fields(w, v, FieldSeq<T>{});
}

template <typename T>
Value record_to_value(const T& v) {
  Value::Object members;
  members.reserve(field_count<T>);
  fields_to_value(members, v, FieldSeq<T>{});
  sort_members(members);
  return Value::object(std::move(members));
}

}  // namespace detail

template <typename... A>
requires requires { Tagged<std::variant<A...>>::tag; }
struct Codec<std::variant<A...>> {
  using V = std::variant<A...>;
  using Info = Tagged<V>;
  using Seq = std::index_sequence_for<A...>;
  static_assert(std::size(Info::names) == sizeof...(A), "one name per alternative");

  // The object is read in place, as part of the document: its members' faults are placed where
  // they stand and its nesting counts against the document's budget. Faults of the tag itself
  // are placed just after the object.
  static bool read(Reader& r, V& out) {
    if (r.peek_nonspace() != '{') {
      Value v;
      if (!r.read_value(v)) return false;
      return r.fail_here(invalid_type_message(describe_value(v), expectation()));
    }
    // The tag may follow the other members: a copy of the reader looks ahead for it.
    Reader probe = r;
    std::size_t index = 0;
    std::string error;
    if (!find_tag(probe, index, error)) {
      if (probe.failed()) {
        // A fault of the text itself: the reader meets it at its own place.
        Value v;
        if (!r.read_value(v)) return false;
        return r.fail_here(probe.error().message);
      }
      if (!r.skip_value()) return false;
      return r.fail_here(std::move(error));
    }
    return alternative_read(index, r, out, Seq{});
  }
  static bool from_value(const Value& v, V& out, std::string& error) {
    std::size_t index = 0;
    return choose(v, index, error) && alternative_from_value(index, v, out, error, Seq{});
  }
  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          w.begin_object();
          w.key(Info::tag);
          w.string(Info::names[index_of<Alt>(Seq{})]);
          Codec<Alt>::write_members(w, alt);
          w.end_object();
        },
        v);
  }
  static Value to_value(const V& v) {
    return std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          Value out = Codec<Alt>::to_value(alt);
          out.set(std::string(Info::tag),
                  Value::string(std::string(Info::names[index_of<Alt>(Seq{})])));
          detail::sort_members(out.as_object());
          return out;
        },
        v);
  }
  static bool is_empty(const V&) { return false; }

 private:
  template <typename Alt, std::size_t... I>
  static constexpr std::size_t index_of(std::index_sequence<I...>) {
    std::size_t index = 0;
    static_cast<void>(
        ((std::is_same_v<Alt, std::variant_alternative_t<I, V>> ? (index = I, true) : false) ||
         ...));
    return index;
  }

  static std::string expectation() { return json_texts::tagged_expectation(Info::name); }

  static bool index_of_name(std::string_view name, std::size_t& index, std::string& error) {
    for (index = 0; index < std::size(Info::names); ++index) {
      if (Info::names[index] == name) return true;
    }
    error = detail::unknown_variant_message(name, Info::names.data(), std::size(Info::names));
    return false;
  }

  // With the cursor on the opening brace: finds the tag among the object's members, which must
  // appear once and hold a name. Fails with the reader's fault, or with `error` set.
  static bool find_tag(Reader& p, std::size_t& index, std::string& error) {
    p.bump();
    bool first = true;
    bool seen = false;
    std::string name;
    std::string_view key;
    for (;;) {
      const int k = p.next_key(first, p.key_scratch(), key);
      if (k < 0) return false;
      if (k == 0) break;
      const bool is_tag = key == Info::tag;
      if (!p.read_colon()) return false;
      if (!is_tag) {
        if (!p.skip_value()) return false;
        continue;
      }
      if (seen) {
        error = detail::duplicate_field_message(Info::tag);
        return false;
      }
      seen = true;
      if (p.peek_nonspace() != '"') {
        Value v;
        if (!p.read_value(v)) return false;
        error = invalid_type_message(describe_value(v), json_texts::kExpectVariantIdentifier);
        return false;
      }
      if (!p.read_string(name)) return false;
    }
    if (!seen) {
      error = detail::missing_field_message(Info::tag);
      return false;
    }
    return index_of_name(name, index, error);
  }

  template <std::size_t I>
  static bool one_read(Reader& r, V& out) {
    auto& alt = out.template emplace<I>();
    return Codec<std::variant_alternative_t<I, V>>::read_tagged_object(r, alt, Info::tag);
  }

  template <std::size_t... I>
  static bool alternative_read(std::size_t index, Reader& r, V& out, std::index_sequence<I...>) {
    using Fn = bool (*)(Reader&, V&);
    static constexpr Fn table[] = {&one_read<I>...};
    return table[index](r, out);
  }

  static bool choose(const Value& v, std::size_t& index, std::string& error) {
    if (!v.is_object()) {
      error = invalid_type_message(describe_value(v), expectation());
      return false;
    }
    const Value* tag = v.find(Info::tag);
    if (tag == nullptr) {
      error = detail::missing_field_message(Info::tag);
      return false;
    }
    if (!tag->is_string()) {
      error = invalid_type_message(describe_value(*tag), json_texts::kExpectVariantIdentifier);
      return false;
    }
    return index_of_name(tag->as_string(), index, error);
  }

  template <std::size_t I>
  static bool one_from_value(const Value& v, V& out, std::string& error) {
    // The alternative's record reads the members other than the tag.
    Value::Object rest;
    rest.reserve(v.as_object().size());
    for (const Member& m : v.as_object()) {
      if (m.name != Info::tag) rest.push_back(m);
    }
    auto& alt = out.template emplace<I>();
    return Codec<std::variant_alternative_t<I, V>>::from_value(Value::object(std::move(rest)), alt,
                                                               error);
  }

  template <std::size_t... I>
  static bool alternative_from_value(std::size_t index, const Value& v, V& out, std::string& error,
                                     std::index_sequence<I...>) {
    using Fn = bool (*)(const Value&, V&, std::string&);
    static constexpr Fn table[] = {&one_from_value<I>...};
    return table[index](v, out, error);
  }
};

// ---- entry point definitions ----------------------------------------------------------------

template <typename T>
Result<T, ReadError> from_json(std::string_view text) {
  Reader r(text);
  T out{};
  if (!Codec<T>::read(r, out) || !r.end_document()) return unexpected(r.error());
  return out;
}

template <typename T>
Result<T, ReadError> from_value(const Value& v) {
  T out{};
  std::string error;
  if (!Codec<T>::from_value(v, out, error)) return unexpected(ReadError{std::move(error)});
  return out;
}

template <typename T>
std::string to_json(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

template <typename T>
std::string to_json_indented(const T& v) {
  std::string out;
  Writer w(out, Writer::Style::Indented);
  Codec<T>::write(w, v);
  return out;
}

template <typename T>
Value to_value(const T& v) {
  return Codec<T>::to_value(v);
}

}  // namespace kestrom::contracts::json
