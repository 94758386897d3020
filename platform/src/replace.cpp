// The durability order of replace_file_atomically is stated in kestrom/platform/replace.hpp.
#include "kestrom/platform/replace.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "posix/internal.hpp"
#include "texts.hpp"

namespace kestrom::platform {

namespace {

constexpr std::size_t kUniqueDigits = 32;

// 16 random bytes as 32 hexadecimal digits: two replacements of one file never share a name.
std::string unique_suffix(contracts::RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 0xf];
  }
  return out;
}

}  // namespace

std::string replace_temporary_name(std::string_view tag, std::string_view unique) {
  std::string name(platform_texts::kTemporarySiblingPrefix);
  name += tag;
  name += '-';
  name += unique;
  return name;
}

bool replace_temporary_name_matches(std::string_view name, std::string_view tag) {
  const std::string lead = replace_temporary_name(tag, "");
  if (name.size() != lead.size() + kUniqueDigits || !name.starts_with(lead)) return false;
  return name.substr(lead.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<void, PlatformError> replace_file_atomically(const RootHandle& root, std::string_view path,
                                                    std::string_view bytes,
                                                    const ReplaceOptions& options) {
  KESTROM_TRY_ASSIGN(auto comps, relative_path_components(path));
  if (comps.empty()) {
    return unexpected(PlatformError::unsafe(std::string(platform_texts::kEmptyRelativePath)));
  }
  contracts::RandomSource& random =
      options.random != nullptr ? *options.random : contracts::system_random();
  std::vector<std::string> temp_comps = comps;
  temp_comps.back() = replace_temporary_name(options.tag, unique_suffix(random));
  const std::string temp_path = detail::join_components(temp_comps);
  const std::string parent_path = detail::join_components(comps, comps.size() - 1);

  // 1. Create-only, with the final mode from the first byte: a crash never leaves the new
  //    bytes readable by others, not even for a moment.
  KESTROM_TRY_ASSIGN(auto parent, detail::open_parent(root, temp_comps));
  const std::string& temp_name = temp_comps.back();
  int fd = ::openat(parent.fd, temp_name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 07777);
  if (fd < 0) {
    int err = errno;
    Cause cause = err == EEXIST ? Cause::already_exists() : Cause::os(err);
    return unexpected(PlatformError::from_cause(op::kCreate, temp_path, cause));
  }
  detail::UniqueFd file(fd);
  auto discard_temporary = [&](PlatformError error) -> Result<void, PlatformError> {
    file.reset();
    ::unlinkat(parent.fd, temp_name.c_str(), 0);
    return unexpected(std::move(error));
  };
  // The umask may have narrowed the mode; the file gets exactly what was asked.
  if (::fchmod(fd, options.mode & 07777) != 0) {
    return discard_temporary(
        PlatformError::from_cause(op::kSetAccess, temp_path, Cause::os(errno)));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return discard_temporary(
          PlatformError::from_cause(op::kWrite, temp_path, Cause::os(n < 0 ? errno : EIO)));
    }
    done += static_cast<std::size_t>(n);
  }
  const bool flushed = options.durability == ReplaceDurability::Flushed;
  // 2. The bytes reach the disk before the name is moved onto them.
  if (flushed && ::fsync(fd) != 0) {
    return discard_temporary(PlatformError::from_cause(op::kFlush, temp_path, Cause::os(errno)));
  }
  file.reset();
  // 3. One rename: readers see the old file or the new one.
  if (auto replaced = replace_file(root, temp_path, path); !replaced) {
    ::unlinkat(parent.fd, temp_name.c_str(), 0);
    return unexpected(std::move(replaced.error()));
  }
  if (!flushed) return {};
  // 4. The rename is an entry of the parent folder: flush it so the new name survives a crash.
  return flush_dir(root, parent_path);
}

Result<void, PlatformError> path_replace_file_atomically(std::string_view path,
                                                         std::string_view bytes,
                                                         const ReplaceOptions& options) {
  const std::filesystem::path destination(path);
  const std::filesystem::path parent = destination.parent_path();
  if (parent.empty() || destination.filename().empty()) {
    return unexpected(PlatformError::unsafe(std::string(platform_texts::kNoParentFolder)));
  }
  contracts::RandomSource& random =
      options.random != nullptr ? *options.random : contracts::system_random();
  const std::string temporary =
      (parent / replace_temporary_name(options.tag, unique_suffix(random))).native();

  // The mode is decided before the temporary exists, so the file is never wider than it ends.
  std::uint32_t mode = options.mode & 07777;
  if (options.mode_rule == ReplacedMode::KeptFromExisting) {
    if (auto resolved = path_resolve(path)) {
      if (auto details = path_entry_details(*resolved); details && details->has_value()) {
        mode = (*details)->mode;
      }
    }
  }
  auto discard_temporary = [&](PlatformError error) -> Result<void, PlatformError> {
    (void)path_remove_file(temporary);
    return unexpected(std::move(error));
  };
  // 1 and 2. Create-only and never through a link (path_write_new_file), flushed.
  if (auto written = path_write_new_file(temporary, bytes, mode); !written) {
    const Cause& cause = written.error().cause();
    if (cause.kind() == Cause::Kind::AlreadyExists || cause.code() == EEXIST) {
      return unexpected(std::move(written.error()));
    }
    return discard_temporary(std::move(written.error()));
  }
  // The umask may have narrowed the mode; the file gets exactly what was asked.
  if (auto moded = path_set_mode(temporary, mode); !moded) {
    return discard_temporary(std::move(moded.error()));
  }
  // 3. One rename: readers see the old file or the new one.
  if (auto replaced = path_replace_file(temporary, path); !replaced) {
    return discard_temporary(std::move(replaced.error()));
  }
  // 4. The rename is an entry of the parent folder: flush it so the new name survives a crash.
  return path_flush_dir(parent.native());
}

}  // namespace kestrom::platform
