#include "library/common.hpp"

#include <vector>

namespace kestrom::core::manage_detail {

Result<std::string, LibraryError> path_to_text(std::string_view path) {
  if (!is_valid_utf8(path)) {
    return unexpected(LibraryError::unsupported("non-Unicode path " + contracts::utf8_lossy(path)));
  }
  return std::string(path);
}

bool identity_text_matches(const platform::FileIdentity& identity, std::string_view text) {
  auto parsed = platform::file_identity_parse(text);
  return parsed && platform::file_identity_equal(*parsed, identity);
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) out.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool same_path_components(std::string_view a, std::string_view b) {
  return path_components(a) == path_components(b);
}

bool witness_upgrade_allowed(const platform::FileIdentity& current,
                             const platform::FileIdentity& recorded) {
  return current.volume == recorded.volume && current.file_id == recorded.file_id &&
         !recorded.time && current.time && current.fourth == recorded.fourth &&
         current.fifth == recorded.fifth;
}

Result<bool, LibraryError> query_flag(StateStore& store, std::string_view sql,
                                      std::initializer_list<SqlValue> params) {
  auto row = store.query_row(sql, params);
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return false;
  auto value = (*row)->integer(0);
  if (!value) return unexpected(std::move(value).error());
  return *value != 0;
}

}  // namespace kestrom::core::manage_detail
