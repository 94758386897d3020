// How many entries each array and object of a value will hold, found before the value is read.
//
// The record reader builds each container in its final room: knowing its number of entries
// when it opens, it takes exactly that room and reads every entry straight into it, with no
// entry moved afterwards. The counts come from one quick pass over the value's structural bytes
// (brackets, braces and commas outside strings), 64 bytes at a time. They are only hints: the
// pass checks nothing, and a container that turns out to hold more entries (text that is not
// well formed) grows as any vector does, so a wrong count costs time and never a result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/block_bits.hpp"
#include "json/scan.hpp"

namespace kestrom::contracts::json {

// With `text[begin]` an opening bracket or brace: sets `counts` to the number of entries of
// each container of that value, in the order they open (the value's own first), until the value
// closes or the text ends. The counting stops at a container nested deeper than `depth_limit`,
// which the reading refuses.
void entry_counts_find(std::string_view text, std::size_t begin, std::size_t depth_limit,
                       std::vector<std::uint32_t>& counts);

// The counting itself, fed the structural bytes outside strings one 64-byte block after the
// other, for `entry_counts_find` and for the reader's structural index.
class EntryCounter {
 public:
  // `p` is the text of the value, whose first byte opens it.
  EntryCounter(const char* p, std::size_t depth_limit, std::vector<std::uint32_t>& counts)
      : p_(p), deepest_(depth_limit < kDeepest ? depth_limit : kDeepest), counts_(counts) {
    counts_.clear();
  }
  // Counts the openings, closings and commas (outside strings) of the block at `offset`; false
  // once the value has closed, a closing came with nothing open, or a container nested deeper
  // than the limit (`too_deep`), when the counting is over.
  // `bits_set` counts the bits of a word (block_bits::bits_set, or the processor's instruction
  // where the caller runs with it).
  template <typename BitsSet>
  __attribute__((always_inline)) inline bool block_counted(std::size_t offset,
                                                           std::uint64_t openings,
                                                           std::uint64_t closings,
                                                           std::uint64_t commas, BitsSet bits_set) {
    // The commas of a stretch between two brackets belong to the container open there: they are
    // counted together, and only the brackets are taken one by one. The innermost container's
    // count is kept in `entries_` and stored when another opens inside it or it closes.
    for (std::uint64_t b = openings | closings; b != 0; b &= b - 1) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctzll(b));
      const std::uint64_t before = (std::uint64_t{1} << bit) - 1;
      entries_ += bits_set(commas & before);
      commas &= ~before;
      const std::size_t at = offset + bit;
      if ((openings >> bit) & 1) {
        if (depth_ == deepest_) {
          too_deep_ = true;
          open_count_stored();
          return false;
        }
        open_count_stored();
        open_[depth_++] = Open{counts_.size(), at};
        counts_.push_back(1);
        entries_ = 1;
      } else {
        if (depth_ == 0) return false;
        const Open closed = open_[--depth_];
        if (entries_ == 1 && only_space_between(closed.at + 1, at)) entries_ = 0;
        counts_[closed.slot] = static_cast<std::uint32_t>(entries_);
        if (depth_ == 0) return false;
        entries_ = counts_[open_[depth_ - 1].slot];
      }
    }
    entries_ += bits_set(commas);
    return true;
  }
  // Called where the text ends: the count in hand, of the innermost container still open, is
  // stored like the others.
  void text_ended() { open_count_stored(); }
  bool too_deep() const { return too_deep_; }

 private:
  // Stores the count in hand, of the innermost container still open.
  void open_count_stored() {
    if (depth_ > 0) counts_[open_[depth_ - 1].slot] = static_cast<std::uint32_t>(entries_);
  }
  static constexpr std::size_t kDeepest = 128;
  struct Open {
    std::size_t slot;
    std::size_t at;
  };
  bool only_space_between(std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; ++i) {
      if (!scan::is_space(p_[i])) return false;
    }
    return true;
  }

  const char* p_;
  std::size_t deepest_;
  std::vector<std::uint32_t>& counts_;
  std::array<Open, kDeepest> open_;
  std::size_t depth_ = 0;
  // Wider than a count, so that the compiler need not reload it after each store of a position.
  std::size_t entries_ = 0;
  bool too_deep_ = false;
};

}  // namespace kestrom::contracts::json
