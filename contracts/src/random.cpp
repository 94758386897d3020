/*
 * Supplies random bytes from the kernel and builds ids in the UUID version 4 layout from them.
 * new_random_id takes its source as an argument, so another RandomSource can stand in for the
 * shared system one.
 */
#include "kestrom/contracts/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrom::contracts {

namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // May return fewer bytes than asked for, or be interrupted by a signal; the loop carries on
      // from done until the span is full.
      ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Falling back to a predictable source would make every id guessable; stop instead.
        std::fprintf(stderr, "kestrom: the system random source failed: %s\n",
                     std::strerror(errno));
        std::abort();
      }
      done += static_cast<std::size_t>(got);
    }
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

std::string new_random_id(RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  // Sets the version to 4 and, below, the variant bits to 10: 0xff becomes 0x4f here and 0xbf
  // there.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::string new_random_id() { return new_random_id(system_random()); }

}  // namespace kestrom::contracts
