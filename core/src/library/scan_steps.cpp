/*
 * Settles a recorded row in up to two stages: identities are compared under the row's own name,
 * and only FollowRename leads on to scan_rename_find. When that search comes back empty,
 * scan_classify_unrenamed_row gives the final class.
 */
#include "library/scan_steps.hpp"

#include "kestrom/core/state/library_rows.hpp"

namespace kestrom::core::detail {

RecordedRowClass scan_classify_recorded_row(std::string_view row_identity,
                                            const std::optional<platform::FileIdentity>& folder) {
  // Tested before parsing: with no recorded identity there is nothing to compare or follow, so
  // this row never starts a rename search.
  if (row_identity == unknown_identity_text()) {
    return folder ? RecordedRowClass::NeedsRebind : RecordedRowClass::Missing;
  }
  auto recorded = platform::file_identity_parse(row_identity);
  if (!recorded) return scan_classify_unrenamed_row(folder);
  if (folder && platform::file_identity_equal(*recorded, *folder)) {
    return RecordedRowClass::Present;
  }
  // Reached with or without a folder: if "a" was renamed "b" and a new "a" made, "b" is sought
  // before the row counts as Replaced.
  return RecordedRowClass::FollowRename;
}

RecordedRowClass scan_classify_unrenamed_row(const std::optional<platform::FileIdentity>& folder) {
  return folder ? RecordedRowClass::Replaced : RecordedRowClass::Missing;
}

SkillScanState scan_state_of_class(RecordedRowClass row_class) {
  using K = SkillScanState::Kind;
  switch (row_class) {
    case RecordedRowClass::Present:
      return SkillScanState::of(K::Present);
    case RecordedRowClass::NeedsRebind:
      return SkillScanState::of(K::NeedsRebind);
    case RecordedRowClass::Replaced:
      return SkillScanState::of(K::Replaced);
    case RecordedRowClass::Missing:
    case RecordedRowClass::FollowRename:
      break;
  }
  return SkillScanState::of(K::Missing);
}

Result<std::optional<ScanRename>, LibraryError> scan_rename_find(
    const platform::FileIdentity& recorded, const std::vector<std::string>& candidates,
    const std::set<std::string>& claimed, const ScanIdentityReader& identity_of) {
  for (const auto& candidate : candidates) {
    // Keeps two rows with one identity from taking the same folder, provided the caller adds each
    // match to claimed.
    if (claimed.count(candidate)) continue;
    KESTROM_TRY_ASSIGN(auto identity, identity_of(candidate));
    if (identity && platform::file_identity_equal(*identity, recorded)) {
      return std::optional<ScanRename>(ScanRename{candidate, *identity});
    }
  }
  // No match is a success holding an empty optional, distinct from a failed read.
  return std::optional<ScanRename>();
}

}  // namespace kestrom::core::detail
