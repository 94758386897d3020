// The process's standard streams: whether one is a terminal, and writing bytes to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::platform {

enum class StandardStream : std::uint8_t { Input, Output, Error };

bool standard_stream_is_terminal(StandardStream stream);

// Writes all of `bytes` to the stream, retrying short and interrupted writes. A reader that has
// gone away shows as the cause EPIPE (see `broken_pipe_signal_ignore`).
Result<void, Cause> standard_stream_write_all(StandardStream stream, std::string_view bytes);

// Reads standard input to its end, at most `limit` bytes (more fails with EFBIG before the rest
// is read), retrying interrupted reads. The bytes read so far are wiped on a failure: the caller
// may be reading a secret.
Result<std::string, Cause> standard_input_read_all(std::size_t limit);

// Reads one line from the descriptor, a byte at a time so that what follows the line stays unread;
// the line feed (and a carriage return before it) is not part of the line. At most `limit` bytes
// (more fails with EFBIG). The end of input ends the line; `ended_before_any_byte` tells that
// nothing at all came. Failed reads wipe what was read: the line may be a secret.
struct LineRead {
  std::string line;
  bool ended_before_any_byte = false;
};
Result<LineRead, Cause> descriptor_read_line(int descriptor, std::size_t limit);
Result<LineRead, Cause> standard_input_read_line(std::size_t limit);

// Reads standard input up to and including the first line feed, at most `limit` bytes, a byte at
// a time so that what follows stays unread. The stop signals are held back except while it waits
// for input, so one that comes at any moment ends the wait instead of being lost before it: the
// read then ends with `stopped` once `stop_requested` says so. `bytes` empty and not stopped is
// the end of input.
struct LineBytes {
  std::string bytes;
  bool stopped = false;
};
Result<LineBytes, Cause> standard_input_read_line_bytes(std::size_t limit,
                                                        bool (*stop_requested)());

// Reads standard input until it ends or `limit` bytes have come; the rest stays unread.
Result<std::string, Cause> standard_input_read_prefix(std::size_t limit);

// Writes `prompt` to the controlling terminal and reads one line from it with echo off (echo is
// restored, also when the read fails). Fails when the process has no controlling terminal.
Result<std::string, Cause> terminal_read_secret_line(std::string_view prompt, std::size_t limit);

// True for the cause of a write whose reader closed the pipe.
bool cause_is_broken_pipe(const Cause& cause);

// Makes a write to a pipe without a reader fail with EPIPE instead of ending the process. Children
// started by process.hpp get the default action back.
void broken_pipe_signal_ignore();

}  // namespace kestrom::platform
