// SHA-256 through libcrypto's SHA256_* functions rather than an EVP digest: the same code (the
// CPU's SHA instructions where it has them, chosen by OpenSSL's own CPU probe), without the
// provider machinery, which the program links statically and would otherwise pay for at every
// start, in relocations of tables it never uses. OpenSSL 3 marks these functions deprecated in
// favour of EVP; they stay part of its interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "kestrom/contracts/sha256.hpp"

#include <openssl/sha.h>

#include <cstdlib>

namespace kestrom::contracts {

namespace {
// These only fail on a null argument; nothing sensible can follow.
void require(int ok) {
  if (ok != 1) std::abort();
}
}  // namespace

struct Sha256::Impl {
  SHA256_CTX ctx;
  Impl() { require(SHA256_Init(&ctx)); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  require(SHA256_Update(&impl_->ctx, bytes.data(), bytes.size()));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  require(SHA256_Update(&impl_->ctx, bytes.data(), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::finish_bytes() {
  std::array<std::uint8_t, 32> out{};
  require(SHA256_Final(out.data(), &impl_->ctx));
  require(SHA256_Init(&impl_->ctx));
  return out;
}

std::string Sha256::finish_hex() { return sha256_hex_of_digest(finish_bytes()); }

std::string sha256_hex_of_digest(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  // Not OpenSSL's one-shot SHA256(), which goes through the EVP digest.
  SHA256_CTX ctx;
  require(SHA256_Init(&ctx));
  require(SHA256_Update(&ctx, bytes.data(), bytes.size()));
  require(SHA256_Final(digest.data(), &ctx));
  return sha256_hex_of_digest(digest);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kestrom::contracts
