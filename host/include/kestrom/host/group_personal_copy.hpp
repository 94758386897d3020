// What applying a reviewed group personal copy asks of the groups side: the copy made from the
// reviewed entry of a followed group's collection, as a new personal skill. The groups side
// re-checks the entry against the review and refuses when it changed.
#pragma once

#include <filesystem>
#include <string>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::core {
class EngineState;
}  // namespace kestrom::core

namespace kestrom::host {

// A group entry reviewed for a personal copy: what review.groupPersonalCopy stored.
struct GroupPersonalCopyRequest {
  std::string group_id;
  std::string collection_id;
  std::string skill_id;
  // The copy's name.
  std::string name;
  // The placed-skill record of the entry as the review saw it.
  contracts::json::Value placed;
  bool claude = false;
  bool codex = false;
};

// The new personal skill.
struct GroupPersonalCopy {
  std::string local_id;
  std::filesystem::path folder;
};

class GroupPersonalCopies {
 public:
  virtual ~GroupPersonalCopies() = default;
  // Called under the engine lock.
  virtual Result<GroupPersonalCopy, HostError> group_personal_copy_apply(
      core::EngineState& engine, const std::filesystem::path& home,
      const GroupPersonalCopyRequest& request) = 0;
};

}  // namespace kestrom::host
