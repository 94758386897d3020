// Readers of request parameters with their fixed refusals, and the small pure helpers that the
// router and the handlers share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/metadata.hpp"
#include "kestrom/host/host_error.hpp"
#include "kestrom/host/host_state.hpp"

namespace kestrom::host {

// The key's text when it is a non-empty string (borrowed from params); "{key} is required"
// otherwise.
Result<std::string_view, HostError> param_required_str(const contracts::json::Value& params,
                                                       std::string_view key);
Result<std::filesystem::path, HostError> param_required_absolute_path(
    const contracts::json::Value& params, std::string_view key);
struct GroupCollectionIds {
  std::string group_id;
  std::string collection_id;
};
Result<GroupCollectionIds, HostError> param_group_collection_ids(
    const contracts::json::Value& params);

contracts::Metadata skill_metadata_from_params(const contracts::json::Value& params,
                                               std::string_view fallback_display_name);
// The first string of params.commit, params.of.commit, params.replace.commit.
std::optional<std::string> review_commit_param(const contracts::json::Value& params);

// A stored review token: accepted only before its expiry, under the session it was issued in and
// for the same account and device.
struct ReviewTokenEntry {
  std::chrono::steady_clock::time_point expires_at;
  std::uint64_t session_generation = 0;
  std::optional<std::string> account_id;
  std::optional<std::string> device_id;
};
struct ReviewIdentity {
  std::optional<std::string> account_id;
  std::optional<std::string> device_id;
};
std::optional<ReviewTokenEntry> review_token_fresh(const std::optional<ReviewTokenEntry>& entry,
                                                   const HostState& state,
                                                   const ReviewIdentity& identity);

// True exactly when the configuration's "groupSyncV2" is the JSON value true; a failed fetch
// reads as false.
bool group_sync_v2_enabled(const Result<contracts::json::Value, core::SyncError>& configuration);

struct BundleFileFacts {
  std::string digest;
  bool executable = false;
  std::uint64_t size = 0;
};
using BundleFileMap = std::map<std::string, BundleFileFacts>;
// {"change","fromSize","path","toSize"} for a file that differs between the two maps.
std::optional<contracts::json::Value> bundle_file_change(std::string_view path,
                                                         const BundleFileMap& before,
                                                         const BundleFileMap& after);

}  // namespace kestrom::host
