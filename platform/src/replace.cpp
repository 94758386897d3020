// The durability order of replace_file_atomically is stated in kestrom/platform/replace.hpp.
#include "kestrom/platform/replace.hpp"

#include <array>
#include <cstdint>

#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/relative_path.hpp"
#include "posix/internal.hpp"
#include "texts.hpp"

namespace kestrom::platform {

namespace {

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
  // 2. The bytes reach the disk before the name is moved onto them.
  if (::fsync(fd) != 0) {
    return discard_temporary(PlatformError::from_cause(op::kFlush, temp_path, Cause::os(errno)));
  }
  file.reset();
  // 3. One rename: readers see the old file or the new one.
  if (auto replaced = replace_file(root, temp_path, path); !replaced) {
    ::unlinkat(parent.fd, temp_name.c_str(), 0);
    return unexpected(std::move(replaced.error()));
  }
  // 4. The rename is an entry of the parent folder: flush it so the new name survives a crash.
  return flush_dir(root, parent_path);
}

}  // namespace kestrom::platform
