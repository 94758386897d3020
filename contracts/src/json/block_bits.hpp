// Bit-per-byte helpers for the passes that classify a text 64 bytes at a time (the entry
// counts and the reader's structural index).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrom::contracts::json::block_bits {

inline constexpr std::size_t kBlock = 64;

#if defined(__SSE2__)
// A block in four registers.
struct Bytes64 {
  __m128i a, b, c, d;
};

inline Bytes64 bytes_loaded(const char* block) {
  const auto* in = reinterpret_cast<const __m128i*>(block);
  return Bytes64{_mm_loadu_si128(in), _mm_loadu_si128(in + 1), _mm_loadu_si128(in + 2),
                 _mm_loadu_si128(in + 3)};
}

// One bit per byte: set where the byte's mask byte has its high bit.
inline std::uint64_t bits_of(const Bytes64& mask) {
  const auto bits = [](__m128i part) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(part))};
  };
  return bits(mask.a) | (bits(mask.b) << 16) | (bits(mask.c) << 32) | (bits(mask.d) << 48);
}

// `op` applied to each register of `x` (with `y`).
template <typename Op>
inline Bytes64 each(const Bytes64& x, Op op) {
  return Bytes64{op(x.a), op(x.b), op(x.c), op(x.d)};
}

// One bit per byte of `x`: set where it is `byte`.
inline std::uint64_t bits_where(const Bytes64& x, __m128i byte) {
  return bits_of(each(x, [byte](__m128i part) { return _mm_cmpeq_epi8(part, byte); }));
}
#endif

// Without SSE2: one bit per byte of the block, set where `is` holds for the byte.
template <typename Is>
inline std::uint64_t bits_where_each(const char* block, Is is) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    if (is(block[i])) bits |= std::uint64_t{1} << i;
  }
  return bits;
}

// The bytes of a block that the counting of entries looks at.
struct StringsAndBrackets {
  std::uint64_t quotes;
  std::uint64_t backslashes;
  // Opening and closing brackets and braces, and commas, inside strings or not.
  std::uint64_t openings;
  std::uint64_t closings;
  std::uint64_t commas;
};

inline StringsAndBrackets strings_and_brackets(const char* block) {
  StringsAndBrackets bits{};
#if defined(__SSE2__)
  const Bytes64 x = bytes_loaded(block);
  // An opening bracket and brace differ in one bit (0x20), as do the closings.
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const Bytes64 folded = each(x, [case_bit](__m128i part) { return _mm_or_si128(part, case_bit); });
  bits.quotes = bits_where(x, _mm_set1_epi8('"'));
  bits.backslashes = bits_where(x, _mm_set1_epi8('\\'));
  bits.openings = bits_where(folded, _mm_set1_epi8('{'));
  bits.closings = bits_where(folded, _mm_set1_epi8('}'));
  bits.commas = bits_where(x, _mm_set1_epi8(','));
#else
  bits.quotes = bits_where_each(block, [](char c) { return c == '"'; });
  bits.backslashes = bits_where_each(block, [](char c) { return c == '\\'; });
  bits.openings = bits_where_each(block, [](char c) { return c == '[' || c == '{'; });
  bits.closings = bits_where_each(block, [](char c) { return c == ']' || c == '}'; });
  bits.commas = bits_where_each(block, [](char c) { return c == ','; });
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

// The bytes that the backslashes of a block escape, given whether the block before escapes
// this one's first byte (`escape_before`, set again for the next block). Backslashes are rare,
// so each is taken one by one: the byte it escapes is no quote, and no backslash that escapes
// another.
inline std::uint64_t escaped_bytes(std::uint64_t backslashes, bool& escape_before) {
  std::uint64_t escaped = escape_before ? 1 : 0;
  escape_before = false;
  for (std::uint64_t b = backslashes & ~escaped; b != 0; b &= b - 1) {
    const unsigned at = static_cast<unsigned>(__builtin_ctzll(b));
    if (at == kBlock - 1) {
      escape_before = true;
      break;
    }
    escaped |= std::uint64_t{2} << at;
    b &= ~(std::uint64_t{2} << at);
  }
  return escaped;
}

}  // namespace kestrom::contracts::json::block_bits
