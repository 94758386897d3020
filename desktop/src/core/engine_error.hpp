// The one failure of the engine client. Only the sentence of error_text.hpp is ever shown; the
// detail is for logs and tests.
#pragma once

#include <string>

namespace kestrom::desktop {

enum class EngineClientErrorKind {
  EngineNotFound,
  NotResponding,
  OtherUser,
  TimedOut,
  UnexpectedAnswer,
  Host,
  Io,
};

struct EngineClientError {
  EngineClientErrorKind kind = EngineClientErrorKind::Io;
  std::string detail;
  // Host only: the host's error object.
  std::string code;
  std::string message;
  bool retryable = false;

  static EngineClientError of(EngineClientErrorKind kind, std::string detail) {
    return EngineClientError{kind, std::move(detail), {}, {}, false};
  }
  static EngineClientError host(std::string code, std::string message, bool retryable) {
    return EngineClientError{
        EngineClientErrorKind::Host, {}, std::move(code), std::move(message), retryable};
  }
};

}  // namespace kestrom::desktop
