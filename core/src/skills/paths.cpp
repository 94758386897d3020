// Path comparisons: lenient canonical forms, component equality and prefixes, links and the store.
#include <string>
#include <vector>

#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "skills/skills_internal.hpp"
#include "skills/texts.hpp"

namespace kestrom::core {

namespace {

// The components that count for equality: "." and empty names (repeated separators) dropped.
std::vector<std::string> significant_components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

}  // namespace

std::filesystem::path canonicalize_lenient(const std::filesystem::path& path) {
  // Walk up until an ancestor resolves; the names passed on the way come back in path order.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = path;
  for (;;) {
    if (auto canonical = platform::canonical_path_of(current.native())) {
      std::filesystem::path out(*canonical);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out;
    }
    const std::filesystem::path name = current.filename();
    const std::filesystem::path parent = current.parent_path();
    // A path ending in a root or ".." has no last name to set aside.
    if (name.empty() || name == "." || name == ".." || parent.empty() || parent == current) {
      return path;
    }
    missing.push_back(name);
    current = parent;
  }
}

bool path_components_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return significant_components(a) == significant_components(b);
}

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  const auto whole = significant_components(path);
  const auto lead = significant_components(prefix);
  if (lead.size() > whole.size()) return false;
  for (std::size_t i = 0; i < lead.size(); ++i) {
    if (whole[i] != lead[i]) return false;
  }
  return true;
}

}  // namespace kestrom::core

namespace kestrom::core {

namespace {
namespace texts = skills_texts;
}  // namespace

bool same_existing_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ca = platform::canonical_path_of(a.native());
  if (!ca) return false;
  auto cb = platform::canonical_path_of(b.native());
  if (!cb) return false;
  return path_components_equal(*ca, *cb);
}

bool link_resolves_to(const std::filesystem::path& path, const std::filesystem::path& target) {
  auto canonical = platform::canonical_path_of(path.native());
  return canonical && path_components_equal(*canonical, target);
}

bool resolves_same(const std::filesystem::path& path, const std::filesystem::path& target) {
  return platform::path_is_link(path.native()) && link_resolves_to(path, target);
}

std::filesystem::path path_normalize_lexical(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> names;
  std::filesystem::path lead;  // the root, kept apart so ".." never takes it back
  for (const auto& part : path) {
    if (part == path.root_path() && names.empty() && lead.empty() && path.has_root_path()) {
      lead = part;
    } else if (part.empty() || part == ".") {
      continue;
    } else if (part == "..") {
      if (!names.empty()) names.pop_back();
    } else {
      names.push_back(part);
    }
  }
  std::filesystem::path out = lead;
  for (const auto& name : names) out /= name;
  return out;
}

bool in_personal_store(const std::filesystem::path& home, const std::filesystem::path& path) {
  return path_starts_with(path, canonicalize_lenient(personal_store_folder(home)));
}

}  // namespace kestrom::core
