// The structural index of a whole text, which the record reader walks instead of the bytes.
//
// One pass over the text, 64 bytes at a time, finds the position of every byte the reading
// stops at: brackets, braces, colons and commas outside strings, both quotes of every string,
// the backslash of every escape, and the first byte of every bare token (a number or a literal).
// The same pass checks what needs no grammar (no control byte in a string, no backslash outside
// one, UTF-8 throughout) and counts each container's entries (entry_counts.hpp). A text it does
// not index is left to the byte-by-byte reading, which gives every refusal its text and place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kestrom::contracts::json {

class StructuralIndex {
 public:
  // Indexes `text`, whose value the reading is to read whole, nested at most `depth_limit`
  // deep; false when the text holds what only the byte-by-byte reading may judge (then the
  // index and counts are unusable). `counts` gets the containers' entry counts in opening order.
  bool built(std::string_view text, std::size_t depth_limit, std::vector<std::uint32_t>& counts);

  const std::uint32_t* begin() const { return positions_.get(); }
  const std::uint32_t* end() const { return positions_.get() + size_; }
  // The room the index holds.
  std::size_t bytes() const { return capacity_ * sizeof(std::uint32_t); }

 private:
  struct Walk;
  bool blocks_indexed(Walk& walk);
  bool blocks_indexed_avx2(Walk& walk);
  // A block gives at most 64 positions, and the writing writes up to 3 past its last.
  static constexpr std::size_t kBlockRoom = 64 + 4;
  // The room of the smallest index.
  static constexpr std::size_t kLeastRoom = 4096;
  // Makes room for one more block's positions (and the few written past them).
  void room_for_a_block() {
    if (capacity_ - size_ < kBlockRoom)
      room_grown_to(std::max<std::size_t>(2 * capacity_, kLeastRoom));
  }
  // Room for `capacity` positions, keeping those written.
  void room_grown_to(std::size_t capacity);

  std::unique_ptr<std::uint32_t[]> positions_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kestrom::contracts::json
