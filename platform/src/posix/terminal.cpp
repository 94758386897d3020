#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "kestrom/platform/terminal.hpp"

namespace kestrom::platform {
namespace {

int standard_stream_fd(StandardStream stream) {
  switch (stream) {
    case StandardStream::Input:
      return STDIN_FILENO;
    case StandardStream::Output:
      return STDOUT_FILENO;
    case StandardStream::Error:
      return STDERR_FILENO;
  }
  return STDERR_FILENO;
}

}  // namespace

bool standard_stream_is_terminal(StandardStream stream) {
  return ::isatty(standard_stream_fd(stream)) == 1;
}

Result<void, Cause> standard_stream_write_all(StandardStream stream, std::string_view bytes) {
  const int fd = standard_stream_fd(stream);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Cause::os(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string, Cause> standard_input_read_all(std::size_t limit) {
  std::string bytes;
  // Room for all of it at once: a growing buffer would leave copies of the bytes behind.
  bytes.reserve(limit);
  char piece[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, piece, sizeof piece);
    if (n == 0) break;
    int failure = 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
    } else if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      failure = EFBIG;
    }
    if (failure != 0) {
      ::explicit_bzero(piece, sizeof piece);
      ::explicit_bzero(bytes.data(), bytes.size());
      return unexpected(Cause::os(failure));
    }
    bytes.append(piece, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(piece, sizeof piece);
  return bytes;
}

bool cause_is_broken_pipe(const Cause& cause) {
  return cause.kind() == Cause::Kind::Os && cause.code() == EPIPE;
}

void broken_pipe_signal_ignore() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kestrom::platform
