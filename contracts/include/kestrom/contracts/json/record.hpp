// Declarative JSON records: declare a record once as a field table and get its text reader, its
// parsed-value reader, its compact and indented writers and its JSON-value form.
//
// How to declare a record:
//
//   struct Metadata {
//     std::string name;
//     std::optional<std::string> summary;
//     std::vector<std::string> tags;
//     std::optional<std::int64_t> pinned;
//   };
//
//   template <>
//   struct kestrom::contracts::json::Record<Metadata> {
//     static constexpr std::string_view name = "Metadata";       // "struct Metadata" in errors
//     static constexpr auto fields = FieldTable{
//         required("name", &Metadata::name),
//         optional("summary", &Metadata::summary),                 // must be a std::optional
//         defaulted("tags", &Metadata::tags).omit_when_empty(),    // left out when empty
//         defaulted("pinned", &Metadata::pinned),                  // "defaulted to none"
//     };
//     // Optional: static constexpr RecordOptions options{.refuse_unknown = true};
//     //           static constexpr RecordOptions options{.defaulted_whole = true};
//   };
//
//   Result<Metadata, ReadError> metadata_from_json(std::string_view text) {
//     return json::from_json<Metadata>(text);
//   }
//   Result<Metadata, ReadError> metadata_from_value(const Value& v) {
//     return json::from_value<Metadata>(v);
//   }
//   std::string text = json::to_json(metadata);   // members in declaration order
//   Value value = json::to_value(metadata);       // members in ascending byte order
//
// Presence of a field:
//   required   the key must be present (an array-form element too); null only where the kind
//              takes null (a free `Value`, a std::optional member).
//   optional   the member is a std::optional: an absent key or null gives none; in the array form
//              the element must still be there (null or a value).
//   defaulted  an absent key (or array elements left off the end) leaves the member as the
//              record's default-constructed value (set the default with a member initialiser);
//              null is refused unless the member is a std::optional ("defaulted to none").
// `.omit_when_empty()` makes the writers leave the key out when the value is none, false, zero
// or empty; otherwise an absent optional is written as null.
//
// Record options: `refuse_unknown` fails on a key the record does not know ("unknown field");
// `defaulted_whole` makes every field defaulted, so `{}` and `[]` give the default record.
// The record type must be default-constructible. A record that a holder leaves out when it is
// empty says when it is: `static bool is_empty(const T&)` in its `Record<T>`.
//
// Field kinds follow from the member type: bool; std::int8_t..std::int64_t and
// std::uint8_t..std::uint64_t (range-checked, named "i64", "u16", ... in errors); std::string
// (text); std::filesystem::path (path); std::vector<T> (list); std::set<std::string> (set of
// texts, sorted, duplicates collapse); std::map<std::string, T> (map, a repeated key keeps the
// later value, written sorted); std::pair<A, B> (a two-element array); std::optional<T>;
// another record; an enumeration with an `Enum<E>` specialisation; `Value` (any JSON value);
// `RawJson` (the exact source text of any value); a std::variant of records with a `Tagged`
// specialisation (an object tagged by one member, such as "step"; see below). A kind of your own:
// specialise `Codec<T>` with the five static members that the codecs below have
// (`read_via_value` helps one that reads a parsed value first).
//
// Enumerations:
//
//   enum class CleanupReason { Manual, DeletedRemotely };
//   template <>
//   struct kestrom::contracts::json::Enum<CleanupReason> {
//     static constexpr std::array variants{
//         variant_text(CleanupReason::Manual, "manual"),
//         variant_text(CleanupReason::DeletedRemotely, "deleted_remotely")};
//   };
//
// An enumeration reads from a string holding a variant text, or from an object with one member
// whose key is a variant text and whose value is null; it is written as the string.
//
// Compiled once: a record family's header says, after each `Record<T>`,
//
//   KESTROM_JSON_EXTERN_RECORD(Metadata);
//
// and its source file, inside namespace kestrom::contracts::json,
//
//   KESTROM_JSON_INSTANTIATE_RECORD(Metadata);
//
// so the reader and writers of a record are compiled in that one file, however many files read
// it or hold it in their own records.
//
// Input may be TEXT or bytes (a BLOB): every string is checked to be UTF-8 either way.
//
// Both rule sets (hosted-service records and stored records) are read by the same code: they
// agree on everything this reader decides. A hosted answer first passes `response_json_check`
// (strict.hpp); `decode_response<T>` does both steps.
#pragma once

#include <array>
#include <concepts>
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

#include "kestrom/contracts/json/error.hpp"
#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::contracts::json {

// ---- declarations ---------------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <typename C, typename M>
struct Field {
  using Class = C;
  using Member = M;
  std::string_view key;
  M C::*member;
  Presence presence;
  bool omit_empty = false;

  constexpr Field omit_when_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename C, typename M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return {key, member, Presence::Required};
}
template <typename C, typename M>
constexpr Field<C, M> optional(std::string_view key, M C::*member) {
  static_assert(IsOptional<M>::value, "an optional field must be a std::optional member");
  return {key, member, Presence::Optional};
}
template <typename C, typename M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member) {
  return {key, member, Presence::Defaulted};
}

// A record's field table: `FieldTable{required(...), ...}`, read with `field_at<I>(table)`.
// A std::tuple would serve, but each table instantiated the constraint checks of all its
// constructors: the tables took about a twelfth of the libraries' compile time in the sanitizer
// build. This class of one slot per field asks for nothing.
namespace detail {
template <std::size_t I, typename F>
struct FieldSlot {
  F field;
};
template <typename Indices, typename... F>
struct FieldSlots;
template <std::size_t... I, typename... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};
template <std::size_t I, typename F>
constexpr const F& field_slot(const FieldSlot<I, F>& slot) {
  return slot.field;
}
}  // namespace detail

template <typename... F>
struct FieldTable : detail::FieldSlots<std::index_sequence_for<F...>, F...> {
  static constexpr std::size_t size = sizeof...(F);
  // A constructor rather than brace elision into the slots, which clang warns about.
  constexpr FieldTable(F... fields)
      : detail::FieldSlots<std::index_sequence_for<F...>, F...>{{fields}...} {}
};

template <std::size_t I, typename Table>
constexpr const auto& field_at(const Table& table) {
  return detail::field_slot<I>(table);
}

namespace detail {
template <typename Fn, typename Table, std::size_t... I>
constexpr decltype(auto) field_table_apply_at(Fn&& fn, const Table& table,
                                              std::index_sequence<I...>) {
  return std::forward<Fn>(fn)(field_slot<I>(table)...);
}
}  // namespace detail

// Calls `fn` with every field of the table, in declaration order.
template <typename Fn, typename... F>
constexpr decltype(auto) field_table_apply(Fn&& fn, const FieldTable<F...>& table) {
  return detail::field_table_apply_at(std::forward<Fn>(fn), table, std::index_sequence_for<F...>{});
}

struct RecordOptions {
  bool refuse_unknown = false;
  bool defaulted_whole = false;
};

// Specialise with `name` and `fields` (see the top of this file).
template <typename T>
struct Record;

// Specialise with `variants` (see the top of this file).
template <typename E>
struct Enum;

template <typename E>
struct EnumVariant {
  E value;
  std::string_view text;
};
template <typename E>
constexpr EnumVariant<E> variant_text(E value, std::string_view text) {
  return {value, text};
}

// The exact source text of one JSON value, kept uninterpreted (the manifest's "size").
struct RawJson {
  std::string text;
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

// Converts values of T; specialised below for every field kind.
//   static bool read(Reader&, T& out);                                  from text
//   static bool from_value(const Value&, T& out, std::string& error);   from a parsed value
//   static void write(Writer&, const T&);
//   static Value to_value(const T&);
//   static bool is_empty(const T&);                                     for omit_when_empty
template <typename T>
struct Codec;

template <typename T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <typename T>
concept IsEnum = std::is_enum_v<T> && requires {
  Enum<T>::variants;
};

// ---- entry points ---------------------------------------------------------------------------

// Reads a whole document: the value, then nothing but whitespace.
template <typename T>
Result<T, ReadError> from_json(std::string_view text);
// Reads from an already parsed value; errors carry no place.
template <typename T>
Result<T, ReadError> from_value(const Value& v);
template <typename T>
std::string to_json(const T& v);
template <typename T>
std::string to_json_indented(const T& v);
template <typename T>
Value to_value(const T& v);

// Reads a free JSON value from a whole document.
Result<Value, ReadError> value_from_json(std::string_view text);

// Message helpers shared by the codecs.
std::string describe_value(const Value& v);
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);

// ---- internally tagged unions --------------------------------------------------------------

// A std::variant of records written as one object whose member `tag` names the alternative:
//
//   using Step = std::variant<CreateDir, Rename>;
//   template <>
//   struct kestrom::contracts::json::Tagged<Step> {
//     static constexpr std::string_view name = "Step";         // "internally tagged enum Step"
//     static constexpr std::string_view tag = "step";
//     // One name per alternative, in order; the size is deduced, so a missing name fails to
//     // compile.
//     static constexpr auto names = std::to_array<std::string_view>({"createDir", "rename"});
//   };
//
// Reading: the tag may stand anywhere in the object; the other members are read in place as the
// named record (its unknown keys skipped, or refused if it says so), so their faults are placed
// where they stand and their nesting counts against the document's budget. Writing: the tag
// first, then the record's members in declaration order.
template <typename V>
struct Tagged;

// For a `Codec<T>` of your own that reads a whole parsed value first (an untagged choice of
// forms, say): reads one value, then `convert(value, out, error)`; a conversion error is placed
// where the enclosing object or array ends.
template <typename T, typename Convert>
bool read_via_value(Reader& r, T& out, Convert convert) {
  Value v;
  if (!r.read_value(v)) return false;
  std::string error;
  if (!convert(v, out, error)) return r.fail_unplaced(std::move(error));
  return true;
}

}  // namespace kestrom::contracts::json

// The codecs of every field kind and the definitions of the entry points above.
#include "kestrom/contracts/json/record_internal.hpp"

// Inside namespace kestrom::contracts::json (see "Compiled once" above).
#define KESTROM_JSON_RECORD_FUNCTIONS(prefix, T)                                            \
  prefix template bool detail::record_read<T>(Reader&, T&);                                 \
  prefix template bool detail::record_read_tagged_object<T>(Reader&, T&, std::string_view); \
  prefix template bool detail::record_from_whole_value<T>(const Value&, T&, std::string&);  \
  prefix template void detail::record_write<T>(Writer&, const T&);                          \
  prefix template void detail::record_write_members<T>(Writer&, const T&);                  \
  prefix template Value detail::record_to_value<T>(const T&)
#define KESTROM_JSON_EXTERN_RECORD(T) KESTROM_JSON_RECORD_FUNCTIONS(extern, T)
#define KESTROM_JSON_INSTANTIATE_RECORD(T) KESTROM_JSON_RECORD_FUNCTIONS(, T)
