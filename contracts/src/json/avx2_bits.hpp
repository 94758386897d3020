// The AVX2 classification of 32-byte halves of a block, shared by the strict gate's indexed
// reading and the record reader's structural index. Only code that has asked the processor
// (`strict_index::available()`) runs these.
#pragma once

#include <cstdint>

// GCC and Clang alone: the reading names instruction sets and inlining by their attributes.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KESTROM_STRICT_INDEX 1
#include <immintrin.h>
// The indexed reading's own instruction sets; it runs only where the processor says it has them.
#define KESTROM_STRICT_INDEX_TARGET __attribute__((target("avx2,pclmul")))
#else
#define KESTROM_STRICT_INDEX 0
#endif

#if KESTROM_STRICT_INDEX

namespace kestrom::contracts::json::avx2_bits {

KESTROM_STRICT_INDEX_TARGET inline std::uint64_t bits_of(__m256i lo, __m256i hi) {
  const auto a = static_cast<std::uint32_t>(_mm256_movemask_epi8(lo));
  const auto b = static_cast<std::uint32_t>(_mm256_movemask_epi8(hi));
  return a | (std::uint64_t{b} << 32);
}

KESTROM_STRICT_INDEX_TARGET inline __m256i bytes_equal(__m256i x, char c) {
  return _mm256_cmpeq_epi8(x, _mm256_set1_epi8(c));
}

// The kinds of byte `structural_or_space` tells apart, one bit each.
inline constexpr char kComma = 0x01, kColon = 0x02, kBracket = 0x04, kBlank = 0x08,
                      kTabOrNewline = 0x10;

// Each byte of `x` as 0 (neither), 1 to 7 (a brace, bracket, colon or comma) or 8 and up
// (whitespace), one of the kinds above: one table looked up by the low half of the byte and one
// by the high half, whose entries share a bit only for those bytes.
KESTROM_STRICT_INDEX_TARGET inline __m256i structural_or_space(__m256i x) {
  const __m256i by_low = _mm256_setr_epi8(
      kBlank, 0, 0, 0, 0, 0, 0, 0, 0, kTabOrNewline, kColon | kTabOrNewline, kBracket, kComma,
      kBracket | kTabOrNewline, 0, 0, kBlank, 0, 0, 0, 0, 0, 0, 0, 0, kTabOrNewline,
      kColon | kTabOrNewline, kBracket, kComma, kBracket | kTabOrNewline, 0, 0);
  const __m256i by_high = _mm256_setr_epi8(
      kTabOrNewline, 0, kComma | kBlank, kColon, 0, kBracket, 0, kBracket, 0, 0, 0, 0, 0, 0, 0, 0,
      kTabOrNewline, 0, kComma | kBlank, kColon, 0, kBracket, 0, kBracket, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_shuffle_epi8(by_low, _mm256_and_si256(x, nibble));
  const __m256i high =
      _mm256_shuffle_epi8(by_high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
  return _mm256_and_si256(low, high);
}

// The bytes of `x` below 0x20.
KESTROM_STRICT_INDEX_TARGET inline __m256i control_bytes(__m256i x) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(0x1F)), x);
}

// Bit i is the parity of the set bits 0..i.
KESTROM_STRICT_INDEX_TARGET inline std::uint64_t prefix_parity(std::uint64_t bits) {
  const __m128i v = _mm_set_epi64x(0, static_cast<long long>(bits));
  return static_cast<std::uint64_t>(
      _mm_cvtsi128_si64(_mm_clmulepi64_si128(v, _mm_set1_epi8(-1), 0)));
}

}  // namespace kestrom::contracts::json::avx2_bits

#endif
