// The watch plan: what the file-system watcher observes with its subfolders, what alone, and
// which missing folders and settings files call for a full rescan. Overlapping folders are
// watched once, from the outermost; a missing folder is watched through its nearest existing
// ancestor inside the library home, the home itself included (alone, without its subfolders), so
// no folder an agent reads can appear unseen. When that ancestor gains the next component the
// plan is built again and the deeper folder is watched instead. A link on the way to an agent's
// folder is watched by its name in its parent folder: the watch on its target cannot see the link
// re-pointed elsewhere.
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/resolution_memo.hpp"
#include "service/library_watch.hpp"

namespace kestrom::host {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  auto canonical = platform::canonical_path_of(path.native());
  if (!canonical) return std::nullopt;
  return fs::path(std::move(*canonical));
}

bool is_folder(const fs::path& path) { return platform::path_is_folder_following(path.native()); }
bool is_file(const fs::path& path) { return platform::path_is_file_following(path.native()); }

bool inside_any(const fs::path& path, const WatchPathSet& folders) {
  for (const auto& folder : folders) {
    if (watch_path_inside(path, folder)) return true;
  }
  return false;
}

// The links between the home and an agent path, each named by its parent's canonical form and its
// own name, which is how the watch of that parent reports it.
std::vector<fs::path> links_below_home(const fs::path& home, const fs::path& library_home,
                                       const fs::path& path) {
  fs::path relative;
  for (const fs::path* base : {&library_home, &home}) {
    if (watch_path_inside(path, *base)) {
      relative = path.lexically_relative(*base);
      break;
    }
  }
  std::vector<fs::path> links;
  fs::path at = home;
  for (const fs::path& component : relative) {
    if (component.empty() || component == ".") continue;
    if (component == "..") return links;
    const fs::path next = at / component;
    if (platform::path_is_link(next.native())) {
      links.push_back(watch_path_canonical(at) / component);
    }
    at = next;
  }
  return links;
}

}  // namespace

std::vector<fs::path> snapshot_skill_folders(const LibrarySnapshot& snapshot) {
  std::vector<fs::path> folders;
  folders.reserve(snapshot.skills.size());
  for (const auto& skill : snapshot.skills) folders.emplace_back(skill.folder);
  return folders;
}

bool watch_path_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator gives an empty last component; it asks nothing of the path.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

fs::path watch_path_canonical(const fs::path& path) {
  if (auto canonical = canonical_or_none(path)) return *canonical;
  std::vector<fs::path> missing;
  fs::path at = path;
  while (at.has_filename() && at.has_parent_path() && at.parent_path() != at) {
    missing.push_back(at.filename());
    at = at.parent_path();
    if (auto canonical = canonical_or_none(at)) {
      fs::path out = *canonical;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out;
    }
  }
  return path;
}

fs::path watch_entry_canonical(const fs::path& path) {
  if (!path.has_filename() || !path.has_parent_path()) return watch_path_canonical(path);
  return watch_path_canonical(path.parent_path()) / path.filename();
}

std::optional<fs::path> nearest_watchable_ancestor(const fs::path& home, const fs::path& path) {
  for (fs::path at = path.parent_path(); !at.empty(); at = at.parent_path()) {
    if (is_folder(at)) {
      // Folders outside the home are not ours to watch.
      if (!watch_path_inside(at, home)) return std::nullopt;
      return at;
    }
    if (at.parent_path() == at) break;
  }
  return std::nullopt;
}

WatchPlan watch_plan_build(const fs::path& library_home, const std::vector<fs::path>& agent_paths,
                           const std::vector<fs::path>& settings_files,
                           std::vector<fs::path> skill_folders) {
  // The plan changes nothing it examines: each folder and link on the way of its thousands of
  // paths is examined once, not once for every path that passes it.
  const platform::ResolutionMemo resolutions;
  const fs::path home = canonical_or_none(library_home).value_or(library_home);
  WatchPlan plan;
  WatchPathSet candidates;
  for (const fs::path& path : agent_paths) {
    for (fs::path& link : links_below_home(home, library_home, path)) {
      if (watch_path_inside(link.parent_path(), home)) {
        plan.non_recursive_folders.insert(link.parent_path());
      }
      plan.interest_paths.insert(std::move(link));
    }
    if (auto canonical = canonical_or_none(path); canonical && is_folder(*canonical)) {
      candidates.insert(*canonical);
      continue;
    }
    const fs::path missing = watch_path_canonical(path);
    if (auto ancestor = nearest_watchable_ancestor(home, missing)) {
      plan.non_recursive_folders.insert(*ancestor);
    }
    plan.interest_paths.insert(missing);
  }
  // Moved, not copied: a library's thousands of folders are held once while the plan is made.
  for (auto& folder : skill_folders) candidates.insert(std::move(folder));
  // In component order a folder comes before the folders inside it.
  for (const fs::path& candidate : candidates) {
    if (inside_any(candidate, plan.recursive_roots)) continue;
    std::erase_if(plan.recursive_roots,
                  [&](const fs::path& root) { return watch_path_inside(root, candidate); });
    plan.recursive_roots.insert(candidate);
  }
  for (const fs::path& file : settings_files) {
    const fs::path d = watch_path_canonical(file);
    if (inside_any(d, plan.recursive_roots)) continue;
    if (is_file(d)) {
      if (d.has_parent_path()) plan.non_recursive_folders.insert(d.parent_path());
    } else if (auto ancestor = nearest_watchable_ancestor(home, d)) {
      plan.non_recursive_folders.insert(*ancestor);
    }
    plan.interest_paths.insert(d);
  }
  std::erase_if(plan.non_recursive_folders,
                [&](const fs::path& folder) { return inside_any(folder, plan.recursive_roots); });
  return plan;
}

}  // namespace kestrom::host
