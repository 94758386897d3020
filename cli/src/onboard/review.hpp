// The screens built on a review the host prepared: the confirmation of a set of reviewed skills
// (with the sensitive-content warning of each), the file viewer that reads a file in chunks and
// shows it as text or exact bytes, and the folder step for skills coming from the account. Every
// decision is preceded by a readiness check, and only approved reviews are applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/host_client.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "onboard/setup_checks.hpp"

namespace kestrom::cli {

// "1 byte", "1023 bytes", "2 KB" (whole kilobytes rounded up), "1.0 MB".
std::string format_byte_size(std::uint64_t bytes);
// "{path} · {size}", and " (executable)" when the entry says so.
std::vector<std::string> format_review_file_rows(const contracts::json::Value::Array& files);
// Two lowercase hexadecimal digits and a space per byte.
std::string hex_bytes_text(std::string_view bytes);

// The file list of one review and its chunked reader, until "Back to review".
Result<void, core::LibraryError> review_file_viewer(HostClient& client,
                                                    const SetupIdentity& identity,
                                                    const contracts::json::Value& review);

// A skill item (its `name` shown) and the review the host prepared for it.
struct ReviewedSkill {
  contracts::json::Value item;
  contracts::json::Value review;
};
enum class ConfirmWording : std::uint8_t { Add, Sync };
struct ChangeSelection {};
struct FinishLater {};
// Approved 0-based positions in list order, or the person's way out.
using ConfirmResult = std::variant<std::vector<std::size_t>, ChangeSelection, FinishLater>;

std::vector<std::string> review_skill_names(const std::vector<ReviewedSkill>& skills,
                                            const std::vector<std::size_t>& positions);
Result<ConfirmResult, core::LibraryError> confirm_selected_skills(
    HostClient& client, const SetupIdentity& identity, const std::vector<ReviewedSkill>& skills,
    ConfirmWording wording);

// The `skillId` values added, in the order applied, or change selection.
using FolderStepResult = std::variant<std::vector<contracts::json::Value>, ChangeSelection>;
Result<FolderStepResult, core::LibraryError> choose_account_skills_folder(
    HostClient& client, const SetupIdentity& identity,
    const std::vector<contracts::json::Value>& skills, const std::string& library_home);

}  // namespace kestrom::cli
