// The desktop's side of the host protocol: length-prefixed JSON frames under a read deadline, the
// hello and the check of the welcome, and calls whose replies may come in parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine_error.hpp"
#include "core/json.hpp"
#include "core/os.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop {

// Both directions: at most this many bytes after the 4-byte length, this many included.
inline constexpr std::size_t kFrameLimit = 1048576;
// One call's reply, its parts and its final frame together: the host caps what it reads of a
// request, the desktop what it reads of a reply, so a host that never ends one cannot grow the
// desktop without end. Sixteen frames' worth, several times the list of a library of thousands.
inline constexpr std::size_t kReplyLimit = 16 * kFrameLimit;
inline constexpr std::chrono::milliseconds kRequestDeadline{30000};

struct PipeConnection {
  os::SocketStream stream;
  std::chrono::milliseconds read_deadline = kRequestDeadline;
};

struct EngineWelcome {
  std::uint64_t protocol = 0;
  std::uint64_t host_pid = 0;
  std::string session;
  std::string profile;
  std::vector<std::string> capabilities;
  std::string host_version;
  std::optional<std::string> library_home;
  bool temporary = false;
  std::uint64_t event_cursor = 0;

  // An exact, case-sensitive match with one of the host's capabilities.
  bool has_capability(std::string_view name) const;
};

struct EngineConnection {
  EngineWelcome welcome;
  PipeConnection pipe;
  std::uint64_t next_request_id = 1;
};

// The 4-byte big-endian length and the text; Io "frame too large" above the limit.
Result<std::string, EngineClientError> frame_encode(std::string_view text);
Result<Json, EngineClientError> desktop_frame_read(PipeConnection& connection);
// The same, counting the body against `budget`, the bytes the reader may still take: a body past
// it is UnexpectedAnswer "reply exceeds 16 MiB limit", refused before it is read.
Result<Json, EngineClientError> desktop_frame_read_within(PipeConnection& connection,
                                                          std::size_t& budget);
Result<void, EngineClientError> desktop_frame_write(PipeConnection& connection, const Json& value);

Json hello_frame(const std::string& profile);
Result<EngineWelcome, EngineClientError> engine_welcome_check(const Json& answer,
                                                              const std::string& expected_profile);
// Writes the hello, reads the answer under the 30-second deadline and checks it.
Result<EngineConnection, EngineClientError> engine_handshake(PipeConnection pipe,
                                                             const std::string& profile);

// One request and its reply; for the methods whose long lists come in parts (the status snapshot,
// the library listing and a sync run's snapshot), `parts` true is added when the host offers them.
Result<Json, EngineClientError> engine_call(EngineConnection& connection, std::string_view method,
                                            Json params, std::chrono::milliseconds deadline);
// engine_call with the 30-second deadline.
Result<Json, EngineClientError> engine_request(EngineConnection& connection,
                                               std::string_view method, Json params);
Result<Json, EngineClientError> reply_parts_gather(const std::vector<Json>& parts,
                                                   const Json& final_frame);

}  // namespace kestrom::desktop
