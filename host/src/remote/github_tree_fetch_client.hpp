// The update review's door to GitHub (kestrom/host/github_tree_fetch.hpp) over this client: the
// parsers, and the fetch with the stored token, read when the fetch starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrom/host/github_tree_fetch.hpp"

namespace kestrom::host {

using GithubTokenRead = std::function<Result<std::optional<std::string>, HostError>()>;

std::shared_ptr<GitHubTreeFetch> github_tree_fetch_new(GithubTokenRead token_read);

}  // namespace kestrom::host
