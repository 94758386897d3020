// Names compared a word at a time: the first eight bytes of a name as one number, in the order of
// the names' byte order, so that most comparisons of two names need no call to compare bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kestrom::contracts::json {

// The bytes at `p` as a big-endian number.
template <typename Word>
inline Word big_endian_word(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) {
#if defined(__GNUC__) || defined(__clang__)
    if constexpr (sizeof word == 8) {
      word = __builtin_bswap64(word);
    } else {
      word = __builtin_bswap32(word);
    }
#else
    word = 0;
    for (std::size_t i = 0; i < sizeof word; ++i)
      word = word << 8 | static_cast<unsigned char>(p[i]);
#endif
  }
  return word;
}

// The first eight bytes of a name as a big-endian number, zeros after a shorter name: numbers
// in the order of the names' byte order, up to names that agree in those bytes.
[[gnu::always_inline]] inline std::uint64_t name_prefix(std::string_view name) {
  const char* const p = name.data();
  const std::size_t n = name.size();
  if (n >= 8) return big_endian_word<std::uint64_t>(p);
  if (n >= 4) {
    // The first four bytes and the last four, which overlap: each byte lands in its place.
    return std::uint64_t{big_endian_word<std::uint32_t>(p)} << 32 |
           std::uint64_t{big_endian_word<std::uint32_t>(p + n - 4)} << (64 - 8 * n);
  }
  if (n == 0) return 0;
  // The first, the middle and the last byte cover a name of one to three bytes.
  const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
  return byte(0) << 56 | byte(n / 2) << (56 - 8 * (n / 2)) | byte(n - 1) << (64 - 8 * n);
}

// Whether `a` comes before `b` in byte order, `a_prefix` and `b_prefix` being their prefixes.
[[gnu::always_inline]] inline bool name_before_by_prefix(std::string_view a, std::uint64_t a_prefix,
                                                         std::string_view b,
                                                         std::uint64_t b_prefix) {
  if (a_prefix != b_prefix) return a_prefix < b_prefix;
  return a < b;
}

}  // namespace kestrom::contracts::json
