// Small helpers shared by the snapshot store, the roots and the skill records.
#pragma once

#include <vector>

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::manage_detail {

// A path as UTF-8 text; Unsupported "non-Unicode path ..." when it is not valid UTF-8.
Result<std::string, LibraryError> path_to_text(std::string_view path);
using contracts::is_valid_utf8;

// True when the stored text parses and names the very identity given ("-" never matches).
bool identity_text_matches(const platform::FileIdentity& identity, std::string_view text);

// The components of an absolute path; empty components (a doubled or trailing '/') carry no name.
std::vector<std::string_view> path_components(std::string_view path);
// True when two absolute paths have the same components.
bool same_path_components(std::string_view a, std::string_view b);

// Whether the same folder now reports its identity in a more complete form than recorded: the
// same device and inode, and a birth time where the recorded witness had none.
bool witness_upgrade_allowed(const platform::FileIdentity& current,
                             const platform::FileIdentity& recorded);

// The "reported as managed" column of a roots listing.
inline constexpr std::string_view kManagedExpression =
    "(kind = 'managed' OR EXISTS (SELECT 1 FROM managed_placements p WHERE p.path = roots.path "
    "AND p.active = 1))";

// Reads one integer column that holds a boolean.
Result<bool, LibraryError> query_flag(StateStore& store, std::string_view sql,
                                      std::initializer_list<SqlValue> params);

}  // namespace kestrom::core::manage_detail
