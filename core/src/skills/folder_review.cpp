// The review of a folder that a change is about to take away: the platform's destination review
// and the install guards' git check, on one opened parent.
#include <filesystem>
#include <optional>
#include <string>

#include "kestrom/core/install.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {

Result<std::optional<FolderReview>, LibraryError> folder_review(const std::filesystem::path& parent,
                                                                std::string_view name) {
  KESTROM_TRY_ASSIGN(
      auto root, platform::root_open(parent.native()).transform_error(library_error_from_platform));
  KESTROM_TRY_ASSIGN(
      auto review,
      platform::destination_digest(root, name).transform_error(library_error_from_platform));
  if (!review) return std::optional<FolderReview>{};
  FolderReview out{std::move(*review), false};
  out.in_git_checkout = folder_in_git_checkout(root, name) || platform::listing_has_git(out.review);
  return std::optional<FolderReview>(std::move(out));
}

}  // namespace kestrom::core
