// Shared pieces of the host tests: connected pipe pairs and raw frame bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/host/frames.hpp"

namespace kestrom::host::testing {

struct PipePair {
  PipeConnection host;
  PipeConnection client;
};

inline PipePair pipe_pair() {
  auto pair = platform::SocketStream::connected_pair();
  EXPECT_TRUE(pair.has_value());
  return PipePair{PipeConnection(std::move(pair->first)), PipeConnection(std::move(pair->second))};
}

// Gives the length as four bytes, highest first: 258 becomes 0, 0, 1, 2. The braces build the
// string from single characters, so zero bytes are kept and do not end it.
inline std::string frame_header(std::uint32_t length) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
}

// A failed ASSERT leaves only this function, not the test that called it; it also requires the
// function to return void.
inline void raw_write(PipeConnection& connection, std::string_view bytes) {
  ASSERT_TRUE(connection.stream().write_all(bytes).has_value());
}

// The header always states the true body size. For a frame whose length is wrong or whose body is
// cut, send frame_header and the bytes through raw_write.
inline void raw_frame_write(PipeConnection& connection, std::string_view body) {
  raw_write(connection, frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body));
}

// Reads one frame and gives its body text exactly as it came.
inline std::string raw_frame_read(PipeConnection& connection) {
  std::string header(4, '\0');
  // Failures come back as marker texts: "<closed>" when no full header arrives, "<short>" when the
  // body ends before its stated length.
  if (!connection.stream().read_exact(header.data(), 4)) return "<closed>";
  // Through unsigned char, because a byte of 0x80 or more would be negative where char is signed.
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(header[3])};
  std::string body(length, '\0');
  if (!connection.stream().read_exact(body.data(), length)) return "<short>";
  return body;
}

// Text that does not parse fails the test but still returns a default Value, so the test runs on.
inline contracts::json::Value json_of(std::string_view text) {
  auto value = contracts::json::value_from_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : contracts::json::Value();
}

inline std::string json_text(const contracts::json::Value& value) {
  return contracts::json::to_json(value);
}

}  // namespace kestrom::host::testing
