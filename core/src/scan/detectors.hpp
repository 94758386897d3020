// The line detectors of the sensitive-content scan and the plausibility tests they share. Each
// detector is one hand-written pass over the bytes of a line with fixed look-ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrom/core/scan.hpp"

namespace kestrom::core::scan {

// One hit of a detector on the current line, before the scan commits it.
struct SensitiveCandidate {
  SensitiveCategory category = SensitiveCategory::PrivateKey;
  std::string redacted;
  // Only for a private key: the Base64 characters of its body, for the matched-line text.
  std::string key_body;
};

// ---- plausibility tests -------------------------------------------------------------------

// Not empty, no placeholder word, no run of 4 equal bytes, enough distinct bytes, a letter and
// a digit.
bool looks_like_secret(std::string_view s);
// A run of 5 equal bytes, "12345" or "98765", or four equal 2-byte pieces in a row.
bool is_placeholder_digits(std::string_view s);
// Some byte is neither an ASCII letter or digit nor '-', '.' or '_'; false for "".
bool value_has_symbol(std::string_view s);

// ---- detectors ------------------------------------------------------------------------------
// `lines` holds the whole file; `index` is the current line. Each detector appends at most one
// candidate, except token words (one per word).

void detect_private_key(std::span<const std::string_view> lines, std::size_t index,
                        std::vector<SensitiveCandidate>& out);
void detect_token_words(std::string_view line, std::vector<SensitiveCandidate>& out);
void detect_jwt(std::string_view line, std::vector<SensitiveCandidate>& out);
void detect_bearer(std::string_view line, std::vector<SensitiveCandidate>& out);
void detect_credential(std::string_view line, std::vector<SensitiveCandidate>& out);
void detect_phone(std::string_view line, std::vector<SensitiveCandidate>& out);
void detect_card(std::string_view line, std::vector<SensitiveCandidate>& out);
// Adds each accepted address of the line to the file's set (lower-cased local part, '@', domain).
void detect_email(std::string_view line, std::unordered_set<std::string>& addresses);

}  // namespace kestrom::core::scan
