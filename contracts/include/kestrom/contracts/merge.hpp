// Three-way merge of bundle file lists, on manifests alone: what a skill changed on this computer
// and on the hosted service, combined against the revision both started from.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::contracts {

// The result of merge_three_way. Every path list is in increasing byte order.
struct MergeOutcome {
  struct Merged {
    ValidatedManifest manifest;
    // Paths whose remote entry was taken and local did not already hold: their bytes must come
    // from the remote revision.
    std::vector<std::string> from_remote;
    // Paths dropped because remote removed them while local still held the base entry.
    std::vector<std::string> removed_by_remote;
    // The merged list is entry for entry the remote list.
    bool equals_remote = false;
  };
  struct Conflicts {
    std::vector<std::string> paths;
  };
  // No path conflicts, but the merged list breaks a rule that looks across paths (a case
  // collision, the totals, a lost root SKILL.md).
  struct Invalid {
    BundleError error;
  };

  std::variant<Merged, Conflicts, Invalid> value;

  const Merged* merged() const { return std::get_if<Merged>(&value); }
  const Conflicts* conflicts() const { return std::get_if<Conflicts>(&value); }
  const Invalid* invalid() const { return std::get_if<Invalid>(&value); }
};

MergeOutcome merge_three_way(const WireManifest& base, const WireManifest& local,
                             const WireManifest& remote);

// Why merge_assemble_bundle failed: bundle_assemble refused the bytes, a path of from_remote had
// no fetched bytes, or a merged path to keep from local is not in the local bundle.
struct MergeAssembleError {
  enum class Kind { Bundle, MissingFetched, MissingLocal };
  Kind kind = Kind::Bundle;
  std::optional<BundleError> bundle;  // for Kind::Bundle
  std::string path;                   // for MissingFetched and MissingLocal

  friend bool operator==(const MergeAssembleError&, const MergeAssembleError&) = default;
};

// Builds the merged bundle: bytes of from_remote paths from `fetched`, the others from `local`.
Result<Bundle, MergeAssembleError> merge_assemble_bundle(
    const MergeOutcome::Merged& merged, const Bundle& local,
    const std::map<std::string, std::string>& fetched);

// The paths that changed from `from` to `to` and that `current` does not yet reflect, in byte
// order; empty when current already holds every change.
std::vector<std::string> merge_path_changes(const WireManifest& from, const WireManifest& to,
                                            const WireManifest& current);

}  // namespace kestrom::contracts
