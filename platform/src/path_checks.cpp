// The yes-or-no file checks of path_entry.hpp, answered from path_entry_details and path_resolve.
#include "kestrom/platform/path_entry.hpp"

#include "resolution_memo.hpp"

namespace kestrom::platform {

namespace {

// What the path leads to once every link is resolved; none when it leads nowhere.
std::optional<EntryKind> kind_following(std::string_view path) {
  if (std::optional<EntryKind> kind; detail::memo_kind_following(path, kind)) return kind;
  auto resolved = path_resolve(path);
  if (!resolved) return std::nullopt;
  auto details = path_entry_details(*resolved);
  if (!details || !details->has_value()) return std::nullopt;
  return (*details)->kind;
}

}  // namespace

bool path_exists(std::string_view path) {
  auto details = path_entry_details(path);
  return details && details->has_value();
}

// realpath fails for a dangling link and for anything absent, which is the answer wanted here.
bool path_exists_following(std::string_view path) {
  if (const std::optional<bool> remembered = detail::memo_resolves(path)) return *remembered;
  return path_resolve(path).has_value();
}

bool path_is_folder_following(std::string_view path) {
  return kind_following(path) == EntryKind::Directory;
}

bool path_is_file_following(std::string_view path) {
  return kind_following(path) == EntryKind::File;
}

bool path_is_link(std::string_view path) {
  auto details = path_entry_details(path);
  return details && details->has_value() && (*details)->symbolic_link;
}

std::string path_resolved_or_given(std::string_view path) {
  auto resolved = path_resolve(path);
  return resolved ? std::move(*resolved) : std::string(path);
}

}  // namespace kestrom::platform
