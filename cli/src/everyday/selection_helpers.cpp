// The selection helpers of the guided setup and the pull command. None fails but the parse of an
// answer's numbers, and none looks at anything but what it is given.
#include "everyday/selection_helpers.hpp"

#include <algorithm>
#include <cstdlib>

#include "everyday/library_view.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/text.hpp"
#include "prompts/terminal_prompts.hpp"

namespace kestrom::cli {
namespace {

using contracts::json::Value;

// Longer names are cut so that two of them and a count fit one line.
constexpr std::size_t kShortenedNameCharacters = 60;
// Comes on top of the 60 kept characters, so a shortened name is 61 characters long.
constexpr std::string_view kEllipsis = "\u2026";

// The words of a text split at Unicode white space; runs and ends give no empty word.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char32_t c : lifecycle::text_scalars(text)) {
    if (lifecycle::is_unicode_white_space(c)) {
      // A moved-from string holds an unspecified value, so the clear() below is what makes the
      // next word start empty.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      continue;
    }
    contracts::utf8_append(word, c);
  }
  // The last word has no white space after it to end it; without this line "1 2" would give only
  // "1".
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// One leading "+" at most, then ASCII digits only, within 64 bits; leading zeros allowed.
std::optional<std::uint64_t> unsigned_number_of(std::string_view word) {
  // A second sign is not removed and fails the digit test below: "+3" reads as 3, "++3" as none.
  if (word.starts_with('+')) word.remove_prefix(1);
  // Covers a lone "+" too, which would otherwise fall through the loop and read as 0.
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned overflow wraps silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes, while 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

enum class NumberForm { Unsigned, Signed, Floating };

// Only the field that `form` names carries the number; the others stay 0, so compare forms before
// values.
struct NumberReading {
  NumberForm form;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double floating_value = 0;
};

// The order of the attempts decides the form: whatever reads as unsigned never gets to the signed
// attempt, so 3 is Unsigned and -3 is Signed. Both sides of a comparison must go through here to
// be classed alike.
NumberReading number_reading(const Value& number) {
  if (const auto u = number.as_u64()) return {NumberForm::Unsigned, *u};
  if (const auto i = number.as_i64()) return {NumberForm::Signed, 0, *i};
  // Compared as doubles and not as text, so 1.5 and 1.50 are equal.
  return {NumberForm::Floating, 0, 0, std::strtod(number.number().c_str(), nullptr)};
}

bool numbers_equal(const Value& a, const Value& b) {
  const NumberReading x = number_reading(a);
  const NumberReading y = number_reading(b);
  if (x.form != y.form) return false;
  switch (x.form) {
    case NumberForm::Unsigned:
      return x.unsigned_value == y.unsigned_value;
    case NumberForm::Signed:
      return x.signed_value == y.signed_value;
    case NumberForm::Floating:
      return x.floating_value == y.floating_value;
  }
  return false;
}

}  // namespace

bool json_value_eq(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::Number:
      return numbers_equal(a, b);
    case Value::Kind::String:
      return a.as_string() == b.as_string();
    case Value::Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      // The sizes must be compared first: this form of std::equal takes no end for the second
      // range and would read past a shorter `y`.
      return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), json_value_eq);
    }
    case Value::Kind::Object: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      // With equal sizes, finding each member of `a` in `b` is enough to rule out extra members in
      // `b`. This relies on member names being unique within an object.
      if (x.size() != y.size()) return false;
      return std::all_of(x.begin(), x.end(), [&](const auto& member) {
        const Value* other = b.find(member.name);
        return other != nullptr && json_value_eq(member.value, *other);
      });
    }
  }
  return false;
}

std::set<std::string> collect_other_host_names(const Value::Array& items) {
  std::set<std::string> names;
  for (const Value& item : items) {
    const Value& current = json_member(item, "isCurrentDevice");
    // Only a real JSON true leaves the device out; a missing flag or one of another type keeps it
    // in.
    if (current.is_bool() && current.as_bool()) continue;
    // A missing status reads as an empty optional, which never equals "active", so such a device
    // is dropped. The role below works the same way.
    if (member_text(item, "status") != std::optional<std::string>("active")) continue;
    if (member_text(item, "role") != std::optional<std::string>("installation_host")) continue;
    const auto name = member_text(item, "name");
    if (!name) continue;
    const std::string_view trimmed = unicode_space_trimmed(*name);
    // Trimming comes before the insert, so "Mac" and " Mac " become one entry.
    if (!trimmed.empty()) names.insert(std::string(trimmed));
  }
  return names;
}

std::vector<std::string> collect_shortened_names(const std::set<std::string>& names,
                                                 std::uint64_t n) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    // Tested before adding, so `n` of 0 gives an empty list.
    if (out.size() >= n) break;
    // Length is counted in scalars and not bytes, so the cut cannot fall inside a UTF-8 sequence.
    const std::u32string scalars = lifecycle::text_scalars(name);
    if (scalars.size() <= kShortenedNameCharacters) {
      out.push_back(name);
      continue;
    }
    std::string cut;
    for (std::size_t i = 0; i < kShortenedNameCharacters; ++i)
      contracts::utf8_append(cut, scalars[i]);
    cut += kEllipsis;
    out.push_back(std::move(cut));
  }
  return out;
}

std::optional<std::vector<std::uint64_t>> parse_number_choices(std::string_view answer,
                                                               std::uint64_t count) {
  // An answer without words returns this empty list, which callers can tell from the nullopt of a
  // bad answer.
  std::vector<std::uint64_t> indices;
  for (const std::string& word : words_of(answer)) {
    const auto number = unsigned_number_of(word);
    // The lower bound also keeps the subtraction below from wrapping at 0. With `count` 5, "2 5"
    // gives rows 1 and 4, and "2 6" gives none at all.
    if (!number || *number < 1 || *number > count) return std::nullopt;
    indices.push_back(*number - 1);
  }
  return indices;
}

std::vector<std::uint64_t> collect_preselected_indices(const std::vector<SelectChoice>& rows,
                                                       const std::vector<Value>& values,
                                                       std::uint64_t limit) {
  std::vector<std::uint64_t> out;
  // The limit counts matches, not rows looked at, so later rows are still tried until enough have
  // matched.
  for (std::size_t i = 0; i < rows.size() && out.size() < limit; ++i) {
    const bool matches = std::any_of(values.begin(), values.end(), [&](const Value& wanted) {
      return json_value_eq(rows[i].value, wanted);
    });
    if (matches) out.push_back(i);
  }
  return out;
}

std::vector<StalePullEntry> collect_stale_pull_entries(const pull::PullEntries& entries,
                                                       const std::set<std::string>& current_keys) {
  std::vector<StalePullEntry> out;
  for (const auto& [key, entry] : entries) {
    // The entry is copied, so the result stays valid after `entries` is gone.
    if (!current_keys.contains(key)) out.push_back({key, entry});
  }
  return out;
}

}  // namespace kestrom::cli
