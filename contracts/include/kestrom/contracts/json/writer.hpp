// JSON writers: the compact form (no whitespace between tokens) of every stored record and
// request body, and the indented form (two spaces per level) of the export index.
//
// Strings escape the quotation mark, the backslash and the control characters (\b \t \n \f \r,
// the others as \u00XX); every other character is written as its UTF-8 bytes. Free objects
// (`Value`) are written with their members in ascending byte order of the names. Records
// (record.hpp) write their members in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"

namespace kestrom::contracts::json {

class Writer {
 public:
  enum class Style : std::uint8_t { Compact, Indented };

  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}

  // Where a compact value's text goes while it is written, once it holds `piece_bytes` bytes:
  // `drain` gets the text written so far, which then leaves the writer's string, so that a large
  // value is never held whole. The string keeps what is written after the last piece; the
  // caller hands that on when the writing is done. `drain` must outlive the writing.
  using Drain = void (*)(void* context, std::string_view written);
  void drain_set(Drain drain, void* context, std::size_t piece_bytes) {
    drain_ = drain;
    drain_context_ = context;
    piece_bytes_ = piece_bytes;
  }

  void null();
  void boolean(bool b);
  void integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  // `text` must be a valid JSON number; it is copied unchanged.
  void number_text(std::string_view text);
  void string(std::string_view text);
  // `json` must be one valid JSON value; it is copied unchanged.
  void raw(std::string_view json);
  void value(const Value& v);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // A member of a free object and the first bytes of its name, for sorting.
  struct NamedMember {
    std::uint64_t prefix;
    const Member* member;
  };

 private:
  void before_value();
  void newline_indent();
  // `value` in the compact style, after the separator before it, written from `at`; gives where
  // it ended. The place to write is passed along rather than kept in a member, so that it stays
  // in a register: a store of a text byte could otherwise change a member, as far as the
  // compiler knows. Room is made ahead by `room` instead of one checked append per token.
  char* compact_value(char* at, const Value& v);
  // A quoted text, with room made at `at` for the text, its quotes and one byte after them;
  // each escape makes room for itself and keeps that.
  char* compact_string_in_room(char* at, std::string_view text);
  char* compact_bytes(char* at, std::string_view bytes) {
    at = room(at, bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    return at + bytes.size();
  }
  // At least `n` bytes writable from `at`: the text is lengthened past what is written, and cut
  // back to the value's end when the value is done.
  char* room(char* at, std::size_t n) {
    return static_cast<std::size_t>(end_ - at) < n ? grow(at, n) : at;
  }
  char* grow(char* at, std::size_t n);
  struct SortedShape;
  // Where an object's members start on `order_`, and the kept shape whose names are the
  // object's, when one is.
  struct OrderedMembers {
    std::size_t first;
    SortedShape* named;
  };
  // Pushes the members of a free object onto `order_` in name order.
  OrderedMembers order_members(const Value::Object& members);
  // Keeps the order of `members`, just sorted at `first` of `order_`, for the objects like it.
  void keep_sorted_shape(const Value::Object& members, std::size_t first);
  // The members of an object in the compact style, by the quickest way its kind allows: on the
  // stack when few, in a kept kind's order, or sorted on `order_`.
  char* compact_members(char* at, const Value::Object& members);
  // A member as `"name":value`, its name scanned and copied.
  char* compact_member(char* at, const Member& m);
  // A free object of fewer members than a kept kind, in the compact style: its order is found
  // on the stack, which at this size is quicker than on `order_` or by a kind's lookup.
  char* compact_few_members(char* at, const Value::Object& members);
  // The name of the member `shape` puts at place `i`, with the comma before it unless it is the
  // first, and the colon after it.
  char* compact_shape_key(char* at, const SortedShape& shape, std::size_t i);
  // The members sorted at `first` of `order_`, whose names are `shape`'s, in the compact style.
  char* compact_members_named(char* at, std::size_t first, SortedShape& shape);
  // The kept shape whose names, as held, are those of `members`, or null: an object of a kind
  // written before is written in that kind's order straight from its members, without being
  // laid on `order_` first.
  SortedShape* kept_shape_of(const Value::Object& members);
  // `members`, whose names are `shape`'s, in the compact style.
  char* compact_members_of_shape(char* at, const Value::Object& members, SortedShape& shape);

  std::string& out_;
  Style style_;
  Drain drain_ = nullptr;
  void* drain_context_ = nullptr;
  std::size_t piece_bytes_ = 0;
  // While a compact value is written: where it starts and the end of the text.
  std::size_t value_start_ = 0;
  char* end_ = nullptr;
  // The length of the last compact value: the room first made for the next one, since the
  // values one writer writes (the items of a list) tend to be alike.
  std::size_t last_value_bytes_ = 0;
  // One entry per open container: whether it has an element or member yet.
  std::vector<char> has_items_;
  bool after_key_ = false;
  // The members of the free objects being written, in name order, innermost last.
  std::vector<NamedMember> order_;
  // The name orders of the last objects sorted whose prefixes all differ: their prefixes as
  // held, and the place each member takes when sorted. An object whose prefixes are the same,
  // in the same order, sorts the same way: the members of one kind of record are held in the
  // order the code that made them set them. An object whose names are all the same as well is
  // written with the shape's names as written, each with the comma before it and the colon
  // after it, instead of each name being copied and scanned again.
  struct SortedShape {
    std::vector<std::uint64_t> prefixes;
    std::vector<std::uint32_t> sorted;
    // As held: each name, and its last eight bytes as one number when it is longer than eight.
    // These and the names as written are kept from the second object of the kind on.
    std::vector<std::string> names;
    std::vector<std::uint64_t> tails;
    // In sorted order: where each `,"name":` starts in `keys`, and the end of the last.
    std::string keys;
    std::vector<std::uint32_t> key_starts;
    // The objects being written with these names: a kept shape is not replaced while they are.
    std::uint32_t writing = 0;
  };
  bool names_match(const SortedShape& shape, std::size_t i, std::string_view name) const;
  // Keeps the names of the object held at `first` of `order_`, whose prefixes are `shape`'s.
  void keep_shape_names(SortedShape& shape, std::size_t first);
  std::vector<SortedShape> shapes_;
  std::size_t next_shape_ = 0;
};

// Asks for the entries of the element two after element `i` of a list written element by
// element, all of them rather than their first bytes, so that their loads overlap the writing.
void ask_ahead_of_element(const Value::Array& elements, std::size_t i);

// Appends `text` as a JSON string, quotes included.
void write_json_string(std::string& out, std::string_view text);

// Free values as text.
std::string to_json(const Value& v);
// At least the length of `to_json(v)`, found without writing: every byte of a string or a name
// counts as its longest escape (six bytes). It reads the sizes of the texts, not their bytes.
std::size_t compact_json_size_bound(const Value& v);
// The largest `compact_json_size_bound` of the elements from `first` on; 0 for none.
std::size_t largest_compact_json_size_bound(const Value::Array& elements, std::size_t first);
std::string to_json_indented(const Value& v);

}  // namespace kestrom::contracts::json
