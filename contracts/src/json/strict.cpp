// The strict gate: a JSON text is checked whole (duplicates, forms, depth) before it is read.
#include "kestrom/contracts/json/strict.hpp"

#include <deque>

#include "json/scan.hpp"
#include "json/strict_index.hpp"
#include "json/strict_names.hpp"
#include "kestrom/contracts/json/texts.hpp"

namespace kestrom::contracts::json {

std::string_view strict_json_error_text(StrictJsonError e) {
  switch (e) {
    case StrictJsonError::MissingValue:
      return json_texts::kStrictMissingValue;
    case StrictJsonError::NestingTooDeep:
      return json_texts::kStrictNestingTooDeep;
    case StrictJsonError::UnexpectedToken:
      return json_texts::kStrictUnexpectedToken;
    case StrictJsonError::DuplicateKey:
      return json_texts::kStrictDuplicateKey;
    case StrictJsonError::UnsupportedLiteral:
      return json_texts::kStrictUnsupportedLiteral;
    case StrictJsonError::UnterminatedString:
      return json_texts::kStrictUnterminatedString;
    case StrictJsonError::String:
      return json_texts::kStrictString;
  }
  return json_texts::kStrictString;
}

std::string strict_json_error_message(StrictJsonError e) {
  return json_texts::malformed_json(strict_json_error_text(e));
}

bool is_valid_utf8(std::string_view bytes) { return scan::valid_utf8(bytes.data(), bytes.size()); }

namespace {

// One run of the strict dialect over a text. Recursion is bounded by the depth limit.
class StrictValidator {
 public:
  StrictValidator(std::string_view bytes, std::size_t position)
      : p_(bytes.data()), n_(bytes.size()), pos_(position) {}

  bool value(std::size_t depth);
  // Reads a string at the position (whitespace skipped) and returns its decoded text when
  // `decode` is set; a view without data when the string is refused. The view comes back in
  // registers: a view stored to memory in two halves and loaded whole at once stalls the load.
  std::string_view string(bool decode);

  std::size_t position() const { return pos_; }
  StrictJsonError error() const { return error_; }

 private:
  bool fail(StrictJsonError e) {
    error_ = e;
    return false;
  }
  std::string_view refused(StrictJsonError e) {
    error_ = e;
    return {};
  }
  void skip_space() {
    while (pos_ < n_ && scan::is_space(p_[pos_])) ++pos_;
  }
  // `value` for a member or an element: strings and bare tokens without the call into `value`,
  // whose frame holds every container's state.
  bool element(std::size_t depth) {
    skip_space();
    if (pos_ < n_ && depth <= kStrictMaxDepth) {
      const char c = p_[pos_];
      if (c == '"') return string(false).data() != nullptr;
      if (c != '{' && c != '[') return bare_token();
    }
    return value(depth);
  }
  // The rest of `string` for strings that hold a backslash or a control character: `pos_` is on
  // the opening quote and `at` on the first such byte, `high` says whether a byte of 0x80 or
  // more came before it. Escapes are checked in place, and the first fault kept for the end.
  // Kept out of `string`, so that the common string's path saves and restores few registers.
#if defined(__GNUC__) || defined(__clang__)
  __attribute__((noinline))
#endif
  std::string_view
  string_with_escapes(const char* at, bool high, bool decode);
  // Passes over the escape whose backslash is at `pos_`, setting `bad` when it is malformed;
  // false when the text ends inside it.
  bool escape_passed(bool& bad);
  bool object(std::size_t depth);
  bool array(std::size_t depth);
  bool bare_token();
  // Decodes the string body [begin, end) (the text between the quotes) into `out`.
  bool decode_body(std::size_t begin, std::size_t end, std::string& out) const;

  const char* p_;
  std::size_t n_;
  std::size_t pos_;
  StrictJsonError error_ = StrictJsonError::MissingValue;
  // Names are views of the input, or of `decoded_` for names with escapes.
  strict_names::MemberNames names_;
  std::deque<std::string> decoded_;
};

bool StrictValidator::value(std::size_t depth) {
  skip_space();
  if (pos_ >= n_) {
    return fail(depth > kStrictMaxDepth ? StrictJsonError::NestingTooDeep
                                        : StrictJsonError::MissingValue);
  }
  if (depth > kStrictMaxDepth) return fail(StrictJsonError::NestingTooDeep);
  switch (p_[pos_]) {
    case '"':
      return string(false).data() != nullptr;
    case '{':
      return object(depth);
    case '[':
      return array(depth);
    default:
      return bare_token();
  }
}

std::string_view StrictValidator::string(bool decode) {
  skip_space();
  if (pos_ >= n_ || p_[pos_] != '"') return refused(StrictJsonError::UnexpectedToken);
  // Most strings hold no backslash and no control character: their end is the first special
  // byte, and their text is the input itself.
  const char* const body = p_ + pos_ + 1;
  const char* const end = p_ + n_;
  bool high = false;
  const char* const at = scan::to_string_special(body, end, high);
  if (at == end) {
    pos_ = n_;
    return refused(StrictJsonError::UnterminatedString);
  }
  if (*at != '"') return string_with_escapes(at, high, decode);
  const auto size = static_cast<std::size_t>(at - body);
  pos_ = static_cast<std::size_t>(at - p_) + 1;
  if (high && !scan::valid_utf8(body, size)) return refused(StrictJsonError::String);
  return std::string_view(body, size);
}

std::string_view StrictValidator::string_with_escapes(const char* at, bool high, bool decode) {
  const std::size_t begin = ++pos_;
  const char* const end = p_ + n_;
  bool escaped = false;
  // A malformed escape, a raw control character or bad UTF-8; reported only once the string is
  // closed, since a missing closing quote is the error to report first.
  bool bad = false;
  // The UTF-8 is checked run by run, and only in runs that hold a byte of 0x80 or more: a run
  // lies between ASCII bytes, so the string is UTF-8 when each of its runs is.
  const char* run = p_ + pos_;
  for (;;) {
    if (high) {
      if (!bad && !scan::valid_utf8(run, static_cast<std::size_t>(at - run))) bad = true;
      high = false;
    }
    pos_ = static_cast<std::size_t>(at - p_);
    if (at == end) return refused(StrictJsonError::UnterminatedString);
    const char c = *at;
    if (c == '"') break;
    if (c != '\\') {
      bad = true;  // a raw control character
      ++pos_;
    } else {
      escaped = true;
      if (!escape_passed(bad)) return refused(StrictJsonError::UnterminatedString);
    }
    run = p_ + pos_;
    at = scan::to_string_special(run, end, high);
  }
  const std::size_t body_end = pos_;
  ++pos_;  // the closing quote
  if (bad) return refused(StrictJsonError::String);
  if (!decode || !escaped) return std::string_view(p_ + begin, body_end - begin);
  std::string& text = decoded_.emplace_back();
  decode_body(begin, body_end, text);
  return text;
}

bool StrictValidator::escape_passed(bool& bad) {
  // The escape is checked in place. Whatever it holds, a backslash always passes over the
  // next byte, and the hexadecimal digits of a good \u escape hold no quote or backslash.
  if (n_ - pos_ < 2) {
    pos_ = n_;
    return false;
  }
  const char letter = p_[pos_ + 1];
  if (letter != 'u') {
    if (!scan::one_letter_escape(letter)) bad = true;
    pos_ += 2;
    return true;
  }
  const int unit = n_ - pos_ >= 6 ? scan::hex4(p_ + pos_ + 2) : -1;
  if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) {
    bad = true;
    pos_ += 2;
    return true;
  }
  pos_ += 6;
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    const int low =
        n_ - pos_ >= 6 && p_[pos_] == '\\' && p_[pos_ + 1] == 'u' ? scan::hex4(p_ + pos_ + 2) : -1;
    if (low < 0xDC00 || low > 0xDFFF) {
      bad = true;
    } else {
      pos_ += 6;
    }
  }
  return true;
}

// Decodes a string body whose escapes are known to be good.
bool StrictValidator::decode_body(std::size_t begin, std::size_t end, std::string& out) const {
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
        const int hi = scan::hex4(p_ + i);
        if (hi < 0) return false;
        i += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(hi);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end - i < 6 || p_[i] != '\\' || p_[i + 1] != 'u') return false;
          const int lo = scan::hex4(p_ + i + 2);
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

bool StrictValidator::object(std::size_t depth) {
  ++pos_;  // '{'
  skip_space();
  if (pos_ < n_ && p_[pos_] == '}') {
    ++pos_;
    return true;
  }
  const std::size_t first_name = names_.count();
  const std::size_t first_decoded = decoded_.size();
  std::uint64_t key_bits = 0;
  bool ok = false;
  for (;;) {
    const std::string_view name = string(true);
    if (name.data() == nullptr) break;
    if (!names_.add_is_new(depth, first_name, name, key_bits)) {
      fail(StrictJsonError::DuplicateKey);
      break;
    }
    skip_space();
    if (pos_ >= n_ || p_[pos_] != ':') {
      fail(StrictJsonError::UnexpectedToken);
      break;
    }
    ++pos_;
    if (!element(depth + 1)) break;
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
  names_.close(depth, first_name);
  decoded_.resize(first_decoded);
  return ok;
}

bool StrictValidator::array(std::size_t depth) {
  ++pos_;  // '['
  skip_space();
  if (pos_ < n_ && p_[pos_] == ']') {
    ++pos_;
    return true;
  }
  for (;;) {
    if (!element(depth + 1)) return false;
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

bool StrictValidator::bare_token() {
  const std::size_t begin = pos_;
  // The common forms first: a plain integer, true, false or null followed by its end. Any other
  // token takes the general reading below, which gives it its answer and position.
  {
    std::size_t i = begin + (p_[begin] == '-' ? 1 : 0);
    const std::size_t digits = i;
    while (i < n_ && p_[i] >= '0' && p_[i] <= '9') ++i;
    if (i > digits && strict_names::token_ends_at(p_, n_, i)) {
      pos_ = i;
      if (p_[digits] == '0' && (i - digits > 1 || digits > begin)) {
        return fail(StrictJsonError::UnsupportedLiteral);
      }
      return true;
    }
    const std::size_t word = strict_names::literal_length(p_, n_, begin);
    if (word != 0 && strict_names::token_ends_at(p_, n_, begin + word)) {
      pos_ = begin + word;
      return true;
    }
  }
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

}  // namespace

Result<void, std::string> strict_json_validate(StrictCursor& cursor, std::size_t depth) {
  StrictValidator v(cursor.bytes, cursor.position);
  const bool ok = v.value(depth);
  cursor.position = v.position();
  if (!ok) return unexpected(strict_json_error_message(v.error()));
  return {};
}

Result<std::string, std::string> strict_json_read_string(StrictCursor& cursor) {
  StrictValidator v(cursor.bytes, cursor.position);
  const std::string_view text = v.string(true);
  cursor.position = v.position();
  if (text.data() == nullptr) return unexpected(strict_json_error_message(v.error()));
  return std::string(text);
}

Result<void, std::string> response_json_check(std::string_view body) {
  // The indexed reading only accepts; what it leaves, the exact reading judges.
  if (strict_index::accepts(body)) return {};
  return response_json_check_exactly(body);
}

Result<void, std::string> response_json_check_exactly(std::string_view body) {
  if (body.size() > kMaxResponseBytes) return unexpected(std::string(json_texts::kNotBoundedUtf8));
  // One pass instead of two: the validator checks the UTF-8 of each string that holds a byte of
  // 0x80 or more, and outside strings such a byte is refused. So a text it accepts is UTF-8 as a
  // whole (every byte outside strings is ASCII, and a split at ASCII bytes keeps UTF-8 whole).
  // When it refuses, the whole text is checked, so that bad UTF-8 anywhere is still the message.
  StrictValidator v(body, 0);
  const bool read = v.value(0);
  std::size_t at = v.position();
  while (read && at < body.size() && scan::is_space(body[at])) ++at;
  if (read && at == body.size()) return {};
  if (!is_valid_utf8(body)) return unexpected(std::string(json_texts::kNotBoundedUtf8));
  if (!read) return unexpected(strict_json_error_message(v.error()));
  return unexpected(std::string(json_texts::kTrailingData));
}

}  // namespace kestrom::contracts::json
