// Checks made before the install engine writes into a destination, beside the public ones of
// kestrom/core/install.hpp: a folder git does not manage, and a folder still as it was reviewed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::detail {

// Refused (reason "git_checkout") for a present destination with a top-level ".git" entry or
// one that lies in a git checkout. An absent destination passes.
Result<void, LibraryError> git_checkout_guard(
    const platform::RootHandle& root, const std::optional<platform::DestinationReview>& state,
    std::string_view folder);

// The destination is as the review recorded it: absent then and now, or present then and now
// with the same tree digest and identity.
bool prior_state_matches(const std::optional<platform::DestinationReview>& state,
                         const std::optional<std::string>& prior_digest,
                         const std::optional<std::string>& prior_identity);

}  // namespace kestrom::core::detail
