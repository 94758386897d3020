// Test seams of the file-system layer: states Linux never produces on its own (a busy entry, a
// volume of another kind, a file system without atomic exchange) made on demand. Production code
// never installs any; the defaults behave as the system does.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/access.hpp"

namespace kestrom::platform {

struct PlatformSeams {
  // Which errno values of a removal, rename or replacement are retried as "busy".
  // Default: EBUSY and ETXTBSY.
  std::function<bool(int code)> busy_classifier;
  // The pause between retries. Default: a real sleep of the calling thread.
  std::function<void(std::chrono::milliseconds)> sleeper;
  // Called before each attempt of a retried operation with its label ("remove", "rename", ...)
  // and path text ("a/b", or "a -> b" for renames); an errno returned fails the attempt with it
  // instead of touching the disk. Also called before the flush of a whole file system that a
  // large set of files gets, with ("flush", the root's absolute path).
  std::function<std::optional<int>(std::string_view op, std::string_view path)> fault;
  // Replaces statfs in volume_facts and root_check_location.
  std::function<Result<VolumeFacts, int>(std::string_view path)> volume_facts;
  // Called before the file-system watcher adds a folder; an errno returned fails that folder's
  // watch with it (ENOSPC: the system's watch limit is reached).
  std::function<std::optional<int>(std::string_view folder)> watch_fault;
  // Makes exchange_entries answer Unsupported, as on a file system without RENAME_EXCHANGE.
  bool exchange_unsupported = false;
  // Makes entry_exact_name meet every folder as one that folds case (the name with a letter's
  // case flipped reaching the same entry), so the stored name is found by listing the folder.
  bool folders_fold_case = false;
};

// Installs seams for the life of the object and restores the previous ones afterwards.
class ScopedPlatformSeams {
 public:
  explicit ScopedPlatformSeams(PlatformSeams seams);
  ~ScopedPlatformSeams();
  ScopedPlatformSeams(const ScopedPlatformSeams&) = delete;
  ScopedPlatformSeams& operator=(const ScopedPlatformSeams&) = delete;

 private:
  PlatformSeams previous_;
};

// A fault that fails every attempt of one operation on one path text with EBUSY, so the retry
// runs out and the operation reports the entry in use (e.g. ("rename", "a -> b")).
std::function<std::optional<int>(std::string_view, std::string_view)> fail_as_in_use(
    std::string op, std::string path);

// The seams now in force (a copy).
PlatformSeams current_platform_seams();

// The retry rule: nine attempts, pauses from 10 ms doubling (2,550 ms in all).
inline constexpr int kBusyAttempts = 9;
inline constexpr std::chrono::milliseconds kFirstBusyPause{10};

}  // namespace kestrom::platform
