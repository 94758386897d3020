// The pure rules behind the destination checks: which names a destination folder may take, how
// messages quote a name, and which folders a git index tracks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/core/install.hpp"

namespace kestrom::core::detail {

// Nothing when every supported file system can hold `name` as a folder name; otherwise the
// message "unsupported destination name {quoted}". A name that is not valid UTF-8 is refused
// too: it could not be stored as text or shown. Windows' rules stay so a library remains
// usable on a Windows computer of the same account.
std::optional<std::string> destination_name_problem(std::string_view name);

// The name between double quotes with its special characters escaped, as messages show it.
std::string quoted_name(std::string_view name);

// One entry of a git index, as far as the checkout test cares.
struct GitIndexEntry {
  std::string path;  // '/'-separated, relative to the work tree
  bool sparse_directory = false;
};

// True when the index tracks something at or below `relative` (a folder relative to the work
// tree), or a sparse directory entry covers it. Whole components are compared.
bool index_tracks_folder(const std::vector<GitIndexEntry>& index, std::string_view relative,
                         NameCase name_case);

}  // namespace kestrom::core::detail
