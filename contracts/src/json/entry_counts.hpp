// How many entries each array and object of a value will hold, found before the value is read.
//
// The record reader builds each container in its final room: knowing its number of entries
// when it opens, it takes exactly that room and reads every entry straight into it, with no
// entry moved afterwards. The counts come from one quick pass over the value's structural bytes
// (brackets, braces and commas outside strings), 64 bytes at a time. They are only hints: the
// pass checks nothing, and a container that turns out to hold more entries (text that is not
// well formed) grows as any vector does, so a wrong count costs time and never a result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrom::contracts::json {

// With `text[begin]` an opening bracket or brace: sets `counts` to the number of entries of
// each container of that value, in the order they open (the value's own first), until the value
// closes or the text ends. The counting stops at a container nested deeper than `depth_limit`,
// which the reading refuses.
void entry_counts_find(std::string_view text, std::size_t begin, std::size_t depth_limit,
                       std::vector<std::uint32_t>& counts);

}  // namespace kestrom::contracts::json
