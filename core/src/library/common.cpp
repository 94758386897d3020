/*
 * Turns platform results, paths and single-value queries into the forms the library code works
 * with. Platform and text failures become LibraryError here, while the comparisons answer a plain
 * bool. Path comparison goes through library_path_components, so it looks at names and not at the
 * spelling of separators.
 */
#include "library/common.hpp"

#include <vector>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/platform/entry.hpp"
#include "library/texts.hpp"

namespace kestrom::core::detail {

Result<std::string, LibraryError> library_path_text(std::string_view path) {
  // The message carries the lossy form, since the path itself is not valid text.
  if (!contracts::is_valid_utf8(path)) {
    return unexpected(
        LibraryError::unsupported(library_texts::non_unicode_path(contracts::utf8_lossy(path))));
  }
  return std::string(path);
}

Result<platform::RootHandle, LibraryError> library_root_open(std::string_view path) {
  return platform::root_open(path).transform_error([&](const platform::PlatformError& error) {
    return LibraryError::input(library_texts::folder_unopenable(path, error.message()));
  });
}

Result<std::optional<platform::FileIdentity>, LibraryError> library_entry_identity(
    const platform::RootHandle& root, std::string_view name) {
  return platform::entry_identity(root, name).transform_error(library_error_from_platform);
}

// Text that does not parse counts as no match, so a caller cannot tell it from a different
// identity.
bool library_identity_text_matches(const platform::FileIdentity& identity, std::string_view text) {
  auto parsed = platform::file_identity_parse(text);
  return parsed && platform::file_identity_equal(*parsed, identity);
}

// The views point into `path`, whose text must outlive them. "/a//b/" gives a and b; "." and ".."
// stay as ordinary components, and nothing is looked up on disk.
std::vector<std::string_view> library_path_components(std::string_view path) {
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

bool library_same_path_components(std::string_view a, std::string_view b) {
  return library_path_components(a) == library_path_components(b);
}

// Not an equality test: it is false when both sides have a time, even the same one, and when the
// current side has lost it.
bool library_witness_upgrade_allowed(const platform::FileIdentity& current,
                                     const platform::FileIdentity& recorded) {
  return current.volume == recorded.volume && current.file_id == recorded.file_id &&
         !recorded.time && current.time && current.fourth == recorded.fourth &&
         current.fifth == recorded.fifth;
}

namespace {

struct FlagRow {
  bool value = false;
};
inline constexpr auto kFlagRow = sql_row_shape<FlagRow>(sql_column("flag", &FlagRow::value));

}  // namespace

// A failed query returns its error early, so false means a stored false or no row.
Result<bool, LibraryError> library_query_flag(StateStore& store, std::string_view sql,
                                              std::initializer_list<SqlValue> params) {
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(store, kFlagRow, sql, params));
  return row && row->value;
}

}  // namespace kestrom::core::detail
