// SHA-256 digests rendered as 64 lower-case hexadecimal digits. Every digest of the system goes
// through here, so file, tree, journal and bundle digests compare byte for byte.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kestrom::contracts {

// One-shot digest of a byte string.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Renders 32 digest bytes as text, high half of each byte first.
std::string sha256_hex_of_digest(const std::array<std::uint8_t, 32>& digest);

// Streaming digest for data that arrives in pieces (files, trees).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  // Ends the digest; the object starts over afterwards.
  std::array<std::uint8_t, 32> finish_bytes();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrom::contracts
