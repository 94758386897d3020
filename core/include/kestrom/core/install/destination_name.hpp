// Names a destination folder may take, and how two path names compare.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrom::core {

// Nothing when every supported file system can hold `name` as a folder name; otherwise the
// message "unsupported destination name {quoted}". Windows' rules stay so a library remains
// usable on a Windows computer of the same account.
std::optional<std::string> destination_name_problem(std::string_view name);

bool name_is_utf8(std::string_view text);

// The name between double quotes with its special characters escaped, as messages show it.
std::string quoted_name(std::string_view name);

// A path text in a form that compares equal for names a case-insensitive, normalising file
// system would treat as one: NFC, and with `ignore_case` the full Unicode lower case. Text that
// is not valid UTF-8 stays as it is.
std::string name_fold(std::string_view text, bool ignore_case);
bool names_equal(std::string_view a, std::string_view b, bool ignore_case);

// One entry of a git index, as far as the checkout test cares.
struct GitIndexEntry {
  std::string path;  // '/'-separated, relative to the work tree
  bool sparse_directory = false;
};

// True when the index tracks something at or below `relative` (a folder relative to the work
// tree), or a sparse directory entry covers it. Whole components are compared.
bool index_tracks_folder(const std::vector<GitIndexEntry>& index, std::string_view relative,
                         bool ignore_case);

}  // namespace kestrom::core
