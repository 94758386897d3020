/*
 * Decides whether an install may write into a destination, by its name, by git's hold on it and by
 * whether it still matches what was reviewed. The git check runs from cheap to costly: the listing
 * already in hand, then a test for any repository around the root, and only then the repository's
 * index.
 */
#include "install/guards.hpp"

#include "install/destination_name.hpp"
#include "install/git_checkout.hpp"
#include "install/paths.hpp"
#include "install/texts.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/platform/entry.hpp"

namespace kestrom::core {

Result<void, LibraryError> validate_destination_name(std::string_view name) {
  if (auto problem = detail::destination_name_problem(name)) {
    return unexpected(LibraryError::input(std::move(*problem)));
  }
  return {};
}

bool folder_in_git_checkout(const platform::RootHandle& root, std::string_view folder) {
  // Most folders lie in no repository at all; that answer needs no repository library.
  if (!platform::inside_git_repository(root)) return false;
  // An empty folder means the root itself, so nothing is joined to its path.
  const std::string absolute =
      folder.empty() ? root.path() : detail::install_path_join(root.path(), folder);
  return detail::git_tracks_folder(absolute);
}

// Text that does not parse as an identity counts as a mismatch, not an error.
bool path_identity_matches(const platform::FileIdentity& identity, std::string_view text) {
  auto parsed = platform::file_identity_parse(text);
  return parsed && platform::file_identity_equal(identity, *parsed);
}

namespace detail {

Result<void, LibraryError> git_checkout_guard(
    const platform::RootHandle& root, const std::optional<platform::DestinationReview>& state,
    std::string_view folder) {
  if (!state) return {};
  if (platform::listing_has_git(*state) || folder_in_git_checkout(root, folder)) {
    return unexpected(LibraryError::refused(install_texts::kGitCheckoutReason,
                                            install_texts::git_checkout_message(folder)));
  }
  return {};
}

bool prior_state_matches(const std::optional<platform::DestinationReview>& state,
                         const std::optional<std::string>& prior_digest,
                         const std::optional<std::string>& prior_identity) {
  // With nothing there now, a recorded digest means the reviewed folder has since gone, so the
  // answer is false.
  if (!state) return !prior_digest;
  // A present folder needs both recorded values; a digest without an identity never matches.
  if (!prior_digest || !prior_identity) return false;
  if (state->digest != *prior_digest) return false;
  return path_identity_matches(state->identity, *prior_identity);
}

}  // namespace detail
}  // namespace kestrom::core
