#include "kestrom/contracts/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace kestrom::contracts {

namespace {
// OpenSSL only fails here on allocation failure or a broken build; nothing sensible can follow.
void require(int ok) {
  if (ok != 1) std::abort();
}
}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    if (ctx == nullptr) std::abort();
    require(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  require(EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()));
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  require(EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::finish_bytes() {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(impl_->ctx, out.data(), &length));
  require(EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr));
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
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr));
  return sha256_hex_of_digest(digest);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kestrom::contracts
