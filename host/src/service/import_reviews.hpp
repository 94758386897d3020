// The imports into the person's library and the update from upstream: the folder import review,
// the SKILL.md check both imports share, the group-collection guard, and the application of the
// import, hosted import, group personal copy and update kinds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/host/host_error.hpp"
#include "service/engine_handlers.hpp"
#include "service/reviews.hpp"

namespace kestrom::host {

// None when the bundle's SKILL.md already names the install name (the slug of
// `requested_name`), else that SKILL.md with its name set to it. Refuses a bundle without a
// top-level SKILL.md or whose SKILL.md is not UTF-8.
Result<std::optional<std::string>, HostError> import_skill_md_name_fix(
    const contracts::Bundle& bundle, std::string_view requested_name);

// Refuses a folder that lies in an active placement of a followed group's collection.
Result<void, HostError> group_collection_folder_guard(core::EngineState& engine,
                                                      const std::filesystem::path& path);

// Refuses, before the token is taken, an apply of a review that showed sensitive findings
// without the person's confirmation: the token stays, so the person can confirm it.
Result<void, HostError> review_confirmation_check(const PendingReview* pending,
                                                  const contracts::json::Value& params);

ArmResult import_review_apply(ArmContext& context, const contracts::json::Value& params,
                              ImportFolderReview& review);
ArmResult import_review_apply(ArmContext& context, const contracts::json::Value& params,
                              GitHubImportReview& review);
ArmResult import_review_apply(ArmContext& context, const contracts::json::Value& params,
                              HostedImportReview& review);
ArmResult import_review_apply(ArmContext& context, const contracts::json::Value& params,
                              GroupPersonalCopyReview& review);
ArmResult import_review_apply(ArmContext& context, const contracts::json::Value& params,
                              UpdateReview& review);

// The window of one file of an update review: "local/…", "upstream/…" or, with a baseline,
// "base/…".
Result<contracts::json::Value, HostError> update_review_file_read(
    const UpdateReview& review, std::string_view path, const contracts::json::Value& params);

}  // namespace kestrom::host
