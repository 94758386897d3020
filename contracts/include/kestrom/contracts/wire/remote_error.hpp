// The body of a failed answer of the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"

namespace kestrom::contracts {

struct RemoteError {
  std::string code;
  std::string message;
  std::string request_id;
  bool retryable = false;
  // None means the service gave no waiting time, which differs from a stated 0. Nothing here ties
  // it to retryable, so either can be set without the other.
  std::optional<std::int64_t> retry_after_seconds;
  // Depends on the code. Required, but null is a value here.
  json::Value details;

  bool operator==(const RemoteError&) const = default;
};

struct ErrorEnvelope {
  RemoteError error;

  bool operator==(const ErrorEnvelope&) const = default;
};

// Reads the bare error object. Given {"error":{...}} it fails, because "code" is not at the top
// level; that wrapped form is for error_envelope_from_json.
Result<RemoteError, json::ReadError> remote_error_from_json(std::string_view text);
Result<ErrorEnvelope, json::ReadError> error_envelope_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<RemoteError> {
  static constexpr std::string_view name = "RemoteError";
  // "retryAfterSeconds" is defaulted but stands before the required "details", so the array form
  // still needs six elements, with null as the fifth when there is no waiting time.
  static constexpr auto fields = FieldTable{
      required("code", &RemoteError::code),
      required("message", &RemoteError::message),
      required("requestId", &RemoteError::request_id),
      required("retryable", &RemoteError::retryable),
      defaulted("retryAfterSeconds", &RemoteError::retry_after_seconds),
      required("details", &RemoteError::details),
  };
};
KESTROM_JSON_EXTERN_RECORD(RemoteError);

template <>
struct Record<ErrorEnvelope> {
  static constexpr std::string_view name = "ErrorEnvelope";
  static constexpr auto fields = FieldTable{
      required("error", &ErrorEnvelope::error),
  };
};
KESTROM_JSON_EXTERN_RECORD(ErrorEnvelope);

}  // namespace kestrom::contracts::json
