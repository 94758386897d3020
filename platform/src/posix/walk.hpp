// The one walk behind every whole-folder read: skill trees, folder listings and destination
// reviews. It visits each folder below a top folder once, in the order of a stack of pending
// folders (the last subfolder found is read next), and stands on descriptors: each folder is
// opened from its parent's descriptor, never by a path from the root, so the depth of a tree
// costs neither path text nor a descriptor per level.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::platform::detail {

// A folder the walk has opened and listed, as its visitor sees it.
struct WalkFolder {
  int fd;                     // the listed folder, readable; valid while its entries are visited
  const std::string& prefix;  // "" for the top folder, else its path below the top and a '/'
  const std::string& key;     // its digest key (empty unless the walk keeps keys)
};

// What the visitor wants done with an entry: passed over, or (a directory) read later.
enum class WalkVisit { Pass, Enter };
// Whether the walk builds each folder's digest key.
enum class WalkKeys { Dropped, Kept };

using WalkVisitor = std::function<Result<WalkVisit, PlatformError>(const WalkFolder&, ListEntry&)>;

// Walks the folder `top` below the root, visiting the entries of each folder in name-byte order.
// The first error of the visitor, of an open or of a listing ends the walk. A folder moved away
// while its subfolders wait is refused, never followed to where it went. Gives the identity of the
// top folder as the walk opened it, the folder whose entries it listed.
Result<FileIdentity, PlatformError> walk_folders(const RootHandle& root,
                                                 const std::vector<std::string>& top, WalkKeys keys,
                                                 const WalkVisitor& visit);

// The digest key of a child: the parent's key, the byte 0x2F when the parent is below the top,
// and the name as UTF-16LE units.
std::string digest_child_key(const std::string& parent_key, std::string_view name);

// Ascends `levels` folders from `fd` through "..", in pieces short enough for one path; the
// caller checks the identity of what it reaches. errno on failure.
Result<int, int> open_ancestor(int fd, std::size_t levels);

// Descriptors of waiting folders a walk keeps open; deeper waiting folders are reached again
// through ".." from below.
inline constexpr std::size_t kWalkOpenFolders = 16;

}  // namespace kestrom::platform::detail
