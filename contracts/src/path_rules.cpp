/*
 * Decides whether a manifest path may be used, and gives the first reason against it.
 * path_rule_check applies the limits on the whole path, then cuts it at each slash and hands the
 * pieces to path_component_check, which tests syntax before it compares lowercased names with the
 * refused ones. is_ignored_entry_name is a separate test on a single entry name.
 */
#include "kestrom/contracts/path_rules.hpp"

#include <array>
#include <string>

#include "kestrom/contracts/bundle_limits.hpp"

namespace kestrom::contracts {

namespace {

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Explicit ranges keep the answer independent of the locale and refuse every byte outside ASCII.
bool in_alphabet(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

std::string lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Expects lowercase input. These are device names on Windows; "com1" to "com9" match, while "com0"
// and "com10" do not.
bool is_reserved_stem(std::string_view stem) {
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.substr(0, 3) == "com" || stem.substr(0, 3) == "lpt") &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string_view path_rule_reason_name(PathRuleReason reason) {
  switch (reason) {
    case PathRuleReason::Syntax:
      return "Syntax";
    case PathRuleReason::TooLong:
      return "TooLong";
    case PathRuleReason::TooDeep:
      return "TooDeep";
    case PathRuleReason::Reserved:
      return "Reserved";
    case PathRuleReason::ExcludedDirectory:
      return "ExcludedDirectory";
    case PathRuleReason::CredentialName:
      return "CredentialName";
  }
  // Reached only by a value that none of the cases names.
  return "Syntax";
}

std::optional<PathRuleReason> path_component_check(std::string_view name) {
  // The alphabet leaves no room for separators, quotes or escapes, so a checked path can be
  // written into the canonical manifest without escaping.
  if (name.empty() || name.size() > kMaxComponentBytes || name.front() == '.' ||
      name.back() == '.') {
    return PathRuleReason::Syntax;
  }
  for (char c : name) {
    if (!in_alphabet(c)) return PathRuleReason::Syntax;
  }

  const std::string lower = lowered(name);
  const std::string_view view(lower);
  // The stem ends at the first dot, so "CON.tar.gz" is tested as "con" and refused. Without a dot,
  // find gives npos and the whole name is tested.
  if (is_reserved_stem(view.substr(0, view.find('.')))) return PathRuleReason::Reserved;

  if (view == "vendor" || view == "node_modules") return PathRuleReason::ExcludedDirectory;

  static constexpr std::array<std::string_view, 5> kCredentialNames = {
      "id_rsa", "id_ed25519", "credentials", "secrets.json", "credentials.json"};
  static constexpr std::array<std::string_view, 4> kCredentialSuffixes = {".pem", ".key", ".p12",
                                                                          ".pfx"};
  for (std::string_view credential : kCredentialNames) {
    if (view == credential) return PathRuleReason::CredentialName;
  }
  for (std::string_view suffix : kCredentialSuffixes) {
    if (ends_with(view, suffix)) return PathRuleReason::CredentialName;
  }
  return std::nullopt;
}

std::optional<PathRuleReason> path_rule_check(std::string_view path) {
  if (path.size() > kMaxPathBytes) return PathRuleReason::TooLong;

  // One more component than slashes: "a/b/c" has two slashes and three components.
  std::size_t components = 1;
  for (char c : path) components += (c == '/');
  if (components > kMaxPathComponents) return PathRuleReason::TooDeep;

  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty path, a leading or trailing slash and a doubled slash each give an empty component,
    // which is refused as Syntax. In "a/" the last piece starts at the end of the text, where
    // substr still returns an empty view.
    if (auto reason = path_component_check(component)) return reason;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

bool is_ignored_entry_name(std::string_view name) {
  // macOS writes "._name" files beside the real ones to hold extra attributes.
  if (name.size() >= 2 && name[0] == '.' && name[1] == '_') return true;
  const std::string lower = lowered(name);
  return lower == ".git" || lower == ".ds_store";
}

}  // namespace kestrom::contracts
