// Library roots: folders the person approved for skill folders, recorded under a local id with
// the identity witness of the folder itself. A root is never trusted by its path alone: each use
// opens the folder and compares its witness, so a replaced folder is noticed and a moved one
// keeps its id.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library/root_records.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {

class EngineState;

// Records the opened folder as a root and returns its id. `kind` is "library", "managed" or
// none (a new root is then "library"; a known one keeps its kind). A folder found at a new path
// with a recorded identity is that root, moved. Refuses overlaps with a root of the other kind,
// a second kind for one folder, and a replaced folder at a recorded path.
Result<std::string, LibraryError> root_bind(EngineState& state, const platform::RootHandle& root,
                                            std::optional<std::string_view> kind);

// Registers a folder as a library root (supported location, apart from the state directory).
Result<RootRecord, LibraryError> library_root_add(EngineState& state, std::string_view path);

// Every root with its present status, ordered by path bytes. Writes nothing.
Result<std::vector<RootRecord>, LibraryError> library_roots_list(EngineState& state);

// Upgrades the stored witness of roots whose folder now reports a more complete identity (a
// birth time where none was recorded); returns how many changed.
Result<std::size_t, LibraryError> root_witness_refresh(EngineState& state);

// What the person reviews before a replaced folder is accepted for the root.
Result<RootReplacementReview, LibraryError> root_replacement_review(EngineState& state,
                                                                    std::string_view root_id);

// The recorded and current identity texts of a review, handed back on acceptance.
struct RootReviewIdentities {
  std::string recorded_identity;
  std::string current_identity;
};

// Rebinds the root to the folder at `path`: a move of the same folder, or with
// `accept_replacement` a different folder, whose skills are then examined one by one. Returns
// the report: one summary line, then "<skill>: <status>" per skill of an accepted replacement.
Result<std::vector<std::string>, LibraryError> root_replacement_accept(
    EngineState& state, std::string_view root_id, std::string_view path, bool accept_replacement,
    const std::optional<RootReviewIdentities>& review);

// The id recorded for the root's path, or none; fails when the path is recorded for another
// folder, so a replaced root is never read as the recorded one.
Result<std::optional<std::string>, LibraryError> root_lookup_checked(
    EngineState& state, const platform::RootHandle& root);

struct SkillRow {
  std::string local_id;
  std::string name;
  std::string identity;
  std::optional<std::string> bundle_hash;
};

// The skill rows of a root, in name order.
Result<std::vector<SkillRow>, LibraryError> skills_of_root(EngineState& state,
                                                           std::string_view root_id);

}  // namespace kestrom::core
