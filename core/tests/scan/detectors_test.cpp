// The detectors of the sensitive-content scan, one line (or one block) at a time, through the
// scan of a single file: what each finds, its redacted text, and the look-alikes it leaves alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrom/core/scan.hpp"
#include "scan/detectors.hpp"

namespace kestrom::core {
namespace {

using C = SensitiveCategory;

// Letters and digits in a scrambled order: no run, no placeholder word, many distinct bytes.
std::string mixed(std::size_t n) {
  static const std::string kScramble =
      "k8Vq2mZt9LwXp4Rn7sJd3HfB6yGc1Nu5QeTa0WiKoMbAhCjDlEgFrIvOxPzSUY";
  std::string out;
  while (out.size() < n) out += kScramble;
  out.resize(n);
  return out;
}

std::string letters(std::size_t n) {
  std::string out;
  for (char c : mixed(2 * n)) {
    if (c > '9') out.push_back(c);
  }
  out.resize(n);
  return out;
}

std::string base64_line(std::size_t n) {
  std::string line = mixed(n);
  line[n / 2] = '+';
  return line;
}

struct Hit {
  std::uint64_t line;
  C category;
  std::string redacted;
  friend bool operator==(const Hit&, const Hit&) = default;
};

std::vector<Hit> hits_of(const std::string& text) {
  const ScanFile file{"SKILL.md", text};
  const SensitiveScan scan = sensitive_scan_files({&file, 1}, kNoFindingLimit);
  std::vector<Hit> hits;
  for (const auto& f : scan.findings) hits.push_back({f.line, f.category, f.redacted});
  return hits;
}

const std::string kJwtHeader = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
const std::string kJwtPayload = "eyJzdWIiOiI0ODIxIiwibmFtZSI6IkFkYSJ9";
const std::string kJwt = kJwtHeader + "." + kJwtPayload + "." + mixed(43);
const std::string kGithub = "ghp_" + mixed(36);
const std::string kCard = "4539148803436467";  // Luhn-valid

std::string key_block(std::size_t lines, std::size_t width, std::string_view label) {
  std::string text = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t i = 0; i < lines; ++i) text += base64_line(width) + "\n";
  return text + "-----END " + std::string(label) + "-----\n";
}

struct Case {
  const char* name;
  std::string text;
  std::vector<Hit> hits;
};

TEST(ScanDetectors, FindsWhatIsRealAndLeavesLookAlikes) {
  const std::string ellipsis = "\u2026";
  const Case cases[] = {
      // private keys
      {"key block",
       key_block(3, 64, "RSA PRIVATE KEY"),
       {{1, C::PrivateKey, "-----BEGIN " + ellipsis + " PRIVATE KEY-----"}}},
      {"key block too short", key_block(2, 64, "PRIVATE KEY"), {}},
      {"key block lines under 40", key_block(5, 39, "PRIVATE KEY"), {}},
      {"certificate", key_block(3, 64, "CERTIFICATE"), {}},
      // vendor tokens
      {"github classic", "token " + kGithub, {{1, C::GithubToken, "ghp_" + ellipsis}}},
      {"github 39", "ghp_" + mixed(35), {}},
      {"github 41", "ghp_" + mixed(37), {}},
      {"github hyphen after prefix", "ghp_-" + mixed(35), {}},
      {"github letters only", "ghp_" + letters(36), {}},
      {"github fine-grained",
       "github_pat_" + mixed(30) + "_" + mixed(45),
       {{1, C::GithubToken, "github_pat_" + ellipsis}}},
      {"slack bot", "xoxb-940213857602-" + mixed(24), {{1, C::SlackToken, "xoxb-" + ellipsis}}},
      {"slack without digit piece", "xoxb-" + mixed(30), {}},
      {"aws", "id: AKIAQ7ZK2M9XW4RT8NBV", {{1, C::AwsAccessKey, "AKIA" + ellipsis}}},
      {"aws lower-case", "AKIAQ7ZK2M9XW4RT8NBv", {}},
      {"aws documentation key", "AKIAIOSFODNN7EXAMPLE", {}},
      {"anthropic", "sk-ant-api03-" + mixed(40), {{1, C::AnthropicKey, "sk-ant-" + ellipsis}}},
      {"openai project", "sk-proj-" + mixed(40), {{1, C::OpenaiKey, "sk-proj-" + ellipsis}}},
      {"openai older form",
       "sk-" + mixed(20) + "T3BlbkFJ" + mixed(20),
       {{1, C::OpenaiKey, "sk-" + ellipsis}}},
      {"openai older form without marker", "sk-" + mixed(48), {}},
      {"google", "key=AIza" + mixed(35), {{1, C::GoogleApiKey, "AIza" + ellipsis}}},
      {"stripe", "sk_live_" + mixed(24), {{1, C::StripeKey, "sk_live_" + ellipsis}}},
      {"two tokens on one line",
       kGithub + " ghs_" + mixed(36),
       {{1, C::GithubToken, "ghp_" + ellipsis}}},
      {"two tokens on two lines",
       kGithub + "\nghs_" + mixed(36),
       {{1, C::GithubToken, "ghp_" + ellipsis}, {2, C::GithubToken, "ghs_" + ellipsis}}},
      // signed tokens
      {"jwt", "token: " + kJwt, {{1, C::Jwt, "eyJ" + ellipsis}}},
      {"jwt after a letter", "x" + kJwt, {}},
      {"jwt after a hyphen", "-" + kJwt, {}},
      {"jwt of four segments", kJwt + ".abc", {}},
      {"jwt whose payload mentions test",
       kJwtHeader + ".eyJzdWIiOiJ0ZXN0LXVzZXIifQ." + mixed(43),
       {}},
      {"jwt signature of 19", kJwtHeader + "." + kJwtPayload + "." + mixed(19), {}},
      {"jwt in an authorization header",
       "Authorization: Bearer " + kJwt,
       {{1, C::Jwt, "eyJ" + ellipsis}}},
      // bearer authorization
      {"bearer",
       "curl -H 'Authorization: Bearer " + mixed(20) + "'",
       {{1, C::BearerToken, "Authorization: Bearer " + ellipsis}}},
      {"bearer of 19", "Authorization: Bearer " + mixed(19), {}},
      {"bearer without authorization", "bearer " + mixed(30), {}},
      {"bearer of 4,096",
       "authorization: bearer " + mixed(4096),
       {{1, C::BearerToken, "Authorization: Bearer " + ellipsis}}},
      {"bearer of 4,097", "authorization: bearer " + mixed(4097), {}},
      // credentials
      {"quoted password",
       "password = \"k8Vq2mZt9LwX\"",
       {{1, C::Credential, "password=" + ellipsis}}},
      {"bare at line start", "password=k8Vq2mZt9LwX", {{1, C::Credential, "password=" + ellipsis}}},
      {"bare after export",
       "export API_TOKEN=k8Vq2mZt9LwX",
       {{1, C::Credential, "API_TOKEN=" + ellipsis}}},
      {"bare in a YAML list",
       "  - db_password: k8Vq2mZt9LwX",
       {{1, C::Credential, "db_password=" + ellipsis}}},
      {"bare inside text", "set the password=k8Vq2mZt9LwX here", {}},
      {"variable", "password=\"${DB_PASSWORD}\"", {}},
      {"variable in braces", "client_secret: '{k8Vq2mZt9LwX}'", {}},
      {"path", "private_key: \"/etc/k8Vq2mZt9\"", {}},
      {"url", "token: \"https://k8Vq2mZt9LwX.io\"", {}},
      {"seven bytes", "password: \"k8Vq2mZ\"", {}},
      {"201 bytes", "password: \"" + mixed(201) + "\"", {}},
      {"200 bytes",
       "password: \"" + mixed(200) + "\"",
       {{1, C::Credential, "password=" + ellipsis}}},
      {"placeholder value", "password: \"changeme123\"", {}},
      {"secret name", "secret_name: k8Vq2mZt9LwX", {}},
      {"comparison", "if password == \"k8Vq2mZt9LwX\"", {}},
      {"bare option inside text", "run --password=k8Vq2mZt9LwX", {}},
      {"bare option", "--password=k8Vq2mZt9LwX", {{1, C::Credential, "password=" + ellipsis}}},
      {"quoted option",
       "args: [\"--password\", \"x\"] --api-token='k8Vq2mZt9LwX'",
       {{1, C::Credential, "api-token=" + ellipsis}}},
      {"key cut to 40",
       std::string(46, 'a') + "_token=\"k8Vq2mZt9LwX\"",
       {{1, C::Credential, std::string(40, 'a') + "=" + ellipsis}}},
      {"token beats password",
       kGithub + " password=\"k8Vq2mZt9LwX\"",
       {{1, C::GithubToken, "ghp_" + ellipsis}}},
      // phone numbers
      {"phone", "Phone: +49 30 9087 6152", {{1, C::PhoneNumber, "+" + ellipsis + ", 12 digits"}}},
      {"phone ended by its separator",
       "+1 415 867 2309 today",
       {{1, C::PhoneNumber, "+" + ellipsis + ", 11 digits"}}},
      {"phone fictional 555", "+1 555 867 2309", {}},
      {"phone fictional UK", "+44 7700 900 123", {}},
      {"phone 0 after plus", "+0 415 867 2309", {}},
      {"phone of 9 digits", "+49 30 9087 6", {}},
      {"phone in a word", "a+4930908761520", {}},
      {"phone three separators", "+49 -(30 9087 6152", {}},
      {"token and phone",
       kGithub + " +49 30 9087 6152",
       {{1, C::GithubToken, "ghp_" + ellipsis},
        {1, C::PhoneNumber, "+" + ellipsis + ", 12 digits"}}},
      // payment cards
      {"card", "card " + kCard, {{1, C::CardNumber, "16-digit number"}}},
      {"card spaced", "4539 1488 0343 6467", {{1, C::CardNumber, "16-digit number"}}},
      {"card hyphens", "4539-1488-0343-6467", {{1, C::CardNumber, "16-digit number"}}},
      {"card after spaced text digits",
       "order 12 4539 1488 0343 6467",
       {{1, C::CardNumber, "16-digit number"}}},
      {"card 4-4-8", "4539 1488 03436467", {}},
      {"card mixed separators", "4539 1488-0343 6467", {}},
      {"card then letter", kCard + "x", {}},
      {"card failing Luhn", "4539148803436468", {}},
      {"card test number", "4242 4242 4242 4242", {}},
      {"card amex", "3714 496353 98431", {}},  // a test number
      {"card version text", "v" + kCard, {}},
      {"card decimal", kCard + ".5", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hits_of(c.text), c.hits) << c.name;
}

// The scan looks only at lines that hold what a detector needs, sixteen bytes at a time: a hit
// is found wherever it falls against those blocks, at the start, across a block's edge or in the
// last short piece of the line, whether the file ends there or goes on.
TEST(ScanDetectors, HitsAreFoundAtEveryPlaceInTheLine) {
  const std::string ellipsis = "\u2026";
  const std::string token = mixed(24);
  const Case cases[] = {
      {"github token", kGithub, {{1, C::GithubToken, "ghp_" + ellipsis}}},
      {"card in groups", "4539 1488 0343 6467", {{1, C::CardNumber, "16-digit number"}}},
      {"card whole", kCard, {{1, C::CardNumber, "16-digit number"}}},
      {"bearer in capitals",
       "AUTHORIZATION: BEARER " + token,
       {{1, C::BearerToken, "Authorization: Bearer " + ellipsis}}},
      {"bearer after a prefix",
       "x-authorization: bearer " + token,
       {{1, C::BearerToken, "Authorization: Bearer " + ellipsis}}},
      {"bearer before authorization", "bearer " + token + " authorization", {}},
      {"credential quoted",
       "password = \"k8Vq2mZt9LwX\"",
       {{1, C::Credential, "password=" + ellipsis}}},
      {"credential key spelled apart",
       "a_p_i_k_e_y=k8Vq2mZt9LwX",
       {{1, C::Credential, "a_p_i_k_e_y=" + ellipsis}}},
      {"credential key holding secret",
       "my.secret.value: k8Vq2mZt9LwX",
       {{1, C::Credential, "my.secret.value=" + ellipsis}}},
      {"credential key too short", "tokn=k8Vq2mZt9LwX", {}},
      {"secret key naming a place", "client_secret_arn=k8Vq2mZt9LwX", {}},
      {"phone", "+49 30 9087 6152", {{1, C::PhoneNumber, "+" + ellipsis + ", 12 digits"}}},
      {"word of 15 bytes", "ghp_" + mixed(11), {}},
      {"card of 13 digits", "4539148803433", {{1, C::CardNumber, "13-digit number"}}},
      {"number of 12 digits", "4539 1488 0343", {}},
  };
  for (const Case& c : cases) {
    for (std::size_t lead = 0; lead <= 33; ++lead) {
      const std::string pad(lead, ' ');
      for (const std::string& end : {std::string(), std::string(" ") + std::string(lead, 'y')}) {
        // Alone in the file, and followed by another line, which the last piece can read into.
        for (const std::string& next : {std::string(), std::string("\n") + std::string(20, '.')}) {
          EXPECT_EQ(hits_of(pad + c.text + end + next), c.hits)
              << c.name << ", " << lead << " bytes before, " << end.size() << " after";
        }
      }
    }
  }
}

TEST(ScanDetectors, EmailAddressesCountOncePerFile) {
  const struct {
    const char* name;
    std::string text;
    std::vector<Hit> hits;
  } cases[] = {
      {"five",
       "x\nann@acme.io bob@acme.io\ncid@acme.io\ndee@acme.io eve@acme.io",
       {{2, C::EmailAddresses, "5 addresses"}}},
      {"four", "ann@acme.io bob@acme.io cid@acme.io dee@acme.io", {}},
      {"repeats in other case", "ann@acme.io ANN@Acme.IO bob@acme.io cid@acme.io dee@acme.io", {}},
      {"placeholders",
       "a@acme.io b@acme.io c@acme.io d@acme.io e@example.com f@mail.example.org "
       "noreply@acme.io icon@2x.png g@host.local",
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits_of(c.text), c.hits) << c.name;
}

TEST(ScanDetectors, PlausibilityTests) {
  EXPECT_TRUE(scan::looks_like_secret(mixed(24)));
  EXPECT_FALSE(scan::looks_like_secret(""));
  EXPECT_FALSE(scan::looks_like_secret("k8Vq2mZt9LwXaaaa"));          // run of 4
  EXPECT_FALSE(scan::looks_like_secret("k8Vq2mZt9LwXexample"));       // placeholder word
  EXPECT_FALSE(scan::looks_like_secret("kVqmZtLwXpRnsJdHfB"));        // no digit
  EXPECT_FALSE(scan::looks_like_secret("ab12ab12ab12ab12ab12ab12"));  // few distinct bytes
  EXPECT_TRUE(scan::is_placeholder_digits("4000001"));                // run of 5
  EXPECT_TRUE(scan::is_placeholder_digits("4987650"));
  EXPECT_TRUE(scan::is_placeholder_digits("5821212121"));   // four equal pieces
  EXPECT_FALSE(scan::is_placeholder_digits("5212121219"));  // the pieces are "52","12",…
  EXPECT_FALSE(scan::is_placeholder_digits(kCard));
  EXPECT_TRUE(scan::value_has_symbol("ab#c"));
  EXPECT_TRUE(scan::value_has_symbol("\u00e9"));
  EXPECT_FALSE(scan::value_has_symbol("a-b.c_9"));
  EXPECT_FALSE(scan::value_has_symbol(""));
}

}  // namespace
}  // namespace kestrom::core
