// The detectors of keys and tokens: private-key blocks, vendor token words, signed tokens
// (JWT), bearer authorization and credentials assigned in configuration text.
#include <algorithm>
#include <array>

#include "kestrom/contracts/predicates.hpp"
#include "scan/chars.hpp"
#include "scan/detectors.hpp"
#include "scan/tables.hpp"
#include "scan/texts.hpp"

namespace kestrom::core::scan {
namespace {

// Finds keys and tokens in a line and appends candidates that carry redacted text; only a private
// key also keeps its body. The detectors first look for a cheap mark, such as a prefix byte, a
// rare letter or a separator, and run the costlier tests only where it stands. detect_token_words
// cuts words for test_token_word, and detect_credential hands separators to credential_at until
// one gives a candidate. Prefixes, key names and placeholder words come from shared tables, from
// which small lookup sets are built once.
constexpr std::string_view kBeginBoundary = "-----BEGIN ";
constexpr std::string_view kEndBoundary = "-----END";
constexpr std::string_view kHyphens = "-----";
// Bounds the work for an opening boundary that has no closing one.
constexpr std::size_t kKeyLookAheadLines = 100;

// True for an empty string; the token rules that use it also demand a length.
bool all_ascii_alnum(std::string_view s) {
  for (char c : s) {
    if (!ascii_alnum(c)) return false;
  }
  return true;
}

bool all_upper_or_digit(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || ascii_digit(c))) return false;
  }
  return true;
}

// Some piece between '-' is 6 or more ASCII digits and nothing else.
bool has_digit_piece(std::string_view rest) {
  std::size_t digits = 0;
  bool only_digits = true;
  // Runs one step past the end so that the last piece is closed like one followed by '-'. In
  // "ab-123456" the piece "ab" fails and "123456" is accepted at that extra step.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '-') {
      if (only_digits && digits >= 6) return true;
      digits = 0;
      only_digits = true;
    } else if (ascii_digit(rest[i])) {
      ++digits;
    } else {
      only_digits = false;
    }
  }
  return false;
}

// `word` includes the prefix and `rest` does not, so a size tested on `word` counts the prefix
// too. Length and character tests stand before looks_like_secret, which then runs only on words of
// the right shape.
bool token_rule_holds(TokenRule rule, std::string_view word, std::string_view rest) {
  switch (rule) {
    case TokenRule::GithubClassic:
      return word.size() == 40 && all_ascii_alnum(rest) && looks_like_secret(rest);
    case TokenRule::GithubFineGrained:
      return rest.size() >= 70 && looks_like_secret(rest);
    case TokenRule::Slack:
      return rest.size() >= 20 && has_digit_piece(rest) && looks_like_secret(rest);
    case TokenRule::Aws:
      return rest.size() == 16 && all_upper_or_digit(rest) && looks_like_secret(rest);
    case TokenRule::LongSecret:
      return rest.size() >= 32 && looks_like_secret(rest);
    case TokenRule::OpenaiLegacy:
      return rest.size() >= 40 && all_ascii_alnum(rest) &&
             rest.find(kOpenaiMarker) != std::string_view::npos && looks_like_secret(rest);
    case TokenRule::Google:
      return word.size() == 39 && looks_like_secret(rest);
    case TokenRule::Stripe:
      return rest.size() >= 20 && all_ascii_alnum(rest) && looks_like_secret(rest);
  }
  return false;
}

// Whether any prefix of the table can start with this byte: most words are passed over here.
struct PrefixStarts {
  std::array<bool, 256> bits{};
  PrefixStarts() {
    // Reads the first byte of each row, so a prefix in the table must not be empty.
    for (const TokenPrefix& row : token_prefixes()) {
      bits[static_cast<unsigned char>(row.prefix[0])] = true;
    }
  }
};

const PrefixStarts kPrefixStarts;

void test_token_word(std::string_view word, std::vector<SensitiveCandidate>& out) {
  // The length test also guards word[0]. A word under 16 bytes is passed over whatever its prefix.
  if (word.size() < 16 || !kPrefixStarts.bits[static_cast<unsigned char>(word[0])]) return;
  for (const TokenPrefix& row : token_prefixes()) {
    if (!word.starts_with(row.prefix)) continue;
    // When a rule fails the loop goes on, so a word that begins with several prefixes is tried
    // against each of their rows. The first row that holds, in table order, gives the word's
    // single candidate.
    if (token_rule_holds(row.rule, word, word.substr(row.prefix.size()))) {
      out.push_back({row.category, scan_texts::redacted_token(row.prefix), {}});
      return;
    }
  }
}

// Adds the Base64 runs of one chunk of a key body to the totals.
void count_base64_runs(std::string_view chunk, std::size_t& total, std::size_t& longest,
                       std::string& body) {
  // A run does not carry over to the next chunk, so `longest` is measured within one line while
  // `total` grows over the whole body.
  std::size_t run = 0;
  for (char c : chunk) {
    if (has_class(c, kLetter | kDigit | kBase64Extra)) {
      ++run;
      body.push_back(c);
      continue;
    }
    total += run;
    longest = std::max(longest, run);
    run = 0;
  }
  // Closes the run that reaches the end of the chunk. For "abcd ef" the total grows by 4 and then
  // here by 2, and the longest run is 4.
  total += run;
  longest = std::max(longest, run);
}

// The key's name is its ASCII letters and digits, lower-cased; these read it in place.
bool name_ends_with(std::string_view key, std::string_view ending) {
  // Compares backwards and skips other bytes in the key: "API-Key" ends with "apikey", and so does
  // "my_api_key". A key that runs out before the ending does not match.
  std::size_t i = key.size();
  for (std::size_t k = ending.size(); k-- > 0;) {
    while (i > 0 && !ascii_alnum(key[i - 1])) --i;
    if (i == 0 || ascii_lower(key[i - 1]) != ending[k]) return false;
    --i;
  }
  return true;
}

bool name_contains(std::string_view key, std::string_view word) {
  // Each position is tried as a fresh start, and other bytes are skipped between letters, so
  // "client_se-cret" contains "secret". The word must not be empty, since its first byte is read.
  for (std::size_t start = 0; start < key.size(); ++start) {
    if (ascii_lower(key[start]) != word[0]) continue;
    std::size_t i = start + 1;
    std::size_t k = 1;
    for (; k < word.size(); ++k, ++i) {
      while (i < key.size() && !ascii_alnum(key[i])) ++i;
      if (i == key.size() || ascii_lower(key[i]) != word[k]) break;
    }
    if (k == word.size()) return true;
  }
  return false;
}

constexpr std::string_view kSecretWord = "secret";

// The fewest letters and digits a key that qualifies can have.
std::size_t shortest_credential_name() {
  static const std::size_t shortest = [] {
    // Starts from the length of "secret" because a key can also qualify by containing that word,
    // which needs six letters.
    std::size_t fewest = kSecretWord.size();
    for (std::string_view ending : credential_key_endings())
      fewest = std::min(fewest, ending.size());
    return fewest;
  }();
  return shortest;
}

// The last letters of the credential names, which a key must end with to end with one.
struct NameEnds {
  std::array<bool, 256> bits{};
  NameEnds() {
    for (std::string_view ending : credential_key_endings()) {
      // `last` is lower-cased before the lookup, so this set matches only if the endings are in
      // lower case; they must not be empty either.
      bits[static_cast<unsigned char>(ending.back())] = true;
    }
  }
};

// A key qualifies by ending with a credential name, or by containing "secret" without one of the
// excluded endings. The count and the last-letter set come first only to spare most keys the
// string comparisons.
bool credential_key_qualifies(std::string_view key) {
  // Most keys are short words ("id", "name", "size"): too few letters and digits for any name.
  const std::size_t shortest = shortest_credential_name();
  std::size_t letters_and_digits = 0;
  char last = 0;
  // Goes from the end, so the first letter or digit met is the name's last one, and stops once
  // enough are counted. An empty key counts none and is refused below.
  for (std::size_t i = key.size(); i-- > 0 && letters_and_digits < shortest;) {
    if (!ascii_alnum(key[i])) continue;
    if (letters_and_digits++ == 0) last = ascii_lower(key[i]);
  }
  if (letters_and_digits < shortest) return false;
  static const NameEnds kNameEnds;
  // A miss here does not refuse the key, because it may still contain "secret" further in.
  if (kNameEnds.bits[static_cast<unsigned char>(last)]) {
    for (std::string_view ending : credential_key_endings()) {
      if (name_ends_with(key, ending)) return true;
    }
  }
  if (!name_contains(key, kSecretWord)) return false;
  // These endings veto only the "secret" route; a key that ends with a credential name has already
  // returned true.
  for (std::string_view ending : secret_key_non_endings()) {
    if (name_ends_with(key, ending)) return false;
  }
  return true;
}

bool key_byte(char c) { return has_class(c, kLetter | kDigit) || c == '-' || c == '.' || c == '_'; }

// What stands before a bare assignment's key: nothing, or an opening quote, after leading white
// space, "export " and a YAML list's "- ".
bool bare_assignment_lead(std::string_view before) {
  before = trim_start(before);
  if (before.starts_with("export ")) before.remove_prefix(7);
  before = trim_start(before);
  if (before.starts_with("- ")) before.remove_prefix(2);
  // Whatever is left now is other text before the key. In "use token: abc" the word "use" remains,
  // so the assignment is refused.
  before = trim(before);
  return before.empty() || before == "'" || before == "\"";
}

// The value must not be empty because its first byte is read; credential_at passes only values of
// 8 to 200 bytes.
bool credential_value_passes(std::string_view value) {
  for (std::string_view word : placeholder_words()) {
    if (contains_ignoring_case(value, word)) return false;
  }
  for (std::string_view word : placeholder_values()) {
    if (contains_ignoring_case(value, word)) return false;
  }
  for (char c : value) {
    // These bytes are common in variables, templates, calls and masks, such as "${TOKEN}" or
    // "<token>". One of them anywhere drops the value.
    switch (c) {
      case '$':
      case '%':
      case '(':
      case ')':
      case '*':
      case '<':
      case '>':
      case '[':
      case ']':
      case '{':
      case '}':
        return false;
      default:
        break;
    }
  }
  if (value.find("://") != std::string_view::npos) return false;
  // A value that opens like a file path is not taken as a credential.
  if (value.front() == '~' || value.front() == '.' || value.front() == '/') return false;
  if (has_run_of_equal_bytes(value, 4)) return false;
  bool letter = false;
  bool digit = false;
  for (char c : value) {
    letter = letter || ascii_letter(c);
    digit = digit || ascii_digit(c);
  }
  // Letters alone do not pass. As '-', '.' and '_' are not symbols here, "battery-staple" fails
  // for want of a digit, while "battery-staple7" gets through this test.
  return letter && (digit || value_has_symbol(value));
}

bool contains_white_space(std::string_view text) {
  // Also probes inside multi-byte characters; a continuation byte does not decode as a start and
  // so gives length 0.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (white_space_length_at(text, i) > 0) return true;
  }
  return false;
}

// The candidate of the separator at `sep`, if it gives one.
bool credential_at(std::string_view line, std::size_t sep, std::vector<SensitiveCandidate>& out) {
  const std::size_t n = line.size();
  // Together with the test of the byte before, this refuses both halves of "==", "::" and ":=",
  // and the '=' of "!=", "<=" and ">=". The '=' of "=>" passes, and its '>' is skipped further
  // down.
  if (sep + 1 < n && (line[sep + 1] == ':' || line[sep + 1] == '=')) return false;
  if (sep > 0) {
    const char before = line[sep - 1];
    if (before == '!' || before == ':' || before == '<' || before == '=' || before == '>') {
      return false;
    }
  }
  std::size_t key_end = sep;
  while (key_end > 0 && line[key_end - 1] == ' ') --key_end;
  // Steps over the closing quote of a quoted key: in a line with "db_password": the key becomes
  // db_password.
  if (key_end > 0 && (line[key_end - 1] == '\'' || line[key_end - 1] == '"')) --key_end;
  std::size_t key_start = key_end;
  while (key_start > 0 && key_byte(line[key_start - 1])) --key_start;
  const std::string_view key = line.substr(key_start, key_end - key_start);
  if (!credential_key_qualifies(key)) return false;

  std::size_t start = sep + 1;
  if (start < n && line[start] == '>') ++start;
  start += white_space_length_at(line, start);
  std::string_view value;
  if (start < n && (line[start] == '"' || line[start] == '\'' || line[start] == '`')) {
    // The value ends at the next quote of the same kind, so the other kinds may stand inside it.
    // Without a closing quote there is no candidate.
    const std::size_t close = line.find(line[start], start + 1);
    if (close == std::string_view::npos) return false;
    value = line.substr(start + 1, close - start - 1);
    if (value.size() < 8 || value.size() > 200 || contains_white_space(value)) return false;
  } else {
    // Only an unquoted value needs its key at the start of the line; a quoted one is accepted
    // after any text.
    if (!bare_assignment_lead(line.substr(0, key_start))) return false;
    std::size_t end = start;
    while (end < n && line[end] != ',' && line[end] != ';' &&
           white_space_length_at(line, end) == 0) {
      ++end;
    }
    value = line.substr(start, end - start);
    if (value.size() < 8 || value.size() > 200) return false;
  }
  if (!credential_value_passes(value)) return false;

  // Leading hyphens are dropped for display, so "--api-key" is shown as "api-key". Key bytes are
  // all ASCII, so the cut at 40 cannot split a character.
  std::string_view shown = key;
  while (shown.starts_with('-')) shown.remove_prefix(1);
  out.push_back(
      {SensitiveCategory::Credential, scan_texts::redacted_credential(shown.substr(0, 40)), {}});
  return true;
}

// The next "eyJ" at or after `from`; found through its 'J', which is rare in text, where 'e'
// is the commonest letter.
std::size_t find_jwt_start(std::string_view line, std::size_t from) {
  // 'J' is the third byte of the mark, so the search starts two further on. That also keeps j - 2
  // from falling before the line's start.
  for (std::size_t j = line.find('J', from + 2); j != std::string_view::npos;
       j = line.find('J', j + 1)) {
    if (line[j - 1] == 'y' && line[j - 2] == 'e') return j - 2;
  }
  return std::string_view::npos;
}

// The next "-----BEGIN " at or after `from`, found through its 'B'.
std::size_t find_begin_boundary(std::string_view line, std::size_t from) {
  // 'B' follows five hyphens, so starting at from + 5 keeps b - 5 in range.
  for (std::size_t b = line.find('B', from + 5); b != std::string_view::npos;
       b = line.find('B', b + 1)) {
    if (line.substr(b - 5).starts_with(kBeginBoundary)) return b - 5;
  }
  return std::string_view::npos;
}

constexpr std::string_view kAuthorization = "authorization";
constexpr std::size_t kAuthorizationZ = 7;  // the place of its 'z', which is rare in text

// The start of the first "authorization" in any ASCII case, found through its 'z'.
std::size_t find_authorization(std::string_view line) {
  // The condition asks for the six bytes from 'z' to the end of the word. It also ends the loop
  // when nothing is found, even for a line shorter than the starting place.
  for (std::size_t z = find_either_byte(line, kAuthorizationZ, 'z', 'Z');
       z + kAuthorization.size() - kAuthorizationZ <= line.size();
       z = find_either_byte(line, z + 1, 'z', 'Z')) {
    if (contains_ignoring_case(line.substr(z - kAuthorizationZ, kAuthorization.size()),
                               kAuthorization)) {
      return z - kAuthorizationZ;
    }
  }
  return std::string_view::npos;
}

}  // namespace

void detect_private_key(std::span<const std::string_view> lines, std::size_t index,
                        std::vector<SensitiveCandidate>& out) {
  const std::string_view line = lines[index];
  const std::size_t begin = find_begin_boundary(line, 0);
  if (begin == std::string_view::npos) return;
  const std::size_t label_start = begin + kBeginBoundary.size();
  const std::size_t label_end = line.find(kHyphens, label_start);
  if (label_end == std::string_view::npos) return;
  // Other words may stand in the label, as in "RSA PRIVATE KEY"; certificates and public keys are
  // left out here.
  if (line.substr(label_start, label_end - label_start).find("PRIVATE KEY") ==
      std::string_view::npos) {
    return;
  }
  std::size_t total = 0;
  std::size_t longest = 0;
  std::string body;
  // The chunks: the rest of the opening line, then up to 100 following lines.
  std::string_view chunk = line.substr(label_end + kHyphens.size());
  // Each round counts the chunk in hand and then fetches line `next`. The loop ends at the closing
  // boundary, the end of the file or the look-ahead limit.
  for (std::size_t next = index + 1;; ++next) {
    const std::size_t end = chunk.find(kEndBoundary);
    const bool closes = end != std::string_view::npos;
    count_base64_runs(closes ? chunk.substr(0, end) : chunk, total, longest, body);
    if (closes || next >= lines.size() || next > index + kKeyLookAheadLines) break;
    chunk = lines[next];
    // A new opening boundary ends this body before its line is counted, so the next key's
    // characters are not added to this one.
    if (find_begin_boundary(chunk, 0) != std::string_view::npos) break;
  }
  // Both totals must be reached: three lines of 64 characters give 192 with a longest run of 64
  // and pass, while two give 128 and do not.
  if (total < 150 || longest < 40) return;
  out.push_back({SensitiveCategory::PrivateKey, std::string(scan_texts::kRedactedPrivateKey),
                 std::move(body)});
}

void detect_token_words(std::string_view line, std::vector<SensitiveCandidate>& out) {
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    // Words are the longest runs of letters, digits, '-' and '_', so a dot, quote or slash
    // separates them and a prefix must stand at the very start of a word.
    if (!has_class(line[i], kLetter | kDigit | kWordExtra)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n && has_class(line[i], kLetter | kDigit | kWordExtra)) ++i;
    test_token_word(line.substr(start, i - start), out);
  }
}

void detect_jwt(std::string_view line, std::vector<SensitiveCandidate>& out) {
  for (std::size_t at = find_jwt_start(line, 0); at != std::string_view::npos;
       at = find_jwt_start(line, at + 1)) {
    // A mark in the middle of a longer word is no start. alphanumeric_before also covers letters
    // beyond ASCII.
    if (at > 0) {
      const char before = line[at - 1];
      if (before == '-' || before == '.' || before == '_' || alphanumeric_before(line, at)) {
        continue;
      }
    }
    std::size_t end = at;
    while (end < line.size() && (key_byte(line[end]))) ++end;
    std::string_view token = line.substr(at, end - at);
    while (token.ends_with('.')) token.remove_suffix(1);
    const std::size_t dot1 = token.find('.');
    if (dot1 == std::string_view::npos) continue;
    const std::size_t dot2 = token.find('.', dot1 + 1);
    // The token must have exactly three parts. Final dots were removed above, so a full stop after
    // the token does not count as a separator.
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
      continue;
    }
    const std::string_view signature = token.substr(dot2 + 1);
    // Tested before the two decodings, which cost more.
    if (signature.size() < 20 || !looks_like_secret(signature)) continue;
    // The header is not parsed as JSON: it must decode, begin with '{' and hold the text "alg" in
    // quotes.
    const auto header = contracts::base64url_text_decode(token.substr(0, dot1));
    if (!header || header->empty() || header->front() != '{' ||
        header->find("\"alg\"") == std::string::npos) {
      continue;
    }
    const auto payload = contracts::base64url_text_decode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!payload || payload->empty() || payload->front() != '{') continue;
    bool placeholder = false;
    // The words are sought in the decoded payload, since Base64 would hide them in the token
    // itself.
    for (std::string_view word : placeholder_words()) {
      placeholder = placeholder || contains_ignoring_case(*payload, word);
    }
    if (placeholder) continue;
    out.push_back({SensitiveCategory::Jwt, std::string(scan_texts::kRedactedJwt), {}});
    return;
  }
}

void detect_bearer(std::string_view line, std::vector<SensitiveCandidate>& out) {
  // "authorization" must stand wholly before "bearer": the search starts past its first end.
  const std::size_t authorization = find_authorization(line);
  if (authorization == std::string_view::npos) return;
  const std::size_t n = line.size();
  // The bound keeps line[i + 6], the byte after "bearer", inside the line.
  for (std::size_t i = authorization + kAuthorization.size(); i + 6 < n; ++i) {
    // Setting bit 0x20 maps both 'B' and 'b' to 'b', which passes over most bytes before the full
    // comparison.
    if ((line[i] | 0x20) != 'b' || !contains_ignoring_case(line.substr(i, 6), "bearer")) continue;
    if (line[i + 6] != ' ' && line[i + 6] != '\t') continue;
    if (i > 0 && (line[i - 1] == '_' || alphanumeric_before(line, i))) continue;
    std::size_t start = i + 7;
    start += white_space_length_at(line, start);
    std::size_t end = start;
    while (end < n) {
      const char c = line[end];
      if (!(has_class(c, kLetter | kDigit) || c == '+' || c == '-' || c == '.' || c == '/' ||
            c == '=' || c == '_' || c == '~')) {
        break;
      }
      ++end;
    }
    const std::string_view token = line.substr(start, end - start);
    // A refused token does not end the search; a later "bearer" on the same line is still tried.
    if (token.size() < 20 || token.size() > 4096 || !looks_like_secret(token)) continue;
    out.push_back({SensitiveCategory::BearerToken, std::string(scan_texts::kRedactedBearer), {}});
    return;
  }
}

void detect_credential(std::string_view line, std::vector<SensitiveCandidate>& out) {
  const std::size_t size = line.size();
  // Goes on past refused separators, so the colon of a URL or a time does not hide a later
  // assignment. The first candidate ends the line.
  for (std::size_t i = find_either_byte(line, 0, '=', ':'); i < size;
       i = find_either_byte(line, i + 1, '=', ':')) {
    if (credential_at(line, i, out)) return;
  }
}

}  // namespace kestrom::core::scan
