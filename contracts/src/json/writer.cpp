#include "kestrom/contracts/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>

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

// The first eight bytes of a name as a big-endian number, zeros after a shorter name: numbers
// in the order of the names' byte order, up to names that agree in those bytes.
std::uint64_t name_prefix(const std::string& name) {
  std::uint64_t out = 0;
  const std::size_t n = name.size() < 8 ? name.size() : 8;
  for (std::size_t i = 0; i < n; ++i) {
    out |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  }
  return out;
}

bool name_before(const Writer::NamedMember& a, const Writer::NamedMember& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return a.member->name < b.member->name;
}

bool is_sorted_by_name(const Value::Object& members) {
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].name < members[i].name)) return false;
  }
  return true;
}

}  // namespace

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

std::size_t Writer::order_members(const Value::Object& members) {
  // The order goes on one stack shared by every open object, so that no object allocates its
  // own; indices, since a nested object may grow the stack. Names are compared by their first
  // eight bytes as one number, and by all their bytes only when those agree.
  const std::size_t first = order_.size();
  for (const Member& m : members) order_.push_back({name_prefix(m.name), &m});
  const auto begin = order_.begin() + static_cast<std::ptrdiff_t>(first);
  if (members.size() <= 24) {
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
  return first;
}

// The compact form of a whole value, with the commas and colons its own structure decides: no
// step of the token-by-token state that `value` keeps for the indented form.
void Writer::compact_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out_ += "null";
      return;
    case Value::Kind::Bool:
      out_ += v.as_bool() ? "true" : "false";
      return;
    case Value::Kind::Number:
      out_ += v.number();
      return;
    case Value::Kind::String:
      write_json_string(out_, v.as_string());
      return;
    case Value::Kind::Array: {
      out_.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out_.push_back(',');
        first = false;
        compact_value(e);
      }
      out_.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      const auto& members = v.as_object();
      out_.push_back('{');
      if (is_sorted_by_name(members)) {
        bool first = true;
        for (const Member& m : members) {
          if (!first) out_.push_back(',');
          first = false;
          write_json_string(out_, m.name);
          out_.push_back(':');
          compact_value(m.value);
        }
      } else {
        const std::size_t first = order_members(members);
        for (std::size_t i = first; i < first + members.size(); ++i) {
          const Member* m = order_[i].member;
          if (i != first) out_.push_back(',');
          write_json_string(out_, m->name);
          out_.push_back(':');
          compact_value(m->value);
        }
        order_.resize(first);
      }
      out_.push_back('}');
      return;
    }
  }
}

void Writer::value(const Value& v) {
  if (style_ == Style::Compact) {
    before_value();
    compact_value(v);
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
      if (is_sorted_by_name(members)) {
        for (const Member& m : members) {
          key(m.name);
          value(m.value);
        }
      } else {
        const std::size_t first = order_members(members);
        for (std::size_t i = first; i < first + members.size(); ++i) {
          const Member* m = order_[i].member;
          key(m->name);
          value(m->value);
        }
        order_.resize(first);
      }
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

std::size_t compact_json_size_bound(const Value& v) {
  // A quoted text: two quotes and at most six bytes (\u00XX) for each of its bytes.
  constexpr std::size_t kEscapeBytes = 6;
  switch (v.kind()) {
    case Value::Kind::Null:
    case Value::Kind::Bool:
      return 5;
    case Value::Kind::Number:
      return v.number().size();
    case Value::Kind::String:
      return 2 + kEscapeBytes * v.as_string().size();
    case Value::Kind::Array: {
      std::size_t n = 2 + v.as_array().size();
      for (const Value& e : v.as_array()) n += compact_json_size_bound(e);
      return n;
    }
    case Value::Kind::Object: {
      // Braces, and for each member a comma, a colon and the quoted name.
      std::size_t n = 2 + 4 * v.as_object().size();
      for (const Member& m : v.as_object()) {
        n += kEscapeBytes * m.name.size() + compact_json_size_bound(m.value);
      }
      return n;
    }
  }
  return 0;
}

std::string to_json_indented(const Value& v) {
  std::string out;
  Writer w(out, Writer::Style::Indented);
  w.value(v);
  return out;
}

}  // namespace kestrom::contracts::json
