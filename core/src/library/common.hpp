// Small helpers shared by the roots and the skill records.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core::detail {

// A path as UTF-8 text; Unsupported "non-Unicode path ..." when it is not valid UTF-8.
Result<std::string, LibraryError> library_path_text(std::string_view path);

// Opens a root the caller named; Input "{path}: {cause}" when it cannot be opened.
Result<platform::RootHandle, LibraryError> library_root_open(std::string_view path);

// The identity of the entry `name` under the root, none when absent.
Result<std::optional<platform::FileIdentity>, LibraryError> library_entry_identity(
    const platform::RootHandle& root, std::string_view name);

// True when the stored text parses and names the very identity given ("-" never matches).
bool library_identity_text_matches(const platform::FileIdentity& identity, std::string_view text);

// The components of an absolute path; empty components (a doubled or trailing '/') carry no name.
std::vector<std::string_view> library_path_components(std::string_view path);
// True when two absolute paths have the same components.
bool library_same_path_components(std::string_view a, std::string_view b);

// Whether the same folder now reports its identity in a more complete form than recorded: the
// same device and inode, and a birth time where the recorded witness had none.
bool library_witness_upgrade_allowed(const platform::FileIdentity& current,
                                     const platform::FileIdentity& recorded);

// The "reported as managed" column of a roots listing.
inline constexpr std::string_view kLibraryManagedExpression =
    "(kind = 'managed' OR EXISTS (SELECT 1 FROM managed_placements p WHERE p.path = roots.path "
    "AND p.active = 1))";

// Reads one integer column that holds a boolean; false when the query returns no row.
Result<bool, LibraryError> library_query_flag(StateStore& store, std::string_view sql,
                                              std::initializer_list<SqlValue> params);

}  // namespace kestrom::core::detail
