// The parsers of what a person or a client names a GitHub folder with: repository addresses,
// folder paths, refs and shared skill links. Pure functions of their text.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/product.hpp"
#include "remote/github.hpp"
#include "remote/texts.hpp"

namespace kestrom::host {

namespace texts = remote_texts;

namespace {

// A link of exactly 4,096 bytes is still accepted.
constexpr std::size_t kLinkLimit = 4'096;
constexpr std::size_t kFolderLimit = 1'024;
constexpr std::size_t kNameLimit = 100;
constexpr std::size_t kRefLimit = 128;

// Compares ranges directly, so the answer does not depend on the locale.
bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_name_character(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }

// The closing slash matters: without it, a longer host name that merely begins with the right one
// would match the prefix.
std::string web_prefix() { return fmt::format("https://{}/", product::kGitHubWebHost); }

// Keeps empty pieces: "a//b" gives three and an empty text gives one. Callers count on that to
// refuse doubled or trailing separators. The pieces are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Every failed check of a shared link gives this same error, so the answer does not tell which
// rule was broken.
HostError link_refused() {
  return host_error_owned_message(std::string(texts::kInvalidInputCode),
                                  fmt::format(fmt::runtime(texts::kLinkUnsupported),
                                              fmt::arg("host", product::kServiceWebAddress)));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two characters after '%' read as an unsigned number in base 16 that fits a byte, with the
// optional leading '+' an ordinary number reader allows ("+A" is 0x0A).
std::optional<char> percent_byte(char first, char second) {
  if (first == '+') {
    const int low = hex_digit(second);
    if (low < 0) return std::nullopt;
    return static_cast<char>(low);
  }
  const int high = hex_digit(first);
  const int low = hex_digit(second);
  if (high < 0 || low < 0) return std::nullopt;
  // "2F" gives 2 * 16 + 15 = 47, the slash.
  return static_cast<char>(high * 16 + low);
}

}  // namespace

// Decodes one value of a query: a plus sign is a space, a percent sign starts an escaped byte. A
// broken escape or a result that is not UTF-8 yields nothing, rather than a partly decoded text.
std::optional<std::string> skill_link_value_decode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The percent sign and its two characters must all be there, so a text ending in "%4" is
      // refused and not read past its end.
      if (value.size() - i < 3) return std::nullopt;
      const auto byte = percent_byte(value[i + 1], value[i + 2]);
      if (!byte) return std::nullopt;
      out += *byte;
      // Skips the two characters used; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked on the whole result, because one character may come from several escapes: "%C3%A9" is
  // valid, "%C3" alone is not.
  if (!contracts::json::is_valid_utf8(out)) return std::nullopt;
  return out;
}

namespace {

// Stricter than the rule for repository names: no dot is allowed, which also rules out "." and
// "..".
bool owner_valid_in_link(std::string_view owner) {
  return !owner.empty() && std::all_of(owner.begin(), owner.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '_';
  });
}

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

HostError repository_refused(std::string message) {
  return host_error_owned_message(std::string(texts::kInvalidInputCode), std::move(message));
}

}  // namespace

// "." and ".." consist of allowed characters but would act as steps in a path, so they are refused
// by name.
bool github_repository_name_valid(std::string_view segment) {
  if (segment.empty() || segment.size() > kNameLimit || segment == "." || segment == "..") {
    return false;
  }
  return std::all_of(segment.begin(), segment.end(), is_name_character);
}

// Empty means the root of the repository. Otherwise each segment must be a valid name, so a
// leading, trailing or doubled slash fails through its empty segment.
bool github_folder_path_valid(std::string_view folder) {
  if (folder.empty()) return true;
  if (folder.size() > kFolderLimit) return false;
  const auto segments = split(folder, '/');
  return std::all_of(segments.begin(), segments.end(), github_repository_name_valid);
}

// Takes no slash, so a branch such as "feature/x" is not valid here. The first character must be a
// letter or digit, which keeps out a leading dash or dot.
bool github_ref_valid(std::string_view ref) {
  if (ref.empty() || ref.size() > kRefLimit || !is_ascii_alnum(ref.front())) return false;
  if (ref.find("..") != std::string_view::npos) return false;
  return std::all_of(ref.begin(), ref.end(), is_name_character);
}

// Also the first part of the listing cache key, so a change of this form changes the keys as well.
std::string github_web_address(const GithubRepository& repository) {
  return fmt::format("{}{}/{}", web_prefix(), repository.owner, repository.name);
}

// Works byte by byte and keeps slashes, so it suits whole paths: a space becomes "%20" and a
// two-byte UTF-8 letter becomes two escapes.
std::string github_path_encode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // A plain char may be negative, and shifting it would give an index outside the hex table.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

// Checks the link strictly and repairs nothing. The steps build on each other: once the names are
// checked, the later lookups in the map cannot miss.
Result<SharedSkillLink, HostError> handle_review_shared_skill_link(std::string_view link) {
  // 1. Size, scheme and no fragment.
  if (link.size() >= kLinkLimit + 1 || !link.starts_with(texts::kLinkPrefix)) {
    return unexpected(link_refused());
  }
  const std::string_view query = link.substr(texts::kLinkPrefix.size());
  if (query.empty() || query.find('#') != std::string_view::npos) return unexpected(link_refused());
  // 2.-4. Pieces, decoded values, each name once.
  std::map<std::string, std::string, std::less<>> values;
  for (const std::string_view piece : split(query, '&')) {
    const auto equals = piece.find('=');
    if (piece.empty() || equals == std::string_view::npos) return unexpected(link_refused());
    // Decoding comes after the split, so an escaped "%26" inside a value stays part of it and
    // starts no new piece. Names are not decoded and must be written plainly.
    auto decoded = skill_link_value_decode(piece.substr(equals + 1));
    if (!decoded) return unexpected(link_refused());
    // emplace does not overwrite, so a repeated name is refused instead of one value quietly
    // winning.
    if (!values.emplace(std::string(piece.substr(0, equals)), std::move(*decoded)).second) {
      return unexpected(link_refused());
    }
  }
  static constexpr std::string_view kNames[] = {"folder", "ref", "repository", "v"};
  // Four distinct names, with each expected one found below, means exactly these four: an extra or
  // unknown name is refused.
  if (values.size() != std::size(kNames)) return unexpected(link_refused());
  for (const auto name : kNames) {
    if (values.find(name) == values.end()) return unexpected(link_refused());
  }
  // 5. The version.
  if (values.find("v")->second != "1") return unexpected(link_refused());
  // 6. The repository, as GitHub's web address without a ".git" ending.
  const std::string& repository = values.find("repository")->second;
  const std::string prefix = web_prefix();
  if (!repository.starts_with(prefix) || repository.size() == prefix.size()) {
    return unexpected(link_refused());
  }
  const auto parts = split(std::string_view(repository).substr(prefix.size()), '/');
  // Exactly owner and name: a trailing slash would give a third, empty part and is refused.
  if (parts.size() != 2 || !owner_valid_in_link(parts[0]) ||
      !github_repository_name_valid(parts[1]) || parts[1].ends_with(".git")) {
    return unexpected(link_refused());
  }
  // 7. Folder (not trimmed) and ref.
  const std::string& folder = values.find("folder")->second;
  const std::string& ref = values.find("ref")->second;
  if (!github_folder_path_valid(folder) || !github_ref_valid(ref)) {
    return unexpected(link_refused());
  }
  return SharedSkillLink{GithubRepository{std::string(parts[0]), std::string(parts[1])}, folder,
                         ref};
}

// The lenient counterpart for typed text: a full web address or just owner and name, with outer
// white space, trailing slashes and one ".git" forgiven. " acme/tools.git/ " gives owner "acme"
// and name "tools".
Result<GithubRepository, HostError> github_repository_url_parse(std::string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  const std::string prefix = web_prefix();
  if (text.starts_with(prefix)) {
    text.remove_prefix(prefix.size());
  } else if (text.find("://") != std::string_view::npos) {
    return unexpected(
        repository_refused(fmt::format(fmt::runtime(texts::kRepositoryExample),
                                       fmt::arg("origin", prefix.substr(0, prefix.size() - 1)))));
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto parts = split(text, '/');
  // Also refuses a fragment, a query, and the "@" of an SSH style address.
  if (parts.size() != 2 || text.find_first_of("#?@") != std::string_view::npos) {
    return unexpected(repository_refused(std::string(texts::kRepositoryOnly)));
  }
  std::string_view name = parts[1];
  // A name that is only ".git" becomes empty here and fails the name check below.
  if (name.size() > 3 && name.ends_with(".git")) name.remove_suffix(4);
  // One ".git" ending is dropped; a name that still has one (".git.git" leaves ".git") names no
  // repository GitHub has, and a shared link of it would be refused for that ending.
  if (!github_repository_name_valid(parts[0]) || !github_repository_name_valid(name) ||
      name.ends_with(".git")) {
    return unexpected(repository_refused(std::string(texts::kOwnerAndRepository)));
  }
  return GithubRepository{std::string(parts[0]), std::string(name)};
}

}  // namespace kestrom::host
