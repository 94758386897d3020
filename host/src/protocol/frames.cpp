#include "kestrom/host/frames.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "protocol/method_rows.hpp"
#include "protocol/texts.hpp"

namespace kestrom::host {
namespace json = contracts::json;
namespace texts = protocol_texts;

namespace {

// Zeroes a buffer when it goes out of scope, on every path.
class ZeroOnExit {
 public:
  ZeroOnExit(char* data, std::size_t size) : data_(data), size_(size) {}
  explicit ZeroOnExit(std::string& bytes) : ZeroOnExit(bytes.data(), bytes.size()) {}
  ~ZeroOnExit() {
    secure_zero_bytes(data_, size_);
    if (const auto probe = detail::frame_release_probe) probe(std::string_view(data_, size_));
  }
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;

 private:
  char* data_;
  std::size_t size_;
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
  const auto* row = methods::method_row(method);
  return row != nullptr && row->secret == methods::Secret::Yes;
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
  // The connection's buffer grows to the largest frame it has read and stays: every byte of it
  // is zero between frames. The bytes it grows by are left unset: the read writes them, and the
  // zeroing below covers them if it stops short.
  FrameBodyBuffer& buffer = connection.read_buffer();
  if (buffer.size() < length) buffer.resize(length);
  const ZeroOnExit zero_body(buffer.data(), length);
  KESTROM_TRY(connection.stream().read_exact(buffer.data(), length));
  auto parsed = json::value_from_json(std::string_view(buffer.data(), length));
  if (!parsed) {
    return unexpected(StreamError::of_kind(StreamErrorKind::InvalidData, parsed.error().display()));
  }
  return std::move(parsed).value();
}

void frame_header_write(char* into, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  into[0] = static_cast<char>(n >> 24);
  into[1] = static_cast<char>(n >> 16);
  into[2] = static_cast<char>(n >> 8);
  into[3] = static_cast<char>(n);
}

Result<void, StreamError> frame_write_bytes(PipeConnection& connection, std::string_view body) {
  const std::array<std::string_view, 1> pieces{body};
  return frame_write_pieces(connection, pieces);
}

Result<void, StreamError> frame_write_pieces(PipeConnection& connection,
                                             std::span<const std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  if (size > kFrameLimit) {
    return unexpected(
        StreamError::of_kind(StreamErrorKind::InvalidInput, std::string(texts::kFrameTooLarge)));
  }
  std::array<char, kFrameHeaderBytes> header{};
  frame_header_write(header.data(), size);
  std::vector<std::string_view> framed;
  framed.reserve(pieces.size() + 1);
  framed.emplace_back(header.data(), header.size());
  framed.insert(framed.end(), pieces.begin(), pieces.end());
  return connection.stream().write_all_gathered(framed);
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
