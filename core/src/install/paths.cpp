#include "install/paths.hpp"

namespace kestrom::core::detail {

std::string install_path_join(std::string_view a, std::string_view b) {
  std::string out(a);
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

bool install_path_within(std::string_view inner, std::string_view outer) {
  while (outer.size() > 1 && outer.back() == '/') outer.remove_suffix(1);
  while (inner.size() > 1 && inner.back() == '/') inner.remove_suffix(1);
  if (inner == outer) return true;
  if (outer == "/") return inner.starts_with('/');
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace kestrom::core::detail
