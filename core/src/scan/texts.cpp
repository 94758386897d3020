// The fixed texts of the sensitive-content scan.
#include "scan/texts.hpp"

#include <fmt/format.h>

namespace kestrom::core::scan_texts {
namespace {

struct CategoryTexts {
  std::string_view name;
  std::string_view label;
};

// Indexed by SensitiveCategory.
constexpr CategoryTexts kCategories[] = {
    {"private_key", "a private key"},      {"github_token", "a GitHub token"},
    {"slack_token", "a Slack token"},      {"aws_access_key", "an AWS access key"},
    {"openai_key", "an OpenAI API key"},   {"anthropic_key", "an Anthropic API key"},
    {"stripe_key", "a Stripe secret key"}, {"google_api_key", "a Google API key"},
    {"jwt", "a signed token (JWT)"},       {"bearer_token", "an authorization token"},
    {"credential", "a password or token"}, {"email_addresses", "a list of email addresses"},
    {"phone_number", "a phone number"},    {"card_number", "a payment card number"},
};
static_assert(std::size(kCategories) ==
              static_cast<std::size_t>(SensitiveCategory::CardNumber) + 1);

}  // namespace

std::string_view category_name(SensitiveCategory category) {
  return kCategories[static_cast<std::size_t>(category)].name;
}

std::string_view category_label(SensitiveCategory category) {
  return kCategories[static_cast<std::size_t>(category)].label;
}

std::string redacted_token(std::string_view prefix) { return fmt::format("{}\u2026", prefix); }
std::string redacted_credential(std::string_view key) { return fmt::format("{}=\u2026", key); }
std::string redacted_phone(std::size_t digits) { return fmt::format("+\u2026, {} digits", digits); }
std::string redacted_card(std::size_t digits) { return fmt::format("{}-digit number", digits); }
std::string redacted_addresses(std::size_t addresses) {
  return fmt::format("{} addresses", addresses);
}

std::string unscanned_note(std::string_view path, UnscannedReason reason) {
  switch (reason) {
    case UnscannedReason::TooLarge:
      return fmt::format("{} was not scanned: it is larger than 1 MiB.", path);
    case UnscannedReason::HoldsZeroByte:
      return fmt::format("{} was not scanned: it holds a zero byte, so it is not text.", path);
    case UnscannedReason::NotUtf8:
      return fmt::format("{} was not scanned: it is not UTF-8 text.", path);
  }
  return fmt::format("{} was not scanned.", path);
}

}  // namespace kestrom::core::scan_texts
