// The install engine as the rest of the engine and the host call it: reviews of a bundle for a
// destination folder, applying them, settling interrupted installs, the settle guard, and the
// destination checks other areas share. The machinery lives in core/src/install.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core {

class EngineState;
class StateStore;

// ---- operations and their phases -----------------------------------------------------------

// In order of a run that goes to its end: intent, staged, swapping, swapped, retained, complete.
// rolled_back and recovery_required end a run that did not.
enum class OperationPhase {
  Intent,
  Staged,
  Swapping,
  Swapped,
  Retained,
  Complete,
  RolledBack,
  RecoveryRequired,
};

// The text stored in `operations.phase` and `operation_events.phase`.
std::string_view phase_text(OperationPhase phase);

// Settled operations no longer hold back new library changes.
constexpr bool phase_is_settled(OperationPhase phase) {
  return phase == OperationPhase::Complete || phase == OperationPhase::RolledBack;
}

struct OperationSummary {
  std::string op_id;
  std::string review_id;
  std::string destination;  // root path joined with the name
  std::string bundle_hash;
  OperationPhase phase = OperationPhase::Intent;
  std::optional<std::string> detail;
};

// Every operation, oldest first.
Result<std::vector<OperationSummary>, LibraryError> operations_list(StateStore& store);

// RecoveryRequired "operations need attention before new changes: " and the unsettled op ids,
// oldest first; succeeds when every operation is complete or rolled back.
Result<void, LibraryError> operations_require_settled(StateStore& store);

// ---- reviews, applies and recovery ---------------------------------------------------------

inline constexpr std::int64_t kReviewValidSeconds = 3600;

struct ReviewSource {
  enum class Kind { SkillFolder, BundleExport, Bundle };
  Kind kind = Kind::SkillFolder;
  std::string path;                         // SkillFolder and BundleExport: an absolute path
  std::optional<contracts::Bundle> bundle;  // Bundle, held here
  // Bundle, held by the caller until the review is made: a received skill's bundle is reviewed
  // where it lies, not copied byte for byte.
  const contracts::Bundle* kept = nullptr;

  static ReviewSource skill_folder(std::string path) {
    return {Kind::SkillFolder, std::move(path), {}};
  }
  static ReviewSource bundle_export(std::string path) {
    return {Kind::BundleExport, std::move(path), {}};
  }
  static ReviewSource in_memory(contracts::Bundle b) { return {Kind::Bundle, {}, std::move(b)}; }
  static ReviewSource in_memory_kept(const contracts::Bundle& b) {
    return {Kind::Bundle, {}, std::nullopt, &b};
  }
  // The bundle of a Bundle source, wherever it is held; none for the sources read from disk.
  const contracts::Bundle* bundle_in_memory() const {
    if (kind != Kind::Bundle) return nullptr;
    return kept != nullptr ? kept : &*bundle;
  }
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

struct InstallOutcome {
  std::string op_id;
  std::string destination;  // the root's path joined with the name
  std::string bundle_hash;
  // Where the prior version is kept (absolute); none when the destination had none.
  std::optional<std::string> location;
};

struct InstallRecoveryOutcome {
  std::string operation_id;
  OperationPhase from = OperationPhase::Intent;
  OperationPhase to = OperationPhase::Intent;
  std::string detail;
};

// Content put aside by keeping the current state: from where, to where, and whether the move
// is done.
struct KeptItem {
  std::string from;
  std::string to;
  bool done = false;
};

Result<InstallReview, LibraryError> review_create_for_root_kind(
    EngineState& engine, const ReviewSource& source, const std::string& destination_root,
    const std::optional<std::string>& name, const std::optional<std::string>& root_kind);
Result<InstallReview, LibraryError> review_create(EngineState& engine, const ReviewSource& source,
                                                  const std::string& destination_root,
                                                  const std::optional<std::string>& name);
// Applies an open, unexpired review whose destination is still as reviewed.
Result<InstallOutcome, LibraryError> review_apply(EngineState& engine,
                                                  const std::string& review_id);
// Settles every unsettled operation, oldest first: finishes it forward, rolls it back, or, when
// tree digests prove nothing, records "recovery_required" and removes nothing.
Result<std::vector<InstallRecoveryOutcome>, LibraryError> install_recover(EngineState& engine);
// Keeps what is at `path` now for the interrupted install (or file journal) `id`, puts every
// other copy aside and settles the change. Never changes the destination folder.
Result<std::vector<KeptItem>, LibraryError> recovery_keep_current(EngineState& engine,
                                                                  const std::string& id,
                                                                  const std::string& path);

// ---- destination checks --------------------------------------------------------------------

// Input "unsupported destination name {quoted}" for a name some supported system cannot hold.
Result<void, LibraryError> validate_destination_name(std::string_view name);

// True when git manages `folder` (relative to the root), or when that cannot be ruled out.
bool folder_in_git_checkout(const platform::RootHandle& root, std::string_view folder);

// The identity text parses and names the same witness; "-" never matches.
bool path_identity_matches(const platform::FileIdentity& identity, std::string_view text);

// A path text in a form that compares equal for names a case-insensitive, normalising file
// system would treat as one: NFC, and with ignore-case the full Unicode lower case. Text that
// is not valid UTF-8 stays as it is.
enum class NameCase { Exact, Ignore };
std::string name_fold(std::string_view text, NameCase name_case);
bool names_equal(std::string_view a, std::string_view b, NameCase name_case);

}  // namespace kestrom::core
