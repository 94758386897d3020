#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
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

Result<LineRead, Cause> descriptor_read_line(int descriptor, std::size_t limit) {
  LineRead read;
  // Room for all of it at once: a growing buffer would leave copies of the bytes behind.
  read.line.reserve(limit);
  bool any = false;
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(descriptor, &byte, 1);
    if (n == 0) break;
    int failure = 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
    } else if (byte != '\n' && read.line.size() == limit) {
      failure = EFBIG;
    }
    if (failure != 0) {
      ::explicit_bzero(read.line.data(), read.line.capacity());
      return unexpected(Cause::os(failure));
    }
    any = true;
    if (byte == '\n') break;
    read.line.push_back(byte);
  }
  if (!read.line.empty() && read.line.back() == '\r') read.line.pop_back();
  read.ended_before_any_byte = !any;
  return read;
}

Result<LineRead, Cause> standard_input_read_line(std::size_t limit) {
  return descriptor_read_line(STDIN_FILENO, limit);
}

Result<LineBytes, Cause> standard_input_read_line_bytes(std::size_t limit,
                                                        bool (*stop_requested)()) {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal_number);
  sigset_t before;
  // Held back between the flag's test and the wait; ppoll lets them in only while it waits, so
  // a stop cannot slip in after the test and leave the read blocked.
  ::pthread_sigmask(SIG_BLOCK, &stops, &before);
  LineBytes read;
  int failure = 0;
  while (read.bytes.size() < limit) {
    if (stop_requested()) {
      read.stopped = true;
      break;
    }
    struct pollfd wait {};
    wait.fd = STDIN_FILENO;
    wait.events = POLLIN;
    if (::ppoll(&wait, 1, nullptr, &before) < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = errno;
      break;
    }
    read.bytes.push_back(byte);
    if (byte == '\n') break;
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (failure != 0) return unexpected(Cause::os(failure));
  return read;
}

Result<std::string, Cause> standard_input_read_prefix(std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t n = ::read(STDIN_FILENO, bytes.data() + have, limit - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int failure = errno;
      ::explicit_bzero(bytes.data(), bytes.size());
      return unexpected(Cause::os(failure));
    }
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

Result<std::string, Cause> terminal_read_secret_line(std::string_view prompt, std::size_t limit) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (tty < 0) return unexpected(Cause::os(errno));
  struct termios saved {};
  if (::tcgetattr(tty, &saved) != 0) {
    const int failure = errno;
    ::close(tty);
    return unexpected(Cause::os(failure));
  }
  // Echo goes off before the prompt shows: what is typed once the prompt is seen is never echoed
  // nor discarded (the flush drops only what was typed before it).
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  (void)::tcsetattr(tty, TCSAFLUSH, &quiet);
  (void)!::write(tty, prompt.data(), prompt.size());
  auto read = descriptor_read_line(tty, limit);
  // Echo comes back whatever the read gave: the terminal is the person's, not ours. Nothing is
  // flushed, so what is typed after the line waits for the next read.
  (void)::tcsetattr(tty, TCSANOW, &saved);
  ::close(tty);
  if (!read) return unexpected(read.error());
  return std::move(read->line);
}

bool cause_is_broken_pipe(const Cause& cause) {
  return cause.kind() == Cause::Kind::Os && cause.code() == EPIPE;
}

void broken_pipe_signal_ignore() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kestrom::platform
