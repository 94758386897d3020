// Row operations on `skills`, `skill_files` and `identity_events`, and the helpers the library
// operations share: capturing a skill folder's witnesses, building a bundle from a read folder,
// testing for SKILL.md, refusing the replacement of a managed root, and writing a bundle out as a
// library export folder.
//
// None of these opens a transaction: the callers run them inside their own, so that a skill row
// and its file rows change together or not at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {

class StateStore;

// One row of `skill_files` before it is written.
struct SkillFileRecord {
  std::string path;      // '/'-separated, relative to the skill folder
  std::string identity;  // file identity text
  bool executable = false;
  friend bool operator==(const SkillFileRecord&, const SkillFileRecord&) = default;
};

// What the engine records of one skill folder.
struct SkillCapture {
  std::string identity;  // the folder's identity text
  std::vector<SkillFileRecord> files;
  friend bool operator==(const SkillCapture&, const SkillCapture&) = default;
};

// How a skill entered the library (`skills.origin`).
inline constexpr std::string_view kOriginInstalled = "installed";
inline constexpr std::string_view kOriginAdopted = "adopted";

// Kinds of identity events the library operations record.
namespace identity_event {
inline constexpr std::string_view kSkillAdopted = "skill_adopted";
inline constexpr std::string_view kSkillRenamed = "skill_renamed";
inline constexpr std::string_view kSkillRebound = "skill_rebound";
inline constexpr std::string_view kExecutableSet = "executable_set";
inline constexpr std::string_view kRootMoved = "root_moved";
inline constexpr std::string_view kRootWitnessRefreshed = "root_witness_refreshed";
inline constexpr std::string_view kRootReplacementAccepted = "root_replacement_accepted";
inline constexpr std::string_view kSkillRootReplaced = "skill_root_replaced";
inline constexpr std::string_view kPlacementReleasedToLibrary = "placement_released_to_library";
}  // namespace identity_event

// The identity text that stands for an unknown witness; it never matches a folder.
std::string_view unknown_identity_text();

// Inserts or updates the skill of (root, name) in one statement, then replaces its file rows.
// An existing row keeps its local id, creation time and account binding. Returns the local id.
Result<std::string, LibraryError> skill_record_upsert(StateStore& store, std::string_view root_id,
                                                      std::string_view name,
                                                      const SkillCapture& capture,
                                                      const std::optional<std::string>& bundle_hash,
                                                      std::string_view origin);

// Deletes the skill's file rows, then inserts the records in order.
Result<void, LibraryError> skill_files_replace(StateStore& store, std::string_view local_id,
                                               const std::vector<SkillFileRecord>& files);

// Appends an identity event with the store clock's time.
Result<void, LibraryError> identity_event_record(StateStore& store, std::string_view subject,
                                                 std::string_view kind,
                                                 const std::optional<std::string>& old_value,
                                                 const std::optional<std::string>& new_value);

// The witnesses of a read skill folder; each file takes the flag at its position (when the lists
// differ in length, only as many as both have).
SkillCapture skill_files_capture(const platform::FileIdentity& folder,
                                 const std::vector<platform::SkillFile>& files,
                                 const std::vector<bool>& executable);

// The bundle of a read skill folder with the caller's executable flags.
Result<contracts::Bundle, LibraryError> bundle_from_entries(
    const std::vector<platform::SkillFile>& files, const std::vector<bool>& executable);

// Whether `<name>/SKILL.md` under the root is a regular file; false without looking for a name
// that begins with '.'.
Result<bool, LibraryError> folder_has_skill_md(const platform::RootHandle& root,
                                               std::string_view name);

// A read error of a skill folder: a path the bundle rules refuse becomes Refused
// `unsupported_entry`; everything else maps as library_error_from_platform.
LibraryError skill_read_error_from_platform(const platform::PlatformError& error);

// Conflict when a managed root's recorded witness does not describe the folder found now (or
// does not parse); nothing otherwise. Library roots are never refused here.
std::optional<LibraryError> managed_root_replacement_refusal(std::string_view root_kind,
                                                             const platform::FileIdentity& found,
                                                             std::string_view recorded_identity);

// The position of the first manifest entry whose path is exactly "SKILL.md".
std::optional<std::size_t> skill_md_position(const std::vector<contracts::WireEntry>& entries);

// Writes `manifest.json` and `files/0..n-1` into a new folder `destination`.
Result<void, LibraryError> bundle_write_folder(const contracts::Bundle& bundle,
                                               const std::filesystem::path& destination);

}  // namespace kestrom::core
