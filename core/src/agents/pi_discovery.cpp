// Pi's settings and the skill discovery Pi does: its configured sources, its own skills folder,
// then the shared library, under one budget of inspected paths and a depth of open folders.
#include <algorithm>
#include <array>

#include "agents/agents_internal.hpp"
#include "agents/antigravity.hpp"
#include "agents/descriptors.hpp"
#include "agents/texts.hpp"
#include "kestrom/contracts/sha256.hpp"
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

constexpr std::array<std::string_view, 3> kIgnoreFiles = {".gitignore", ".ignore", ".fdignore"};

bool is_sign(char c) { return c == '!' || c == '+' || c == '-'; }

// The relative path from `root` to `path` as slash text ("..", once per root component past the
// shared leading ones), or none when the two share no first component.
std::optional<std::string> relative_slash(const fs::path& root, const fs::path& path) {
  std::vector<fs::path> a, b;
  for (const fs::path& p : root) {
    if (!p.empty() && p != ".") a.push_back(p);
  }
  for (const fs::path& p : path) {
    if (!p.empty() && p != ".") b.push_back(p);
  }
  if (a.empty() || b.empty() || a[0] != b[0]) return std::nullopt;
  std::size_t shared = 0;
  while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '/';
    out += part;
  };
  for (std::size_t i = shared; i < a.size(); ++i) add("..");
  for (std::size_t i = shared; i < b.size(); ++i) add(contracts::utf8_lossy(b[i].native()));
  return out;
}

}  // namespace

Result<std::vector<std::string>, LibraryError> pi_skills_list_read(const Value& array) {
  std::vector<std::string> out;
  for (const Value& element : array.as_array()) {
    if (!element.is_string()) return unexpected(unsupported(texts::kPiSkillsEntries));
    out.emplace_back(element.as_string());
  }
  return out;
}

LibraryError pi_skill_read_error(const platform::PlatformError& error) {
  return LibraryError::unsupported(texts::pi_skill_unreadable(detail::io_error_text(error)));
}

LibraryError agent_folder_read_error(const platform::PlatformError& error) {
  return LibraryError::unsupported(detail::io_error_text(error));
}

namespace {

// The last name of a path as the path library reads it: empty after a trailing '/'.
std::string_view path_text_filename(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the last name ends in ".md" as its extension: "." and "..", and a name whose only dot
// leads it, have none.
bool path_text_has_md_extension(std::string_view path) {
  const std::string_view name = path_text_filename(path);
  if (name == "." || name == "..") return false;
  const std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot) == ".md";
}

// The scan on the path as text: every folder and file of a source passes here, and a path object
// is made only for a skill found.
Result<void, LibraryError> source_scan(std::string_view path, const fs::path& root, FilesHere here,
                                       FilesDeeper deeper, std::vector<std::string>& visited,
                                       std::size_t& budget, std::vector<PiSkill>& found,
                                       SkillMdBytesReads* kept) {
  if (budget == 0 || visited.size() >= kPiScanDepth) {
    return unexpected(unsupported(texts::kPiScanSizeOrDepth));
  }
  --budget;
  auto resolved = platform::path_resolve(path);
  if (!resolved) {
    // Pi may list sources that do not exist yet.
    if (resolved.error().is_not_found()) return {};
    return unexpected(LibraryError::unsupported(
        texts::pi_source_uninspectable(detail::io_error_text(resolved.error()))));
  }
  auto details = platform::path_entry_details(*resolved);
  if (!details) {
    return unexpected(LibraryError::unsupported(
        texts::pi_source_uninspectable(detail::io_error_text(details.error()))));
  }
  if (!details->has_value()) return {};
  const platform::EntryKind kind = (*details)->kind;
  if (kind == platform::EntryKind::Directory) {
    // Resolved paths are plain (absolute, no "." or "..", no repeated or trailing "/"), so two
    // of them name the same components exactly when their texts are equal.
    if (std::find(visited.begin(), visited.end(), *resolved) != visited.end()) {
      return unexpected(unsupported(texts::kPiCycle));
    }
    visited.push_back(*resolved);
    // The names inside the folder as text: asked of every folder scanned, they need no path
    // object of their own.
    std::string inside = *resolved;
    if (!inside.ends_with('/')) inside += '/';
    const std::size_t folder_length = inside.size();
    const auto named = [&](std::string_view name) -> const std::string& {
      inside.resize(folder_length);
      inside.append(name);
      return inside;
    };
    for (const std::string_view ignore : kIgnoreFiles) {
      if (platform::path_exists_following(named(ignore)))
        return unexpected(unsupported(texts::kPiIgnoreRules));
    }
    if (platform::path_is_file_following(named("SKILL.md"))) {
      KESTROM_TRY(source_scan(path_text_join(path, "SKILL.md"), root, FilesHere::On, deeper,
                              visited, budget, found, kept));
      visited.pop_back();
      return {};
    }
    // One entry past the budget tells a folder that is too big before any entry is inspected.
    auto listed = platform::path_list_dir_limited(*resolved, budget + 1);
    if (!listed) return unexpected(agent_folder_read_error(listed.error()));
    if (listed->size() > budget) return unexpected(unsupported(texts::kPiScanSize));
    std::string child;
    for (const platform::ListEntry& entry : *listed) {
      if (entry.name.starts_with('.') || entry.name == "node_modules") continue;
      child = path_text_join(path, entry.name);
      if (here == FilesHere::On || platform::path_is_folder_following(child)) {
        KESTROM_TRY(source_scan(child, root,
                                deeper == FilesDeeper::On ? FilesHere::On : FilesHere::Off, deeper,
                                visited, budget, found, kept));
      }
    }
    visited.pop_back();
    return {};
  }
  if (kind != platform::EntryKind::File) return unexpected(unsupported(texts::kPiNotFileOrFolder));
  if (!path_text_has_md_extension(path)) return {};
  if ((*details)->size > kPiSkillMaxBytes) return unexpected(unsupported(texts::kPiSkillTooLarge));
  // The path is resolved already: it is read as it stands, with no second resolution.
  auto read = platform::path_read_file_limited(*resolved, kPiSkillMaxBytes);
  if (!read) {
    if (detail::file_too_large(read.error())) {
      return unexpected(unsupported(texts::kPiSkillTooLarge));
    }
    return unexpected(pi_skill_read_error(read.error()));
  }
  auto front = detail::skill_md_front_matter(contracts::utf8_lossy(read->bytes));
  if (kept != nullptr) {
    // Read whole under the listing's own limit, from the path the listing reads: what its read
    // would give.
    static_assert(kPiSkillMaxBytes == kSkillMdMaxBytes);
    kept->emplace(*resolved, SkillMdBytesRead{contracts::sha256_hex(read->bytes),
                                              front ? std::optional(*front) : std::nullopt});
  }
  if (!front) {
    if (path_text_filename(path) == "SKILL.md") {
      return unexpected(unsupported(texts::kPiInvalidFrontMatter));
    }
    return {};
  }
  // The path resolved above is its canonical form: resolving it again would find the same.
  found.push_back(
      {std::string(path), fs::path(std::move(*resolved)), root.native(), std::move(front->name)});
  return {};
}

}  // namespace

Result<void, LibraryError> pi_source_scan(const fs::path& path, const fs::path& root,
                                          FilesHere here, FilesDeeper deeper,
                                          std::vector<std::string>& visited, std::size_t& budget,
                                          std::vector<PiSkill>& found) {
  return source_scan(path.native(), root, here, deeper, visited, budget, found, nullptr);
}

bool pi_entry_matches(std::string_view text, const fs::path& skill_path,
                      const fs::path& source_root, const fs::path& home) {
  std::string entry(text);
  if (entry.size() > 1 && (entry.starts_with("./") || entry.starts_with(".\\"))) entry.erase(0, 2);
  if (entry.size() > 1 && entry.starts_with("~/")) {
    entry = path_display_text(config_path_expand(entry, home, home));
  }
  std::replace(entry.begin(), entry.end(), '\\', '/');
  std::vector<fs::path> candidates = {skill_path};
  if (skill_path.filename() == "SKILL.md") candidates.push_back(skill_path.parent_path());
  return std::any_of(candidates.begin(), candidates.end(), [&](const fs::path& candidate) {
    if (path_display_text(candidate) == entry) return true;
    const auto relative = relative_slash(source_root, candidate);
    return relative && *relative == entry;
  });
}

namespace {

// `one_shared_skill`, when given, stands for the shared library's scan: that skill file alone,
// found where the scan finds it.
Result<PiDiscovery, LibraryError> discovery_read(const fs::path& home, SkillMdBytesReads* kept,
                                                 const fs::path* one_shared_skill) {
  PiDiscovery out;
  out.home = home;
  KESTROM_TRY_ASSIGN(out.settings,
                     agent_settings_read(detail::home_join(home, agents_texts::kPiSettings)));
  if (const Value* skills = out.settings.settings.find("skills")) {
    if (!skills->is_array()) return unexpected(unsupported(texts::kPiSkillsArray));
    KESTROM_TRY_ASSIGN(out.entries, pi_skills_list_read(*skills));
  }
  for (const std::string& entry : out.entries) {
    std::string_view rest = detail::trim_unicode_space(entry);
    while (!rest.empty() && is_sign(rest.front())) rest.remove_prefix(1);
    if (rest.starts_with("file:")) return unexpected(unsupported(texts::kPiFileUrl));
  }
  out.settings_folder = out.settings.path.parent_path();
  if (out.settings_folder.empty()) return unexpected(unsupported(texts::kPiNoFolder));
  out.shared_library = shared_library_folder(home);
  for (const std::string& entry : out.entries) {
    if (!entry.empty() && is_sign(entry.front())) continue;
    out.sources.push_back(
        config_path_expand(detail::trim_unicode_space(entry), out.settings_folder, home));
  }
  out.packages = pi_packages_read(out.settings.settings, home);

  std::size_t budget = kPiScanBudget;
  for (const fs::path& source : out.sources) {
    std::vector<std::string> visited;
    KESTROM_TRY(source_scan(source.native(), out.settings_folder, FilesHere::On, FilesDeeper::Off,
                            visited, budget, out.skills, kept));
  }
  {
    std::vector<std::string> visited;
    KESTROM_TRY(source_scan((out.settings_folder / "skills").native(), out.settings_folder,
                            FilesHere::On, FilesDeeper::Off, visited, budget, out.skills, kept));
  }
  if (one_shared_skill != nullptr) {
    // Its front matter is not read: the rewrite needs the paths that reach the skill, not names.
    out.skills.push_back({one_shared_skill->native(), canonicalize_lenient(*one_shared_skill),
                          out.shared_library.parent_path().native(), std::string()});
  } else {
    std::vector<std::string> visited;
    KESTROM_TRY(source_scan(out.shared_library.native(), out.shared_library.parent_path(),
                            FilesHere::Off, FilesDeeper::On, visited, budget, out.skills, kept));
  }
  for (std::size_t i = 0; i < out.skills.size(); ++i) {
    const PiSkill& skill = out.skills[i];
    out.by_path.push_back(i);
    auto [named, inserted] = out.by_name.emplace(skill.name, PiNameEntry{i});
    if (!inserted &&
        !path_components_equal(out.skills[named->second.skill].canonical, skill.canonical)) {
      named->second.shared = true;
    }
  }
  // Stable, then the first of each run of equal paths kept: the first skill found at a path is
  // the one it names.
  const auto path_less = [&](std::size_t a, std::size_t b) {
    return PathComponentsLess{}(out.skills[a].canonical, out.skills[b].canonical);
  };
  std::stable_sort(out.by_path.begin(), out.by_path.end(), path_less);
  out.by_path.erase(std::unique(out.by_path.begin(), out.by_path.end(),
                                [&](std::size_t a, std::size_t b) {
                                  return !path_less(a, b) && !path_less(b, a);
                                }),
                    out.by_path.end());
  return out;
}

}  // namespace

Result<PiDiscovery, LibraryError> pi_discovery_read(const fs::path& home) {
  return discovery_read(home, nullptr, nullptr);
}

Result<PiDiscovery, LibraryError> pi_discovery_read_keeping(const fs::path& home,
                                                            SkillMdBytesReads& kept) {
  return discovery_read(home, &kept, nullptr);
}

Result<PiDiscovery, LibraryError> pi_discovery_read_for_one_shared_skill(
    const fs::path& home, const fs::path& shared_skill_md) {
  return discovery_read(home, nullptr, &shared_skill_md);
}

const PiSkill* pi_discovered_skill(const PiDiscovery& discovery, const fs::path& canonical) {
  const auto found =
      std::lower_bound(discovery.by_path.begin(), discovery.by_path.end(), canonical,
                       [&](std::size_t at, const fs::path& path) {
                         return PathComponentsLess{}(discovery.skills[at].canonical, path);
                       });
  if (found == discovery.by_path.end() ||
      PathComponentsLess{}(canonical, discovery.skills[*found].canonical)) {
    return nullptr;
  }
  return &discovery.skills[*found];
}

}  // namespace kestrom::core
