// FileIdentity: the witness by which a file or folder is recognised again, whatever its name.
// Here: volume = st_dev, file id = st_ino, time = the statx birth time where the file system
// reports one (never ctime or mtime, which change on renames and edits).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrom::platform {

using Uint128 = unsigned __int128;

struct IdentityTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const IdentityTime&, const IdentityTime&) = default;
};

struct FileIdentity {
  std::uint64_t volume = 0;
  Uint128 file_id = 0;
  std::optional<IdentityTime> time;
  std::optional<std::uint64_t> fourth;
  std::optional<Uint128> fifth;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// "volume:fileid:secs.nanos:fourth[:fifth]" in lower-case hexadecimal; "-" for an absent time or
// fourth part; the fifth part only when present.
std::string file_identity_format(const FileIdentity& identity);
// The text form back; none for anything else (the placeholder "-" among them).
std::optional<FileIdentity> file_identity_parse(std::string_view text);
bool file_identity_equal(const FileIdentity& a, const FileIdentity& b);

}  // namespace kestrom::platform
