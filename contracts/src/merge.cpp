/*
 * Merges two edited versions of a manifest against their common base, path by path, then gathers
 * the bytes of the result. merge_three_way returns conflicts, a validation error, or a merged
 * manifest with the list of paths taken from the remote side. That list tells
 * merge_assemble_bundle where each file's bytes come from, so the local bundle given there must be
 * the one whose manifest was merged. merge_path_changes is a separate comparison that only names
 * paths. Both comparisons share path indexes that point into the manifests passed in.
 */
#include "kestrom/contracts/merge.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

namespace kestrom::contracts {

namespace {

using Index = std::map<std::string_view, const WireEntry*>;

// Keys and values point into the manifest, so it must outlive the index and its file list must not
// change meanwhile. If a path occurs twice, emplace keeps the first entry.
Index index_by_path(const WireManifest& manifest) {
  Index index;
  for (const WireEntry& entry : manifest.files) index.emplace(entry.path, &entry);
  return index;
}

const WireEntry* find(const Index& index, std::string_view path) {
  const auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

// Absent entries are never the same as present ones; two absent entries are.
bool same(const WireEntry* a, const WireEntry* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// The union of the paths of the given indexes, in byte order (std::string_view compares as
// unsigned bytes).
std::set<std::string_view> union_of_paths(std::initializer_list<const Index*> indexes) {
  std::set<std::string_view> paths;
  for (const Index* index : indexes) {
    for (const auto& [path, entry] : *index) paths.insert(path);
  }
  return paths;
}

}  // namespace

MergeOutcome merge_three_way(const WireManifest& base, const WireManifest& local,
                             const WireManifest& remote) {
  const Index b_index = index_by_path(base);
  const Index l_index = index_by_path(local);
  const Index r_index = index_by_path(remote);

  WireManifest merged;
  std::vector<std::string> from_remote;
  std::vector<std::string> removed_by_remote;
  std::vector<std::string> conflicts;

  // The sorted walk leaves merged.files and the path lists in byte order, which the binary search
  // over from_remote in merge_assemble_bundle relies on.
  for (std::string_view path : union_of_paths({&b_index, &l_index, &r_index})) {
    const WireEntry* b = find(b_index, path);
    const WireEntry* l = find(l_index, path);
    const WireEntry* r = find(r_index, path);
    if (l != nullptr && r != nullptr) {
      if (same(l, r)) {
        merged.files.push_back(*l);  // the same change on both sides, or none
      } else if (b == nullptr) {
        conflicts.emplace_back(path);  // added on both sides, differently
      } else if (same(l, b)) {
        // Only the remote side changed the file, so its bytes must be fetched. Example: base and
        // local hold hash A, remote holds hash B, and the result is B.
        merged.files.push_back(*r);
        from_remote.emplace_back(path);
      } else if (same(r, b)) {
        merged.files.push_back(*l);
      } else {
        conflicts.emplace_back(path);
      }
    } else if (l != nullptr) {  // remote lacks it
      if (b == nullptr) {
        merged.files.push_back(*l);
      } else if (same(l, b)) {
        removed_by_remote.emplace_back(path);
      } else {
        conflicts.emplace_back(path);  // edited here, removed there
      }
    } else if (r != nullptr) {  // local lacks it
      if (b == nullptr) {
        merged.files.push_back(*r);
        from_remote.emplace_back(path);
      } else if (!same(r, b)) {
        conflicts.emplace_back(path);  // removed here, edited there
      }
      // Removed here and unchanged there: the removal wins.
    }
    // In the base only: removed on both sides.
  }

  // A single conflict gives up the whole merge, and the caller gets every conflicting path at
  // once.
  if (!conflicts.empty()) return MergeOutcome{MergeOutcome::Conflicts{std::move(conflicts)}};

  // Must run before merged is moved away. Order counts too: a remote manifest with the same
  // entries out of byte order compares as different.
  const bool equals_remote = merged.files == remote.files;
  // Two manifests that each pass can still fail once combined, for example when both sides add
  // files and the union has too many entries.
  auto validated = manifest_validate(std::move(merged));
  if (!validated) return MergeOutcome{MergeOutcome::Invalid{std::move(validated).error()}};
  return MergeOutcome{MergeOutcome::Merged{std::move(*validated), std::move(from_remote),
                                           std::move(removed_by_remote), equals_remote}};
}

Result<Bundle, MergeAssembleError> merge_assemble_bundle(
    const MergeOutcome::Merged& merged, const Bundle& local,
    const std::map<std::string, std::string>& fetched) {
  const auto& local_files = local.manifest().files();
  std::vector<std::string> bytes;
  bytes.reserve(merged.manifest.files().size());

  for (const WireEntry& entry : merged.manifest.files()) {
    if (std::binary_search(merged.from_remote.begin(), merged.from_remote.end(), entry.path)) {
      const auto it = fetched.find(entry.path);
      if (it == fetched.end()) {
        return unexpected(
            MergeAssembleError{MergeAssembleError::Kind::MissingFetched, std::nullopt, entry.path});
      }
      bytes.push_back(it->second);
      continue;
    }
    // Needs the local files sorted by path. The position found is also the index of the bytes,
    // since file_bytes() runs parallel to the manifest's files.
    const auto it = std::lower_bound(
        local_files.begin(), local_files.end(), entry.path,
        [](const WireEntry& candidate, const std::string& path) { return candidate.path < path; });
    if (it == local_files.end() || it->path != entry.path) {
      return unexpected(
          MergeAssembleError{MergeAssembleError::Kind::MissingLocal, std::nullopt, entry.path});
    }
    bytes.push_back(local.file_bytes()[static_cast<std::size_t>(it - local_files.begin())]);
  }

  // The bytes were pushed in the order of the manifest's entries, one for each, so the two lists
  // line up by index.
  auto bundle = bundle_assemble(merged.manifest, std::move(bytes));
  if (!bundle) {
    return unexpected(
        MergeAssembleError{MergeAssembleError::Kind::Bundle, std::move(bundle).error(), {}});
  }
  return std::move(*bundle);
}

std::vector<std::string> merge_path_changes(const WireManifest& from, const WireManifest& to,
                                            const WireManifest& current) {
  const Index x_index = index_by_path(from);
  const Index y_index = index_by_path(to);
  const Index z_index = index_by_path(current);

  std::vector<std::string> changed;
  for (std::string_view path : union_of_paths({&x_index, &y_index})) {
    const WireEntry* x = find(x_index, path);
    const WireEntry* y = find(y_index, path);
    const WireEntry* z = find(z_index, path);
    // Example: from holds hash A and to holds hash B. The path is listed while current holds A,
    // some third hash or nothing, and drops out once current holds B. A removal is listed only
    // while current still equals from, so a file edited since is left out.
    const bool keep = (y == nullptr) ? (x != nullptr && same(z, x))   // a removal not yet made
                                     : (!same(x, y) && !same(z, y));  // a change not yet held
    if (keep) changed.emplace_back(path);
  }
  return changed;
}

}  // namespace kestrom::contracts
