/*
 * Resolves a path to its canonical form, taking a remembered answer first and otherwise calling
 * realpath, which fails with an errno cause when a component is missing.
 */
#include "kestrom/platform/canonical_path.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "resolution_memo.hpp"

namespace kestrom::platform {

Result<std::string, Cause> canonical_path_of(std::string_view path) {
  if (auto remembered = detail::memo_resolve(path)) return std::move(*remembered);
  const std::string text(path);
  char resolved[PATH_MAX];
  if (::realpath(text.c_str(), resolved) == nullptr) return unexpected(Cause::os(errno));
  return std::string(resolved);
}

}  // namespace kestrom::platform
