#include "journal/identity.hpp"

#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {

namespace {

LibraryError from_platform(const platform::PlatformError& error) {
  std::string message = platform::platform_error_message(error);
  switch (error.kind()) {
    case platform::PlatformErrorKind::InUse:
      return LibraryError::busy(std::move(message));
    case platform::PlatformErrorKind::Unsafe:
    case platform::PlatformErrorKind::Bundle:
      return LibraryError::input(std::move(message));
    case platform::PlatformErrorKind::Unsupported:
      return LibraryError::unsupported(std::move(message));
    case platform::PlatformErrorKind::Io:
    case platform::PlatformErrorKind::CrossVolume:
      break;
  }
  return LibraryError::internal(std::move(message));
}

Result<std::optional<platform::FileIdentity>, LibraryError> read_identity(
    const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  std::string name = path.filename().native();
  if (parent.empty() || name.empty()) {
    return unexpected(LibraryError::input("no parent folder"));
  }
  auto root = platform::root_open(parent.native());
  if (!root) return unexpected(from_platform(root.error()));
  auto identity = platform::entry_identity(*root, name);
  if (!identity) return unexpected(from_platform(identity.error()));
  return *identity;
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

}  // namespace kestrom::core
