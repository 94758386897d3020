#include <string>
#include <vector>

#include "kestrom/core/skills.hpp"
#include "kestrom/platform/canonical_path.hpp"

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

std::filesystem::path canonical_or_self(const std::filesystem::path& path) {
  if (auto canonical = platform::canonical_path_of(path.native())) return *canonical;
  return path;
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
