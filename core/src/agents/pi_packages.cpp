// Pi's installed packages: where each "packages" entry is installed, which skills it brings, and
// whether Pi loads each one (on, off, or chosen by patterns this model does not evaluate).
#include <algorithm>
#include <cctype>

#include "agents/agents_internal.hpp"
#include "agents/antigravity.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents/agent_files.hpp"
#include "kestrom/core/agents/pi.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace texts = agents_texts;
namespace fs = std::filesystem;
using contracts::json::Value;

namespace {

// Empty parts are kept and at least one part comes back: "a//b" gives "a", "" and "b", and empty
// text gives one empty part. Callers that count or check parts rely on this.
std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = text.find(by, at);
    parts.emplace_back(text.substr(at, next == std::string_view::npos ? next : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return parts;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes past ASCII.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only the text is lowered, so the prefix must be given in lower case already.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == prefix;
}

struct RepositoryAddress {
  std::string host;
  std::vector<std::string> path;
};

// Reads a repository address into host and path parts; none when it names no repository.
std::optional<RepositoryAddress> repository_address(std::string_view source) {
  std::string text(source);
  if (text.starts_with("git:")) text = std::string(detail::trim_unicode_space(text.substr(4)));
  if (const std::size_t cut = text.find_first_of("?#"); cut != std::string::npos) text.resize(cut);
  std::string host, rest;
  bool has_host = false;
  for (const std::string_view scheme : {"https://", "http://", "ssh://", "git://"}) {
    if (starts_with_ci(text, scheme)) {
      std::string after = text.substr(scheme.size());
      const std::size_t slash = after.find('/');
      std::string authority = after.substr(0, slash);
      rest = slash == std::string::npos ? "" : after.substr(slash + 1);
      if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
      }
      if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
        authority.resize(colon);  // a port is not part of the folder
      }
      host = authority;
      has_host = true;
      break;
    }
  }
  if (!has_host && text.starts_with("git@")) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(4, colon - 4);
    rest = text.substr(colon + 1);
    has_host = true;
  }
  if (!has_host && text.starts_with("github:")) {
    host = product::kGitHubWebHost;
    rest = text.substr(7);
    has_host = true;
  }
  if (!has_host) {
    const std::size_t slash = text.find('/');
    const std::string first = text.substr(0, slash);
    // A first part with a dot, or "localhost", is taken as a host: "example.org/a/b" has the path
    // "a/b". Otherwise the whole text is a path on GitHub, so "a/b" keeps both parts.
    if (first.find('.') != std::string::npos || first == "localhost") {
      host = first;
      rest = slash == std::string::npos ? "" : text.substr(slash + 1);
    } else {
      host = product::kGitHubWebHost;
      rest = text;
    }
  }
  host = lower(host);
  if (host.starts_with("www.")) host.erase(0, 4);
  RepositoryAddress out{host, {}};
  for (std::string& part : split(rest, '/')) {
    if (!part.empty()) out.path.push_back(std::move(part));
  }
  // A clone address and a web address share one folder, "b.git" becoming "b". A part that is just
  // ".git" becomes empty here and is refused by the check of parts below.
  if (!out.path.empty() && out.path.back().ends_with(".git")) {
    out.path.back().resize(out.path.back().size() - 4);
  }
  // A colon still left in the host or a part also ends here, which is how "builtin:" and "file:"
  // sources come to name no repository.
  if (!path_component_safe(out.host) || out.path.empty()) return std::nullopt;
  // On these two hosts a repository needs an owner and a name; on others a single path part is
  // enough.
  if ((out.host == product::kGitHubWebHost || out.host == product::kBitbucketWebHost) &&
      out.path.size() < 2) {
    return std::nullopt;
  }
  for (const std::string& part : out.path) {
    if (!path_component_safe(part)) return std::nullopt;
  }
  return out;
}

bool has_pattern_chars(std::string_view text, std::string_view chars) {
  return text.find_first_of(chars) != std::string_view::npos;
}

// The package's manifest: the "pi" object of its package.json, when the file is usable.
std::optional<Value> pi_manifest_object(const fs::path& folder) {
  auto bytes = detail::file_read_capped(folder / "package.json", kAgentSettingsMaxBytes);
  if (!bytes) return std::nullopt;
  std::string_view text = *bytes;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!contracts::is_valid_utf8(text)) return std::nullopt;
  auto value = contracts::json::value_from_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  const Value* pi = value->find("pi");
  if (pi == nullptr || !pi->is_object()) return std::nullopt;
  // Returned as a copy, because the pointer leads into the parsed document, which ends with this
  // function.
  return *pi;
}

// An empty array passes, since no element breaks the rule; a missing value does not.
bool string_array(const Value* value) {
  return value != nullptr && value->is_array() &&
         std::all_of(value->as_array().begin(), value->as_array().end(),
                     [](const Value& v) { return v.is_string(); });
}

}  // namespace

// The text must stay one folder name when joined to a path, so separators, a colon and the dot
// names are refused. The length 4 is given because the last character looked for is NUL, where a
// view made from the literal alone would stop.
bool path_component_safe(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Gives none both for an entry that cannot be read and for one whose folder is not there, so a
// package named in the settings but not installed looks the same as a malformed one. The skills
// are not filled here; pi_package_skills_resolve does that.
std::optional<PiPackage> pi_package_parse(const Value& entry, const fs::path& settings_folder,
                                          const fs::path& home) {
  const Value* source = entry.is_string() ? &entry : entry.find("source");
  if (source == nullptr || !source->is_string()) return std::nullopt;
  PiPackage package;
  package.source = source->as_string();
  package.entry = entry;
  const std::string_view trimmed = detail::trim_unicode_space(package.source);
  if (trimmed.starts_with("npm:")) {
    const std::string_view requested = detail::trim_unicode_space(trimmed.substr(4));
    const std::size_t version = requested.find('@', 1);
    const std::string name(requested.substr(0, version));
    const std::vector<std::string> parts = split(name, '/');
    const bool scoped = name.starts_with('@');
    // A scoped name has exactly two parts and a plain one exactly one, so "a/b" and "@scope" are
    // both refused. An empty name passes this count and fails the part check below.
    if (parts.size() != (scoped ? 2u : 1u)) return std::nullopt;
    fs::path folder = settings_folder / "npm/node_modules";
    for (const std::string& part : parts) {
      if (!path_component_safe(part)) return std::nullopt;
      folder /= part;
    }
    package.name = name;
    package.folder = folder;
    package.from_registry = true;
  } else if (trimmed.starts_with("git:") || trimmed.starts_with("github:") ||
             trimmed.starts_with("http:") || trimmed.starts_with("https:") ||
             trimmed.starts_with("ssh:") || trimmed.starts_with("builtin:") ||
             trimmed.starts_with("file:")) {
    const auto address = repository_address(trimmed);
    if (!address) return std::nullopt;
    fs::path folder = settings_folder / "git" / address->host;
    std::string name;
    for (const std::string& part : address->path) {
      folder /= part;
      name += (name.empty() ? "" : "/") + part;
    }
    package.name = name;
    package.folder = folder;
    package.from_registry = true;
  } else {
    package.folder = config_path_expand(trimmed, settings_folder, home);
    package.name = package.folder.filename().string();
    if (package.name.empty()) return std::nullopt;
  }
  if (!platform::path_is_folder_following(package.folder.native())) return std::nullopt;
  return package;
}

// Entries that give no package are skipped, but one whose skills could not be resolved stays, with
// its error set. One bad package therefore does not fail discovery_read.
std::vector<PiPackage> pi_packages_read(const Value& settings, const fs::path& home) {
  std::vector<PiPackage> out;
  const Value* packages = settings.find("packages");
  if (packages == nullptr || !packages->is_array()) return out;
  const fs::path settings_folder = detail::home_join(home, agents_texts::kPiMarker);
  for (const Value& element : packages->as_array()) {
    if (auto package = pi_package_parse(element, settings_folder, home)) {
      pi_package_skills_resolve(*package, home);
      out.push_back(std::move(*package));
    }
  }
  return out;
}

Result<PiPackageManifest, LibraryError> pi_package_manifest(const PiPackage& package,
                                                            const fs::path& home) {
  (void)home;
  // This optional owns the object that the list pointer leads into, so it must live as long as the
  // list is used.
  const std::optional<Value> pi = pi_manifest_object(package.folder);
  const Value* list = pi ? pi->find("skills") : nullptr;
  if (list != nullptr && !list->is_array()) list = nullptr;
  bool use_list = false;
  // The two entry forms fall back differently. With an object entry, a manifest without a skills
  // array means the "skills" folder. With a string entry, one string array under any of the four
  // keys makes the manifest decide: {"prompts": ["p"]} then brings no skills, even if a "skills"
  // folder exists.
  if (package.entry.is_object()) {
    use_list = list != nullptr;
  } else {
    static constexpr std::string_view kResources[] = {"extensions", "skills", "prompts", "themes"};
    use_list = pi && std::any_of(std::begin(kResources), std::end(kResources),
                                 [&](std::string_view key) { return string_array(pi->find(key)); });
  }
  PiPackageManifest out;
  if (!use_list) {
    out.skill_paths.push_back(package.folder / "skills");
    return out;
  }
  if (list == nullptr) return out;  // declares resources but no skills: none
  for (const Value& element : list->as_array()) {
    if (!element.is_string()) continue;
    const std::string text(element.as_string());
    // Signed entries keep their sign, as pi_package_filter sorts by it later. Wildcards in them
    // are not refused here; a "!" entry with one leaves every skill of the package at Patterns
    // instead.
    if (!text.empty() && (text[0] == '!' || text[0] == '+' || text[0] == '-')) {
      out.entries.push_back(text);
    } else if (has_pattern_chars(text, "*?")) {
      return unexpected(LibraryError::unsupported(texts::pi_package_patterns(package.name)));
    } else {
      // The package folder also stands in for the home folder, so expansion is not given the
      // user's own.
      out.skill_paths.push_back(config_path_expand(text, package.folder, package.folder));
    }
  }
  return out;
}

// Gives the indexes of the chosen skills, or none when an entry needs pattern matching. None
// differs from an empty list, which says that no skill was chosen.
std::optional<std::vector<std::size_t>> pi_package_filter(const std::vector<PiSkill>& skills,
                                                          const std::vector<std::string>& entries,
                                                          const fs::path& folder,
                                                          const fs::path& home) {
  PiFilterLists lists;
  for (const std::string& entry : entries) {
    const char first = entry.empty() ? '\0' : entry[0];
    const std::string rest = first == '-' || first == '+' || first == '!' ? entry.substr(1) : entry;
    // Entries with '+' or '-' are compared as literal text, so pattern characters in them are
    // allowed: "-a*" is kept, while "a*" and "!a*" make the whole filter undecided.
    if ((first != '-' && first != '+') && has_pattern_chars(rest, "*?[]{}()")) return std::nullopt;
    (first == '-'   ? lists.force_exclude
     : first == '+' ? lists.force_include
     : first == '!' ? lists.exclude
                    : lists.include)
        .push_back(rest);
  }
  auto paths = [&](const std::string& entry, std::size_t i) {
    return pi_entry_matches(entry, skills[i].path, folder, home);
  };
  // The looser match also takes a bare name: "review" matches "review/SKILL.md" by its folder, and
  // "notes.md" matches any file of that name.
  auto names = [&](const std::string& entry, std::size_t i) {
    const fs::path path(skills[i].path);
    return paths(entry, i) || entry == path.filename().string() ||
           (path.filename() == "SKILL.md" && entry == path.parent_path().filename().string());
  };
  return pi_package_skills_select(skills.size(), lists, names, paths);
}

// Sets either the error or the skills: skills are added only at the end, after every step that can
// fail. A declared path that does not exist is no error, as the scan passes over it.
void pi_package_skills_resolve(PiPackage& package, const fs::path& home) {
  auto manifest = pi_package_manifest(package, home);
  if (!manifest) {
    package.error = manifest.error();
    return;
  }
  std::vector<PiSkill> found;
  for (const fs::path& path : manifest->skill_paths) {
    std::vector<std::string> visited;
    // Each declared path gets a whole budget, where discovery_read spends a single one across all
    // its sources.
    std::size_t budget = kPiScanBudget;
    if (auto scanned = pi_source_scan(path, package.folder, FilesHere::On, FilesDeeper::Off,
                                      visited, budget, found);
        !scanned) {
      package.error = LibraryError::unsupported(scanned.error().display());
      return;
    }
  }
  // Both lists run parallel to the found skills by index, so the found list must not be reordered
  // or shortened before the last loop.
  std::vector<PiSelection> states(found.size(), PiSelection::On);
  std::vector<bool> kept(found.size(), true);
  if (!manifest->entries.empty()) {
    const auto selected = pi_package_filter(found, manifest->entries, package.folder, home);
    if (!selected) {
      std::fill(states.begin(), states.end(), PiSelection::Patterns);
    } else {
      // Skills that the manifest's own filter drops are not package skills at all.
      std::fill(kept.begin(), kept.end(), false);
      for (const std::size_t i : *selected) kept[i] = true;
    }
  }
  if (package.entry.is_object()) {
    const Value* autoload = package.entry.find("autoload");
    const Value* skills = package.entry.find("skills");
    // Tested first, so with autoload off the entry's own skills list is not looked at.
    if (autoload != nullptr && autoload->is_bool() && !autoload->as_bool()) {
      std::fill(states.begin(), states.end(), PiSelection::Patterns);
    } else if (skills == nullptr) {
      // every skill on
    } else if (skills->is_array() && skills->as_array().empty()) {
      // This must come before the string_array test, which accepts an empty array too and would
      // send it to the filter.
      std::fill(states.begin(), states.end(), PiSelection::Off);
    } else if (string_array(skills)) {
      std::vector<std::string> entries;
      for (const Value& v : skills->as_array()) entries.emplace_back(v.as_string());
      const auto selected = pi_package_filter(found, entries, package.folder, home);
      if (!selected) {
        std::fill(states.begin(), states.end(), PiSelection::Patterns);
      } else {
        for (std::size_t i = 0; i < states.size(); ++i) {
          // Patterns here comes from the manifest's own filter: whether the skill belongs to the
          // package is undecided, and the entry's filter cannot settle that.
          if (states[i] == PiSelection::Patterns) continue;
          const bool on = std::find(selected->begin(), selected->end(), i) != selected->end();
          states[i] = on ? PiSelection::On : PiSelection::Off;
        }
      }
    } else {
      std::fill(states.begin(), states.end(), PiSelection::Patterns);
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    // A skill dropped by the manifest vanishes, while one turned off by the entry stays listed as
    // Off. The move empties the found record, so this comes after the filters that read its path.
    if (kept[i]) package.skills.push_back({std::move(found[i]), states[i]});
  }
}

// Unreadable settings give an empty list, not an error. The manifest is read again here and the
// package's own error is not consulted, so a package whose scan failed can still give its sources.
std::vector<SkillSource> pi_package_sources(const fs::path& home) {
  std::vector<SkillSource> out;
  auto settings = agent_settings_read(detail::home_join(home, agents_texts::kPiSettings));
  if (!settings) return out;
  for (const PiPackage& package : pi_packages_read(settings->settings, home)) {
    if (!package.from_registry) continue;
    const fs::path canonical = canonicalize_lenient(package.folder);
    auto manifest = pi_package_manifest(package, home);
    if (!manifest) continue;
    for (const fs::path& path : manifest->skill_paths) {
      // Both sides are resolved before comparing, so a declared path that leaves the package
      // folder, through ".." or a link, is left out.
      if (!path_starts_with(canonicalize_lenient(path), canonical)) continue;
      out.push_back(skill_source_new(path, texts::pi_package_label(package.name), {},
                                     SkillSourceKind::Plugin));
    }
  }
  return out;
}

namespace detail {

std::vector<SkillSource> PiAgent::package_sources(const fs::path& home) const {
  return pi_package_sources(home);
}

}  // namespace detail

}  // namespace kestrom::core
