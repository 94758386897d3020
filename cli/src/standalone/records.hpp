// How the standalone commands show the core's records: the text blocks a person reads and the
// JSON objects a program reads (members in byte order of their keys).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::cli {

// A folder as a JSON string; Input "path contains invalid UTF-8 characters" when it cannot be one.
Result<contracts::json::Value, core::LibraryError> cli_path_to_json_string(std::string_view path);
// The same for an optional folder: null when there is none.
Result<contracts::json::Value, core::LibraryError> cli_opt_path_to_json(
    const std::optional<std::string>& path);

// The skill's first line, its detail and its executable files, each line ending in a line feed.
std::string standalone_skill_text(const core::SkillScanEntry& skill);
contracts::json::Value standalone_skill_json(const core::SkillScanEntry& skill);
contracts::json::Value standalone_skills_json(const std::vector<core::SkillScanEntry>& skills);

Result<contracts::json::Value, core::LibraryError> roots_json(
    const std::vector<core::RootRecord>& roots);

contracts::json::Value review_files_json(const std::vector<contracts::WireEntry>& files);
contracts::json::Value bundle_summary_json(const platform::DestinationReview& prior);
contracts::json::Value recovered_items_json(const std::vector<core::InstallRecoveryOutcome>& items);
// The operations that wait for a person, as {detail, operationId} objects.
contracts::json::Value pending_decisions_json(
    const std::vector<core::OperationSummary>& operations);
Result<contracts::json::Value, core::LibraryError> install_outcomes_json(
    const std::vector<core::OperationSummary>& operations);

}  // namespace kestrom::cli
