// The sensitive-content scan of a set of files: which files are read, the walk over their lines,
// the order of the detectors on a line, the committing of hits into findings under the limit,
// the e-mail summary of a file and the scan's JSON form.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/scan.hpp"
#include "scan/chars.hpp"
#include "scan/detectors.hpp"
#include "scan/texts.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrom::core {
namespace {

constexpr std::size_t kAddressesForFinding = 5;

// The bytes without which a detector cannot hit: one branch-free pass over the line notes which
// occur, and detectors whose bytes are missing are not run. 'B' starts "BEGIN", 'J' ends "eyJ",
// 'z' stands in "authorization"; a token word has at least 16 bytes; a card number at least 13
// digits in one run of digits, spaces and hyphens.
enum PresentBytes : std::uint8_t {
  kHasUpperB = 1,
  kHasUpperJ = 2,
  kHasZ = 4,
  kHasSeparator = 8,  // '=' or ':'
  kHasPlus = 16,
  kHasAt = 32,
  kHasLongWord = 64,
  kHasLongNumber = 128,
};

struct PresenceTable {
  std::array<std::uint8_t, 256> bits{};
  std::array<std::uint8_t, 256> word{};    // 1 for a byte of a token word
  std::array<std::uint8_t, 256> number{};  // 1 for a digit, space or hyphen
  std::array<std::uint8_t, 256> digit{};   // 1 for a digit
  constexpr PresenceTable() {
    bits['B'] = kHasUpperB;
    bits['J'] = kHasUpperJ;
    bits['z'] = kHasZ;
    bits['Z'] = kHasZ;
    bits['='] = kHasSeparator;
    bits[':'] = kHasSeparator;
    bits['+'] = kHasPlus;
    bits['@'] = kHasAt;
    for (int c = 0; c < 256; ++c) {
      word[c] =
          scan::has_class(static_cast<char>(c), scan::kLetter | scan::kDigit | scan::kWordExtra);
    }
    for (int c = '0'; c <= '9'; ++c) number[c] = digit[c] = 1;
    number[' '] = number['-'] = 1;
  }
};
constexpr PresenceTable kPresence;
constexpr std::size_t kShortestTokenWord = 16;
constexpr std::size_t kFewestCardDigits = 13;

// Whether the line holds a run of `table` bytes that is at least `length` long and, counting
// only `counted` bytes, holds at least `wanted` of them. Such a run covers one of the sampled
// positions `length` apart, so only the runs through those are measured; the next sample after a
// measured run is the first one past its end, which keeps the walk linear.
bool has_long_run(std::string_view line, const std::array<std::uint8_t, 256>& table,
                  const std::array<std::uint8_t, 256>& counted, std::size_t length,
                  std::size_t wanted) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();
  for (std::size_t at = length - 1; at < n; at += length) {
    if (!table[bytes[at]]) continue;
    std::size_t left = at;
    std::size_t count = counted[bytes[at]];
    while (left > 0 && table[bytes[left - 1]]) count += counted[bytes[--left]];
    std::size_t right = at + 1;
    while (right < n && table[bytes[right]]) count += counted[bytes[right++]];
    if (right - left >= length && count >= wanted) return true;
    // The samples inside this run find only this run again.
    while (at + length < right) at += length;
  }
  return false;
}

#if defined(__SSE2__)

// Sixteen 0xFF bytes, then sixteen zero bytes: 16 bytes read from `16 - n` keep the first n.
alignas(16) constexpr unsigned char kKeepFirst[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Sixteen bytes at a time: which trigger bytes occur, whether a run of token-word bytes reaches
// 16, and how many digits the line holds (a card number needs 13, so most lines skip the exact
// run test). `text_end` ends the file that holds the line: a line's last piece is read as 16
// bytes when the file goes on that far, and the bytes past the line are set to zero, which is
// none of the bytes looked for.
std::uint8_t bytes_present(std::string_view line, const char* text_end) {
  const __m128i upper_b = _mm_set1_epi8('B');
  const __m128i upper_j = _mm_set1_epi8('J');
  const __m128i lower_z = _mm_set1_epi8('z');
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i at_sign = _mm_set1_epi8('@');
  const __m128i hyphen = _mm_set1_epi8('-');
  const __m128i underscore = _mm_set1_epi8('_');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i letter_a = _mm_set1_epi8('a');
  const __m128i digit_0 = _mm_set1_epi8('0');
  const __m128i letters_after_a = _mm_set1_epi8(25);
  const __m128i digits_after_0 = _mm_set1_epi8(9);
  __m128i has_b = _mm_setzero_si128();
  __m128i has_j = has_b;
  __m128i has_z = has_b;
  __m128i has_separator = has_b;
  __m128i has_plus = has_b;
  __m128i has_at = has_b;
  std::size_t word_run = 0;
  bool long_word = false;
  __m128i digit_sums = _mm_setzero_si128();
  for (std::size_t at = 0; at < line.size(); at += 16) {
    __m128i v;
    const char* piece = line.data() + at;
    if (at + 16 <= line.size()) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece));
    } else if (text_end - piece >= 16) {
      v = _mm_and_si128(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece)),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeepFirst + 16 - (line.size() - at))));
    } else {
      // The end of the file: the piece is copied, padded with zero bytes.
      alignas(16) char tail[16] = {};
      std::memcpy(tail, line.data() + at, line.size() - at);
      v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
    const __m128i lower = _mm_or_si128(v, case_bit);
    has_b = _mm_or_si128(has_b, _mm_cmpeq_epi8(v, upper_b));
    has_j = _mm_or_si128(has_j, _mm_cmpeq_epi8(v, upper_j));
    has_z = _mm_or_si128(has_z, _mm_cmpeq_epi8(lower, lower_z));  // 'z' and 'Z'
    has_separator = _mm_or_si128(has_separator,
                                 _mm_or_si128(_mm_cmpeq_epi8(v, equals), _mm_cmpeq_epi8(v, colon)));
    has_plus = _mm_or_si128(has_plus, _mm_cmpeq_epi8(v, plus));
    has_at = _mm_or_si128(has_at, _mm_cmpeq_epi8(v, at_sign));
    // Unsigned "x - low <= span" as min(x - low, span) == x - low.
    const __m128i letter_offset = _mm_sub_epi8(lower, letter_a);
    const __m128i letter =
        _mm_cmpeq_epi8(_mm_min_epu8(letter_offset, letters_after_a), letter_offset);
    const __m128i digit_offset = _mm_sub_epi8(v, digit_0);
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digit_offset, digits_after_0), digit_offset);
    const __m128i word =
        _mm_or_si128(_mm_or_si128(letter, digit),
                     _mm_or_si128(_mm_cmpeq_epi8(v, hyphen), _mm_cmpeq_epi8(v, underscore)));
    const auto word_bits = static_cast<std::uint16_t>(_mm_movemask_epi8(word));
    digit_sums = _mm_add_epi64(
        digit_sums, _mm_sad_epu8(_mm_and_si128(digit, _mm_set1_epi8(1)), _mm_setzero_si128()));
    // Bit k is byte k: the low ones continue the run of the block before, the high ones go on
    // into the next; a run inside one block is shorter than 16.
    if (word_bits == 0xFFFF) {
      word_run += 16;
    } else {
      word_run += static_cast<std::size_t>(std::countr_one(word_bits));
      if (word_run >= kShortestTokenWord) long_word = true;
      word_run = static_cast<std::size_t>(std::countl_one(word_bits));
    }
    if (word_run >= kShortestTokenWord) long_word = true;
  }
  std::uint8_t present = 0;
  if (_mm_movemask_epi8(has_b)) present |= kHasUpperB;
  if (_mm_movemask_epi8(has_j)) present |= kHasUpperJ;
  if (_mm_movemask_epi8(has_z)) present |= kHasZ;
  if (_mm_movemask_epi8(has_separator)) present |= kHasSeparator;
  if (_mm_movemask_epi8(has_plus)) present |= kHasPlus;
  if (_mm_movemask_epi8(has_at)) present |= kHasAt;
  if (long_word) present |= kHasLongWord;
  alignas(16) std::uint64_t sums[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(sums), digit_sums);
  if (sums[0] + sums[1] >= kFewestCardDigits &&
      has_long_run(line, kPresence.number, kPresence.digit, kFewestCardDigits, kFewestCardDigits)) {
    present |= kHasLongNumber;
  }
  return present;
}

#else

std::uint8_t long_runs_present(std::string_view line) {
  std::uint8_t present = 0;
  if (has_long_run(line, kPresence.word, kPresence.word, kShortestTokenWord, kShortestTokenWord)) {
    present |= kHasLongWord;
  }
  if (has_long_run(line, kPresence.number, kPresence.digit, kFewestCardDigits, kFewestCardDigits)) {
    present |= kHasLongNumber;
  }
  return present;
}

std::uint8_t bytes_present(std::string_view line, const char*) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const std::size_t n = line.size();
  // Four independent accumulators: the loads do not wait on one another.
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::uint8_t c = 0;
  std::uint8_t d = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a |= kPresence.bits[bytes[i]];
    b |= kPresence.bits[bytes[i + 1]];
    c |= kPresence.bits[bytes[i + 2]];
    d |= kPresence.bits[bytes[i + 3]];
  }
  for (; i < n; ++i) a |= kPresence.bits[bytes[i]];
  return static_cast<std::uint8_t>(a | b | c | d | long_runs_present(line));
}

#endif

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Appends the finding when the limit leaves room; otherwise marks the scan truncated.
void commit(SensitiveScan& scan, std::string_view path, std::uint64_t line,
            SensitiveCategory category, std::string redacted, std::string matched) {
  if (scan.findings.size() >= scan.limit) {
    scan.truncated = true;
    return;
  }
  scan.findings.push_back({std::string(path), line, category, std::move(redacted)});
  scan.matched_lines.push_back(std::move(matched));
}

void scan_lines(std::string_view path, std::string_view text, SensitiveScan& scan) {
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<scan::SensitiveCandidate> candidates;
  std::unordered_set<std::string> addresses;
  std::uint64_t first_address_line = 0;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = lines[index];
    const std::uint64_t number = index + 1;
    candidates.clear();
    const std::uint8_t present = bytes_present(line, text.data() + text.size());
    if (present & kHasUpperB) scan::detect_private_key(lines, index, candidates);
    if (present & kHasLongWord) scan::detect_token_words(line, candidates);
    if (present & kHasUpperJ) scan::detect_jwt(line, candidates);
    if (candidates.empty() && (present & kHasZ)) scan::detect_bearer(line, candidates);
    if (candidates.empty() && (present & kHasSeparator)) scan::detect_credential(line, candidates);
    if (present & kHasPlus) scan::detect_phone(line, candidates);
    if (present & kHasLongNumber) scan::detect_card(line, candidates);
    if (present & kHasAt) {
      const bool had_addresses = !addresses.empty();
      scan::detect_email(line, addresses);
      if (!had_addresses && !addresses.empty()) first_address_line = number;
    }

    // This line's findings are the tail of the list: at most one per category.
    const std::size_t line_first = scan.findings.size();
    for (scan::SensitiveCandidate& candidate : candidates) {
      const bool repeated = std::any_of(
          scan.findings.begin() + static_cast<std::ptrdiff_t>(line_first), scan.findings.end(),
          [&](const SensitiveFinding& f) { return f.category == candidate.category; });
      if (repeated) continue;
      std::string matched(scan::trim(line));
      if (candidate.category == SensitiveCategory::PrivateKey) {
        matched.push_back('\n');
        matched.append(candidate.key_body);
      }
      commit(scan, path, number, candidate.category, std::move(candidate.redacted),
             std::move(matched));
    }
    if (scan.truncated) return;
  }
  if (addresses.size() >= kAddressesForFinding) {
    commit(scan, path, first_address_line, SensitiveCategory::EmailAddresses,
           scan_texts::redacted_addresses(addresses.size()), {});
  }
}

bool holds_zero_byte(std::string_view bytes) { return bytes.find('\0') != std::string_view::npos; }

}  // namespace

std::string_view sensitive_category_name(SensitiveCategory category) {
  return scan_texts::category_name(category);
}

std::string_view sensitive_category_label(SensitiveCategory category) {
  return scan_texts::category_label(category);
}

void sensitive_scan_file(std::string_view path, std::string_view bytes, SensitiveScan& scan) {
  if (scan.truncated) return;
  if (bytes.size() > kScannedFileMaxBytes) {
    scan.not_scanned.push_back({std::string(path), UnscannedReason::TooLarge});
  } else if (holds_zero_byte(bytes)) {
    scan.not_scanned.push_back({std::string(path), UnscannedReason::HoldsZeroByte});
  } else if (!contracts::is_valid_utf8(bytes)) {
    scan.not_scanned.push_back({std::string(path), UnscannedReason::NotUtf8});
  } else {
    scan_lines(path, bytes, scan);
  }
}

SensitiveScan sensitive_scan_files(std::span<const ScanFile> files, std::uint64_t limit) {
  SensitiveScan scan;
  scan.limit = limit;
  for (const ScanFile& file : files) {
    sensitive_scan_file(file.path, file.bytes, scan);
    if (scan.truncated) break;
  }
  return scan;
}

SensitiveScan sensitive_scan_text(const contracts::Bundle& bundle, std::uint64_t limit) {
  const auto& entries = bundle.manifest().files();
  const auto& bytes = bundle.file_bytes();
  std::vector<ScanFile> files;
  const std::size_t count = std::min(entries.size(), bytes.size());
  files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) files.push_back({entries[i].path, bytes[i]});
  return sensitive_scan_files(files, limit);
}

bool sensitive_scan_is_clean(const SensitiveScan& scan) {
  return scan.findings.empty() && !scan.truncated && scan.not_scanned.empty();
}

std::string unscanned_file_note(const UnscannedFile& file) {
  return scan_texts::unscanned_note(file.path, file.reason);
}

void sensitive_scan_write_json(contracts::json::Writer& writer, const SensitiveScan& scan) {
  writer.begin_object();
  writer.key("findings");
  writer.begin_array();
  for (const SensitiveFinding& finding : scan.findings) {
    writer.begin_object();
    writer.key("path");
    writer.string(finding.path);
    writer.key("line");
    writer.unsigned_integer(finding.line);
    writer.key("category");
    writer.string(sensitive_category_name(finding.category));
    writer.key("label");
    writer.string(sensitive_category_label(finding.category));
    writer.key("redacted");
    writer.string(finding.redacted);
    writer.end_object();
  }
  writer.end_array();
  writer.key("truncated");
  writer.boolean(scan.truncated);
  writer.end_object();
}

std::string sensitive_scan_to_json(const SensitiveScan& scan) {
  std::string out;
  contracts::json::Writer writer(out);
  sensitive_scan_write_json(writer, scan);
  return out;
}

}  // namespace kestrom::core
