// The decisions of a library scan, apart from its reads and writes, so each is tested by table:
// what a recorded row's folder is by its name alone, and which unclaimed folder a renamed skill
// went to.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/identity.hpp"

namespace kestrom::core::detail {

// What a recorded row is, judged by the entry named like the row.
enum class RecordedRowClass {
  Present,      // the entry is the recorded folder
  NeedsRebind,  // the row's identity is "-" and an entry of its name exists
  Missing,      // nothing of the row's name, and no rename to look for
  Replaced,     // another folder holds the row's name, and no rename to look for
  FollowRename  // look for the recorded folder under another name first
};

// Classifies a recorded row from its identity text and the identity of the entry of its name
// (none when absent).
RecordedRowClass scan_classify_recorded_row(std::string_view row_identity,
                                            const std::optional<platform::FileIdentity>& folder);

// The class of a row whose recorded folder was not found under another name.
RecordedRowClass scan_classify_unrenamed_row(const std::optional<platform::FileIdentity>& folder);

// The scan state a class reports (FollowRename has none of its own).
SkillScanState scan_state_of_class(RecordedRowClass row_class);

// Reads the identity of a folder of the root by name; none when absent.
using ScanIdentityReader =
    std::function<Result<std::optional<platform::FileIdentity>, LibraryError>(std::string_view)>;

struct ScanRename {
  std::string name;
  platform::FileIdentity identity;
};

// The first candidate folder, in the order given, that no row has claimed and whose identity is
// the recorded one; claimed folders are never read. A failed read ends the search.
Result<std::optional<ScanRename>, LibraryError> scan_rename_find(
    const platform::FileIdentity& recorded, const std::vector<std::string>& candidates,
    const std::set<std::string>& claimed, const ScanIdentityReader& identity_of);

}  // namespace kestrom::core::detail
