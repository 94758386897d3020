// The detectors of personal data: international phone numbers, payment card numbers and e-mail
// addresses.
#include <array>

#include "scan/chars.hpp"
#include "scan/detectors.hpp"
#include "scan/tables.hpp"
#include "scan/texts.hpp"

namespace kestrom::core::scan {
namespace {

// Finds phone numbers, payment card numbers and e-mail addresses in one line of text at a time.
// The phone and card detectors first find a run of digits with acceptable text on both sides, then
// check its length and numbering rules and turn down placeholders. Each appends at most one
// candidate per line, built from the digit count and not the digits, which is enough because
// scan_lines keeps one finding per category and line. The e-mail detector reports nothing itself:
// it adds normalized addresses to a set that scan_lines shares across a file's lines and counts at
// the end. No state is kept here between calls.
bool phone_separator(char c) { return c == ' ' || c == '(' || c == ')' || c == '-' || c == '.'; }

// Numbers that the numbering plans reserve for fiction and documentation.
bool reserved_fictional_number(std::string_view digits) {
  // The length test comes first so that both substr calls stay in range. Either three-digit group
  // after the leading 1 may be 555: 12025550123 matches at offset 4.
  if (digits.size() == 11 && digits[0] == '1' &&
      (digits.substr(1, 3) == "555" || digits.substr(4, 3) == "555")) {
    return true;
  }
  // Prefixes are compared with the separators already removed, so "+44 20 7946 0123" arrives as
  // 442079460123 and matches 44207946.
  for (std::string_view prefix : {"447700900", "44207946", "44113496", "61491570"}) {
    if (digits.starts_with(prefix)) return true;
  }
  return false;
}

// The phone number that starts at the '+' at `plus`, when it is one.
bool phone_at(std::string_view line, std::size_t plus, std::string& digits) {
  const std::size_t n = line.size();
  if (plus + 1 >= n || !ascii_digit(line[plus + 1])) return false;
  if (plus > 0) {
    const char before = line[plus - 1];
    // A '+' glued to text before it belongs to an expression or a longer word, not to a number.
    if (before == '+' || before == '.' || before == '_' || alphanumeric_before(line, plus)) {
      return false;
    }
  }
  digits.clear();
  std::size_t i = plus + 1;
  while (i < n) {
    if (ascii_digit(line[i])) {
      digits.push_back(line[i]);
      ++i;
      continue;
    }
    // Up to two separators may stand between digits, as in "+1 (202) 555". When a run is longer or
    // no digit follows it, i stays on its first separator, so the check after the loop sees that
    // separator and accepts the end.
    if (!phone_separator(line[i])) break;
    std::size_t run_end = i;
    while (run_end < n && run_end - i < 3 && phone_separator(line[run_end])) ++run_end;
    // A run passed over needs a digit before and after it; otherwise its first separator ends
    // the number.
    if (run_end - i > 2 || digits.empty() || run_end >= n || !ascii_digit(line[run_end])) break;
    i = run_end;
  }
  if (i < n) {
    // Decoded as a whole character, so a non-ASCII letter right after the digits also rejects the
    // number.
    const char32_t ender = char_at(line, i);
    if (ender == U'_' || alphanumeric(ender)) return false;
  }
  if (digits.size() < 10 || digits.size() > 15 || digits[0] == '0') return false;
  return !is_placeholder_digits(digits) && !reserved_fictional_number(digits);
}

bool luhn_valid(std::string_view digits) {
  int sum = 0;
  bool double_it = false;
  // Walks from the last digit, which is never doubled. The test i-- > 0 compares before
  // decrementing, so the unsigned index stops correctly and an empty string is harmless.
  for (std::size_t i = digits.size(); i-- > 0;) {
    int d = digits[i] - '0';
    if (double_it) {
      d *= 2;
      // Subtracting 9 equals adding the two digits of the product: 7 doubles to 14, which counts
      // as 5.
      if (d > 9) d -= 9;
    }
    sum += d;
    double_it = !double_it;
  }
  return sum % 10 == 0;
}

int leading_number(std::string_view digits, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) value = value * 10 + (digits[i] - '0');
  return value;
}

// Reads up to four leading digits unchecked, so callers must pass at least four; detect_card
// passes no fewer than 13.
bool issuer_allows(std::string_view digits) {
  const std::size_t length = digits.size();
  switch (digits[0]) {
    case '2': {
      const int four = leading_number(digits, 4);
      return length == 16 && four >= 2221 && four <= 2720;
    }
    case '3': {
      const int two = leading_number(digits, 2);
      return length == 15 && (two == 34 || two == 37);
    }
    case '4':
      return length == 13 || length == 16 || length == 19;
    case '5': {
      const int two = leading_number(digits, 2);
      return length == 16 && two >= 51 && two <= 55;
    }
    case '6': {
      const int four = leading_number(digits, 4);
      return length >= 16 && length <= 19 &&
             (four == 6011 || (four >= 6440 && four <= 6499) || leading_number(digits, 2) == 65);
    }
    default:
      return false;
  }
}

// Accepts an unbroken number or the printed layouts 4-6-4, 4-6-5, 4-4-4-4 and 4-4-4-4-3. The total
// length is left to issuer_allows.
bool card_group_shape(std::span<const std::size_t> groups) {
  switch (groups.size()) {
    case 1:
      return true;
    case 3:
      return groups[0] == 4 && groups[1] == 6 && (groups[2] == 4 || groups[2] == 5);
    case 4:
      return groups[0] == 4 && groups[1] == 4 && groups[2] == 4 && groups[3] == 4;
    case 5:
      return groups[0] == 4 && groups[1] == 4 && groups[2] == 4 && groups[3] == 4 && groups[4] == 3;
    default:
      return false;
  }
}

bool card_digits_pass(std::string_view digits) {
  if (!issuer_allows(digits)) return false;
  // Published test numbers satisfy the issuer and Luhn rules, so only an exact comparison can
  // exclude them.
  for (std::string_view test : test_card_numbers()) {
    if (digits == test) return false;
  }
  return !is_placeholder_digits(digits) && luhn_valid(digits);
}

constexpr std::size_t kMaxCardDigits = 19;

// The byte classes of an e-mail address's local part and domain.
struct AddressBytes {
  std::array<bool, 256> local{};
  std::array<bool, 256> domain{};
  constexpr AddressBytes() {
    for (int c = 0; c < 256; ++c) {
      const bool alnum = has_class(static_cast<char>(c), kLetter | kDigit);
      local[c] = alnum || c == '%' || c == '+' || c == '-' || c == '.' || c == '_';
      domain[c] = alnum || c == '-' || c == '.';
    }
  }
};
constexpr AddressBytes kAddressBytes;

// Compares exactly, so the text must already be in the case of the list; detect_email lowercases
// first.
bool listed(std::string_view text, std::span<const std::string_view> list) {
  for (std::string_view entry : list) {
    if (text == entry) return true;
  }
  return false;
}

bool placeholder_domain(std::string_view domain) {
  for (std::string_view placeholder : placeholder_domains()) {
    if (domain == placeholder) return true;
    // Subdomains count too, but only at a label boundary. Were example.com listed,
    // mail.example.com would match because byte 16 - 11 - 1 = 4 is a dot, while myexample.com
    // would not. The size test keeps that index from wrapping.
    if (domain.size() > placeholder.size() && domain.ends_with(placeholder) &&
        domain[domain.size() - placeholder.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

void detect_phone(std::string_view line, std::vector<SensitiveCandidate>& out) {
  std::string digits;
  for (std::size_t plus = line.find('+'); plus != std::string_view::npos;
       plus = line.find('+', plus + 1)) {
    if (phone_at(line, plus, digits)) {
      out.push_back(
          {SensitiveCategory::PhoneNumber, scan_texts::redacted_phone(digits.size()), {}});
      return;
    }
  }
}

void detect_card(std::string_view line, std::vector<SensitiveCandidate>& out) {
  const std::size_t n = line.size();
  std::array<std::size_t, kMaxCardDigits + 1> groups{};  // digits per group
  std::array<std::size_t, kMaxCardDigits + 1> starts{};  // byte offset of each group
  std::string digits;
  std::size_t i = 0;
  while (i < n) {
    if (!ascii_digit(line[i])) {
      ++i;
      continue;
    }
    if (i > 0) {
      const char before = line[i - 1];
      if (before == '+' || before == '-' || before == '.' || before == '_' ||
          alphanumeric_before(line, i)) {
        while (i < n && ascii_digit(line[i])) ++i;  // inside another word or number
        continue;
      }
    }
    // Gather the groups; more than kMaxCardDigits + 1 groups can never pass, so later ones are
    // only walked over.
    std::size_t group_count = 0;
    char separator = 0;
    bool overflow = false;
    while (true) {
      const std::size_t start = i;
      while (i < n && ascii_digit(line[i])) ++i;
      if (group_count < groups.size()) {
        groups[group_count] = i - start;
        starts[group_count] = start;
        ++group_count;
      } else {
        overflow = true;
      }
      // The first separator fixes the one for the whole number; a different or doubled one ends
      // it.
      if (i + 1 < n && (line[i] == ' ' || line[i] == '-') && ascii_digit(line[i + 1]) &&
          (separator == 0 || separator == line[i])) {
        separator = line[i];
        ++i;
        continue;
      }
      break;
    }
    bool usable = !overflow;
    if (i < n) {
      const char ender = line[i];
      // A full stop that closes a sentence is fine, but one followed by a digit means the number
      // goes on, as in a decimal or version.
      if ((ender == '-' || ender == '.' || ender == '_') && i + 1 < n && ascii_digit(line[i + 1])) {
        usable = false;
      } else if (static_cast<unsigned char>(ender) < 0x80 ? ascii_alnum(ender)
                                                          : alphanumeric(char_at(line, i))) {
        usable = false;
      }
    }
    if (!usable) continue;
    // Strings of whole groups, from the last group backwards; only the whole number unless the
    // groups are separated by spaces.
    const std::size_t first_tried = separator == ' ' ? group_count - 1 : 0;
    std::size_t gathered = 0;
    for (std::size_t g = group_count; g-- > 0;) {
      gathered += groups[g];
      // The sum only grows towards the front, so no longer string can fit either.
      if (gathered > kMaxCardDigits) break;
      if (g > first_tried) continue;
      const std::span<const std::size_t> tried(groups.data() + g, group_count - g);
      // No network issues numbers under 13 digits.
      if (gathered < 13 || !card_group_shape(tried)) continue;
      digits.clear();
      for (std::size_t k = g; k < group_count; ++k) {
        digits.append(line.substr(starts[k], groups[k]));
      }
      if (card_digits_pass(digits)) {
        out.push_back(
            {SensitiveCategory::CardNumber, scan_texts::redacted_card(digits.size()), {}});
        return;
      }
    }
  }
}

void detect_email(std::string_view line, std::unordered_set<std::string>& addresses) {
  for (std::size_t at = line.find('@'); at != std::string_view::npos; at = line.find('@', at + 1)) {
    std::size_t local_start = at;
    while (local_start > 0 &&
           kAddressBytes.local[static_cast<unsigned char>(line[local_start - 1])]) {
      --local_start;
    }
    std::string_view local = line.substr(local_start, at - local_start);
    while (local.starts_with('.')) local.remove_prefix(1);
    while (local.ends_with('.')) local.remove_suffix(1);
    if (local.empty()) continue;
    std::size_t domain_end = at + 1;
    while (domain_end < line.size() &&
           kAddressBytes.domain[static_cast<unsigned char>(line[domain_end])]) {
      ++domain_end;
    }
    std::string_view raw_domain = line.substr(at + 1, domain_end - at - 1);
    while (raw_domain.ends_with('-') || raw_domain.ends_with('.')) raw_domain.remove_suffix(1);
    const std::size_t last_dot = raw_domain.rfind('.');
    if (last_dot == std::string_view::npos) continue;
    const std::string_view top = raw_domain.substr(last_dot + 1);
    if (top.size() < 2) continue;
    bool letters = true;
    for (char c : top) letters = letters && ascii_letter(c);
    if (!letters) continue;
    std::string address;
    address.reserve(local.size() + 1 + raw_domain.size());
    // Lowercasing makes spellings that differ only in case one entry in the set, so they count
    // once towards the file's threshold.
    for (char c : local) address.push_back(ascii_lower(c));
    address.push_back('@');
    for (char c : raw_domain) address.push_back(ascii_lower(c));
    // A view into address, so the checks that use it must finish before address is moved into the
    // set.
    const std::string_view domain = std::string_view(address).substr(local.size() + 1);
    if (placeholder_domain(domain)) continue;
    if (listed(domain.substr(domain.rfind('.') + 1), skipped_top_level_domains())) continue;
    if (listed(std::string_view(address).substr(0, local.size()), skipped_local_parts())) continue;
    addresses.insert(std::move(address));
  }
}

}  // namespace kestrom::core::scan
