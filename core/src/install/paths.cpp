/*
 * Joins and compares paths purely as text, without touching the disk or resolving "." and "..".
 */
#include "install/paths.hpp"

#include <set>

namespace kestrom::core::detail {

std::string install_path_join(std::string_view a, std::string_view b) {
  std::string out(a);
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Added even when `a` was stripped to nothing, so "/" and "x" give "/x".
  out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

bool install_path_within(std::string_view inner, std::string_view outer) {
  while (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
  while (inner.size() > 1 && inner.back() == '/') inner.remove_suffix(1);
  if (inner == outer) return true;
  // The general test below would look for a second '/' at index 1 and refuse "/a".
  if (outer == "/") return inner.starts_with('/');
  // The '/' check keeps "/ab" out of "/a".
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

std::vector<std::string> install_manifest_folders(const std::vector<contracts::WireEntry>& files) {
  // Views into `files`, which outlives the set.
  std::set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& entry : files) {
    const std::string_view path = entry.path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (seen.insert(path.substr(0, slash)).second) out.emplace_back(path.substr(0, slash));
    }
  }
  return out;
}

}  // namespace kestrom::core::detail
