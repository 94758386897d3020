// The fixed lists of the sensitive-content scan, one row per entry with what it is.
#include "scan/tables.hpp"

#include <array>

namespace kestrom::core::scan {
namespace {

using C = SensitiveCategory;
using R = TokenRule;

// In the order the words are tested: a row whose prefix matches but whose rule fails passes the
// word on, so the OpenAI project, service-account and admin keys come before the older "sk-".
constexpr TokenPrefix kTokenPrefixes[] = {
    {"ghp_", C::GithubToken, R::GithubClassic},             // GitHub personal access token
    {"gho_", C::GithubToken, R::GithubClassic},             // GitHub OAuth access token
    {"ghu_", C::GithubToken, R::GithubClassic},             // GitHub user-to-server token
    {"ghs_", C::GithubToken, R::GithubClassic},             // GitHub server-to-server token
    {"ghr_", C::GithubToken, R::GithubClassic},             // GitHub refresh token
    {"github_pat_", C::GithubToken, R::GithubFineGrained},  // GitHub fine-grained access token
    {"xoxb-", C::SlackToken, R::Slack},                     // Slack bot token
    {"xoxp-", C::SlackToken, R::Slack},                     // Slack user token
    {"xapp-", C::SlackToken, R::Slack},                     // Slack app-level token
    {"xoxa-", C::SlackToken, R::Slack},                     // Slack workspace access token
    {"xoxr-", C::SlackToken, R::Slack},                     // Slack refresh token
    {"xoxs-", C::SlackToken, R::Slack},                     // Slack session token
    {"xoxe-", C::SlackToken, R::Slack},                     // Slack configuration token
    {"AKIA", C::AwsAccessKey, R::Aws},                      // AWS long-term access key id
    {"ASIA", C::AwsAccessKey, R::Aws},                      // AWS temporary access key id
    {"sk-ant-", C::AnthropicKey, R::LongSecret},            // Anthropic API key
    {"sk-proj-", C::OpenaiKey, R::LongSecret},              // OpenAI project key
    {"sk-svcacct-", C::OpenaiKey, R::LongSecret},           // OpenAI service-account key
    {"sk-admin-", C::OpenaiKey, R::LongSecret},             // OpenAI admin key
    {"sk-", C::OpenaiKey, R::OpenaiLegacy},                 // OpenAI key of the older form
    {"AIza", C::GoogleApiKey, R::Google},                   // Google API key
    {"sk_live_", C::StripeKey, R::Stripe},                  // Stripe live secret key
    {"rk_live_", C::StripeKey, R::Stripe},                  // Stripe live restricted key
};

constexpr std::string_view kPlaceholderWords[] = {
    "example",      // documentation values
    "your",         // "your-api-key"
    "xxxx",         // masked characters
    "placeholder",  // named as such
    "redacted",     // already hidden
    "dummy",        // stand-in values
    "fake",         // stand-in values
    "sample",       // sample values
    "replace",      // "replace-me"
    "insert",       // "insert-key-here"
    "change",       // "changeme"
    "todo",         // not filled in yet
    "test",         // test values
    "demo",         // demo values
    "0123",         // counting digits
    "1234",         // counting digits
    "abcd",         // counting letters
    "...",          // elided text
};

constexpr std::string_view kPlaceholderValues[] = {
    "secret",     // the word itself as the value
    "password",   // the word itself as the value
    "passwd",     // the word itself as the value
    "token",      // the word itself as the value
    "letmein",    // widely quoted sample password of seven characters
    "qwerty",     // widely quoted sample password of six characters
    "env",        // a value read from the environment
    "null",       // no value
    "none",       // no value
    "undefined",  // no value
};

constexpr std::string_view kPlaceholderDomains[] = {
    "example.com",               // reserved for documentation
    "example.net",               // reserved for documentation
    "example.org",               // reserved for documentation
    "localhost",                 // the local computer
    "users.noreply.github.com",  // GitHub's no-reply commit addresses
    "acme.com",                  // placeholder company
    "company.com",               // placeholder company
    "mycompany.com",             // placeholder company
    "yourcompany.com",           // placeholder company
    "somecompany.com",           // placeholder company
    "domain.com",                // placeholder company
    "mydomain.com",              // placeholder company
    "yourdomain.com",            // placeholder company
};

constexpr std::string_view kSkippedTopLevelDomains[] = {
    "png",        // image file name such as icon@2x.png
    "jpg",        // image file name
    "gif",        // image file name
    "svg",        // image file name
    "test",       // reserved for tests
    "jpeg",       // image file name
    "webp",       // image file name
    "local",      // the local network
    "example",    // reserved for documentation
    "invalid",    // reserved as never valid
    "localhost",  // the local computer
};

constexpr std::string_view kSkippedLocalParts[] = {
    "git",       // git@host: an SSH remote
    "you",       // documentation
    "user",      // documentation
    "name",      // documentation
    "email",     // documentation
    "noreply",   // automated sender
    "someone",   // documentation
    "no-reply",  // automated sender
};

// A key name ending so names what is assigned a secret.
constexpr std::string_view kCredentialKeyEndings[] = {
    "password", "passwd", "secret", "token", "apikey", "accesskey", "privatekey", "signingkey",
};

// A key that mentions "secret" but ends so names something about a secret, not the secret.
constexpr std::string_view kSecretKeyNonEndings[] = {
    "name", "arn", "ref", "path", "file", "version", "manager", "store", "url",
};

constexpr std::string_view kTestCardNumbers[] = {
    "4222222222222",        // Visa, 13 digits
    "378282246310005",      // American Express
    "371449635398431",      // American Express
    "378734493671000",      // American Express Corporate
    "4111111111111111",     // Visa
    "4012888888881881",     // Visa
    "4242424242424242",     // Visa
    "4000056655665556",     // Visa debit
    "4000002500003155",     // Visa with authentication
    "5555555555554444",     // Mastercard
    "5105105105105100",     // Mastercard
    "2223003122003222",     // Mastercard 2-series
    "5200828282828210",     // Mastercard debit
    "6011111111111117",     // Discover
    "6011000990139424",     // Discover
    "6011981111111113",     // Discover debit
    "6011000400000000",     // Discover
    "4111111111111111110",  // Visa, 19 digits
};

}  // namespace

std::span<const TokenPrefix> token_prefixes() { return kTokenPrefixes; }
std::span<const std::string_view> placeholder_words() { return kPlaceholderWords; }
std::span<const std::string_view> placeholder_values() { return kPlaceholderValues; }
std::span<const std::string_view> placeholder_domains() { return kPlaceholderDomains; }
std::span<const std::string_view> skipped_top_level_domains() { return kSkippedTopLevelDomains; }
std::span<const std::string_view> skipped_local_parts() { return kSkippedLocalParts; }
std::span<const std::string_view> credential_key_endings() { return kCredentialKeyEndings; }
std::span<const std::string_view> secret_key_non_endings() { return kSecretKeyNonEndings; }
std::span<const std::string_view> test_card_numbers() { return kTestCardNumbers; }

}  // namespace kestrom::core::scan
