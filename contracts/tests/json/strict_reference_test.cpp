// The strict gate beside a plain reference of it: the same dialect, checks and error positions,
// scanned one byte at a time, every member name compared with every earlier one and the whole
// text's UTF-8 checked first. Random and hand-picked documents, and each of them broken at the
// bytes around 16- and 64-byte boundaries, must get the same answer and position from both.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_index.hpp"
#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/json/texts.hpp"
#include "kestrom/contracts/utf8.hpp"

namespace kestrom::contracts::json {
namespace {

bool reference_is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int reference_hex4(const char* p) {
  int out = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    out = out * 16 + d;
  }
  return out;
}

// One code point at a time.
bool reference_valid_utf8(const char* p, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    std::size_t len = 1;
    std::uint32_t cp = c;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// One run of the strict dialect over a text. Recursion is bounded by the depth limit.
class ReferenceValidator {
 public:
  // `utf8_checked`: the caller has already established that the bytes are UTF-8.
  ReferenceValidator(std::string_view bytes, std::size_t position, bool utf8_checked)
      : p_(bytes.data()), n_(bytes.size()), pos_(position), utf8_checked_(utf8_checked) {}

  bool value(std::size_t depth);
  // Reads a string at the position (whitespace skipped); `decoded` gets its text when wanted.
  bool string(std::string_view* decoded);

  std::size_t position() const { return pos_; }
  StrictJsonError error() const { return error_; }

 private:
  bool fail(StrictJsonError e) {
    error_ = e;
    return false;
  }
  void skip_space() {
    while (pos_ < n_ && reference_is_space(p_[pos_])) ++pos_;
  }
  // A member name, or a view without data when the name is refused. Returned by value, so the
  // caller does not reload a view that was just stored in two halves (a stall of its own).
  std::string_view member_name() {
    std::string_view name;  // a read name always points into the text or into `decoded_`
    return string(&name) ? name : std::string_view();
  }
  bool object(std::size_t depth);
  bool array(std::size_t depth);
  bool bare_token();
  // Decodes the string body [begin, end) (the text between the quotes) into `out`.
  bool decode(std::size_t begin, std::size_t end, std::string& out) const;
  bool add_name(std::size_t depth, std::size_t first_name, std::string_view name);

  const char* p_;
  std::size_t n_;
  std::size_t pos_;
  bool utf8_checked_;
  StrictJsonError error_ = StrictJsonError::MissingValue;
  // Member names of the objects being read, innermost last; each object knows where its own
  // names start. Names are views of the input, or of `decoded_` for names with escapes.
  std::vector<std::string> names_;
  std::deque<std::string> decoded_;
};

bool ReferenceValidator::value(std::size_t depth) {
  skip_space();
  if (pos_ >= n_) {
    return fail(depth > kStrictMaxDepth ? StrictJsonError::NestingTooDeep
                                        : StrictJsonError::MissingValue);
  }
  if (depth > kStrictMaxDepth) return fail(StrictJsonError::NestingTooDeep);
  switch (p_[pos_]) {
    case '"':
      return string(nullptr);
    case '{':
      return object(depth);
    case '[':
      return array(depth);
    default:
      return bare_token();
  }
}

bool ReferenceValidator::string(std::string_view* decoded) {
  skip_space();
  if (pos_ >= n_ || p_[pos_] != '"') return fail(StrictJsonError::UnexpectedToken);
  const std::size_t begin = ++pos_;
  const char* const end = p_ + n_;
  bool high = false;
  bool escaped = false;
  // A malformed escape or a raw control character; reported only once the string is closed,
  // since a missing closing quote is the error to report first.
  bool bad = false;
  for (;;) {
    const char* at = p_ + pos_;
    while (at < end && *at != '"' && *at != '\\' && static_cast<unsigned char>(*at) >= 0x20) {
      if (static_cast<unsigned char>(*at) >= 0x80) high = true;
      ++at;
    }
    pos_ = static_cast<std::size_t>(at - p_);
    if (at == end) return fail(StrictJsonError::UnterminatedString);
    const char c = *at;
    if (c == '"') break;
    if (c != '\\') {
      bad = true;  // a raw control character
      ++pos_;
      continue;
    }
    escaped = true;
    // The escape is checked in place. Whatever it holds, a backslash always passes over the
    // next byte, and the hexadecimal digits of a good \u escape hold no quote or backslash.
    if (n_ - pos_ < 2) {
      pos_ = n_;
      return fail(StrictJsonError::UnterminatedString);
    }
    switch (p_[pos_ + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos_ += 2;
        break;
      case 'u': {
        const int unit = n_ - pos_ >= 6 ? reference_hex4(p_ + pos_ + 2) : -1;
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
          bad = true;
          pos_ += 2;
          break;
        }
        pos_ += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          const int low = n_ - pos_ >= 6 && p_[pos_] == '\\' && p_[pos_ + 1] == 'u'
                              ? reference_hex4(p_ + pos_ + 2)
                              : -1;
          if (low < 0xDC00 || low > 0xDFFF) {
            bad = true;
          } else {
            pos_ += 6;
          }
        }
        break;
      }
      default:
        bad = true;
        pos_ += 2;
    }
  }
  const std::size_t body_end = pos_;
  ++pos_;  // the closing quote
  if (bad) return fail(StrictJsonError::String);
  if (high && !utf8_checked_ && !reference_valid_utf8(p_ + begin, body_end - begin)) {
    return fail(StrictJsonError::String);
  }
  if (decoded == nullptr) return true;
  if (!escaped) {
    *decoded = std::string_view(p_ + begin, body_end - begin);
    return true;
  }
  std::string& text = decoded_.emplace_back();
  decode(begin, body_end, text);
  *decoded = text;
  return true;
}

// Decodes a string body whose escapes are known to be good.
bool ReferenceValidator::decode(std::size_t begin, std::size_t end, std::string& out) const {
  std::size_t i = begin;
  while (i < end) {
    if (p_[i] != '\\') {
      const std::size_t run = i;
      while (i < end && p_[i] != '\\') ++i;
      out.append(p_ + run, i - run);
      continue;
    }
    // The scan guarantees a byte after every backslash inside the body.
    const char e = p_[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (end - i < 4) return false;
        const int hi = reference_hex4(p_ + i);
        if (hi < 0) return false;
        i += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(hi);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end - i < 6 || p_[i] != '\\' || p_[i + 1] != 'u') return false;
          const int lo = reference_hex4(p_ + i + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
        }
        utf8_append(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

bool ReferenceValidator::add_name(std::size_t, std::size_t first_name, std::string_view name) {
  for (std::size_t i = first_name; i < names_.size(); ++i) {
    if (names_[i] == name) return false;
  }
  names_.emplace_back(name);
  return true;
}

bool ReferenceValidator::object(std::size_t depth) {
  ++pos_;  // '{'
  skip_space();
  if (pos_ < n_ && p_[pos_] == '}') {
    ++pos_;
    return true;
  }
  const std::size_t first_name = names_.size();
  const std::size_t first_decoded = decoded_.size();
  bool ok = false;
  for (;;) {
    const std::string_view name = member_name();
    if (name.data() == nullptr) break;
    if (!add_name(depth, first_name, name)) {
      fail(StrictJsonError::DuplicateKey);
      break;
    }
    skip_space();
    if (pos_ >= n_ || p_[pos_] != ':') {
      fail(StrictJsonError::UnexpectedToken);
      break;
    }
    ++pos_;
    if (!value(depth + 1)) break;
    skip_space();
    if (pos_ >= n_) {
      fail(StrictJsonError::UnexpectedToken);
      break;
    }
    if (p_[pos_] == '}') {
      ++pos_;
      ok = true;
      break;
    }
    if (p_[pos_] != ',') {
      fail(StrictJsonError::UnexpectedToken);
      break;
    }
    ++pos_;
  }
  names_.resize(first_name);
  decoded_.resize(first_decoded);
  return ok;
}

bool ReferenceValidator::array(std::size_t depth) {
  ++pos_;  // '['
  skip_space();
  if (pos_ < n_ && p_[pos_] == ']') {
    ++pos_;
    return true;
  }
  for (;;) {
    if (!value(depth + 1)) return false;
    skip_space();
    if (pos_ >= n_) return fail(StrictJsonError::UnexpectedToken);
    if (p_[pos_] == ']') {
      ++pos_;
      return true;
    }
    if (p_[pos_] != ',') return fail(StrictJsonError::UnexpectedToken);
    ++pos_;
  }
}

bool ReferenceValidator::bare_token() {
  const std::size_t begin = pos_;
  while (pos_ < n_) {
    const char c = p_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']') break;
    ++pos_;
  }
  const std::string_view token(p_ + begin, pos_ - begin);
  std::string_view digits = token;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (!digits.empty()) {
    bool all_digits = true;
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        all_digits = false;
        break;
      }
    }
    if (all_digits) {
      if (digits.size() > 1 && digits.front() == '0') {
        return fail(StrictJsonError::UnsupportedLiteral);
      }
      if (token == "-0") return fail(StrictJsonError::UnsupportedLiteral);
      return true;
    }
  }
  if (token == "true" || token == "false" || token == "null") return true;
  return fail(StrictJsonError::UnsupportedLiteral);
}

struct Answer {
  std::string gate;   // empty: accepted
  std::string value;  // strict_json_validate at 0: empty when accepted
  std::size_t position = 0;
  bool operator==(const Answer&) const = default;
};

std::string reference_gate(std::string_view body) {
  if (body.size() > kMaxResponseBytes || !reference_valid_utf8(body.data(), body.size())) {
    return std::string(json_texts::kNotBoundedUtf8);
  }
  ReferenceValidator v(body, 0, true);
  if (!v.value(0)) return strict_json_error_message(v.error());
  std::size_t at = v.position();
  while (at < body.size() && reference_is_space(body[at])) ++at;
  if (at != body.size()) return std::string(json_texts::kTrailingData);
  return {};
}

Answer reference_answer(std::string_view body) {
  Answer out;
  out.gate = reference_gate(body);
  ReferenceValidator v(body, 0, false);
  if (!v.value(0)) out.value = strict_json_error_message(v.error());
  out.position = v.position();
  return out;
}

Answer gate_answer(std::string_view body) {
  Answer out;
  if (auto ok = response_json_check(body); !ok) out.gate = ok.error();
  StrictCursor cursor{body, 0};
  if (auto ok = strict_json_validate(cursor, 0); !ok) out.value = ok.error();
  out.position = cursor.position;
  return out;
}

// Each reading of the gate alone: the exact one gives the reference's answer, and the indexed
// one accepts only what the reference accepts, and every such text without a backslash.
void expect_each_reading_agrees(const std::string& body, const std::string& expected_gate) {
  const auto exactly = response_json_check_exactly(body);
  ASSERT_EQ(exactly ? std::string() : exactly.error(), expected_gate) << body;
  if (!strict_index::available()) return;
  const bool indexed = strict_index::accepts(body);
  if (indexed) {
    ASSERT_EQ(expected_gate, "") << "the indexed reading accepts " << body;
  } else if (expected_gate.empty() && body.find('\\') == std::string::npos) {
    FAIL() << "the indexed reading leaves " << body;
  }
}

void expect_same_answer(const std::string& body) {
  const Answer expected = reference_answer(body);
  const Answer got = gate_answer(body);
  ASSERT_EQ(got.gate, expected.gate) << body;
  expect_each_reading_agrees(body, expected.gate);
  ASSERT_EQ(got.value, expected.value) << body;
  ASSERT_EQ(got.position, expected.position) << body;
  StrictCursor cursor{body, 0};
  const auto text = strict_json_read_string(cursor);
  ReferenceValidator v(body, 0, false);
  std::string_view decoded;
  const bool ok = v.string(&decoded);
  ASSERT_EQ(text.has_value(), ok) << body;
  if (ok) {
    ASSERT_EQ(*text, std::string(decoded)) << body;
  }
  ASSERT_EQ(cursor.position, v.position()) << body;
}

// Texts of strings: plain runs of every length around the block sizes, escapes, surrogate
// pairs good and bad, raw control characters and UTF-8 good and bad.
const std::vector<std::string>& string_pieces() {
  static const std::vector<std::string> pieces = {"a",
                                                  "key",
                                                  std::string(15, 'x'),
                                                  std::string(16, 'y'),
                                                  std::string(17, 'z'),
                                                  std::string(63, 'p'),
                                                  std::string(64, 'q'),
                                                  std::string(65, 'r'),
                                                  "caf\xC3\xA9",
                                                  "\xF0\x9F\x98\x80",
                                                  "\xE2\x82\xAC",
                                                  "\\\"",
                                                  "\\\\",
                                                  "\\/",
                                                  "\\b\\f\\n\\r\\t",
                                                  "\\u0041",
                                                  "\\u00e9",
                                                  "\\uD83D\\uDE00",
                                                  "\\ud800",
                                                  "\\udc00",
                                                  "\\uD800\\u0041",
                                                  "\\uD800x",
                                                  "\\u12",
                                                  "\\uZZZZ",
                                                  "\\x",
                                                  "\x01",
                                                  "\x1F",
                                                  "\x7F",
                                                  "\x80",
                                                  "\xC0\x80",
                                                  "\xC3",
                                                  "\xE0\x80\x80",
                                                  "\xED\xA0\x80",
                                                  "\xF4\x90\x80\x80",
                                                  "\xF5\x80\x80\x80",
                                                  "\xFF",
                                                  "a\\u0062"};
  return pieces;
}

class DocumentMaker {
 public:
  explicit DocumentMaker(std::uint64_t seed) : random_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    if (pick(8) == 0) out += std::string(pick(3), ' ');
    return out;
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(random_() % n); }

  std::string string_text() {
    std::string out;
    const std::size_t pieces = pick(4);
    for (std::size_t i = 0; i < pieces; ++i) {
      // Mostly good pieces, so that most documents get deep before a fault.
      const auto& all = string_pieces();
      out += pick(4) == 0 ? all[pick(all.size())] : all[pick(13)];
    }
    return out;
  }

  void space(std::string& out) {
    if (pick(6) == 0) out += " \n\t\r"[pick(4)];
  }

  void value(std::string& out, int depth) {
    space(out);
    // Containers while the document is small; now and then a chain deep past the depth limit.
    if (depth < 3 && pick(40) == 0) {
      const std::size_t levels = 28 + pick(8);
      out += std::string(levels, '[') + "1" + std::string(levels, ']');
      return;
    }
    const bool room = out.size() < 1500 && depth < 6;
    const std::size_t kind = room ? pick(depth < 2 ? 3 : 8) : 2 + pick(4);
    switch (kind) {
      case 0:
        object(out, depth);
        break;
      case 1:
        array(out, depth);
        break;
      case 2:
      case 3:
        out += '"' + string_text() + '"';
        break;
      case 4: {
        static const char* const kTokens[] = {"0",
                                              "-0",
                                              "7",
                                              "-12",
                                              "01",
                                              "1.5",
                                              "1e3",
                                              "true",
                                              "false",
                                              "null",
                                              "nul",
                                              "-",
                                              "12345678901234567890",
                                              "tru",
                                              "NaN"};
        out += pick(3) == 0 ? kTokens[pick(15)] : kTokens[pick(4) + 2];
        break;
      }
      default:
        if (pick(3) == 0) {
          out += '"' + string_text() + '"';
        } else {
          out += std::to_string(pick(100000));
        }
    }
    space(out);
  }

  void object(std::string& out, int depth) {
    out += '{';
    // Small objects and large ones, on both sides of the switch to a hashed set of names.
    const std::size_t members = pick(3) == 0 ? 10 + pick(30) : pick(6);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) out += ',';
      std::string name;
      if (!names.empty() && pick(12) == 0) {
        name = names[pick(names.size())];  // a repeated name
      } else if (pick(10) == 0) {
        name = string_text();
      } else {
        name = "m" + std::to_string(i) + std::string(pick(3) * 7, 'n');
      }
      names.push_back(name);
      space(out);
      out += '"' + name + '"';
      space(out);
      out += ':';
      value(out, depth + 1);
    }
    out += '}';
  }

  void array(std::string& out, int depth) {
    out += '[';
    const std::size_t elements = pick(6);
    for (std::size_t i = 0; i < elements; ++i) {
      if (i > 0) out += ',';
      value(out, depth + 1);
    }
    out += ']';
  }

  std::mt19937_64 random_;
};

// Offsets at and around each 16-byte boundary.
std::vector<std::size_t> boundary_offsets(std::size_t size) {
  std::vector<std::size_t> out;
  for (std::size_t block = 0; block <= size + 16; block += 16) {
    for (std::size_t d = 0; d < 4; ++d) {
      if (block >= 2 && block - 2 + d < size) out.push_back(block - 2 + d);
    }
  }
  if (out.empty() && size > 0) out.push_back(0);
  return out;
}

TEST(StrictGateReference, HandPickedDocumentsGetTheReferenceAnswer) {
  std::vector<std::string> bodies = {
      "", " ", "{}", "[]", "\"\"", "{\"\":1,\"\":2}", "{\"ab\":1,\"a\\u0062\":2}",
      "{\"a\\u0062\":1,\"ab\":2}", "{\"x\":\"\\uD83D\\uDE00\"}", "[\"\\ud800\"]", "\"unterminated",
      "\"bad \\x escape", "\"bad \\x and unterminated", "{\"a\":1}x", "{\"a\" 1}", "{\"a\":1,}",
      "[1,]", "[01]", "[-0]", "[1.5]", "\"\x01\"", "\"\xC3\"", "[\"caf\xC3\xA9\"] \xFF", "[x\xFF",
      "{\"\xC3\xA9\":1,\"\xC3\xA9\":2}",
      // Bare tokens: integers and literals, whole, cut and run on.
      "-", "0", "-5", "00", "-01", "[-]", "[-a]", "[1x]", "[1\"]", "[1:2]", "[1e5]", "[12 ]",
      "[-0 ,1]", "true", "false ", "null\t", "tru", "[truex]", "[nul", "fals", "[falsey]",
      "{\"a\":null}", "{\"a\":nullx}", "[true,false,null]",
      // Integers about eight digits long, ending at the text's end or before another byte.
      "1234567", "12345678", "123456789", "-1234567", "[1234567]", "[12345678]", "[123456789]",
      "[01234567]", "[1234567x]", "[12345678x]", "[123456789:", "[9999999\xFF]",
      // Names alike in length and both ends.
      "{\"axb\":1,\"ayb\":2,\"axb\":3}", "{\"axb\":1,\"ayb\":2}"};
  // Nesting up to the deepest level and one past it, empty and not, in arrays and objects.
  for (const std::size_t levels : {32, 33, 34}) {
    bodies.push_back(std::string(levels, '[') + std::string(levels, ']'));
    bodies.push_back(std::string(levels, '[') + "1" + std::string(levels, ']'));
    std::string objects;
    for (std::size_t i = 0; i < levels; ++i) objects += "{\"a\":";
    bodies.push_back(objects + "{}" + std::string(levels, '}'));
    bodies.push_back(objects + "\"x\"" + std::string(levels, '}'));
  }
  // Large objects: a repeated name early, late, and only among the names past the switch.
  for (const std::size_t members : {11, 12, 13, 14, 40}) {
    for (const std::size_t repeat : {std::size_t{0}, members / 2, members - 1}) {
      std::string body = "{";
      for (std::size_t i = 0; i < members; ++i) {
        body += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      }
      body += "\"k" + std::to_string(repeat) + "\":0}";
      bodies.push_back(body);
    }
  }
  // Ten names alike in length and both ends, with and without one of them repeated.
  for (const std::string repeat : {"", ",\"a5b\":0", ",\"a9b\":0", ",\"a0b\":0"}) {
    std::string body = "{";
    for (int i = 0; i < 10; ++i)
      body += "\"a" + std::to_string(i) + "b\":" + std::to_string(i) + ",";
    body.back() = ' ';
    bodies.push_back(body + repeat + "}");
  }
  // A long string with one fault moved across every offset of its first 130 bytes.
  const std::string plain(130, 'a');
  for (const std::string fault : {"\x80", "\xC3", "\xC3\xA9", "\\n", "\\q", "\x01", "\""}) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      bodies.push_back("[\"" + plain.substr(0, at) + fault + plain.substr(at) + "\"]");
    }
  }
  // The same faults and good characters moved across a string with escapes, before, between,
  // inside and after them.
  const std::string escaped =
      std::string(20, 'a') + "\\\"" + std::string(9, 'b') + "\\u00e9" + std::string(20, 'c');
  for (const std::string fault : {"\x80", "\xC3", "\xC3\xA9", "\xE2\x82", "\xE2\x82\xAC", "\x01"}) {
    for (std::size_t at = 0; at <= escaped.size(); ++at) {
      bodies.push_back("[\"" + escaped.substr(0, at) + fault + escaped.substr(at) + "\"]");
      bodies.push_back("[\"\xC3\xA9" + escaped.substr(0, at) + fault + escaped.substr(at) + "\"]");
    }
  }
  for (const auto& body : bodies) expect_same_answer(body);
}

TEST(StrictGateReference, IndexedReadingTakesEscapedValuesAndLeavesEscapedNames) {
  if (!strict_index::available()) GTEST_SKIP() << "no AVX2 here";
  const std::string pad(60, 'p');
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"a":"x\"y\\z\/\b\f\n\r\t\u00e9"})", true},
      {"[\"" + pad + "\\\"\", \"" + pad + "\\\\\"]", true},
      // Escapes the exact reading compares or pairs up.
      {R"({"a\u0062":1})", false},
      {"{\"" + pad + "\\n\":1}", false},
      {"{\"" + pad + "\":1, \"" + pad + "\\n\":2}", false},
      // Names across blocks, an escape where they open, end or in between, or only in a value.
      {"{\"" + pad + pad + "\\n\":1}", false},
      {"{\"" + pad + pad + "\\n" + pad + pad + "\":1}", false},
      {"{\"" + pad + pad + pad + "\":1}", true},
      {"{\"a\":\"\\n" + pad + pad + "\",\"b\":1,\"" + pad + "\":2}", true},
      {R"(["\uD83D\uDE00"])", false},
  };
  for (const auto& [body, indexed] : cases) {
    EXPECT_EQ(strict_index::accepts(body), indexed) << body;
    EXPECT_TRUE(response_json_check(body).has_value()) << body;
  }
}

TEST(StrictGateReference, RandomDocumentsAndTheirBreakagesGetTheReferenceAnswer) {
  static const std::string kBreakers[] = {"\x80", "\xC3", "\xFF", "\"", "\\",      "\x01",
                                          " ",    ",",    "}",    "]",  "\xE2\x82"};
  DocumentMaker maker(20261217);
  for (int round = 0; round < 400; ++round) {
    const std::string body = maker.document();
    expect_same_answer(body);
    if (::testing::Test::HasFatalFailure()) return;
    for (const std::size_t at : boundary_offsets(body.size())) {
      const std::string& breaker = kBreakers[(at + static_cast<std::size_t>(round)) % 11];
      std::string replaced = body;
      replaced.replace(at, 1, breaker);
      expect_same_answer(replaced);
      expect_same_answer(body.substr(0, at) + breaker + body.substr(at));
      expect_same_answer(body.substr(0, at));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// The reading learns the instructions from the C library or asks the processor itself; either way
// it must hear what the compiler's own check hears.
TEST(StrictGateReference, ProcessorCheckAgreesWithTheCompilersCheck) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  EXPECT_EQ(strict_index::available(),
            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul"));
  EXPECT_EQ(strict_index::bit_counting_available(),
            __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi"));
#else
  EXPECT_FALSE(strict_index::available());
#endif
}

}  // namespace
}  // namespace kestrom::contracts::json
