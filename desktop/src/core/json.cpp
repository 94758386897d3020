/*
 * Parses and writes the JSON that the desktop exchanges. The parser is a strict recursive descent
 * over a borrowed text: each step starts at the first byte of its element, leaves the position
 * just past it, and gives up at the first error with a message that names a byte offset. Numbers
 * stay as text from parsing to writing and are converted only when a caller asks for one, so no
 * digits are lost. The lookups answer with null or an empty optional instead of failing, which
 * lets callers probe replies of unknown shape.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <charconv>

#include "kestrom/contracts/utf8_sequence.hpp"

namespace kestrom::desktop {
namespace {

// Deeper nesting than any host reply has; it bounds the parser's recursion.
constexpr int kDepthLimit = 128;

// Bytes from 0x80 up are copied unchanged and not checked, so the caller must pass UTF-8 to get
// valid JSON.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  // Unsigned matters: as a signed char, a byte of a multi-byte character would be negative and
  // fall into the control range below.
  for (unsigned char c : text) {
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
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes compactly, with no spaces. A value that passes none of the tests is taken to be an
// object, so a new kind needs its branch before the last one.
void write_value(std::string& out, const Json& value) {
  if (value.is_null()) {
    out += "null";
  } else if (value.is_bool()) {
    out += value.as_bool() ? "true" : "false";
  } else if (value.is_number()) {
    // Copied as stored, so 1.50 is not shortened to 1.5.
    out += value.as_number().text;
  } else if (value.is_string()) {
    write_string(out, value.as_string());
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value.as_array()) {
      if (!first) out += ',';
      first = false;
      write_value(out, item);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.as_object()) {
      if (!first) out += ',';
      first = false;
      write_string(out, key);
      out += ':';
      write_value(out, item);
    }
    out += '}';
  }
}

// Holds a view, not a copy, so the text must live as long as the parser. One parser reads one
// document.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Json, std::string> document() {
    auto value = parse_value(0);
    if (!value) return value;
    skip_space();
    // Only white space may follow the value: `{} x` fails with "trailing characters at byte 3".
    if (at_ != text_.size()) return fail("trailing characters");
    return value;
  }

 private:
  // The offset is where the parser stopped, which can lie past the start of the faulty element.
  Result<Json, std::string> fail(std::string_view what) const {
    return unexpected(fmt::format("{} at byte {}", what, at_));
  }
  void skip_space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Moves on only after a full match. At the end of the text the view is empty, so the answer is
  // false rather than a read past the end.
  bool take(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  Result<Json, std::string> parse_value(int depth) {
    // The outermost value has depth 0, so a value inside 128 containers is still read and one
    // inside 129 is refused.
    if (depth > kDepthLimit) return fail("nesting too deep");
    skip_space();
    if (at_ >= text_.size()) return fail("EOF while parsing a value");
    const char c = text_[at_];
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (c == '"') {
      auto text = parse_string();
      if (!text) return unexpected(text.error());
      return Json::string(std::move(*text));
    }
    // Only the exact lower-case words match. In `truex` the word is taken here and the leftover x
    // is refused by the caller.
    if (take("true")) return Json::boolean(true);
    if (take("false")) return Json::boolean(false);
    if (take("null")) return Json();
    if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    return fail("expected value");
  }

  // Checks the shape while moving along, then keeps the slice. The caller has already seen a minus
  // sign or a digit at this position.
  Result<Json, std::string> parse_number() {
    const std::size_t start = at_;
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    if (text_[at_] == '-') ++at_;
    // A leading zero stands alone: in `012` the number ends after the 0, and the caller then
    // refuses the 1.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (digits() == 0) {
      return fail("invalid number");
    }
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      // A point needs digits after it, so `1.` is refused.
      if (digits() == 0) return fail("invalid number");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      // The same holds for an exponent: `1e+` is refused, `1e+5` is read.
      if (digits() == 0) return fail("invalid number");
    }
    // Kept as written.
    return Json::number_text(std::string(text_.substr(start, at_ - start)));
  }

  // Reads values and member names alike, starting on the opening quote and returning the decoded
  // text without quotes.
  Result<std::string, std::string> parse_string() {
    ++at_;  // the opening quote
    std::string out;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return out;
      }
      // A raw line break or tab inside a string is refused; it has to come as an escape.
      if (c < 0x20) return unexpected(fmt::format("control character in string at byte {}", at_));
      if (c >= 0x80) {
        // The engine's rule for a sequence, so both programs refuse the same bytes.
        const std::size_t length = contracts::utf8_sequence_length(
            reinterpret_cast<const unsigned char*>(text_.data()) + at_, text_.size() - at_);
        if (length == 0) return unexpected(fmt::format("invalid UTF-8 in string at byte {}", at_));
        out.append(text_, at_, length);
        at_ += length;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++at_;
        continue;
      }
      ++at_;
      // A backslash as the last byte leaves the loop for the end-of-text error below.
      if (at_ >= text_.size()) break;
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return unexpected(fmt::format("invalid unicode escape at byte {}", at_));
          std::uint32_t code = *unit;
          // Characters above U+FFFF come as two escapes, a high unit and then a low one. A high
          // unit without its partner is refused, since it stands for no character.
          if (code >= 0xd800 && code < 0xdc00) {
            if (!take("\\u")) return unexpected(fmt::format("lone surrogate at byte {}", at_));
            auto low = hex4();
            if (!low || *low < 0xdc00 || *low >= 0xe000) {
              return unexpected(fmt::format("lone surrogate at byte {}", at_));
            }
            code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
          } else if (code >= 0xdc00 && code < 0xe000) {
            // A low unit that comes first has no partner either; encoding it would put invalid
            // UTF-8 into the result.
            return unexpected(fmt::format("lone surrogate at byte {}", at_));
          }
          append_utf8(out, code);
          break;
        }
        default:
          return unexpected(fmt::format("invalid escape at byte {}", at_ - 1));
      }
    }
    return unexpected(fmt::format("EOF while parsing a string at byte {}", at_));
  }

  // Reads four hex digits in either case, so `00e9` gives 0xe9. After a wrong digit the position
  // has already moved, which is harmless because the callers give up.
  std::optional<std::uint32_t> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    std::uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  // Spreads the code over one to four bytes: 0xe9 becomes 0xc3 0xa9. Callers rule out surrogates,
  // and a joined pair reaches 0x10ffff at most, so four bytes suffice.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xc0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xe0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (code & 0x3f));
    }
  }

  Result<Json, std::string> parse_array(int depth) {
    ++at_;
    Json::Array items;
    skip_space();
    // The empty array is settled before the loop. After a comma a value is required, so `[1,]` is
    // refused.
    if (take("]")) return Json::array(std::move(items));
    for (;;) {
      auto item = parse_value(depth + 1);
      if (!item) return item;
      items.push_back(std::move(*item));
      skip_space();
      if (take(",")) continue;
      if (take("]")) return Json::array(std::move(items));
      return fail("expected `,` or `]`");
    }
  }

  Result<Json, std::string> parse_object(int depth) {
    ++at_;
    Json::Object members;
    skip_space();
    if (take("}")) return Json::object(std::move(members));
    for (;;) {
      skip_space();
      // Also refuses a comma before the closing brace, as in `{"a":1,}`.
      if (at_ >= text_.size() || text_[at_] != '"') return fail("expected a member name");
      auto key = parse_string();
      if (!key) return unexpected(key.error());
      skip_space();
      if (!take(":")) return fail("expected `:`");
      auto value = parse_value(depth + 1);
      if (!value) return value;
      // One meaning per name: a repeated member is refused rather than silently chosen.
      if (!members.emplace(std::move(*key), std::move(*value)).second) {
        return fail("duplicate member");
      }
      skip_space();
      if (take(",")) continue;
      if (take("}")) return Json::object(std::move(members));
      return fail("expected `,` or `}`");
    }
  }

  std::string_view text_;
  // The next unread byte; it only moves forward.
  std::size_t at_ = 0;
};

}  // namespace

Json Json::boolean(bool value) {
  Json out;
  out.value_ = value;
  return out;
}
Json Json::string(std::string value) {
  Json out;
  out.value_ = std::move(value);
  return out;
}
Json Json::integer(std::int64_t value) {
  Json out;
  out.value_ = Number{std::to_string(value)};
  return out;
}
// Held as decimal text, so even 18446744073709551615 is written exactly.
Json Json::unsigned_integer(std::uint64_t value) {
  Json out;
  out.value_ = Number{std::to_string(value)};
  return out;
}
Json Json::array(Array items) {
  Json out;
  out.value_ = std::move(items);
  return out;
}
Json Json::object(Object members) {
  Json out;
  out.value_ = std::move(members);
  return out;
}

// The text is not checked here and is later written out verbatim, so it must already be a valid
// JSON number.
Json Json::number_text(std::string text) {
  Json out;
  out.value_ = Number{std::move(text)};
  return out;
}

// Accepts plain whole numbers only: 7 is read, while -1, 7.0 and 1e3 give nothing even where the
// value is whole.
std::optional<std::uint64_t> Json::as_u64() const {
  if (!is_number()) return std::nullopt;
  const std::string& text = as_number().text;
  if (text.empty() || text.front() == '-' || text.find_first_of(".eE") != std::string::npos) {
    return std::nullopt;
  }
  std::uint64_t out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Covers numbers too large for 64 bits and any text left over after the digits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Null means no such member or not an object; a member whose value is JSON null still gives a
// pointer. The pointer refers into this value and must not outlive it.
const Json* Json::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

Json* Json::find(std::string_view key) {
  if (!is_object()) return nullptr;
  auto& members = as_object();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

// A value that is not an object is discarded and becomes one. An existing member is replaced,
// unlike in parsing, where a repeated name is an error.
void Json::set(std::string key, Json value) {
  if (!is_object()) value_ = Object{};
  as_object().insert_or_assign(std::move(key), std::move(value));
}

// A missing member and one of another type look the same to the caller, but an empty string counts
// as present.
std::optional<std::string> Json::string_at(std::string_view key) const {
  const Json* member = find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::string json_write(const Json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

// The result owns its strings, so the text may go away once this returns.
Result<Json, std::string> json_parse(std::string_view text) { return Parser(text).document(); }

}  // namespace kestrom::desktop
