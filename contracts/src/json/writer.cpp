#include "kestrom/contracts/json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#include "json/name_prefix.hpp"
#include "json/prefetch.hpp"
#include "json/scan.hpp"

namespace kestrom::contracts::json {

namespace {

// 0: written as is; 'u': \u00XX; otherwise the letter of its short escape.
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Copies [from, end) to `to`, which has room for all of it, up to the first byte to escape, and
// gives that byte's place (`end` when there is none). Bytes past that place may be copied too;
// the caller writes over them. Every text is read and written in blocks of 16 bytes, the last
// block overlapping the one before it, and a shorter text as two overlapping words, so that no
// byte outside the text is read and none outside the room written.
const char* copy_to_escaped(char* to, const char* from, const char* end) {
  const auto n = static_cast<std::size_t>(end - from);
#if defined(__SSE2__)
  if (n >= 16) {
    const char* p = from;
    for (; end - p >= 16; p += 16, to += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), x);
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(scan::string_special_bytes(x)));
      if (mask != 0) return p + __builtin_ctz(mask);
    }
    if (p == end) return end;
    // The last block, moved back to end with the text; its bytes before `p` were plain.
    const auto back = static_cast<int>(16 - (end - p));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - back));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to - back), x);
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(scan::string_special_bytes(x))) >> back;
    return mask != 0 ? p + __builtin_ctz(mask) : end;
  }
  if (n >= 4) {
    // Two words, the second ending with the text; a special byte in both is found in the first.
    const std::size_t word = n >= 8 ? 8 : 4;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::memcpy(&first, from, word);
    std::memcpy(&last, end - word, word);
    std::memcpy(to, &first, word);
    std::memcpy(to + n - word, &last, word);
    const __m128i x =
        word == 8 ? _mm_set_epi64x(static_cast<long long>(last), static_cast<long long>(first))
                  : _mm_set_epi64x(0, static_cast<long long>(first | last << 32));
    // Four words fill eight bytes; the zeros after them are not the text's.
    const unsigned all = word == 8 ? 0xFFFFu : 0xFFu;
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(scan::string_special_bytes(x))) & all;
    if (mask == 0) return end;
    const unsigned in_first = mask & ((1u << word) - 1);
    if (in_first != 0) return from + __builtin_ctz(in_first);
    return end - word + __builtin_ctz(mask >> word);
  }
#endif
  for (const char* p = from; p != end; ++p, ++to) {
    if (kEscape[static_cast<unsigned char>(*p)] != 0) return p;
    *to = *p;
  }
  return end;
}

// Asks for every line of a container's entries, not only the first: the walk reads them all.
void ask_all_entries(const Value& v) {
  if (v.is_object()) {
    const auto& members = v.as_object();
    prefetch::lines(members.data(), members.size() * sizeof(Member));
  } else if (v.is_array()) {
    const auto& elements = v.as_array();
    prefetch::lines(elements.data(), elements.size() * sizeof(Value));
  }
}

// Asks for the entries of the containers in a container, whose own entries were asked for a
// step before.
void ask_nested_entries(const Value& v) {
  if (v.is_object()) {
    for (const Member& m : v.as_object()) prefetch::entries(m.value);
  } else if (v.is_array()) {
    for (const Value& e : v.as_array()) prefetch::entries(e);
  }
}

// Asks ahead of element `i` as `ask_ahead_of_element` does, for a walk that reads the entries
// alone and goes from the last element to the first, from `first` on.
void ask_ahead_of_bound_backwards(const Value::Array& elements, std::size_t first, std::size_t i) {
  if (i >= first + 3) ask_all_entries(elements[i - 3]);
  if (i >= first + 1) ask_nested_entries(elements[i - 1]);
}

// Objects of fewer members sort quicker than their order is looked up; a few kinds of record
// are written together (a list's items and the objects inside them).
constexpr std::size_t kShapeMembers = 8;
constexpr std::size_t kKeptShapes = 4;
// The bytes of a kept name copied at once: the comma, the quotes and the colon, and 28 of the
// name's own.
constexpr std::size_t kKeyBlock = 32;

bool name_before(const Writer::NamedMember& a, const Writer::NamedMember& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return std::string_view(a.member->name) < std::string_view(b.member->name);
}

}  // namespace

void ask_ahead_of_element(const Value::Array& elements, std::size_t i) {
  if (i + 2 < elements.size()) ask_all_entries(elements[i + 2]);
}

void write_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  std::size_t start = 0;
  bool high = false;  // not needed here: bytes of 0x80 and above are written as they are
  // Runs without a byte to escape are found many bytes at a time and copied whole.
  for (const char* at = scan::to_string_special(begin, end, high); at != end;
       at = scan::to_string_special(at + 1, end, high)) {
    const auto i = static_cast<std::size_t>(at - begin);
    const char e = kEscape[static_cast<unsigned char>(*at)];
    out.append(text.data() + start, i - start);
    out.push_back('\\');
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(text[i]);
      out += "u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(e);
    }
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
  out.push_back('"');
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Indented) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t n) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
}

void Writer::number_text(std::string_view text) {
  before_value();
  out_ += text;
}

void Writer::string(std::string_view text) {
  before_value();
  write_json_string(out_, text);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

void Writer::key(std::string_view name) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::Indented) newline_indent();
  write_json_string(out_, name);
  out_ += style_ == Style::Indented ? ": " : ":";
  after_key_ = true;
}

void Writer::end_object() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Indented) newline_indent();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void Writer::end_array() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::Indented) newline_indent();
  out_.push_back(']');
}

Writer::OrderedMembers Writer::order_members(const Value::Object& members) {
  // The order goes on one stack shared by every open object, so that no object allocates its
  // own; indices, since a nested object may grow the stack. Names are compared by their first
  // eight bytes as one number, and by all their bytes only when those agree.
  const std::size_t first = order_.size();
  bool in_order = true;
  for (const Member& m : members) {
    prefetch::held(m.value);
    order_.push_back({name_prefix(m.name), &m});
    if (in_order && order_.size() > first + 1) {
      in_order = name_before(order_[order_.size() - 2], order_.back());
    }
  }
  if (in_order) return {first, nullptr};
  const std::size_t n = members.size();
  const bool shape_kept = n >= kShapeMembers;
  if (shape_kept) {
    for (SortedShape& shape : shapes_) {
      if (shape.prefixes.size() != n) continue;
      std::size_t i = 0;
      while (i < n && shape.prefixes[i] == order_[first + i].prefix) ++i;
      if (i != n) continue;
      SortedShape* named = &shape;
      if (shape.key_starts.empty()) {
        // The second object of its kind: its names become the kind's.
        keep_shape_names(shape, first);
      } else {
        i = 0;
        while (i < n && names_match(shape, i, order_[first + i].member->name)) ++i;
        if (i != n) named = nullptr;
      }
      // The sorted order is laid after the held one and moved down over it.
      for (const std::uint32_t from : shape.sorted) {
        const NamedMember entry = order_[first + from];
        order_.push_back(entry);
      }
      std::copy(order_.begin() + static_cast<std::ptrdiff_t>(first + n), order_.end(),
                order_.begin() + static_cast<std::ptrdiff_t>(first));
      order_.resize(first + n);
      return {first, named};
    }
  }
  const auto begin = order_.begin() + static_cast<std::ptrdiff_t>(first);
  if (n <= 24) {
    // Insertion sort: stable, in place, and quicker than a merge sort's buffer at this size.
    for (auto at = begin + 1; at < order_.end(); ++at) {
      const NamedMember moving = *at;
      auto to = at;
      for (; to != begin && name_before(moving, *(to - 1)); --to) *to = *(to - 1);
      *to = moving;
    }
  } else {
    std::stable_sort(begin, order_.end(), name_before);
  }
  if (shape_kept) keep_sorted_shape(members, first);
  return {first, nullptr};
}

bool Writer::names_match(const SortedShape& shape, std::size_t i, std::string_view name) const {
  // The prefix, already the same, holds every byte of a name of up to eight.
  const std::size_t n = name.size();
  if (n != shape.names[i].size()) return false;
  if (n <= 8) return true;
  if (n <= 16) return big_endian_word<std::uint64_t>(name.data() + n - 8) == shape.tails[i];
  return name == shape.names[i];
}

Writer::SortedShape* Writer::kept_shape_of(const Value::Object& members) {
  const std::size_t n = members.size();
  if (n < kShapeMembers) return nullptr;
  for (SortedShape& shape : shapes_) {
    // Only a kind whose names are kept: an object's names are compared with them here.
    if (shape.prefixes.size() != n || shape.key_starts.empty()) continue;
    std::size_t i = 0;
    for (; i < n; ++i) {
      const std::string_view name = members[i].name;
      if (name.size() != shape.names[i].size() || name_prefix(name) != shape.prefixes[i] ||
          !names_match(shape, i, name)) {
        break;
      }
    }
    if (i != n) continue;
    for (const Member& m : members) prefetch::held(m.value);
    return &shape;
  }
  return nullptr;
}

void Writer::keep_sorted_shape(const Value::Object& members, std::size_t first) {
  const std::size_t n = members.size();
  for (std::size_t i = first + 1; i < first + n; ++i) {
    // Prefixes that agree leave the order to the rest of the names.
    if (order_[i - 1].prefix == order_[i].prefix) return;
  }
  // Room for every shape at once: a shape in use by an object being written stays in place.
  if (shapes_.empty()) shapes_.reserve(kKeptShapes);
  std::size_t slot = shapes_.size();
  if (slot < kKeptShapes) {
    shapes_.emplace_back();
  } else {
    slot = next_shape_;
    while (shapes_[slot].writing != 0) {
      slot = (slot + 1) % kKeptShapes;
      if (slot == next_shape_) return;
    }
  }
  SortedShape& shape = shapes_[slot];
  next_shape_ = (slot + 1) % kKeptShapes;
  shape.prefixes.resize(n);
  shape.sorted.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto from = static_cast<std::size_t>(order_[first + i].member - members.data());
    shape.sorted[i] = static_cast<std::uint32_t>(from);
    shape.prefixes[from] = order_[first + i].prefix;
  }
  // The names are kept when a second object of the kind comes: most writers write one object.
  shape.key_starts.clear();
}

void Writer::keep_shape_names(SortedShape& shape, std::size_t first) {
  const std::size_t n = shape.sorted.size();
  shape.names.resize(n);
  shape.tails.resize(n);
  shape.keys.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view name = order_[first + i].member->name;
    shape.names[i] = std::string(name);
    shape.tails[i] =
        name.size() > 8 ? big_endian_word<std::uint64_t>(name.data() + name.size() - 8) : 0;
  }
  for (const std::uint32_t from : shape.sorted) {
    shape.key_starts.push_back(static_cast<std::uint32_t>(shape.keys.size()));
    shape.keys += ',';
    write_json_string(shape.keys, shape.names[from]);
    shape.keys += ':';
  }
  shape.key_starts.push_back(static_cast<std::uint32_t>(shape.keys.size()));
  // Each name is copied as one block of `kKeyBlock` bytes; the last one's may read past it.
  shape.keys.append(kKeyBlock, '\0');
}

char* Writer::grow(char* at, std::size_t n) {
  // Lengthened by as much again as this value has written, so that a value of many short
  // tokens grows its text a few times rather than once per token, while a short value stays as
  // short as it is (and in the string's own bytes).
  auto used = static_cast<std::size_t>(at - out_.data());
  if (drain_ != nullptr && used >= piece_bytes_) {
    // Every byte before `at` is final: the compact form only ever writes forward.
    drain_(drain_context_, std::string_view(out_.data(), used));
    value_start_ = 0;
    // The string's room is kept: one piece and the room asked for, made once.
    out_.resize(std::max(n, piece_bytes_));
    end_ = out_.data() + out_.size();
    return out_.data();
  }
  out_.resize(used + n + (used - value_start_));
  end_ = out_.data() + out_.size();
  return out_.data() + used;
}

char* Writer::compact_string_in_room(char* at, std::string_view text) {
  *at++ = '"';
  const char* const end = text.data() + text.size();
  for (const char* start = text.data();;) {
    const char* const p = copy_to_escaped(at, start, end);
    at += p - start;
    if (p == end) break;
    // The longest escape, the rest of the text, the closing quote and the byte after it.
    at = room(at, 7 + static_cast<std::size_t>(end - p));
    const auto c = static_cast<unsigned char>(*p);
    const char e = kEscape[c];
    *at++ = '\\';
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      at[0] = 'u';
      at[1] = '0';
      at[2] = '0';
      at[3] = kHex[c >> 4];
      at[4] = kHex[c & 0xF];
      at += 5;
    } else {
      *at++ = e;
    }
    start = p + 1;
  }
  *at++ = '"';
  return at;
}

char* Writer::compact_shape_key(char* at, const SortedShape& shape, std::size_t i) {
  // The first name has no comma before it.
  const char* const key = shape.keys.data() + shape.key_starts[i] + (i == 0 ? 1 : 0);
  const auto key_bytes =
      static_cast<std::size_t>(shape.keys.data() + shape.key_starts[i + 1] - key);
  if (key_bytes <= kKeyBlock) {
    // One block of a fixed size, which the compiler copies without a call; the bytes past the
    // name are written over by what follows it.
    at = room(at, kKeyBlock);
    std::memcpy(at, key, kKeyBlock);
  } else {
    at = room(at, key_bytes);
    std::memcpy(at, key, key_bytes);
  }
  return at + key_bytes;
}

char* Writer::compact_members_named(char* at, std::size_t first, SortedShape& shape) {
  ++shape.writing;
  for (std::size_t i = 0; i < shape.sorted.size(); ++i) {
    at = compact_shape_key(at, shape, i);
    at = compact_value(at, order_[first + i].member->value);
  }
  --shape.writing;
  return at;
}

char* Writer::compact_members_of_shape(char* at, const Value::Object& members, SortedShape& shape) {
  ++shape.writing;
  for (std::size_t i = 0; i < shape.sorted.size(); ++i) {
    at = compact_shape_key(at, shape, i);
    at = compact_value(at, members[shape.sorted[i]].value);
  }
  --shape.writing;
  return at;
}

char* Writer::compact_member(char* at, const Member& m) {
  const std::string_view name = m.name;
  // The quoted name and the colon.
  at = compact_string_in_room(room(at, name.size() + 3), name);
  *at++ = ':';
  return compact_value(at, m.value);
}

char* Writer::compact_few_members(char* at, const Value::Object& members) {
  // Each member is placed as it is met, among those before it: stable, so members of one name
  // keep their held order.
  std::array<NamedMember, kShapeMembers> sorted;
  const std::size_t n = members.size();
  for (std::size_t i = 0; i < n; ++i) {
    prefetch::held(members[i].value);
    const NamedMember moving{name_prefix(members[i].name), &members[i]};
    std::size_t to = i;
    for (; to > 0 && name_before(moving, sorted[to - 1]); --to) sorted[to] = sorted[to - 1];
    sorted[to] = moving;
  }
  for (std::size_t i = 0; i < n; ++i) {
    at = room(at, 1);
    if (i != 0) *at++ = ',';
    at = compact_member(at, *sorted[i].member);
  }
  return at;
}

char* Writer::compact_members(char* at, const Value::Object& members) {
  if (members.size() < kShapeMembers) return compact_few_members(at, members);
  if (SortedShape* const kept = kept_shape_of(members)) {
    return compact_members_of_shape(at, members, *kept);
  }
  const auto [first, named] = order_members(members);
  if (named != nullptr) {
    at = compact_members_named(at, first, *named);
  } else {
    for (std::size_t i = first; i < first + members.size(); ++i) {
      at = room(at, 1);
      if (i != first) *at++ = ',';
      at = compact_member(at, *order_[i].member);
    }
  }
  order_.resize(first);
  return at;
}

// The compact form of a whole value, with the commas and colons its own structure decides: no
// step of the token-by-token state that `value` keeps for the indented form.
char* Writer::compact_value(char* at, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return compact_bytes(at, "null");
    case Value::Kind::Bool:
      return compact_bytes(at, v.as_bool() ? "true" : "false");
    case Value::Kind::Number:
      return compact_bytes(at, v.number());
    case Value::Kind::String: {
      const std::string_view text = v.as_string();
      return compact_string_in_room(room(at, text.size() + 3), text);
    }
    case Value::Kind::Array: {
      at = room(at, 1);
      *at++ = '[';
      const auto& elements = v.as_array();
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i + prefetch::kAhead < elements.size()) prefetch::held(elements[i + prefetch::kAhead]);
        if (i != 0) {
          at = room(at, 1);
          *at++ = ',';
        }
        at = compact_value(at, elements[i]);
      }
      at = room(at, 1);
      *at++ = ']';
      return at;
    }
    case Value::Kind::Object: {
      at = room(at, 1);
      *at++ = '{';
      at = compact_members(at, v.as_object());
      at = room(at, 1);
      *at++ = '}';
      return at;
    }
  }
  return at;
}

void Writer::value(const Value& v) {
  if (style_ == Style::Compact) {
    before_value();
    value_start_ = out_.size();
    end_ = out_.data() + out_.size();
    char* const at = compact_value(room(end_, last_value_bytes_ + last_value_bytes_ / 4), v);
    last_value_bytes_ = static_cast<std::size_t>(at - out_.data()) - value_start_;
    out_.resize(value_start_ + last_value_bytes_);
    return;
  }
  switch (v.kind()) {
    case Value::Kind::Null:
      null();
      return;
    case Value::Kind::Bool:
      boolean(v.as_bool());
      return;
    case Value::Kind::Number:
      number_text(v.number());
      return;
    case Value::Kind::String:
      string(v.as_string());
      return;
    case Value::Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      end_array();
      return;
    case Value::Kind::Object: {
      const auto& members = v.as_object();
      begin_object();
      const std::size_t first = order_members(members).first;
      for (std::size_t i = first; i < first + members.size(); ++i) {
        const Member* m = order_[i].member;
        key(m->name);
        value(m->value);
      }
      order_.resize(first);
      end_object();
      return;
    }
  }
}

std::string to_json(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

namespace {

// A quoted text: two quotes and at most six bytes (\u00XX) for each of its bytes.
constexpr std::size_t kEscapeBytes = 6;

// The bound of an entry: a text or a number from its size, a container by its own walk. The
// entries' scalars are summed in the container's loop, without a call for each.
inline std::size_t entry_size_bound(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
      return 5;
    case Value::Kind::Number:
      return v.number().size();
    case Value::Kind::String:
      return 2 + kEscapeBytes * v.as_string().size();
    case Value::Kind::Array:
    case Value::Kind::Object:
      return compact_json_size_bound(v);
  }
  return 0;
}

}  // namespace

std::size_t compact_json_size_bound(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Array: {
      const auto& elements = v.as_array();
      std::size_t n = 2 + elements.size();
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i + prefetch::kAhead < elements.size())
          prefetch::entries(elements[i + prefetch::kAhead]);
        n += entry_size_bound(elements[i]);
      }
      return n;
    }
    case Value::Kind::Object: {
      // Braces, and for each member a comma, a colon and the quoted name.
      std::size_t n = 2 + 4 * v.as_object().size();
      for (const Member& m : v.as_object()) {
        n += kEscapeBytes * m.name.size() + entry_size_bound(m.value);
      }
      return n;
    }
    default:
      return entry_size_bound(v);
  }
}

std::size_t largest_compact_json_size_bound(const Value::Array& elements, std::size_t first) {
  // From the last element back: the elements read last, the ones written next, are then the
  // ones still in the cache when a writer goes on from `first`.
  std::size_t largest = 0;
  for (std::size_t i = elements.size(); i-- > first;) {
    ask_ahead_of_bound_backwards(elements, first, i);
    largest = std::max(largest, compact_json_size_bound(elements[i]));
  }
  return largest;
}

std::string to_json_indented(const Value& v) {
  std::string out;
  Writer w(out, Writer::Style::Indented);
  w.value(v);
  return out;
}

}  // namespace kestrom::contracts::json
