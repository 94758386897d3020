// Frames: a 4-byte big-endian body length, then one JSON value of at most 1 MiB.
//
// A reader never holds more than one bounded frame, and every body it read is overwritten with
// zeros as soon as it is parsed (or a part's items copied out to be held), before its buffer is
// reused or freed. Writers of requests and
// replies that carry secrets use `frame_write_json_clearing`, which zeroes the serialised bytes as
// well.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/socket.hpp"

namespace kestrom::host {

using platform::StreamError;
using platform::StreamErrorKind;

inline constexpr std::size_t kFrameLimit = 1'048'576;
inline constexpr std::size_t kFrameHeaderBytes = 4;

// Writes `length` (at most the frame limit) as a frame's 4-byte big-endian header at `into`.
void frame_header_write(char* into, std::size_t length);

// The allocator of a frame's body buffer, which leaves the bytes it grows by unset: the read
// that follows writes each of them, and the frame's zeroing covers them whatever its outcome, so
// filling them with zeros first would only pass over a megabyte of fresh memory once more.
template <typename T>
class BodyBytesLeftUnset : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = BodyBytesLeftUnset<U>;
  };
  BodyBytesLeftUnset() noexcept = default;
  template <typename U>
  BodyBytesLeftUnset(const BodyBytesLeftUnset<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FrameBodyBuffer = std::vector<char, BodyBytesLeftUnset<char>>;

// One connected pipe: a stream and the read time-out it was given.
class PipeConnection {
 public:
  explicit PipeConnection(platform::SocketStream stream) : stream_(std::move(stream)) {}
  Result<void, StreamError> set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    return stream_.set_read_timeout(timeout);
  }
  platform::SocketStream& stream() { return stream_; }

  // The buffers of the frame code, kept for the connection's life so that a conversation of
  // large frames allocates them once: the body buffer of `frame_read` (zeroed after each frame,
  // at most the frame limit) and the reply writer's buffer for the frames it holds back until
  // the reply is measured. One reader and one writer may use them at once.
  FrameBodyBuffer& read_buffer() { return read_buffer_; }
  std::string& write_buffer() { return write_buffer_; }

 private:
  platform::SocketStream stream_;
  FrameBodyBuffer read_buffer_;
  std::string write_buffer_;
};

Result<contracts::json::Value, StreamError> frame_read(PipeConnection& connection);

// A part of a reply whose items were checked as they came and kept as their text, to be read
// only if they are needed: a view of a large snapshot may never look at some of its lists.
struct HeldPart {
  std::string list;
  std::string items;
};
using FrameOrHeldPart = std::variant<contracts::json::Value, HeldPart>;
// Reads one frame as `frame_read` does; a part of the reply numbered `id` to one of `lists`,
// in the form the host writes its parts, comes as a held part when its items read cleanly.
Result<FrameOrHeldPart, StreamError> frame_read_holding_parts(
    PipeConnection& connection, std::uint64_t id, std::span<const std::string_view> lists);
Result<void, StreamError> frame_write_json(PipeConnection& connection,
                                           const contracts::json::Value& value);
// For values that carry secrets (passphrases, tokens): the serialised bytes are zeroed after the
// write, whatever its outcome.
Result<void, StreamError> frame_write_json_clearing(PipeConnection& connection,
                                                    const contracts::json::Value& value);
Result<void, StreamError> frame_write_bytes(PipeConnection& connection, std::string_view body);
// A frame whose body is `pieces` one after the other, written from where they stand.
Result<void, StreamError> frame_write_pieces(PipeConnection& connection,
                                             std::span<const std::string_view> pieces);

// Request methods whose requests and replies carry secrets, and are written with
// `frame_write_json_clearing`.
bool method_carries_secret(std::string_view method);

// Overwrites every byte with zero through writes the compiler may not drop.
void secure_zero_bytes(char* data, std::size_t size);

namespace detail {
// Test seam: sees each frame buffer after it was zeroed and before it is freed.
using FrameReleaseProbe = void (*)(std::string_view bytes);
extern FrameReleaseProbe frame_release_probe;
}  // namespace detail

}  // namespace kestrom::host
