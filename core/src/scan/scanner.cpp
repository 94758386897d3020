// The sensitive-content scan of a set of files: which files are read, the walk over their lines,
// the order of the detectors on a line, the committing of hits into findings under the limit,
// the e-mail summary of a file and the scan's JSON form.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/scan.hpp"
#include "scan/chars.hpp"
#include "scan/detectors.hpp"
#include "scan/texts.hpp"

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

std::uint8_t bytes_present(std::string_view line) {
  std::uint8_t present = 0;
  std::size_t word_run = 0;
  std::size_t digits = 0;
  std::size_t longest_word = 0;
  std::size_t most_digits = 0;
  for (char c : line) {
    const auto b = static_cast<unsigned char>(c);
    present |= kPresence.bits[b];
    word_run = (word_run + 1) * kPresence.word[b];
    digits = (digits + kPresence.digit[b]) * kPresence.number[b];
    longest_word = std::max(longest_word, word_run);
    most_digits = std::max(most_digits, digits);
  }
  if (longest_word >= kShortestTokenWord) present |= kHasLongWord;
  if (most_digits >= kFewestCardDigits) present |= kHasLongNumber;
  return present;
}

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
    const std::uint8_t present = bytes_present(line);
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
