// Stand-ins for the library-row helpers and error conversion that the engine-state code owns.
// They follow the same contracts; each is replaced by the real one as soon as it lands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/manage/skill_capture.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {
// Declares free functions that take a StateStore, turn a list of skill files into a capture or a
// bundle, look into a folder, and translate platform errors into LibraryError. Most report failure
// through Result, so the caller has to test it before using the value. The store is passed by
// reference and stays owned by the caller, which is why a forward declaration is enough here.
class StateStore;
}

namespace kestrom::core::standin {

using core::SkillCapture;
using core::SkillFileRecord;

std::string_view unknown_identity_text();

Result<std::string, LibraryError> skill_record_upsert(StateStore& store, std::string_view root_id,
                                                      std::string_view name,
                                                      const SkillCapture& capture,
                                                      const std::optional<std::string>& bundle_hash,
                                                      std::string_view origin);
Result<void, LibraryError> skill_files_replace(StateStore& store, std::string_view local_id,
                                               const std::vector<SkillFileRecord>& files);
// Both values are optional, so an absent old or new value can be told apart from an empty text.
Result<void, LibraryError> identity_event_record(StateStore& store, std::string_view subject,
                                                 std::string_view kind,
                                                 std::optional<std::string_view> old_value,
                                                 std::optional<std::string_view> new_value);
SkillCapture skill_files_capture(const platform::FileIdentity& folder,
                                 const std::vector<platform::SkillFile>& files,
                                 const std::vector<bool>& flags);
// Files and flags arrive as two separate vectors, and nothing in the signature ties their lengths
// together; the caller has to keep them in step.
Result<contracts::Bundle, LibraryError> bundle_from_entries(
    const std::vector<platform::SkillFile>& files, const std::vector<bool>& flags);
// The bool sits inside the Result: testing the Result tells that the check ran, and its value
// holds the answer.
Result<bool, LibraryError> folder_has_skill_md(const platform::RootHandle& root,
                                               std::string_view name);
LibraryError skill_read_error_from_platform(const platform::PlatformError& error);
// Reads the other way round from the Result functions: a value present here is the error, and an
// empty optional means there is none.
std::optional<LibraryError> managed_root_replacement_refusal(std::string_view kind,
                                                             const platform::FileIdentity& found,
                                                             std::string_view recorded);
Result<void, LibraryError> bundle_write_folder(const contracts::Bundle& bundle,
                                               const std::filesystem::path& destination);

}  // namespace kestrom::core::standin
