// Random identifiers. Randomness is injected so tests can fix it; the system source is the default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kestrom::contracts {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole buffer or stops the process: an identifier must never be guessable.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's random source (getrandom). Never falls back to a weaker source.
RandomSource& system_random();

// A fresh version-4 UUID in lower-case hyphenated text (36 characters).
std::string new_random_id(RandomSource& random);
std::string new_random_id();

}  // namespace kestrom::contracts
