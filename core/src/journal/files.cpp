// The journal's file helpers on whole paths: atomic writes, fingerprints, link removal.
#include "kestrom/core/journal/files.hpp"

#include "journal/texts.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/platform/os_cause.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/replace.hpp"

namespace kestrom::core::detail {

namespace fs = std::filesystem;
namespace texts = journal_texts;
using platform::EntryKind;
using platform::PlatformError;

namespace {

// A copy kept for the person is created owner-only.
constexpr std::uint32_t kPrivateFileMode = 0600;
// What a file gets that replaces nothing, as the person's other agent files have it.
constexpr std::uint32_t kNewFileMode = 0644;

Unexpected<PlatformError> too_deep(const fs::path& path) {
  return unexpected(PlatformError::unsupported(texts::tree_too_deep(journal_path_display(path))));
}

}  // namespace

// The system's own text for an I/O failure; the whole message for the other kinds.
std::string journal_platform_error_text(const PlatformError& error) {
  const bool system_failure = error.kind() == platform::PlatformErrorKind::Io ||
                              error.kind() == platform::PlatformErrorKind::InUse;
  return system_failure ? error.cause().text() : error.message();
}

LibraryError journal_error_from_platform(std::string_view context, const PlatformError& error) {
  // A refusal of the disk itself names the folder the person can free or make writable: the
  // entry's own (the journal's paths are whole; a rename's is its source's).
  const auto refusal = platform::storage_refusal_of(error);
  const std::string& text = error.path();
  const fs::path entry(text.substr(0, text.find(" -> ")));
  if (refusal && *refusal != platform::StorageRefusal::NotPermitted && entry.is_absolute()) {
    const std::string folder = journal_path_display(entry.parent_path());
    return LibraryError::refused_by_disk(*refusal, *refusal == platform::StorageRefusal::Full
                                                       ? texts::change_disk_full(folder)
                                                       : texts::change_disk_read_only(folder));
  }
  return LibraryError::internal_beneath(
      texts::context_failure(context, journal_platform_error_text(error)), error);
}

std::string journal_path_display(const fs::path& path) {
  return contracts::utf8_lossy(path.native());
}

Result<void, LibraryError> file_write_atomic(const fs::path& path, std::string_view bytes) {
  return file_write_atomic_with_mode(path, bytes, FileModeChoice{});
}

Result<void, LibraryError> file_write_atomic_with_mode(const fs::path& path, std::string_view bytes,
                                                       FileModeChoice choice) {
  fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return unexpected(LibraryError::input(std::string(texts::kNoParentFolder)));
  }
  const std::string shown = journal_path_display(path);
  if (auto made = platform::path_create_dirs(parent.native()); !made) {
    return unexpected(LibraryError::internal(journal_platform_error_text(made.error())));
  }
  // The platform's one replace (its order is stated in kestrom/platform/replace.hpp): a flushed
  // temporary sibling of the replace tag, which the recovery's sweep knows, renamed over the
  // file, the folder flushed. The file keeps the permission bits of the one it replaces, so a
  // private file stays private; one that replaces nothing gets the asked bits or the default.
  const platform::ReplaceOptions options{.tag = platform::kFileReplaceTag,
                                         .mode = choice.permissions.value_or(kNewFileMode),
                                         .random = nullptr,
                                         .mode_rule = platform::ReplacedMode::KeptFromExisting};
  if (auto replaced = platform::path_replace_file_atomically(path.native(), bytes, options);
      !replaced) {
    return unexpected(journal_error_from_platform(shown, replaced.error()));
  }
  return {};
}

namespace {

Result<std::string, PlatformError> fingerprint_at(const fs::path& path, int depth) {
  if (depth > kJournalTreeDepthLimit) return too_deep(path);
  KESTROM_TRY_ASSIGN(auto details, platform::path_entry_details(path.native()));
  if (!details) return std::string(texts::kFingerprintMissing);
  if (details->symbolic_link) {
    KESTROM_TRY_ASSIGN(auto target, platform::path_link_target(path.native()));
    return std::string(texts::kFingerprintLink) + target;
  }
  if (details->kind != EntryKind::Directory) {
    // A fifo, socket or device is refused by the read without being opened for reading.
    KESTROM_TRY_ASSIGN(auto digest, platform::path_file_sha256(path.native(), kJournalReadLimit));
    return std::string(texts::kFingerprintFile) + digest;
  }
  KESTROM_TRY_ASSIGN(auto entries, platform::path_list_dir(path.native()));
  contracts::Sha256 listing;
  for (const auto& entry : entries) {
    KESTROM_TRY_ASSIGN(auto inner, fingerprint_at(path / entry.name, depth + 1));
    listing.update(contracts::utf8_lossy(entry.name));
    listing.update(texts::kFingerprintNameSeparator);
    listing.update(inner);
    listing.update(texts::kFingerprintLineEnd);
  }
  return std::string(texts::kFingerprintDir) + listing.finish_hex();
}

Result<void, PlatformError> copy_file(const fs::path& source, const fs::path& destination,
                                      std::uint32_t mode) {
  KESTROM_TRY_ASSIGN(auto read,
                     platform::path_read_file_limited(source.native(), kJournalReadLimit));
  // Written owner-only first; the source's mode is given once the bytes are on disk.
  KESTROM_TRY(platform::path_write_new_file(destination.native(), read.bytes, kPrivateFileMode));
  return platform::path_set_mode(destination.native(), mode);
}

Result<void, PlatformError> copy_at(const fs::path& source, const fs::path& destination,
                                    int depth) {
  if (depth > kJournalTreeDepthLimit) return too_deep(source);
  KESTROM_TRY_ASSIGN(auto details, platform::path_entry_details(source.native()));
  if (!details) {
    return unexpected(
        PlatformError::io(platform::op::kStat, source.native(), platform::Cause::not_found()));
  }
  if (details->symbolic_link) {
    KESTROM_TRY_ASSIGN(auto target, platform::path_link_target(source.native()));
    return platform::path_make_link(target, destination.native());
  }
  if (details->kind != EntryKind::Directory) {
    // The read refuses a fifo, socket or device without opening it for reading.
    return copy_file(source, destination, details->mode);
  }
  KESTROM_TRY(platform::path_create_dir(destination.native()));
  KESTROM_TRY(platform::path_set_mode(destination.native(), details->mode | 0700));
  KESTROM_TRY_ASSIGN(auto entries, platform::path_list_dir(source.native()));
  for (const auto& entry : entries) {
    KESTROM_TRY(copy_at(source / entry.name, destination / entry.name, depth + 1));
  }
  KESTROM_TRY(platform::path_set_mode(destination.native(), details->mode));
  // The copied entries are durable before the copy is renamed into place.
  return platform::path_flush_dir(destination.native());
}

}  // namespace

Result<std::string, PlatformError> tree_fingerprint(const fs::path& path) {
  return fingerprint_at(path, 0);
}

Result<void, PlatformError> tree_copy_preserving_links(const fs::path& source,
                                                       const fs::path& destination) {
  return copy_at(source, destination, 0);
}

Result<void, PlatformError> entry_remove_any(const fs::path& path) {
  return platform::path_remove_tree(path.native());
}

Result<void, PlatformError> link_remove(const fs::path& path) {
  if (platform::path_remove_file(path.native())) return {};
  return platform::path_remove_dir(path.native());
}

Result<std::optional<std::string>, PlatformError> file_sha256_if_present(const fs::path& path) {
  auto digest = platform::path_file_sha256(path.native(), kJournalReadLimit);
  if (digest) return std::optional<std::string>(std::move(*digest));
  if (digest.error().is_not_found()) return std::optional<std::string>();
  return unexpected(std::move(digest).error());
}

bool journal_temporaries_clear_reporting_empty(const fs::path& folder) {
  auto entries = platform::path_list_dir(folder.native());
  if (!entries) return false;
  bool only_temporaries = true;
  for (const auto& entry : *entries) {
    if (!texts::is_temporary_name(entry.name)) {
      only_temporaries = false;
      continue;
    }
    if (!entry_remove_any(folder / entry.name)) only_temporaries = false;
  }
  return only_temporaries;
}

}  // namespace kestrom::core::detail

namespace kestrom::core {

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string& text = path.native();
  if (text.size() >= 7 && text.compare(0, 4, "\\\\?\\") == 0) {
    std::string rest = text.substr(4);
    char drive = rest[0];
    bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    if (letter && rest[1] == ':' && rest[2] == '\\' && rest.size() < 248) return fs::path(rest);
  }
  return path;
}

}  // namespace kestrom::core

namespace kestrom::core::detail {

fs::path path_with_resolved_parent(const fs::path& path) {
  if (!path.has_parent_path() || !path.has_filename()) return path;
  auto parent = platform::path_resolve(path.parent_path().native());
  if (!parent) return path;
  return fs::path(*parent) / path.filename();
}

fs::path partial_sibling_path(const fs::path& path) {
  return path.parent_path() / texts::partial_name(path.filename().native());
}

LibraryError library_error_append(const LibraryError& error, std::string_view text) {
  std::string message = error.message() + std::string(text);
  switch (error.kind()) {
    case LibraryErrorKind::Input:
      return LibraryError::input(std::move(message));
    case LibraryErrorKind::Refused:
      return LibraryError::refused(error.reason(), std::move(message));
    case LibraryErrorKind::Conflict:
      return LibraryError::conflict(std::move(message));
    case LibraryErrorKind::NameTaken:
      return LibraryError::name_taken(std::move(message));
    case LibraryErrorKind::RecoveryRequired:
      return LibraryError::recovery_required(std::move(message));
    case LibraryErrorKind::Busy:
      return LibraryError::busy(std::move(message));
    case LibraryErrorKind::Unsupported:
      return LibraryError::unsupported(std::move(message));
    case LibraryErrorKind::IncompatibleState:
      return LibraryError::incompatible_state(std::move(message));
    case LibraryErrorKind::SignIn:
      return LibraryError::sign_in(std::move(message));
    case LibraryErrorKind::Internal:
      break;
  }
  return LibraryError::internal(std::move(message));
}

}  // namespace kestrom::core::detail
