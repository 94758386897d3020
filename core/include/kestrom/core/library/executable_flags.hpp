// The logical executable flag of each file of a skill folder as it is read.
#pragma once

#include <vector>

#include "kestrom/core/library.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::detail {

// Whether a recorded row with the same path may give a file its flag when no row has its
// identity.
enum class PathMatches { NotAllowed, Allowed };

// One flag per file, in file order. POSIX files carry their own executable bit, so here the
// flag is the disk's, with the source "disk"; the recorded rows matter only where a file system
// has no such bit (see executable_flags_from_records).
std::vector<ResolvedFlag> executable_flags_resolve(const std::vector<platform::SkillFile>& files,
                                                   const std::vector<SkillFileRecord>& recorded,
                                                   PathMatches path_matches);

// Whether executable_flags_resolve looks at the recorded rows at all; a read that would fetch
// them only for it skips the fetch when it does not. Not here: POSIX files carry their own bit.
constexpr bool executable_flags_need_records() { return false; }

// The rule for file systems without an executable bit: the first recorded row whose identity
// text parses and equals the file's identity gives the flag ("identity"); else, when path matches
// are allowed, the first row with exactly the same path ("path"); else not executable
// ("default"). Never fails.
std::vector<ResolvedFlag> executable_flags_from_records(
    const std::vector<platform::SkillFile>& files, const std::vector<SkillFileRecord>& recorded,
    PathMatches path_matches);

}  // namespace kestrom::core::detail
