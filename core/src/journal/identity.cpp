// Identity witnesses of entries named by plain paths, read through the entry's parent folder.
#include "journal/identity.hpp"

#include "journal/texts.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {

namespace {

Result<std::optional<platform::FileIdentity>, LibraryError> read_identity(
    const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  std::string name = path.filename().native();
  if (parent.empty() || name.empty()) {
    return unexpected(LibraryError::input(std::string(journal_texts::kNoParentFolder)));
  }
  KESTROM_TRY_ASSIGN(
      auto root, platform::root_open(parent.native()).transform_error(library_error_from_platform));
  return platform::entry_identity(root, name).transform_error(library_error_from_platform);
}

}  // namespace

Result<std::optional<std::string>, LibraryError> entry_identity_text(
    const std::filesystem::path& path) {
  auto identity = read_identity(path);
  if (!identity) return unexpected(std::move(identity).error());
  if (!*identity) return std::optional<std::string>();
  return std::optional<std::string>(platform::file_identity_format(**identity));
}

Result<bool, LibraryError> entry_identity_matches(const std::filesystem::path& path,
                                                  const std::string& stored) {
  auto identity = read_identity(path);
  if (!identity) return unexpected(std::move(identity).error());
  if (!*identity) return false;
  auto parsed = platform::file_identity_parse(stored);
  return parsed.has_value() && platform::file_identity_equal(*parsed, **identity);
}

}  // namespace kestrom::core::detail
