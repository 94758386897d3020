// What the host shows of an update from upstream and of a change to a repository-synced skill
// that could not stay: one entry per file the update would touch, and the notices about such
// changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/source_link.hpp"

namespace kestrom::core {

// One file of an upstream update preview.
struct UpdatePreviewFile {
  std::string path;
  std::optional<std::string> local_path;  // the local copy's path when it differs
  std::optional<std::string> base_path;
  std::optional<std::string> local;     // absent: not on this computer
  std::optional<std::string> upstream;  // absent: the update removes the file
  std::optional<std::string> base;
  bool conflict = false;
  friend bool operator==(const UpdatePreviewFile&, const UpdatePreviewFile&) = default;
};

// {"sha256","size"} of the bytes.
contracts::json::Value content_summary_json(std::string_view bytes);

// {"base","basePath","binary","conflict","local","localPath","path","summary","upstream"}, the
// summary labelled "Removed upstream", "New upstream file", "Both copies changed", "Renamed
// upstream" or "Updated upstream", the first that holds in that order.
contracts::json::Value update_preview_entry_json(const UpdatePreviewFile& file);

// One notice about a change to a repository-synced skill.
struct RepositoryNotice {
  // "refused", "nextSync", "changedAgain", "alreadySetAside" or "used".
  std::string outcome;
  std::string message;
  std::optional<std::string> operation;
  friend bool operator==(const RepositoryNotice&, const RepositoryNotice&) = default;
};

// The change could not be set aside, or the group refused it ("forbidden", "authority_changed").
RepositoryNotice notice_refused(std::string_view change, const std::optional<std::string>& code,
                                const std::optional<std::string>& operation);

// Whether the change is set aside already, or will be.
enum class SetAside { Pending, Already };

// The repository's version will be used the next time this computer syncs.
RepositoryNotice notice_next_sync(std::string_view change, const contracts::SourceLink& source,
                                  SetAside set_aside, const std::optional<std::string>& operation);

// {"message","operationId","outcome"}; operationId null when absent.
contracts::json::Value notice_to_json(const RepositoryNotice& notice);

}  // namespace kestrom::core
