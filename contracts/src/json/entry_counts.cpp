// The entry counts of a value's containers, from its structural bytes.
//
// Each 64-byte block becomes one bit per byte for quotes, backslashes, openings, closings and
// commas. Backslashes are rare, so the byte each one escapes is found one by one; the bytes
// inside strings then follow from the unescaped quotes (each bit the parity of the quotes up to
// it). The structural bytes outside strings are taken in order with a stack of open containers.
#include "json/entry_counts.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "json/block_bits.hpp"
#include "json/scan.hpp"

namespace kestrom::contracts::json {

using block_bits::kBlock;

void entry_counts_find(std::string_view text, std::size_t begin, std::size_t depth_limit,
                       std::vector<std::uint32_t>& counts) {
  const char* const p = text.data() + begin;
  const std::size_t n = text.size() - begin;
  EntryCounter counter(p, depth_limit, counts);
  // Whether the block before ended inside a string, as all ones or none, and with a backslash
  // that escapes the next block's first byte.
  std::uint64_t in_string_before = 0;
  bool escape_before = false;
  char last_block[kBlock];
  for (std::size_t offset = 0; offset < n; offset += kBlock) {
    const char* block = p + offset;
    if (n - offset < kBlock) {
      // Spaces after the end change no count.
      std::memset(last_block, ' ', kBlock);
      std::memcpy(last_block, block, n - offset);
      block = last_block;
    }
    const block_bits::StringsAndBrackets bits = block_bits::strings_and_brackets(block);
    const std::uint64_t escaped = block_bits::escaped_bytes(bits.backslashes, escape_before);
    const std::uint64_t in_string =
        block_bits::prefix_parity(bits.quotes & ~escaped) ^ in_string_before;
    in_string_before = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
    if (!counter.block_counted(offset, bits.openings & ~in_string, bits.closings & ~in_string,
                               bits.commas & ~in_string, block_bits::bits_set)) {
      return;
    }
  }
  counter.text_ended();
}

}  // namespace kestrom::contracts::json
