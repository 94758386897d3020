// Sensitive-content scan: finds private keys, vendor tokens, signed tokens, authorization
// headers, assigned passwords, phone numbers, payment card numbers and lists of e-mail addresses
// in the text files of a skill before they leave the computer. A pure computation: it reads only
// the bytes it is given and never fails. A finding never carries the secret itself.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::contracts {
class Bundle;
}

namespace kestrom::core {

enum class SensitiveCategory : std::uint8_t {
  PrivateKey,
  GithubToken,
  SlackToken,
  AwsAccessKey,
  OpenaiKey,
  AnthropicKey,
  StripeKey,
  GoogleApiKey,
  Jwt,
  BearerToken,
  Credential,
  EmailAddresses,
  PhoneNumber,
  CardNumber,
};

// "private_key", "github_token", …: the category's text in JSON.
std::string_view sensitive_category_name(SensitiveCategory category);
// "a private key", "a GitHub token", …: the text shown to the person.
std::string_view sensitive_category_label(SensitiveCategory category);

struct SensitiveFinding {
  std::string path;        // the file's path in the bundle
  std::uint64_t line = 0;  // counted from 1
  SensitiveCategory category = SensitiveCategory::PrivateKey;
  std::string redacted;  // shown in place of the hit; built only from fixed text, a prefix,
                         // a key name or a count
  friend bool operator==(const SensitiveFinding&, const SensitiveFinding&) = default;
};

// Why a file was not looked at. Such a file is never clean: its content is unknown.
enum class UnscannedReason : std::uint8_t { TooLarge, HoldsZeroByte, NotUtf8 };

struct UnscannedFile {
  std::string path;
  UnscannedReason reason = UnscannedReason::TooLarge;
  friend bool operator==(const UnscannedFile&, const UnscannedFile&) = default;
};

inline constexpr std::uint64_t kNoFindingLimit = std::numeric_limits<std::uint64_t>::max();
// The limit of the requests that show findings to the person.
inline constexpr std::uint64_t kShownFindingLimit = 20;
// Larger files are not scanned (a file of exactly this size is).
inline constexpr std::uint64_t kScannedFileMaxBytes = 1048576;

struct SensitiveScan {
  std::vector<SensitiveFinding> findings;  // files in order, lines in order, then detector order
  bool truncated = false;  // a finding was dropped at `limit`; later files were not read
  // One per finding: the text that holds the secret (its trimmed line; for a private key also
  // the key body; empty for the e-mail summary). Only for comparing scans: never written out,
  // logged or shown.
  std::vector<std::string> matched_lines;
  std::uint64_t limit = kNoFindingLimit;
  // Files that were skipped, in bundle order; the scan says nothing about their content.
  std::vector<UnscannedFile> not_scanned;
};

// One file handed to the scan: its path and its bytes, as read.
struct ScanFile {
  std::string_view path;
  std::string_view bytes;
};

// Scans the bundle's files in manifest order; stops after the file that set `truncated`.
SensitiveScan sensitive_scan_text(const contracts::Bundle& bundle, std::uint64_t limit);
SensitiveScan sensitive_scan_files(std::span<const ScanFile> files, std::uint64_t limit);

// Scans one file into `scan`: a file over kScannedFileMaxBytes, with a zero byte or not UTF-8
// only gets a note in `not_scanned`. Does nothing when `scan` is already truncated.
void sensitive_scan_file(std::string_view path, std::string_view bytes, SensitiveScan& scan);

// No finding, nothing dropped at the limit and every file looked at.
bool sensitive_scan_is_clean(const SensitiveScan& scan);

// The person's note of a skipped file: "notes/big.md was not scanned: …".
std::string unscanned_file_note(const UnscannedFile& file);

// {"findings":[{"path","line","category","label","redacted"}…],"truncated":bool}; the finding
// members in that order. The matched lines, the limit and the notes are not written.
void sensitive_scan_write_json(contracts::json::Writer& writer, const SensitiveScan& scan);
std::string sensitive_scan_to_json(const SensitiveScan& scan);

}  // namespace kestrom::core
