// The reader's structural index, built 64 bytes at a time.
//
// Each block becomes one bit per byte for quotes, backslashes, brackets and braces, colons,
// commas, whitespace, control bytes and bytes of 0x80 or more. The bytes that backslashes
// escape are found one by one (they are rare); the string bytes then follow from the unescaped
// quotes, each bit the parity of the quotes up to it. A bare token is whatever lies outside
// strings and is neither structural nor whitespace; only its first byte is indexed, and the walk
// checks that the token's grammar ends where the run of such bytes does.
#include "json/structural_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "json/avx2_bits.hpp"
#include "json/block_bits.hpp"
#include "json/entry_counts.hpp"
#include "json/scan.hpp"
#include "json/strict_index.hpp"

namespace kestrom::contracts::json {

namespace {

using block_bits::kBlock;

// The bytes of a block the index looks at: those the entry counts need, and colons,
// whitespace, control bytes and bytes of 0x80 or more.
struct BlockClasses : block_bits::StringsAndBrackets {
  std::uint64_t colons;
  std::uint64_t spaces;
  std::uint64_t control;
  std::uint64_t high;
};

inline BlockClasses block_classes(const char* block) {
  BlockClasses bits{block_bits::strings_and_brackets(block), 0, 0, 0, 0};
#if defined(__SSE2__)
  using block_bits::each;
  const block_bits::Bytes64 x = block_bits::bytes_loaded(block);
  bits.colons = block_bits::bits_where(x, _mm_set1_epi8(':'));
  bits.spaces = block_bits::bits_of(each(x, [](__m128i part) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(part, _mm_set1_epi8(' ')),
                                     _mm_cmpeq_epi8(part, _mm_set1_epi8('\t'))),
                        _mm_or_si128(_mm_cmpeq_epi8(part, _mm_set1_epi8('\n')),
                                     _mm_cmpeq_epi8(part, _mm_set1_epi8('\r'))));
  }));
  bits.control = block_bits::bits_of(each(x, [](__m128i part) {
    return _mm_cmpeq_epi8(_mm_min_epu8(part, _mm_set1_epi8(0x1F)), part);
  }));
  bits.high = block_bits::bits_of(x);
#else
  using block_bits::bits_where_each;
  bits.colons = bits_where_each(block, [](char c) { return c == ':'; });
  bits.spaces = bits_where_each(block, [](char c) { return scan::is_space(c); });
  bits.control =
      bits_where_each(block, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  bits.high = bits_where_each(block, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
#endif
  return bits;
}

#if KESTROM_STRICT_INDEX
// The same with AVX2, a block in two halves: whitespace and the structural bytes by the strict
// gate's tables, the closing brackets and braces by the bit (0x04) that sets them apart from the
// openings.
KESTROM_STRICT_INDEX_TARGET inline BlockClasses block_classes_avx2(const char* block) {
  using avx2_bits::bits_of;
  using avx2_bits::bytes_equal;
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  const __m256i kinds_lo = avx2_bits::structural_or_space(lo);
  const __m256i kinds_hi = avx2_bits::structural_or_space(hi);
  const auto kind_bits = [&](char kind) __attribute__((always_inline, target("avx2"))) {
    const __m256i k = _mm256_set1_epi8(kind);
    return bits_of(_mm256_cmpeq_epi8(kinds_lo, k), _mm256_cmpeq_epi8(kinds_hi, k));
  };
  BlockClasses bits{};
  bits.quotes = bits_of(bytes_equal(lo, '"'), bytes_equal(hi, '"'));
  bits.commas = kind_bits(avx2_bits::kComma);
  const std::uint64_t brackets = kind_bits(avx2_bits::kBracket);
  // Bit 2 of each byte moved up to the bit the mask takes.
  const std::uint64_t bit_2 = bits_of(_mm256_slli_epi16(lo, 5), _mm256_slli_epi16(hi, 5));
  bits.openings = brackets & ~bit_2;
  bits.closings = brackets & bit_2;
  const std::uint64_t structural_or_space =
      bits_of(_mm256_cmpgt_epi8(kinds_lo, _mm256_setzero_si256()),
              _mm256_cmpgt_epi8(kinds_hi, _mm256_setzero_si256()));
  const __m256i seven = _mm256_set1_epi8(7);
  bits.spaces = bits_of(_mm256_cmpgt_epi8(kinds_lo, seven), _mm256_cmpgt_epi8(kinds_hi, seven));
  bits.colons = structural_or_space & ~bits.spaces & ~(brackets | bits.commas);
  // Backslashes, control bytes and bytes of 0x80 or more are rare: one look tells whether the
  // block has any.
  const __m256i backslashes_lo = bytes_equal(lo, '\\');
  const __m256i backslashes_hi = bytes_equal(hi, '\\');
  const __m256i control_lo = avx2_bits::control_bytes(lo);
  const __m256i control_hi = avx2_bits::control_bytes(hi);
  const __m256i rare =
      _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(backslashes_lo, backslashes_hi),
                                      _mm256_or_si256(control_lo, control_hi)),
                      _mm256_or_si256(lo, hi));
  if (_mm256_movemask_epi8(rare) != 0) {
    bits.backslashes = bits_of(backslashes_lo, backslashes_hi);
    bits.control = bits_of(control_lo, control_hi);
    bits.high = bits_of(lo, hi);
  }
  return bits;
}
#endif

// Whether the UTF-8 sequences that start at the `high` bytes of the block at `base` are whole
// and shortest forms, reading on past the block for the last one's continuation bytes.
// `checked` is where the sequences checked so far end.
bool block_utf8_checked(const char* p, std::size_t n, std::size_t base, std::uint64_t high,
                        std::size_t& checked) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  std::size_t at = std::max(checked, base);
  while (at - base < kBlock) {
    const std::uint64_t ahead = high & (~std::uint64_t{0} << (at - base));
    if (ahead == 0) break;
    at = base + static_cast<std::size_t>(std::countr_zero(ahead));
    const std::size_t len = scan::utf8_sequence_length(s + at, n - at);
    if (len == 0) return false;
    at += len;
  }
  checked = at;
  return true;
}

}  // namespace

void StructuralIndex::room_grown_to(std::size_t capacity) {
  auto grown = std::make_unique_for_overwrite<std::uint32_t[]>(capacity);
  if (size_ > 0) std::memcpy(grown.get(), positions_.get(), size_ * sizeof(std::uint32_t));
  positions_ = std::move(grown);
  capacity_ = capacity;
}

// What one block carries into the next while the index is built.
struct StructuralIndex::Walk {
  Walk(const char* text, std::size_t size, std::size_t depth_limit,
       std::vector<std::uint32_t>& counts)
      : p(text), n(size), counter(text, depth_limit, counts) {}

  // Indexes the block at `offset` from its classes; false when it holds what only the
  // byte-by-byte reading may judge.
  // `bits_set` counts the bits of a word and `prefix_parity` gives each bit the parity of the
  // bits up to it: portable forms, or the processor's instructions where the caller runs with
  // them.
  template <typename BitsSet, typename PrefixParity>
  __attribute__((always_inline)) inline bool block_indexed(StructuralIndex& index,
                                                           const BlockClasses& bits,
                                                           std::size_t offset, BitsSet bits_set,
                                                           PrefixParity prefix_parity) {
    const std::uint64_t escaped = block_bits::escaped_bytes(bits.backslashes, escape_before);
    const std::uint64_t quotes = bits.quotes & ~escaped;
    // The opening quote and the bytes after it, up to the closing quote.
    const std::uint64_t inside = prefix_parity(quotes) ^ in_string_before;
    in_string_before = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    const std::uint64_t strings = inside | quotes;
    // A control byte in a string or a backslash outside one is refused by the exact reading,
    // which says so; so is a UTF-8 sequence that is not whole.
    if (((bits.control & inside) | (bits.backslashes & ~inside)) != 0 ||
        (bits.high != 0 && !block_utf8_checked(p, n, offset, bits.high, utf8_checked))) {
      return false;
    }
    const std::uint64_t structural = bits.openings | bits.closings | bits.commas | bits.colons;
    const std::uint64_t token = ~(strings | structural | bits.spaces);
    const std::uint64_t token_starts = token & ~((token << 1) | in_token_before);
    in_token_before = token >> 63;
    if (counting) {
      counting = counter.block_counted(offset, bits.openings & ~strings, bits.closings & ~strings,
                                       bits.commas & ~strings, bits_set);
      if (counter.too_deep()) return false;
    }
    std::uint64_t found =
        (structural & ~strings) | quotes | (bits.backslashes & ~escaped) | token_starts;
    index.room_for_a_block();
    std::uint32_t* out = index.positions_.get() + index.size_;
    const auto base = static_cast<std::uint32_t>(offset);
    const std::uint32_t count = bits_set(found);
    // Four at a time, whatever the count: the loop's end is then easy to guess. Past the last
    // position the words written are never read.
    const auto next_written = [&](std::uint32_t i) __attribute__((always_inline)) {
      out[i] = base + static_cast<std::uint32_t>(std::countr_zero(found));
      found &= found - 1;
    };
    for (std::uint32_t i = 0; i < count; i += 4) {
      next_written(i);
      next_written(i + 1);
      next_written(i + 2);
      next_written(i + 3);
    }
    index.size_ += count;
    return true;
  }
  // The text ends here: the counts of the containers still open are stored, and a string still
  // open is refused.
  bool text_ended_outside_a_string() {
    if (counting) counter.text_ended();
    return in_string_before == 0;
  }

  const char* p;
  std::size_t n;
  EntryCounter counter;
  bool counting = true;
  // Whether the block before ended inside a string (all ones or none), with a backslash that
  // escapes the next block's first byte, or inside a bare token.
  std::uint64_t in_string_before = 0;
  bool escape_before = false;
  std::uint64_t in_token_before = 0;
  std::size_t utf8_checked = 0;
};

// The blocks of the text in turn, the last one read from a copy filled out with spaces, which
// index nothing.
#define KESTROM_STRUCTURAL_BLOCKS(classify, ...)                                        \
  char last_block[kBlock];                                                              \
  for (std::size_t offset = 0; offset < walk.n; offset += kBlock) {                     \
    const char* block = walk.p + offset;                                                \
    if (walk.n - offset < kBlock) {                                                     \
      std::memset(last_block, ' ', kBlock);                                             \
      std::memcpy(last_block, block, walk.n - offset);                                  \
      block = last_block;                                                               \
    }                                                                                   \
    if (!walk.block_indexed(*this, classify(block), offset, __VA_ARGS__)) return false; \
  }                                                                                     \
  return walk.text_ended_outside_a_string();

bool StructuralIndex::blocks_indexed(Walk& walk) {
  KESTROM_STRUCTURAL_BLOCKS(block_classes, block_bits::bits_set, block_bits::prefix_parity)
}
#if KESTROM_STRICT_INDEX
// With the processor's bit count, carry-less multiply and trailing-zero count as well, which
// every processor with AVX2 has: a position is then written with no test for an empty word.
__attribute__((target("avx2,pclmul,popcnt,bmi"))) bool StructuralIndex::blocks_indexed_avx2(
    Walk& walk) {
  const auto bits_set = [](std::uint64_t x) __attribute__((always_inline)) {
    return static_cast<std::uint32_t>(__builtin_popcountll(x));
  };
  // Not forced inline: the walk's block is inlined here first, and the multiply with it.
  const auto prefix_parity = [](std::uint64_t x) __attribute__((target("avx2,pclmul,popcnt"))) {
    return avx2_bits::prefix_parity(x);
  };
  KESTROM_STRUCTURAL_BLOCKS(block_classes_avx2, bits_set, prefix_parity)
}
#endif
#undef KESTROM_STRUCTURAL_BLOCKS

bool StructuralIndex::built(std::string_view text, std::size_t depth_limit,
                            std::vector<std::uint32_t>& counts) {
  size_ = 0;
  counts.clear();
  if (text.size() >= UINT32_MAX) return false;
  // Room for a position in every fourth byte, more than records hold (a status snapshot has one
  // in every fifth), made at once: grown by doubling alone, the index of a reply of a megabyte
  // was copied into a larger one six times over as it was built.
  const std::size_t expected = std::max<std::size_t>(text.size() / 4 + kBlockRoom, kLeastRoom);
  if (capacity_ < expected) room_grown_to(expected);
  Walk walk(text.data(), text.size(), depth_limit, counts);
#if KESTROM_STRICT_INDEX
  if (strict_index::available() && strict_index::bit_counting_available()) {
    return blocks_indexed_avx2(walk);
  }
#endif
  return blocks_indexed(walk);
}

}  // namespace kestrom::contracts::json
