// Identity witnesses of entries named by plain paths, read through the entry's parent folder.
#include "journal/identity.hpp"

#include "journal/texts.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {

namespace {

// Both halves are needed, the folder to open and the name to look up in it. "notes" has no parent
// and "/a/" has no last name, so each is refused as bad input before the disk is touched.
Result<void, LibraryError> parent_and_name_check(const std::filesystem::path& path) {
  if (path.parent_path().empty() || path.filename().empty()) {
    return unexpected(LibraryError::input(std::string(journal_texts::kNoParentFolder)));
  }
  return {};
}

Result<platform::RootHandle, LibraryError> parent_open(const std::filesystem::path& path) {
  return platform::root_open(path.parent_path().native())
      .transform_error(library_error_from_platform);
}

Result<std::optional<platform::FileIdentity>, LibraryError> identity_in(
    const platform::RootHandle& parent, const std::filesystem::path& path) {
  return platform::entry_identity(parent, path.filename().native())
      .transform_error(library_error_from_platform);
}

// The uncached read: the parent is opened again on each call. An absent entry is an empty
// optional, not an error; a parent that cannot be opened is an error.
Result<std::optional<platform::FileIdentity>, LibraryError> read_identity(
    const std::filesystem::path& path) {
  KESTROM_TRY(parent_and_name_check(path));
  KESTROM_TRY_ASSIGN(auto root, parent_open(path));
  return identity_in(root, path);
}

std::optional<std::string> identity_text_of(const std::optional<platform::FileIdentity>& identity) {
  if (!identity) return std::nullopt;
  return platform::file_identity_format(*identity);
}

}  // namespace

Result<std::optional<std::string>, LibraryError> entry_identity_text(
    const std::filesystem::path& path) {
  return read_identity(path).transform(identity_text_of);
}

// The check runs first, so an empty path never becomes a key. The map changes without a lock, so
// one object must not be used from two threads at once.
Result<std::optional<std::string>, LibraryError> EntryIdentityTexts::identity_text(
    const std::filesystem::path& path) {
  KESTROM_TRY(parent_and_name_check(path));
  // Keys compare as written, not resolved: "/a/b" and "/a/./b" are two folders here and are opened
  // separately.
  auto folder = folders_.find(path.parent_path());
  if (folder == folders_.end()) {
    // A folder that cannot be opened is not kept: each of its entries meets the failure.
    KESTROM_TRY_ASSIGN(auto root, parent_open(path));
    folder = folders_.emplace(path.parent_path(), std::move(root)).first;
  }
  return identity_in(folder->second, path).transform(identity_text_of);
}

// A failed read stays an error, so false means the entry is absent or is not the stored one.
Result<bool, LibraryError> entry_identity_matches(const std::filesystem::path& path,
                                                  const std::string& stored) {
  auto identity = read_identity(path);
  if (!identity) return unexpected(std::move(identity).error());
  if (!*identity) return false;
  auto parsed = platform::file_identity_parse(stored);
  // Stored text that does not parse counts as no match, not as a failure.
  return parsed.has_value() && platform::file_identity_equal(*parsed, **identity);
}

}  // namespace kestrom::core::detail
