#pragma once

#include <filesystem>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {

// received_revision_plan for a name the caller has just found free of every record and mapping,
// with nothing written to either since, through the root `opened` it checked for that lookup
// (library_root_check): the same checks of the folder itself, without looking for those bindings
// or checking the root again. A folder made meanwhile under the name still meets its own check.
Result<ApplyPlan, SyncError> received_revision_plan_for_unbound_name(
    SyncContext& context, const contracts::CloudSkill& skill, contracts::Bundle bundle,
    const platform::RootHandle& opened, const std::filesystem::path& root,
    std::string_view folder_name);

}  // namespace kestrom::core
