/*
 * Turns a JSON value into a SourceLink and has a fallback for unusable input instead of an error.
 * The kind is settled first, and the url is looked at only when that kind is the GitHub one. A
 * link of another kind therefore leaves with the url it was constructed with.
 */
#include "kestrom/contracts/source_link.hpp"

#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/product.hpp"

namespace kestrom::contracts {

namespace {

constexpr std::string_view kUnknownKind = "unknown";
constexpr std::string_view kGitHubKind = "github";
constexpr std::size_t kMaxKindBytes = 32;
constexpr std::size_t kMinUrlBytes = 20;
constexpr std::size_t kMaxUrlBytes = 1024;

// Built on the first call and returned by reference, so later calls share one string.
const std::string& github_prefix() {
  static const std::string prefix = "https://" + std::string(product::kGitHubWebHost) + "/";
  return prefix;
}

bool is_kind_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxKindBytes) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An address on GitHub's web site: the prefix, then at least one printable ASCII byte and
// nothing else (no space, no control character, nothing outside ASCII).
bool is_github_url(std::string_view url) {
  const std::string& prefix = github_prefix();
  // A bare prefix passes the prefix test and gives the loop nothing to refuse, so the lower bound
  // has to stay above the prefix length.
  if (url.size() < kMinUrlBytes || url.size() > kMaxUrlBytes) return false;
  if (url.substr(0, prefix.size()) != prefix) return false;
  for (char c : url.substr(prefix.size())) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) return false;
  }
  return true;
}

}  // namespace

SourceLink provenance_source_value(const json::Value& value) {
  SourceLink link;
  link.kind = std::string(kUnknownKind);
  if (!value.is_object()) return link;

  const json::Value* kind = value.find("kind");
  if (kind != nullptr && kind->is_string() && is_kind_text(kind->as_string())) {
    link.kind = kind->as_string();
  }
  // A missing or refused url does not undo the kind: the link stays "github" with its url
  // untouched.
  if (link.kind == kGitHubKind) {
    const json::Value* url = value.find("url");
    if (url != nullptr && url->is_string() && is_github_url(url->as_string())) {
      link.url = url->as_string();
    }
  }
  return link;
}

}  // namespace kestrom::contracts
