#include "kestrom/host/frames.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "protocol/texts.hpp"

namespace kestrom::host {
namespace json = contracts::json;
namespace texts = protocol_texts;

namespace {

// Methods whose parameters or results hold a passphrase or a token.
constexpr std::array kSecretMethods = {
    std::string_view("github.token.set"),
    std::string_view("vault.reset"),
    std::string_view("vault.select"),
    std::string_view("vault.unlock"),
};

// Zeroes a buffer when it goes out of scope, on every path.
class ZeroOnExit {
 public:
  explicit ZeroOnExit(std::string& bytes) : bytes_(bytes) {}
  ~ZeroOnExit() {
    secure_zero_bytes(bytes_.data(), bytes_.size());
    if (const auto probe = detail::frame_release_probe) probe(bytes_);
  }
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;

 private:
  std::string& bytes_;
};

}  // namespace

namespace detail {
FrameReleaseProbe frame_release_probe = nullptr;
}  // namespace detail

void secure_zero_bytes(char* data, std::size_t size) {
#if defined(__GNUC__) || defined(__clang__)
  if (size == 0) return;
  std::memset(data, 0, size);
  // The stores are kept: the compiler must assume the barrier reads the zeroed bytes.
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  volatile char* p = data;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
#endif
}

bool method_carries_secret(std::string_view method) {
  for (const auto name : kSecretMethods) {
    if (name == method) return true;
  }
  return false;
}

Result<json::Value, StreamError> frame_read(PipeConnection& connection) {
  std::array<char, 4> header{};
  KESTROM_TRY(connection.stream().read_exact(header.data(), header.size()));
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(header[3])};
  // Compared before anything is allocated: a hostile length costs nothing, and its body stays
  // unread.
  if (length > kFrameLimit) {
    return unexpected(
        StreamError::of_kind(StreamErrorKind::InvalidData, std::string(texts::kFrameExceedsLimit)));
  }
  if (length == 0) {
    return unexpected(
        StreamError::of_kind(StreamErrorKind::InvalidData, std::string(texts::kFrameEmpty)));
  }
  std::string body(length, '\0');
  const ZeroOnExit zero_body(body);
  KESTROM_TRY(connection.stream().read_exact(body.data(), body.size()));
  auto parsed = json::value_from_json(body);
  if (!parsed) {
    return unexpected(StreamError::of_kind(StreamErrorKind::InvalidData, parsed.error().display()));
  }
  return std::move(parsed).value();
}

Result<void, StreamError> frame_write_bytes(PipeConnection& connection, std::string_view body) {
  if (body.size() > kFrameLimit) {
    return unexpected(
        StreamError::of_kind(StreamErrorKind::InvalidInput, std::string(texts::kFrameTooLarge)));
  }
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::array<char, 4> header = {static_cast<char>(length >> 24),
                                      static_cast<char>(length >> 16),
                                      static_cast<char>(length >> 8), static_cast<char>(length)};
  KESTROM_TRY(connection.stream().write_all(std::string_view(header.data(), header.size())));
  return connection.stream().write_all(body);
}

Result<void, StreamError> frame_write_json(PipeConnection& connection, const json::Value& value) {
  const std::string body = json::to_json(value);
  return frame_write_bytes(connection, body);
}

Result<void, StreamError> frame_write_json_clearing(PipeConnection& connection,
                                                    const json::Value& value) {
  std::string body = json::to_json(value);
  const ZeroOnExit zero_body(body);
  return frame_write_bytes(connection, body);
}

}  // namespace kestrom::host
