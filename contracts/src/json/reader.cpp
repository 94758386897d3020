// The record reader: JSON text into values, with the strict rules' texts and positions.
#include "kestrom/contracts/json/reader.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/entry_counts.hpp"
#include "json/prefetch.hpp"
#include "json/scan.hpp"
#include "json/structural_index.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/texts.hpp"

namespace kestrom::contracts::json {

namespace scan {

bool valid_utf8(const char* p, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const auto* end = s + n;
  while (s < end) {
#if defined(__SSE2__)
    // ASCII runs are passed 64 bytes at a time, then 16.
    while (end - s >= 64) {
      const auto* block = reinterpret_cast<const __m128i*>(s);
      const __m128i any_high =
          _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                       _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)));
      if (_mm_movemask_epi8(any_high) != 0) break;
      s += 64;
    }
    while (end - s >= 16) {
      const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
      if (high != 0) {
        // Straight to the first byte of 0x80 or more: the ASCII bytes before it need no look.
        s += __builtin_ctz(static_cast<unsigned>(high));
        break;
      }
      s += 16;
    }
    if (s >= end) break;
#endif
    const unsigned char c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s, static_cast<std::size_t>(end - s));
    if (len == 0) return false;
    s += len;
  }
  return true;
}

}  // namespace scan

// Strings in messages are quoted the way a debugging dump quotes them.
std::string describe_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return json_texts::found_string(out);
}

namespace {

double parse_double(std::string_view text) {
  // The C locale, whatever the process's locale says about decimal points.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char small[64];
  std::string big;
  const char* z;
  if (text.size() < sizeof small) {
    std::copy(text.begin(), text.end(), small);
    small[text.size()] = '\0';
    z = small;
  } else {
    big.assign(text);
    z = big.c_str();
  }
  return strtod_l(z, nullptr, c_locale);
}

}  // namespace

std::string describe_float(double f) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string out(buf, r.ptr);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string describe_number(const ParsedNumber& n) {
  switch (n.kind) {
    case ParsedNumber::Kind::Unsigned:
      return json_texts::found_integer(fmt::to_string(n.u));
    case ParsedNumber::Kind::Signed:
      return json_texts::found_integer(fmt::to_string(n.i));
    case ParsedNumber::Kind::Float:
      break;
  }
  return json_texts::found_float(describe_float(n.f));
}

std::string ReadError::display() const {
  if (line == 0) return message;
  return json_texts::placed_error(message, line, column);
}

// ---- errors ---------------------------------------------------------------------------------

bool Reader::fail_at(std::size_t index, std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_placed_ = true;
  error_index_ = index;
  error_message_ = std::move(message);
  return false;
}

bool Reader::fail_here(std::string message) { return fail_at(index_, std::move(message)); }

bool Reader::fail_peek(std::string message) {
  return fail_at(std::min(index_ + 1, text_.size()), std::move(message));
}

bool Reader::fail_unplaced(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_placed_ = false;
  error_message_ = std::move(message);
  return false;
}

void Reader::place_error() {
  if (failed_ && !error_placed_) {
    error_placed_ = true;
    error_index_ = index_;
  }
}

ReadError Reader::error() const {
  ReadError e{error_message_};
  const std::size_t at = error_placed_ ? error_index_ : index_;
  const std::string_view before = text_.substr(0, at);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  e.line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  e.column = at - line_start;
  return e;
}

// ---- tokens ---------------------------------------------------------------------------------

bool Reader::read_string(std::string& scratch, std::string_view& out) {
  ++index_;  // the opening quote
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  std::size_t start = index_;
  bool copied = false;
  bool high = false;
  for (;;) {
    const char* p = scan::to_string_special(base + index_, end, high);
    index_ = static_cast<std::size_t>(p - base);
    if (p == end) return fail_here(json_texts::kEofString);
    const char c = *p;
    if (c == '"') {
      if (copied) {
        scratch.append(base + start, index_ - start);
        out = scratch;
      } else {
        out = text_.substr(start, index_ - start);
      }
      ++index_;
      if (high && !scan::valid_utf8(out.data(), out.size())) {
        return fail_here(json_texts::kInvalidCodePoint);
      }
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        scratch.clear();
        copied = true;
      }
      scratch.append(base + start, index_ - start);
      ++index_;
      if (!parse_escape(scratch)) return false;
      start = index_;
      continue;
    }
    ++index_;
    return fail_here(json_texts::kControlCharacter);
  }
}

bool Reader::read_string(std::string& out) {
  std::string_view view;
  if (!read_string(key_scratch_, view)) return false;
  out.assign(view.data(), view.size());
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (at_end()) return fail_here(json_texts::kEofString);
  const char c = text_[index_++];
  switch (c) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      return parse_unicode_escape(out);
    default:
      return fail_here(json_texts::kInvalidEscape);
  }
}

bool Reader::decode_hex(std::uint16_t& out) {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail_here(json_texts::kEofString);
  }
  const int v = scan::hex4(text_.data() + index_);
  index_ += 4;
  if (v < 0) return fail_here(json_texts::kInvalidEscape);
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
  std::uint16_t n = 0;
  if (!decode_hex(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_here(json_texts::kLoneSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    utf8_append(out, n);
    return true;
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  for (const char expected : {'\\', 'u'}) {
    if (at_end()) return fail_here(json_texts::kEofString);
    if (text_[index_++] != expected) return fail_here(json_texts::kUnexpectedEndOfHexEscape);
  }
  std::uint16_t n2 = 0;
  if (!decode_hex(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(json_texts::kLoneSurrogate);
  const std::uint32_t cp =
      ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  utf8_append(out, cp);
  return true;
}

int Reader::skip_space_then_peek() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++index_;
  }
  return peek();
}

bool Reader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return fail_here(json_texts::kEofValue);
    if (text_[index_++] != expected) return fail_here(json_texts::kExpectedIdent);
  }
  return true;
}

bool Reader::read_colon() {
  const int c = peek_nonspace();
  if (c == ':') {
    bump();
    return true;
  }
  if (c < 0) return fail_peek(json_texts::kEofObject);
  return fail_peek(json_texts::kExpectedColon);
}

namespace {
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
}  // namespace

bool Reader::read_number(ParsedNumber& out) {
  out.begin = index_;
  bool positive = true;
  if (peek() == '-') {
    bump();
    positive = false;
  }
  if (at_end()) return fail_here(json_texts::kEofValue);
  const char c = text_[index_++];
  if (c == '0') {
    if (is_digit(peek())) return fail_peek(json_texts::kInvalidNumber);
    return read_number_tail(positive, 0, out);
  }
  if (c < '1' || c > '9') return fail_here(json_texts::kInvalidNumber);
  std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
  for (;;) {
    const int p = peek();
    if (!is_digit(p)) break;
    const auto digit = static_cast<std::uint64_t>(p - '0');
    if (significand > (UINT64_MAX - digit) / 10) {
      // Too long for 64 bits: read as floating point.
      while (is_digit(peek())) bump();
      return read_float_rest(out);
    }
    bump();
    significand = significand * 10 + digit;
  }
  return read_number_tail(positive, significand, out);
}

bool Reader::read_number_tail(bool positive, std::uint64_t significand, ParsedNumber& out) {
  const int p = peek();
  if (p == '.' || p == 'e' || p == 'E') return read_float_rest(out);
  out.end = index_;
  if (positive || significand == 0) {
    // An integer may be written with a minus sign, so "-0" is the integer zero.
    out.kind = ParsedNumber::Kind::Unsigned;
    out.u = significand;
  } else if (significand > (std::uint64_t{1} << 63)) {
    // Magnitudes beyond the signed range are floating point.
    out.kind = ParsedNumber::Kind::Float;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = ParsedNumber::Kind::Signed;
    out.i = static_cast<std::int64_t>(~significand + 1);
  }
  return true;
}

bool Reader::skip_fraction_and_exponent() {
  if (peek() == '.') {
    bump();
    if (!is_digit(peek())) {
      if (!at_end()) return fail_peek(json_texts::kInvalidNumber);
      return fail_peek(json_texts::kEofValue);
    }
    while (is_digit(peek())) bump();
  }
  if (peek() == 'e' || peek() == 'E') {
    bump();
    if (peek() == '+' || peek() == '-') bump();
    if (at_end()) return fail_here(json_texts::kEofValue);
    if (!is_digit(text_[index_++])) return fail_here(json_texts::kInvalidNumber);
    while (is_digit(peek())) bump();
  }
  return true;
}

bool Reader::read_float_rest(ParsedNumber& out) {
  if (!skip_fraction_and_exponent()) return false;
  out.end = index_;
  out.kind = ParsedNumber::Kind::Float;
  out.f = parse_double(text_.substr(out.begin, out.end - out.begin));
  if (std::isinf(out.f)) return fail_here(json_texts::kNumberOutOfRange);
  return true;
}

bool Reader::skip_number() {
  if (peek() == '-') bump();
  if (at_end()) return fail_here(json_texts::kEofValue);
  const char c = text_[index_++];
  if (c == '0') {
    if (is_digit(peek())) return fail_peek(json_texts::kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) bump();
  } else {
    return fail_here(json_texts::kInvalidNumber);
  }
  return skip_fraction_and_exponent();
}

bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      bump();
      if (!read_ident("ull")) return false;
      found = json_texts::kFoundNull;
      break;
    case 't':
      bump();
      if (!read_ident("rue")) return false;
      found = json_texts::kFoundTrue;
      break;
    case 'f':
      bump();
      if (!read_ident("alse")) return false;
      found = json_texts::kFoundFalse;
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      ParsedNumber n;
      if (!read_number(n)) return false;
      found = describe_number(n);
      break;
    }
    case '"': {
      std::string_view s;
      if (!read_string(key_scratch_, s)) return false;
      found = describe_string(s);
      break;
    }
    case '[':
      found = json_texts::kFoundSequence;
      break;
    case '{':
      found = json_texts::kFoundMap;
      break;
    default:
      return fail_peek(json_texts::kExpectedValue);
  }
  return fail_here(invalid_type_message(found, expected));
}

// ---- containers -----------------------------------------------------------------------------

bool Reader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail_peek(json_texts::kRecursionLimit);
  }
  return true;
}

int Reader::next_element(bool& first) {
  int c = peek_nonspace();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    bump();
    c = peek_nonspace();
  } else if (c < 0) {
    fail_peek(json_texts::kEofList);
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek(json_texts::kExpectedCommaOrBracket);
    return -1;
  }
  if (c == ']') {
    fail_peek(json_texts::kTrailingComma);
    return -1;
  }
  if (c < 0) {
    fail_peek(json_texts::kEofValue);
    return -1;
  }
  return 1;
}

int Reader::next_key(bool& first, std::string& scratch, std::string_view& key) {
  int c = peek_nonspace();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    bump();
    c = peek_nonspace();
  } else if (c < 0) {
    fail_peek(json_texts::kEofObject);
    return -1;
  } else if (first) {
    first = false;
  } else {
    fail_peek(json_texts::kExpectedCommaOrBrace);
    return -1;
  }
  if (c == '"') return read_string(scratch, key) ? 1 : -1;
  if (c == '}') {
    fail_peek(json_texts::kTrailingComma);
  } else if (c < 0) {
    fail_peek(json_texts::kEofValue);
  } else {
    fail_peek(json_texts::kKeyMustBeString);
  }
  return -1;
}

bool Reader::end_array(bool ok) {
  const int c = peek_nonspace();
  const char* problem = nullptr;
  if (c == ']') {
    bump();
  } else if (c == ',') {
    bump();
    problem = peek_nonspace() == ']' ? json_texts::kTrailingComma : json_texts::kTrailingCharacters;
  } else if (c >= 0) {
    problem = json_texts::kTrailingCharacters;
  } else {
    problem = json_texts::kEofList;
  }
  if (!ok) {
    place_error();
    return false;
  }
  if (problem != nullptr) return fail_peek(problem);
  return true;
}

bool Reader::end_object(bool ok) {
  const int c = peek_nonspace();
  const char* problem = nullptr;
  if (c == '}') {
    bump();
  } else if (c == ',') {
    problem = json_texts::kTrailingComma;
  } else if (c >= 0) {
    problem = json_texts::kTrailingCharacters;
  } else {
    problem = json_texts::kEofObject;
  }
  if (!ok) {
    place_error();
    return false;
  }
  if (problem != nullptr) return fail_peek(problem);
  return true;
}

bool Reader::end_document() {
  if (peek_nonspace() >= 0) return fail_peek(json_texts::kTrailingCharacters);
  return true;
}

// ---- whole values ---------------------------------------------------------------------------

bool Reader::skip_value() {
  const std::size_t base = frames_.size();
  auto fail = [&](const char* message) {
    frames_.resize(base);
    return fail_peek(message);
  };
  auto give_up = [&] {
    frames_.resize(base);
    return false;
  };
  for (;;) {
    bool opened = false;
    switch (peek_nonspace()) {
      case 'n':
        bump();
        if (!read_ident("ull")) return give_up();
        break;
      case 't':
        bump();
        if (!read_ident("rue")) return give_up();
        break;
      case 'f':
        bump();
        if (!read_ident("alse")) return give_up();
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!skip_number()) return give_up();
        break;
      case '"': {
        std::string_view s;
        if (!read_string(key_scratch_, s)) return give_up();
        break;
      }
      case '[':
      case '{':
        frames_.push_back(text_[index_]);
        bump();
        opened = true;
        break;
      case -1:
        return fail(json_texts::kEofValue);
      default:
        return fail(json_texts::kExpectedValue);
    }
    // What follows the value (or the opening): a comma, closings, or the first element.
    bool accept_comma = !opened;
    for (;;) {
      if (frames_.size() == base) return true;
      const char frame = frames_.back();
      const int d = peek_nonspace();
      if (d == ',' && accept_comma) {
        bump();
        // The same answer as for a known field's list or object.
        const int after = peek_nonspace();
        if ((after == ']' && frame == '[') || (after == '}' && frame == '{')) {
          return fail(json_texts::kTrailingComma);
        }
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        bump();
        frames_.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) return fail(frame == '[' ? json_texts::kEofList : json_texts::kEofObject);
      if (accept_comma)
        return fail(frame == '[' ? json_texts::kExpectedCommaOrBracket
                                 : json_texts::kExpectedCommaOrBrace);
      break;
    }
    if (frames_.back() == '{') {
      const int k = peek_nonspace();
      if (k != '"') return fail(k < 0 ? json_texts::kEofObject : json_texts::kKeyMustBeString);
      std::string_view s;
      if (!read_string(key_scratch_, s)) return give_up();
      if (!read_colon()) return give_up();
    }
  }
}

bool Reader::read_raw(std::string_view& out) {
  peek_nonspace();
  const std::size_t begin = index_;
  if (!skip_value()) return false;
  out = text_.substr(begin, index_ - begin);
  return true;
}

namespace {

// A member's name made over the empty one, which holds nothing, with the making of the string
// inlined here rather than called for each name.
[[gnu::flatten]] void name_made(Member& member, std::string_view key) {
  std::construct_at(&member.name, key.data(), key.size());
}

// The names of an object's first members, which tell at little cost that none of them repeats
// another: equal names have equal words of length and end bytes, and so the same bit of 256 for
// their word; only a name whose bit an earlier one set is looked for among those before it, and
// only those of its word are compared whole.
class NamesSeen {
 public:
  static constexpr std::size_t kNames = 24;
  // Whether `name`, the name of member `i`, may repeat the name of one of the members before
  // it: it does, or it comes past the names this tells apart. Asked of each member in turn.
  bool may_repeat(const Value::Object& members, std::size_t i, std::string_view name) {
    if (i >= kNames) [[unlikely]]
      return true;
    const std::uint32_t word =
        name.empty() ? 0
                     : (static_cast<std::uint32_t>(name.size()) & 0xFFFF) |
                           (std::uint32_t{static_cast<unsigned char>(name.front())} << 16) |
                           (std::uint32_t{static_cast<unsigned char>(name.back())} << 24);
    words_[i] = word;
    const std::uint32_t bit = (word * 0x9E3779B1u) >> 24;
    const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
    const bool seen = (bits_[bit >> 6] & mask) != 0;
    bits_[bit >> 6] |= mask;
    if (!seen) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (words_[j] == word && members[j].name == name) return true;
    }
    return false;
  }

 private:
  std::array<std::uint32_t, kNames> words_;
  std::array<std::uint64_t, 4> bits_{};
};

// A repeated name keeps its first place and takes the later value.
void collapse_repeated_names(Value::Object& members) {
  const std::size_t n = members.size();
  if (n < 2) return;
  if (n <= NamesSeen::kNames) {
    NamesSeen seen;
    bool any = false;
    for (std::size_t i = 0; i < n && !any; ++i) any = seen.may_repeat(members, i, members[i].name);
    if (!any) return;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Stable: equal names stay in document order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].name < members[b].name; });
  std::vector<bool> drop(n, false);
  bool any = false;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && members[order[j]].name == members[order[i]].name) ++j;
    if (j - i > 1) {
      any = true;
      members[order[i]].value = std::move(members[order[j - 1]].value);
      for (std::size_t k = i + 1; k < j; ++k) drop[order[k]] = true;
    }
    i = j;
  }
  if (!any) return;
  std::size_t w = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (drop[r]) continue;
    if (w != r) members[w] = std::move(members[r]);
    ++w;
  }
  members.resize(w);
}

}  // namespace

// The longest text a string holds without an allocation of its own.
constexpr std::size_t kInlineText = 15;
// A reading's first block of texts, and the largest: each next block is twice the last, so a
// value read from a large text takes a few blocks, and a small one does not hold a large block
// (the first, with its header and the allocator's, within a page). The largest, with its header,
// is of the size of block a thread keeps when it frees one.
constexpr std::size_t kFirstTextBlock = 4096 - 64;
constexpr std::size_t kLargestTextBlock = 64 * 1024 - 64;

Value::TextBlock* Reader::text_block_started(std::size_t bytes) {
  const Value::TextBlock* last = texts_.get();
  // No text yet to read is longer decoded than its source, which is all past the cursor.
  const std::size_t rest = bytes + (text_.size() - index_);
  const std::size_t next =
      last == nullptr ? kFirstTextBlock : std::min(2 * last->capacity, kLargestTextBlock);
  Value::TextBlock* block = Value::TextBlock::make(std::max(std::min(next, rest), bytes));
  texts_.replace(block);
  return block;
}

inline Value::SharedText Reader::shared_text(std::string_view text) {
  Value::TextBlock* block = texts_.get();
  if (block == nullptr || block->capacity - block->used < text.size()) [[unlikely]] {
    block = text_block_started(text.size());
  }
  char* at = block->bytes() + block->used;
  std::memcpy(at, text.data(), text.size());
  block->used += text.size();
  return Value::SharedText(texts_.hold_taken(), at, text.size(), HoldTaken{});
}

// A reading's first block of entries is small, since most texts read are small and a block of
// 1 KiB or more is slow to take from the allocator; the next ones are large (a container larger
// than a block gets one of its own size). None is much larger than the rest of the text can
// fill: a byte still to read makes at most half a value's bytes of entries (an element "0,").
constexpr std::size_t kFirstEntryBlock = 1024 - 96;
constexpr std::size_t kEntryBlock = 64 * 1024 - 64;
constexpr std::size_t kEntryBytesPerTextByte = (sizeof(Value) + 1) / 2;
// How much of a container's new room is asked for for writing when it opens: an object's room
// whole (a record of a few dozen members), a long array's first elements.
constexpr std::size_t kRoomAskedAtOnce = 32 * prefetch::kLine;

EntryArena* Reader::entry_room(std::size_t bytes) {
  EntryArena* arena = entries_.get();
  const std::size_t fillable = bytes + (text_.size() - index_) * kEntryBytesPerTextByte;
  if (arena == nullptr) {
    arena = EntryArena::make(std::max(bytes + 64, std::min(kFirstEntryBlock, fillable)));
    entries_.replace(arena);
    return arena;
  }
  arena->reserve(bytes, std::min(kEntryBlock, fillable));
  return arena;
}

template <typename T, typename... Args>
T& Reader::made_over_null(Value& out, Args&&... args) {
  return *std::get_if<T>(
      std::construct_at(&out.data_, std::in_place_type<T>, std::forward<Args>(args)...));
}

template <typename Container>
Container& Reader::container_opened(Value& out) {
  std::uint32_t count =
      next_entry_count_ < entry_counts_.size() ? entry_counts_[next_entry_count_] : 0;
  ++next_entry_count_;
  if (count == 0) return made_over_null<Container>(out);
  // A count is a hint: never more entries than the rest of the text could hold when well formed
  // (one and a comma each), so that text that is not takes no more room than text that is.
  count = static_cast<std::uint32_t>(std::min<std::size_t>(count, (text_.size() - index_ + 1) / 2));
  EntryArena* arena = entry_room(count * sizeof(typename Container::value_type));
  // The container copies its allocator, and the copy takes the container's one hold: the
  // allocator it copies holds nothing and is left undestroyed, which saves an atomic count up and
  // down for every container.
  using Allocator = typename Container::allocator_type;
  alignas(Allocator) std::byte unheld_room[sizeof(Allocator)];
  const Allocator* unheld = ::new (unheld_room) Allocator(arena, HoldTaken{});
  Container& made = made_over_null<Container>(out, *unheld);
  // Only this room comes from the blocks: an entry past the count takes its room from the heap.
  EntryArena::filling() = arena;
  made.reserve(count);
  EntryArena::filling() = nullptr;
  // The room is written entry by entry as the walk reads them, into memory that no reading
  // touched lately when earlier trees are still held: its first lines are asked for together
  // here, so that their misses overlap instead of each stalling a write.
  prefetch::lines_for_writing(
      made.data(), std::min<std::size_t>(count * sizeof(*made.data()), kRoomAskedAtOnce));
  return made;
}

namespace {
// The entries of a container that the check walks without building it.
struct EntriesUnbuilt {};
}  // namespace

// A container that is only checked takes no room and counts nothing.
template <>
EntriesUnbuilt& Reader::container_opened<EntriesUnbuilt>(Value&) {
  static EntriesUnbuilt none;
  return none;
}

bool Reader::read_value(Value& out) {
  const int c = peek_nonspace();
  if (c == '[' || c == '{') {
    entry_counts_find(text_, index_, static_cast<std::size_t>(depth_left_), entry_counts_);
    next_entry_count_ = 0;
  }
  // Built aside, so that `out` stays as it was when the text does not read.
  Value built;
  const bool read = read_value_in_place(built);
  // Dropped once used: a copy of the reader (a look ahead) then copies none.
  entry_counts_.clear();
  if (!read) return false;
  out = std::move(built);
  return true;
}

bool Reader::token_read_in_place(Value& out, int c) {
  switch (c) {
    case 'n':
      bump();
      return read_ident("ull");
    case 't':
      bump();
      if (!read_ident("rue")) return false;
      made_over_null<bool>(out, true);
      return true;
    case 'f':
      bump();
      if (!read_ident("alse")) return false;
      made_over_null<bool>(out, false);
      return true;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      ParsedNumber n;
      if (!read_number(n)) return false;
      made_over_null<Value::NumberText>(
          out, Value::NumberText{std::string(text_.substr(n.begin, n.end - n.begin))});
      return true;
    }
    case -1:
      return fail_peek(json_texts::kEofValue);
    default:
      return fail_peek(json_texts::kExpectedValue);
  }
}

inline void Reader::string_made(Value& out, std::string_view text) {
  // A short text fits inside the string itself; a longer one goes to the block of texts.
  if (text.size() <= kInlineText) {
    made_over_null<std::string>(out, text);
  } else {
    made_over_null<Value::SharedText>(out, shared_text(text));
  }
}

// Values are built in place in `out`: scalars straight from the input or the key scratch,
// containers in their final room, each entry read where it stays.
bool Reader::read_value_in_place(Value& out) {
  const int c = peek_nonspace();
  const std::size_t begin = index_;
  switch (c) {
    case '"': {
      std::string_view text;
      if (!read_string(key_scratch_, text)) return false;
      string_made(out, text);
      break;
    }
    case '[': {
      if (!enter()) return false;
      bump();
      Value::Array& elements = container_opened<Value::Array>(out);
      bool first = true;
      bool ok = true;
      for (;;) {
        const int k = next_element(first);
        if (k <= 0) {
          ok = k == 0;
          break;
        }
        if (!read_value_in_place(elements.emplace_back())) {
          ok = false;
          break;
        }
      }
      leave();
      if (!end_array(ok)) return false;
      break;
    }
    case '{': {
      if (!enter()) return false;
      bump();
      Value::Object& members = container_opened<Value::Object>(out);
      bool first = true;
      bool ok = true;
      std::string_view key;
      for (;;) {
        const int k = next_key(first, key_scratch_, key);
        if (k <= 0) {
          ok = k == 0;
          break;
        }
        if (!read_colon()) {
          ok = false;
          break;
        }
        Member& member = members.emplace_back();
        name_made(member, key);
        if (!read_value_in_place(member.value)) {
          ok = false;
          break;
        }
      }
      leave();
      if (!end_object(ok)) return false;
      collapse_repeated_names(members);
      out.members_order_note();
      break;
    }
    default:
      if (!token_read_in_place(out, c)) return false;
  }
  out.set_span({begin, index_});
  return true;
}

// ---- the indexed reading ----------------------------------------------------------------------

namespace {

// Whether a bare token that the grammar read to `end` ends there: the byte after it is none
// that a token could go on with (whitespace, a structural byte or a quote).
inline bool token_ends_at(std::string_view text, std::size_t end) {
  if (end >= text.size()) return true;
  switch (text[end]) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case ',':
    case ':':
    case '[':
    case ']':
    case '{':
    case '}':
    case '"':
      return true;
    default:
      return false;
  }
}

// The index of each thread's readings, kept for its next ones unless a large text grew it.
constexpr std::size_t kIndexBytesKept = 1024 * 1024;

}  // namespace

bool Reader::read_document_indexed(Value& out) {
  thread_local std::unique_ptr<StructuralIndex> kept;
  std::unique_ptr<StructuralIndex> index =
      kept != nullptr ? std::move(kept) : std::make_unique<StructuralIndex>();
  bool read = false;
  Value built;
  if (index->built(text_, static_cast<std::size_t>(depth_left_), entry_counts_)) {
    next_entry_count_ = 0;
    index_next_ = index->begin();
    index_end_ = index->end();
    const std::size_t at = indexed_next();
    // Nothing but whitespace may follow the value.
    read = at < text_.size() && indexed_value(built, at) && index_next_ == index_end_;
    index_next_ = index_end_ = nullptr;
  }
  entry_counts_.clear();
  if (index->bytes() <= kIndexBytesKept) kept = std::move(index);
  if (!read) return false;
  index_ = text_.size();
  out = std::move(built);
  return true;
}

bool Reader::document_checked_indexed(int levels_around) {
  if (levels_around < 0 || levels_around >= depth_left_) return false;
  // An index of its own: the check is for the few threads that hold texts to read later.
  thread_local std::unique_ptr<StructuralIndex> kept;
  std::unique_ptr<StructuralIndex> index =
      kept != nullptr ? std::move(kept) : std::make_unique<StructuralIndex>();
  depth_left_ -= levels_around;
  bool read = false;
  if (index->built(text_, static_cast<std::size_t>(depth_left_), entry_counts_)) {
    index_next_ = index->begin();
    index_end_ = index->end();
    const std::size_t at = indexed_next();
    read = at < text_.size() && indexed_value_checked(at) && index_next_ == index_end_;
    index_next_ = index_end_ = nullptr;
  }
  depth_left_ += levels_around;
  entry_counts_.clear();
  if (index->bytes() <= kIndexBytesKept) kept = std::move(index);
  if (read) index_ = text_.size();
  return read;
}

// The string whose opening quote is at `open`: the next byte indexed is its closing quote or
// the backslash of an escape, so the text between is taken whole. A string without escapes,
// nearly every one, is read here inline; the escapes are read out of the way.
inline bool Reader::indexed_string(std::size_t open, std::string_view& out) {
  const std::size_t at = indexed_next();
  if (at < text_.size() && text_[at] == '"') [[likely]] {
    out = text_.substr(open + 1, at - open - 1);
    index_ = at + 1;
    return true;
  }
  return indexed_escaped_string(open, at, out);
}

bool Reader::indexed_escaped_string(std::size_t open, std::size_t at, std::string_view& out) {
  if (at >= text_.size()) return false;
  std::size_t start = open + 1;
  key_scratch_.clear();
  for (;;) {
    if (text_[at] == '"') {
      key_scratch_.append(text_.data() + start, at - start);
      out = key_scratch_;
      index_ = at + 1;
      return true;
    }
    if (text_[at] != '\\') return false;
    key_scratch_.append(text_.data() + start, at - start);
    index_ = at + 1;
    if (!parse_escape(key_scratch_)) return false;
    start = index_;
    // A surrogate pair's second backslash was read with its first.
    do {
      at = indexed_next();
    } while (at < index_);
    if (at >= text_.size()) return false;
  }
}

template <typename Container, typename EntryRead>
bool Reader::indexed_container(Value& out, std::size_t at, char closing, EntryRead entry_read) {
  if (!enter()) return false;
  index_ = at + 1;
  Container& entries = container_opened<Container>(out);
  std::size_t next = indexed_next();
  if (next >= text_.size()) return false;
  if (text_[next] != closing) {
    for (;;) {
      if (!entry_read(entries, next)) return false;
      next = indexed_next();
      if (next >= text_.size()) [[unlikely]]
        return false;
      // A comma, the common case, first.
      if (const char c = text_[next]; c != ',') {
        if (c == closing) break;
        return false;
      }
      next = indexed_next();
      if (next >= text_.size()) [[unlikely]]
        return false;
    }
  }
  leave();
  index_ = next + 1;
  return true;
}

bool Reader::indexed_value(Value& out, std::size_t at) {
  switch (text_[at]) {
    case '"': {
      std::string_view text;
      if (!indexed_string(at, text)) return false;
      string_made(out, text);
      break;
    }
    case '[': {
      const auto element_read = [this](Value::Array& elements, std::size_t next) {
        return indexed_value(elements.emplace_back(), next);
      };
      if (!indexed_container<Value::Array>(out, at, ']', element_read)) return false;
      break;
    }
    case '{': {
      // Each name is told apart from those before it as it is read, while its text is at hand;
      // only an object whose names may repeat is looked over again.
      NamesSeen seen;
      bool may_repeat = false;
      const auto member_read = [this, &seen, &may_repeat](Value::Object& members,
                                                          std::size_t next) {
        std::string_view key;
        if (text_[next] != '"' || !indexed_string(next, key)) return false;
        const std::size_t colon = indexed_next();
        if (colon >= text_.size() || text_[colon] != ':') return false;
        const std::size_t value = indexed_next();
        if (value >= text_.size()) return false;
        if (!may_repeat) may_repeat = seen.may_repeat(members, members.size(), key);
        Member& member = members.emplace_back();
        name_made(member, key);
        return indexed_value(member.value, value);
      };
      if (!indexed_container<Value::Object>(out, at, '}', member_read)) return false;
      if (may_repeat) collapse_repeated_names(*std::get_if<Value::Object>(&out.data_));
      out.members_order_note();
      break;
    }
    default:
      index_ = at;
      if (!token_read_in_place(out, static_cast<unsigned char>(text_[at])) ||
          !token_ends_at(text_, index_)) {
        return false;
      }
  }
  out.set_span({at, index_});
  return true;
}

// `indexed_string` with nothing given: the inlined reading of the walk that builds stays that
// walk's alone.
bool Reader::indexed_string_checked(std::size_t open) {
  const std::size_t at = indexed_next();
  if (at < text_.size() && text_[at] == '"') {
    index_ = at + 1;
    return true;
  }
  std::string_view text;
  return indexed_escaped_string(open, at, text);
}

// The walk of `indexed_value` through the same containers, with entries that are not built.
bool Reader::indexed_value_checked(std::size_t at) {
  switch (text_[at]) {
    case '"':
      return indexed_string_checked(at);
    case '[': {
      Value unbuilt;
      return indexed_container<EntriesUnbuilt>(
          unbuilt, at, ']',
          [this](EntriesUnbuilt&, std::size_t next) { return indexed_value_checked(next); });
    }
    case '{': {
      Value unbuilt;
      return indexed_container<EntriesUnbuilt>(
          unbuilt, at, '}', [this](EntriesUnbuilt&, std::size_t next) {
            if (text_[next] != '"' || !indexed_string_checked(next)) return false;
            const std::size_t colon = indexed_next();
            if (colon >= text_.size() || text_[colon] != ':') return false;
            const std::size_t value = indexed_next();
            return value < text_.size() && indexed_value_checked(value);
          });
    }
    default: {
      // A token is read into a value of its own, which costs nothing for a literal or a short
      // number.
      Value token;
      index_ = at;
      return token_read_in_place(token, static_cast<unsigned char>(text_[at])) &&
             token_ends_at(text_, index_);
    }
  }
}

}  // namespace kestrom::contracts::json
