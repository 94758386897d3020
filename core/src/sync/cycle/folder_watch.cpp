// What the reconcile hears of the mapped folders between two passes.
//
// Why a folder left unlooked at is as its last look found it:
//   1. A pass takes what was heard only after the watcher has handed over every change made
//      before it (settle): a change made before the take is in this pass's set, or was made
//      before the look that recorded the folder, which then saw it.
//   2. A change made after the take is heard into the next pass's set, however late in this pass
//      it comes, and a folder looked at in this pass after it is looked at again in the next.
//   3. A root is trusted only for looks made after its watch began (before the look, in the same
//      pass), and only from the next pass on; lost events, a failed settle and the periodic full
//      look move that start to the current pass, so no look made before them stands.
#include <algorithm>
#include <chrono>
#include <limits>

#include "kestrom/core/sync/cycle.hpp"

namespace kestrom::core {

namespace {

// How long a pass waits for the watcher to hand over what the system has queued.
constexpr std::chrono::milliseconds kSettleLongest{2000};
// A pass this long after the last full look looks at every folder, whatever was heard: a safety
// net for changes no watcher reports (a file system that does not, a mount over a folder).
constexpr std::int64_t kFullLookEveryMillis = 600'000;
constexpr std::uint64_t kNeverHeard = std::numeric_limits<std::uint64_t>::max();

}  // namespace

SyncFolderWatch::SyncFolderWatch(WatcherFactory factory) : factory_(std::move(factory)) {}

SyncFolderWatch::~SyncFolderWatch() {
  // The watcher's thread calls message_take: it ends before the sets it writes go.
  watcher_.reset();
}

void SyncFolderWatch::message_take(const platform::FileWatchMessage& message) {
  const std::lock_guard guard(heard_lock_);
  const auto* event = std::get_if<platform::FileWatchEvent>(&message);
  if (event == nullptr || event->rescan) {
    lost_ = true;
    return;
  }
  // Reads change nothing (the watcher does not ask for them on Linux).
  if (event->kind == platform::FileWatchKind::Access) return;
  for (const std::string& path : event->paths) heard_.insert(path);
}

void SyncFolderWatch::pass_begin(std::int64_t now_millis) {
  ++pass_;
  if (!watcher_ && !watcher_failed_ && factory_) {
    auto made =
        factory_([this](const platform::FileWatchMessage& message) { message_take(message); });
    if (made) {
      watcher_ = std::move(*made);
    } else {
      watcher_failed_ = true;
    }
  }
  // (1) Settled before the take.
  bool lost = watcher_ && !watcher_->settle(kSettleLongest);
  {
    const std::lock_guard guard(heard_lock_);
    taken_ = std::exchange(heard_, {});
    lost = std::exchange(lost_, false) || lost;
  }
  const bool full_look_due = !full_look_at_ || now_millis < *full_look_at_ ||
                             now_millis - *full_look_at_ >= kFullLookEveryMillis;
  if (full_look_due) full_look_at_ = now_millis;
  // (3)
  if (lost || full_look_due) {
    for (auto& [path, root] : roots_) {
      if (root.heard_from_pass != kNeverHeard) root.heard_from_pass = pass_;
    }
  }
}

bool SyncFolderWatch::heard_in_or_above(const std::string& root, std::string_view name) const {
  // Every path the checks below look for starts with the root's, and such paths stand together
  // in byte order from the first that is not less than it: with none heard there, as for nearly
  // every folder of a pass, no path is written out.
  const auto under_root = taken_.lower_bound(root);
  if (under_root == taken_.end() || !under_root->starts_with(root)) return false;
  std::string folder = root;
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  // The root itself, and each folder between it and the skill's folder.
  if (taken_.contains(root)) return true;
  for (std::size_t at = name.find('/'); at != std::string_view::npos; at = name.find('/', at + 1)) {
    if (taken_.contains(folder + std::string(name.substr(0, at)))) return true;
  }
  folder.append(name);
  if (taken_.contains(folder)) return true;
  // Below it: the first path after "folder/" in byte order starts with it when any does ("-"
  // sorts before "/", so a sibling "folder-b" lies before that point, not after).
  folder.push_back('/');
  const auto below = taken_.lower_bound(folder);
  return below != taken_.end() && below->starts_with(folder);
}

bool SyncFolderWatch::folder_unchanged_since(const platform::RootHandle& root,
                                             std::string_view name, std::uint64_t looked_in) {
  if (!watcher_) return false;
  const std::string& path = root.path();
  auto found = roots_.find(path);
  if (found == roots_.end() || !(found->second.identity == root.identity())) {
    // Another folder under the path: what its watch heard was of the one before.
    if (found != roots_.end()) {
      (void)watcher_->unwatch(path);
      roots_.erase(found);
    }
    if (watcher_->watch(path, platform::WatchDepth::Recursive)) {
      roots_.emplace(path, Root{root.identity(), pass_});
    } else {
      // Watched in part at most (the system's watch limit): never trusted, nor tried again in
      // every pass.
      (void)watcher_->unwatch(path);
      roots_.emplace(path, Root{root.identity(), kNeverHeard});
    }
    return false;
  }
  return folder_unchanged_in_watched_root(root, name, looked_in);
}

bool SyncFolderWatch::folder_unchanged_in_watched_root(const platform::RootHandle& root,
                                                       std::string_view name,
                                                       std::uint64_t looked_in) const {
  if (!watcher_) return false;
  const std::string& path = root.path();
  const auto found = roots_.find(path);
  if (found == roots_.end() || !(found->second.identity == root.identity())) return false;
  const Root& watched = found->second;
  if (watched.heard_from_pass >= pass_ || looked_in == 0 || looked_in < watched.heard_from_pass) {
    return false;
  }
  return !heard_in_or_above(path, name);
}

}  // namespace kestrom::core
