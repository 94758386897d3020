/*
 * Checks the text itself and not the parsed form, because parsing keeps one value per key and so
 * hides a repeated one. walk recurses through the document with one shared Reader, and the first
 * problem found ends every level by returning false. Malformed text also returns false but stores
 * no problem.
 */
#include "agents/settings_json.hpp"

#include <charconv>
#include <cstdint>
#include <set>

#include "kestrom/contracts/json/reader.hpp"

namespace kestrom::core::detail {

namespace {

using contracts::json::Reader;

// A number with a fraction or exponent, such as 2.0 or 1e3, is exempt from the range check.
bool integer_form(std::string_view text) {
  return text.find_first_of(".eE") == std::string_view::npos;
}

// The sign picks the range: -9223372036854775808 and 18446744073709551615 fit, while
// 18446744073709551616 fails with an out-of-range error.
bool fits_64_bits(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (!text.empty() && text.front() == '-') {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(first, last, v);
    return ec == std::errc() && end == last;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v);
  return ec == std::errc() && end == last;
}

// Walks one value; false once a problem is stored (or the text is not JSON).
bool walk(Reader& r, std::optional<SettingsRewriteProblem>& problem) {
  const int c = r.peek_nonspace();
  if (c == '{') {
    if (!r.enter()) return false;
    r.bump();
    // One set per object, so {"a":{"a":1}} has no repeat while {"a":1,"a":2} does.
    std::set<std::string, std::less<>> seen;
    bool first = true;
    bool ok = true;
    std::string scratch;
    for (;;) {
      std::string_view key;
      const int k = r.next_key(first, scratch, key);
      if (k <= 0) {
        ok = k == 0;
        break;
      }
      if (!seen.emplace(key).second) {
        problem =
            SettingsRewriteProblem{SettingsRewriteProblem::Kind::RepeatedKey, std::string(key)};
        return false;
      }
      if (!r.read_colon() || !walk(r, problem)) return false;
    }
    r.leave();
    return r.end_object(ok);
  }
  if (c == '[') {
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
      if (!walk(r, problem)) return false;
    }
    r.leave();
    return r.end_array(ok);
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::string_view raw;
    if (!r.read_raw(raw)) return false;
    if (integer_form(raw) && !fits_64_bits(raw)) {
      problem = SettingsRewriteProblem{SettingsRewriteProblem::Kind::WideInteger, std::string(raw)};
      return false;
    }
    return true;
  }
  return r.skip_value();
}

}  // namespace

std::optional<SettingsRewriteProblem> settings_rewrite_problem(std::string_view json) {
  Reader reader(json);
  std::optional<SettingsRewriteProblem> problem;
  // The result is dropped: false without a stored problem means malformed text, which callers must
  // rule out by parsing first.
  walk(reader, problem);
  return problem;
}

}  // namespace kestrom::core::detail
