// Checks made before the install engine writes into a destination: a portable name, a folder
// git does not manage, and a folder still as it was reviewed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {

// Input "unsupported destination name {quoted}" for a name some supported system cannot hold.
Result<void, LibraryError> validate_destination_name(std::string_view name);

// True when git manages `folder` (relative to the root), or when that cannot be ruled out.
bool folder_in_git_checkout(const platform::RootHandle& root, std::string_view folder);

// Refused (reason "git_checkout") for a present destination with a top-level ".git" entry or
// one that lies in a git checkout. An absent destination passes.
Result<void, LibraryError> git_checkout_guard(
    const platform::RootHandle& root, const std::optional<platform::DestinationReview>& state,
    std::string_view folder);

// The identity text parses and names the same witness; "-" never matches.
bool path_identity_matches(const platform::FileIdentity& identity, std::string_view text);

// The destination is as the review recorded it: absent then and now, or present then and now
// with the same tree digest and identity.
bool prior_state_matches(const std::optional<platform::DestinationReview>& state,
                         const std::optional<std::string>& prior_digest,
                         const std::optional<std::string>& prior_identity);

}  // namespace kestrom::core
