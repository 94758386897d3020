// Services on absolute paths: private access for the current user, access descriptions, volume
// facts, supported locations, and the processes that hold files open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::platform {

// Leaves a folder 0700 or a file 0600 (extended access lists removed); refuses an entry that
// another user owns or that is a link.
Result<void, PlatformError> restrict_access_to_user(std::string_view path);

// The owner and mode of a path as text, e.g. "owner 1000 group 1000 mode 0700".
Result<std::string, PlatformError> describe_access(std::string_view path);

// The file system that holds a path, as statfs reports it.
struct VolumeFacts {
  std::string file_system;  // "ext4", "nfs", "fuse", ... or "unknown (0x...)"
  std::uint64_t magic = 0;  // statfs f_type
  friend bool operator==(const VolumeFacts&, const VolumeFacts&) = default;
};

Result<VolumeFacts, PlatformError> volume_facts(std::string_view path);
// "<file system> (magic 0x<f_type>)".
Result<std::string, PlatformError> volume_info(std::string_view path);

// The file-system name of a statfs magic number, "unknown (0x...)" for one we do not know.
std::string file_system_name(std::uint64_t magic);

struct LocationVerdict {
  bool supported = false;
  std::string file_system;  // set when supported
  std::string reason;       // set when refused
};

// Whether a library root or install destination may live where the root is: local disk file
// systems only; network, FUSE and FAT-family file systems are refused with a reason.
Result<LocationVerdict, PlatformError> root_check_location(const RootHandle& root);

// The pure rule behind root_check_location.
LocationVerdict location_verdict(const VolumeFacts& facts);

// "<name> (pid <n>)" for every process holding one of the entries open (found in /proc/*/fd),
// sorted, each once; only the first 64 paths are asked about; never fails.
std::vector<std::string> processes_using(const RootHandle& root,
                                         const std::vector<std::string>& paths);

}  // namespace kestrom::platform
