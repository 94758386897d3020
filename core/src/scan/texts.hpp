// Every fixed text of the sensitive-content scan: category names and labels, the redacted forms
// of the findings and the notes of files that were not scanned.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kestrom/core/scan.hpp"

namespace kestrom::core::scan_texts {

std::string_view category_name(SensitiveCategory category);
std::string_view category_label(SensitiveCategory category);

// "-----BEGIN … PRIVATE KEY-----"
inline constexpr std::string_view kRedactedPrivateKey = "-----BEGIN \u2026 PRIVATE KEY-----";
// The start of every JWT header, "{\"" in Base64url, then the ellipsis.
inline constexpr std::string_view kRedactedJwt = "eyJ\u2026";
inline constexpr std::string_view kRedactedBearer = "Authorization: Bearer \u2026";

std::string redacted_token(std::string_view prefix);    // "ghp_…"
std::string redacted_credential(std::string_view key);  // "password=…"
std::string redacted_phone(std::size_t digits);         // "+…, 12 digits"
std::string redacted_card(std::size_t digits);          // "16-digit number"
std::string redacted_addresses(std::size_t addresses);  // "5 addresses"

std::string unscanned_note(std::string_view path, UnscannedReason reason);

}  // namespace kestrom::core::scan_texts
