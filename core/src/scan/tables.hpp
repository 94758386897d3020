// The fixed lists of the sensitive-content scan: vendor token prefixes, placeholder words and
// values, placeholder e-mail domains and the payment networks' test card numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "kestrom/core/scan.hpp"

namespace kestrom::core::scan {

// How the rest of a token word after its prefix is checked.
enum class TokenRule : std::uint8_t {
  GithubClassic,      // the word is 40 characters, the rest letters and digits
  GithubFineGrained,  // the rest at least 70 characters
  Slack,              // the rest at least 20, one '-' piece of 6 or more digits
  Aws,                // the rest 16 upper-case letters or digits
  LongSecret,         // the rest at least 32 characters
  OpenaiLegacy,       // the rest at least 40 letters or digits holding OpenAI's marker
  Google,             // the word is 39 characters
  Stripe,             // the rest at least 20 letters or digits
};

struct TokenPrefix {
  std::string_view prefix;
  SensitiveCategory category;
  TokenRule rule;
};

std::span<const TokenPrefix> token_prefixes();
// The Base64 of "OpenAI" that OpenAI embeds in its older keys.
inline constexpr std::string_view kOpenaiMarker = "T3BlbkFJ";

std::span<const std::string_view> placeholder_words();
std::span<const std::string_view> placeholder_values();
std::span<const std::string_view> placeholder_domains();
std::span<const std::string_view> skipped_top_level_domains();
std::span<const std::string_view> skipped_local_parts();
std::span<const std::string_view> credential_key_endings();
std::span<const std::string_view> secret_key_non_endings();
std::span<const std::string_view> test_card_numbers();

}  // namespace kestrom::core::scan
