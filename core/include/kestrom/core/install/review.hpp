// Install reviews: before a bundle goes into a folder, record exactly what is there now, store
// the bundle, and keep the review applicable for one hour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/install/context.hpp"
#include "kestrom/core/install/finish.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {

inline constexpr std::int64_t kReviewValidSeconds = 3600;

struct ReviewSource {
  enum class Kind { SkillFolder, BundleExport, Bundle };
  Kind kind = Kind::SkillFolder;
  std::string path;                         // SkillFolder and BundleExport: an absolute path
  std::optional<contracts::Bundle> bundle;  // Bundle

  static ReviewSource skill_folder(std::string path) {
    return {Kind::SkillFolder, std::move(path), {}};
  }
  static ReviewSource bundle_export(std::string path) {
    return {Kind::BundleExport, std::move(path), {}};
  }
  static ReviewSource in_memory(contracts::Bundle b) { return {Kind::Bundle, {}, std::move(b)}; }
};

struct InstallReview {
  std::string review_id;
  std::string bundle_hash;
  std::string destination;  // the root's path joined with the name
  std::string root;
  std::string name;
  std::optional<platform::DestinationReview> prior;  // absent: an installation, not a replacement
  std::vector<contracts::WireEntry> files;
  std::vector<std::string> ignored;  // entries the skill-folder reader skipped
  std::uint64_t total_bytes = 0;
  std::int64_t expires_at = 0;
};

Result<InstallReview, LibraryError> review_create_for_root_kind(
    InstallContext& ctx, const ReviewSource& source, const std::string& destination_root,
    const std::optional<std::string>& name, const std::optional<std::string>& root_kind);

Result<InstallReview, LibraryError> review_create(InstallContext& ctx, const ReviewSource& source,
                                                  const std::string& destination_root,
                                                  const std::optional<std::string>& name);

// Applies an open, unexpired review whose destination is still as reviewed.
Result<InstallOutcome, LibraryError> review_apply(InstallContext& ctx,
                                                  const std::string& review_id);

Result<platform::RootHandle, LibraryError> review_root_reopen(const std::string& root_path,
                                                              const std::string& root_identity);

Result<bool, LibraryError> destination_still_as_reviewed(
    const platform::RootHandle& root, const std::string& name,
    const std::optional<std::string>& prior_digest,
    const std::optional<std::string>& prior_identity);

}  // namespace kestrom::core
