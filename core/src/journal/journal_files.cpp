/*
 * Writes, fingerprints, copies and removes whole files and trees for the journal, and works out
 * the path names and error texts that go with them. Each operation looks at the entry itself first
 * and chooses by its type, so links are handled as links and their targets are not entered.
 * Fingerprint and copy share one recursive shape with the same depth limit, and both refuse fifos,
 * sockets and devices. Nothing is kept between calls. Low-level failures travel as IoError, while
 * the atomic write turns them into LibraryError with the path in front.
 */
#include "kestrom/core/journal/journal_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "journal/path_ops.hpp"
#include "journal/text.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/sha256.hpp"

namespace kestrom::core {

namespace fs = std::filesystem;
namespace jfs = journal_fs;

namespace {

constexpr std::string_view kTempPrefix = ".kestrom-";
constexpr std::string_view kTempSuffix = ".tmp";

Unexpected<IoError> fail(int code) { return unexpected(io_error_from_code(code)); }

}  // namespace

// Readers see the old bytes or the new ones: the content goes into a temporary, takes the old
// file's mode, and only then is renamed over the path. Missing parent folders are made first and
// stay even when a later step fails.
Result<void, LibraryError> file_write_atomic(const fs::path& path, std::string_view bytes) {
  fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) {
    return unexpected(LibraryError::input("no parent folder"));
  }
  if (auto made = jfs::make_dir_all(parent); !made) {
    return unexpected(LibraryError::internal(made.error().text));
  }
  // The temporary sits in the target's own folder because a rename cannot replace a file across
  // file systems. The random id keeps two writers of one path from sharing a temporary.
  fs::path temp =
      parent / (std::string(kTempPrefix) + contracts::new_random_id() + std::string(kTempSuffix));
  // For failures before the rename only; afterwards the temporary's name no longer exists.
  auto fail_with = [&](const IoError& error) {
    (void)jfs::remove_file(temp);
    return unexpected(LibraryError::internal(path_display(path) + ": " + error.text));
  };
  if (auto written = jfs::write_new_file(temp, bytes, 0666); !written) {
    // Nothing to clean up unless the file was created before the failure.
    return fail_with(written.error());
  }
  // The replacement keeps the permissions of the file it replaces.
  auto present = jfs::entry_info(path);
  if (!present) return fail_with(present.error());
  // Only a regular file hands on its mode. Where nothing or a link stands at the path, the
  // temporary keeps the mode it was created with.
  if (present->type == jfs::EntryType::File) {
    if (auto moded = jfs::set_mode(temp, present->mode); !moded) return fail_with(moded.error());
  }
  if (auto renamed = jfs::rename_replace(temp, path); !renamed) return fail_with(renamed.error());
  // The rename becomes durable with the folder's flush. An error here comes after the new bytes
  // are in place, so a caller must not take it to mean the old file is still there.
  if (auto synced = jfs::sync_dir(parent); !synced) {
    return unexpected(LibraryError::internal(path_display(path) + ": " + synced.error().text));
  }
  return {};
}

namespace {

// The result starts with the entry's type, so a file and a link can never share a fingerprint.
// Modes are not part of it: a change of permissions alone goes unnoticed. The starting path has
// depth 0, and entries exactly at the limit are still read.
Result<std::string, IoError> fingerprint_at(const fs::path& path, int depth) {
  if (depth > jfs::kDepthLimit) return fail(kIoTooDeep);
  auto info = jfs::entry_info(path);
  if (!info) return unexpected(info.error());
  switch (info->type) {
    case jfs::EntryType::Missing:
      return std::string("missing");
    case jfs::EntryType::Link: {
      auto target = jfs::read_link(path);
      if (!target) return unexpected(target.error());
      return "link:" + *target;
    }
    case jfs::EntryType::File: {
      auto digest = jfs::sha256_regular_file(path);
      if (!digest) return unexpected(digest.error());
      return "file:" + *digest;
    }
    case jfs::EntryType::Directory: {
      auto names = jfs::list_names(path);
      if (!names) return unexpected(names.error());
      contracts::Sha256 listing;
      // Each entry adds one line, its name and its own fingerprint: a folder holding just a link
      // "a" to "b" hashes "a:link:b" and a line end. The names' order counts, so the digest is
      // only as stable as the order list_names gives. An entry that vanishes after the listing
      // adds "missing" and is no error.
      for (const auto& name : *names) {
        auto inner = fingerprint_at(path / name, depth + 1);
        if (!inner) return unexpected(inner.error());
        listing.update(utf8_lossy(name));
        listing.update(std::string_view(":"));
        listing.update(*inner);
        listing.update(std::string_view("\n"));
      }
      return "dir:" + listing.finish_hex();
    }
    case jfs::EntryType::Special:
      break;
  }
  // A fifo, socket or device has no content that a fingerprint may read.
  return fail(kIoNotRegularFile);
}

Result<void, IoError> copy_file(const fs::path& source, const fs::path& destination,
                                std::uint32_t mode) {
  auto bytes = jfs::read_regular_file(source);
  if (!bytes) return unexpected(bytes.error());
  // Written owner-only first; the source's mode is given once the bytes are on disk.
  if (auto w = jfs::write_new_file(destination, *bytes, 0600); !w) return w;
  return jfs::set_mode(destination, mode);
}

// Stops at the first failure and leaves what was copied so far at the destination; clearing it is
// up to the caller. A missing source is an error here, unlike in the fingerprint.
Result<void, IoError> copy_at(const fs::path& source, const fs::path& destination, int depth) {
  if (depth > jfs::kDepthLimit) return fail(kIoTooDeep);
  auto info = jfs::entry_info(source);
  if (!info) return unexpected(info.error());
  switch (info->type) {
    case jfs::EntryType::Missing:
      return fail(ENOENT);
    case jfs::EntryType::Link: {
      auto target = jfs::read_link(source);
      if (!target) return unexpected(target.error());
      return jfs::make_symlink(*target, destination);
    }
    case jfs::EntryType::File:
      return copy_file(source, destination, info->mode);
    case jfs::EntryType::Directory: {
      if (auto made = jfs::make_dir(destination); !made) return made;
      // The owner needs write and search rights while the folder is filled. A source of 0555
      // becomes 0755 for now and gets 0555 back after its last entry; setting it at once would
      // block the copies inside.
      if (auto moded = jfs::set_mode(destination, info->mode | 0700); !moded) return moded;
      auto names = jfs::list_names(source);
      if (!names) return unexpected(names.error());
      for (const auto& name : *names) {
        if (auto copied = copy_at(source / name, destination / name, depth + 1); !copied) {
          return copied;
        }
      }
      if (auto moded = jfs::set_mode(destination, info->mode); !moded) return moded;
      return jfs::sync_dir(destination);
    }
    case jfs::EntryType::Special:
      break;
  }
  return fail(kIoNotRegularFile);
}

}  // namespace

Result<std::string, IoError> tree_fingerprint(const fs::path& path) {
  return fingerprint_at(path, 0);
}

Result<void, IoError> tree_copy_preserving_links(const fs::path& source,
                                                 const fs::path& destination) {
  return copy_at(source, destination, 0);
}

// An entry already gone counts as removed, whether it was missing at the look or vanished just
// before the removal. Only a real directory is removed with its content; a link to one goes
// through the file branch.
Result<void, IoError> entry_remove_any(const fs::path& path) {
  auto info = jfs::entry_info(path);
  if (!info) return unexpected(info.error());
  switch (info->type) {
    case jfs::EntryType::Missing:
      return {};
    case jfs::EntryType::Directory:
      return jfs::remove_tree(path);
    default: {
      auto removed = jfs::remove_file(path);
      if (removed || removed.error().not_found()) return {};
      return jfs::remove_empty_dir(path);
    }
  }
}

// Does not look at the type and never removes content: a folder goes only if empty. When both
// attempts fail, the caller gets the second one's error.
Result<void, IoError> link_remove(const fs::path& path) {
  if (jfs::remove_file(path)) return {};
  return jfs::remove_empty_dir(path);
}

// A link counts as present even when its target is gone. A failed look also gives false, so false
// does not prove that the path is free.
bool path_entry_exists(const fs::path& path) {
  auto info = jfs::entry_info(path);
  return info && info->type != jfs::EntryType::Missing;
}

// Only "not found" becomes an empty optional; an unreadable or non-regular entry stays an error,
// so it cannot pass for an absent one.
Result<std::optional<std::string>, IoError> file_sha256_if_present(const fs::path& path) {
  auto digest = jfs::sha256_regular_file(path);
  if (digest) return std::optional<std::string>(std::move(*digest));
  if (digest.error().not_found()) return std::optional<std::string>();
  return unexpected(digest.error());
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& text = path.native();
  // At least 7 characters leave 3 or more after the prefix, which keeps the indexes below in
  // range. "\\?\C:\work" becomes "C:\work", while "\\?\UNC\host" stays whole because its second
  // character is no colon. A remainder of 248 or more characters keeps the prefix too.
  if (text.size() >= 7 && text.compare(0, 4, "\\\\?\\") == 0) {
    std::string rest = text.substr(4);
    char drive = rest[0];
    bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    if (letter && rest[1] == ':' && rest[2] == '\\' && rest.size() < 248) return fs::path(rest);
  }
  return path;
}

// The last name is left unresolved, so a path to a link still names the link: with /a/l pointing
// to /b, "/a/l/x" becomes "/b/x" even if x is a link. If the parent cannot be resolved, the path
// comes back unchanged.
fs::path path_with_resolved_parent(const fs::path& path) {
  if (!path.has_parent_path() || !path.has_filename()) return path;
  std::error_code ec;
  fs::path parent = fs::canonical(path.parent_path(), ec);
  if (ec) return path;
  return parent / path.filename();
}

// Appends to the full name instead of swapping the extension, so "a.txt" and "a.json" get
// different siblings.
fs::path partial_sibling_path(const fs::path& path) {
  fs::path name = path.filename();
  return path.parent_path() / (name.native() + ".partial");
}

LibraryError io_error_context(std::string_view context, const IoError& error) {
  return LibraryError::internal(std::string(context) + ": " + error.text);
}

// Rebuilds the error through its kind's own factory, so callers that branch on the kind still see
// the same one. Refused also needs its reason passed on. A new kind needs a case here, or it would
// come out as Internal.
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

}  // namespace kestrom::core
