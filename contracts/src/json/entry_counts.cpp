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

#include "json/scan.hpp"

namespace kestrom::contracts::json {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kDeepest = 128;

struct BlockBits {
  std::uint64_t quotes;
  std::uint64_t backslashes;
  // Opening and closing brackets and braces, and commas, inside strings or not.
  std::uint64_t openings;
  std::uint64_t closings;
  std::uint64_t commas;
};

#if defined(__SSE2__)
// A block in four registers.
struct Bytes64 {
  __m128i a, b, c, d;
};

// One bit per byte of `x`: set where it is `byte`.
inline std::uint64_t bits_where(const Bytes64& x, __m128i byte) {
  const auto bits = [byte](__m128i part) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(part, byte)))};
  };
  return bits(x.a) | (bits(x.b) << 16) | (bits(x.c) << 32) | (bits(x.d) << 48);
}
#endif

inline BlockBits block_bits(const char* block) {
  BlockBits bits{};
#if defined(__SSE2__)
  const auto* in = reinterpret_cast<const __m128i*>(block);
  const Bytes64 x{_mm_loadu_si128(in), _mm_loadu_si128(in + 1), _mm_loadu_si128(in + 2),
                  _mm_loadu_si128(in + 3)};
  // An opening bracket and brace differ in one bit (0x20), as do the closings.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const Bytes64 folded{_mm_or_si128(x.a, case_bit), _mm_or_si128(x.b, case_bit),
                       _mm_or_si128(x.c, case_bit), _mm_or_si128(x.d, case_bit)};
  bits.quotes = bits_where(x, _mm_set1_epi8('"'));
  bits.backslashes = bits_where(x, _mm_set1_epi8('\\'));
  bits.openings = bits_where(folded, _mm_set1_epi8('{'));
  bits.closings = bits_where(folded, _mm_set1_epi8('}'));
  bits.commas = bits_where(x, _mm_set1_epi8(','));
#else
  for (std::size_t i = 0; i < kBlock; ++i) {
    const char c = block[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '"') bits.quotes |= bit;
    if (c == '\\') bits.backslashes |= bit;
    if (c == '[' || c == '{') bits.openings |= bit;
    if (c == ']' || c == '}') bits.closings |= bit;
    if (c == ',') bits.commas |= bit;
  }
#endif
  return bits;
}

// Each bit the parity of the bits up to and including it.
inline std::uint64_t prefix_parity(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// The number of bits set, inline: the library's call costs more than the count, on processors
// whose instruction the build may not name.
inline std::uint32_t bits_set(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::uint32_t>((x * 0x0101010101010101u) >> 56);
}

inline bool only_space_between(const char* p, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!scan::is_space(p[i])) return false;
  }
  return true;
}

}  // namespace

void entry_counts_find(std::string_view text, std::size_t begin, std::size_t depth_limit,
                       std::vector<std::uint32_t>& counts) {
  counts.clear();
  struct Open {
    std::size_t slot;
    std::size_t at;
  };
  std::array<Open, kDeepest> open;
  const std::size_t deepest = std::min(depth_limit, kDeepest);
  std::size_t depth = 0;
  const char* const p = text.data() + begin;
  const std::size_t n = text.size() - begin;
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
    const BlockBits bits = block_bits(block);
    std::uint64_t escaped = escape_before ? 1 : 0;
    escape_before = false;
    for (std::uint64_t b = bits.backslashes & ~escaped; b != 0; b &= b - 1) {
      const unsigned at = static_cast<unsigned>(__builtin_ctzll(b));
      if (at == kBlock - 1) {
        escape_before = true;
        break;
      }
      // The escaped byte is no quote, and no backslash that escapes another.
      escaped |= std::uint64_t{2} << at;
      b &= ~(std::uint64_t{2} << at);
    }
    const std::uint64_t in_string = prefix_parity(bits.quotes & ~escaped) ^ in_string_before;
    in_string_before = static_cast<std::uint64_t>(static_cast<std::int64_t>(in_string) >> 63);
    const std::uint64_t openings = bits.openings & ~in_string;
    std::uint64_t commas = bits.commas & ~in_string;
    // The commas of a stretch between two brackets belong to the container open there: they are
    // counted together, and only the brackets are taken one by one.
    for (std::uint64_t b = (openings | bits.closings) & ~in_string; b != 0; b &= b - 1) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctzll(b));
      const std::uint64_t before = (std::uint64_t{1} << bit) - 1;
      if (depth > 0) {
        counts[open[depth - 1].slot] += bits_set(commas & before);
      }
      commas &= ~before;
      const std::size_t at = offset + bit;
      if ((openings >> bit) & 1) {
        if (depth == deepest) return;
        open[depth++] = Open{counts.size(), at};
        counts.push_back(1);
      } else {
        if (depth == 0) return;
        const Open closed = open[--depth];
        if (counts[closed.slot] == 1 && only_space_between(p, closed.at + 1, at)) {
          counts[closed.slot] = 0;
        }
        if (depth == 0) return;
      }
    }
    if (depth > 0) counts[open[depth - 1].slot] += bits_set(commas);
  }
}

}  // namespace kestrom::contracts::json
