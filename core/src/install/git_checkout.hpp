// Whether git manages a folder: the repository that holds it tracks something at or below it.
// A dotfiles repository at the home folder therefore does not make every folder look managed.
#pragma once

#include <string>

namespace kestrom::core::detail {

// `absolute_folder` is a canonical absolute path. Any failure of the repository library, of
// canonicalisation or of text conversion answers true: when in doubt, leave the folder to git.
bool git_tracks_folder(const std::string& absolute_folder);

}  // namespace kestrom::core::detail
