#include "kestrom/host/frames.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/reader.hpp"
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

namespace {

Result<json::Value, StreamError> frame_value_of(std::string_view body) {
  auto parsed = json::value_from_json(body);
  if (!parsed) {
    return unexpected(StreamError::of_kind(StreamErrorKind::InvalidData, parsed.error().display()));
  }
  return std::move(parsed).value();
}

// Reads the next frame's body and gives it to `read`, whose answer is the frame's; the body is
// zeroed once `read` returns.
template <typename T, typename Read>
Result<T, StreamError> frame_body_read(PipeConnection& connection, Read read) {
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
  return read(std::string_view(buffer.data(), length));
}

// The items of `body` when it is a part of reply `id` to one of `lists`, written as the host
// writes parts, {"id":1,"part":{"list":"a.b","items":[...]}}, and its items read cleanly where
// they stand; none otherwise, and the body is then read as any frame.
std::optional<HeldPart> part_held(std::string_view body, std::uint64_t id,
                                  std::span<const std::string_view> lists) {
  constexpr std::string_view kClose = "}}";
  if (lists.empty() || !body.ends_with(kClose)) return std::nullopt;
  std::string head = "{\"id\":" + std::to_string(id) + ",\"part\":{\"list\":";
  if (!body.starts_with(head)) return std::nullopt;
  const std::size_t named_at = head.size();
  for (const std::string_view list : lists) {
    head.resize(named_at);
    json::write_json_string(head, list);
    head += ",\"items\":";
    if (!body.starts_with(head)) continue;
    const std::string_view items =
        body.substr(head.size(), body.size() - head.size() - kClose.size());
    // Read where they stand: inside the frame's object and its part's.
    constexpr int kLevelsAroundItems = 2;
    if (!items.starts_with('[') ||
        !json::Reader(items).document_checked_indexed(kLevelsAroundItems)) {
      return std::nullopt;
    }
    return HeldPart{std::string(list), std::string(items)};
  }
  return std::nullopt;
}

}  // namespace

Result<json::Value, StreamError> frame_read(PipeConnection& connection) {
  return frame_body_read<json::Value>(connection, frame_value_of);
}

Result<FrameOrHeldPart, StreamError> frame_read_holding_parts(
    PipeConnection& connection, std::uint64_t id, std::span<const std::string_view> lists) {
  return frame_body_read<FrameOrHeldPart>(
      connection, [&](std::string_view body) -> Result<FrameOrHeldPart, StreamError> {
        if (auto held = part_held(body, id, lists)) return FrameOrHeldPart(std::move(*held));
        KESTROM_TRY_ASSIGN(json::Value frame, frame_value_of(body));
        return FrameOrHeldPart(std::move(frame));
      });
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
