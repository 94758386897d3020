#include "kestrom/host/host_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "protocol/texts.hpp"

namespace kestrom::host {
namespace json = contracts::json;
namespace texts = protocol_texts;
using core::LibraryErrorKind;
using core::SyncError;

namespace {

struct LibraryKindRow {
  LibraryErrorKind kind;
  std::string_view code;
  bool retryable;
};

// Refused also carries {"reason": ...}; Busy is the one retryable library failure.
constexpr std::array kLibraryKindRows = {
    LibraryKindRow{LibraryErrorKind::Input, "invalid_input", false},
    LibraryKindRow{LibraryErrorKind::Refused, "invalid_input", false},
    LibraryKindRow{LibraryErrorKind::Conflict, "review_stale", false},
    LibraryKindRow{LibraryErrorKind::NameTaken, "name_taken", false},
    LibraryKindRow{LibraryErrorKind::RecoveryRequired, "recovery_required", false},
    LibraryKindRow{LibraryErrorKind::Busy, "busy", true},
    LibraryKindRow{LibraryErrorKind::Unsupported, "unsupported", false},
    LibraryKindRow{LibraryErrorKind::IncompatibleState, "incompatible_state", false},
    LibraryKindRow{LibraryErrorKind::SignIn, "sign_in_required", false},
    LibraryKindRow{LibraryErrorKind::Internal, "internal", false},
};
static_assert(kLibraryKindRows.size() == static_cast<std::size_t>(LibraryErrorKind::Internal) + 1);

const LibraryKindRow& library_kind_row(LibraryErrorKind kind) {
  return kLibraryKindRows[static_cast<std::size_t>(kind)];
}

// Refusal reasons that are failure codes of their own when a sync step passes them on.
constexpr std::array kRefusalCodes = {
    core::refusal::kGitCheckout,
    core::refusal::kSyncedSkill,
    core::refusal::kRevisionRemoved,
    core::refusal::kAgentChoicesFull,
};

std::string local_failure_code(const core::LibraryError& error) {
  switch (error.kind()) {
    case LibraryErrorKind::Refused:
      for (const auto reason : kRefusalCodes) {
        if (reason == error.reason()) return std::string(reason);
      }
      return std::string(texts::kLocalFailure);
    case LibraryErrorKind::Conflict:
      return std::string(texts::kLocalConflict);
    case LibraryErrorKind::RecoveryRequired:
      return std::string(texts::kRecoveryRequired);
    case LibraryErrorKind::Busy:
      return "busy";
    default:
      return std::string(texts::kLocalFailure);
  }
}

std::string local_failure_text(const core::LibraryError& error) {
  if (local_failure_code(error) != texts::kLocalFailure) return error.message();
  // A Refused reason without a code of its own reads as invalid input.
  const auto kind =
      error.kind() == LibraryErrorKind::Refused ? LibraryErrorKind::Input : error.kind();
  return fmt::format(fmt::runtime(texts::kKindPrefixed),
                     fmt::arg("kind", core::library_error_kind_text(kind)),
                     fmt::arg("message", error.message()));
}

// One row per form of SyncError; the forms the sync engine adds extend this table.
struct SyncKindRow {
  SyncError::Kind kind;
  std::string (*code)(const SyncError&);
  std::string (*text)(const SyncError&);
  bool (*retryable)(const SyncError&);
  std::string_view source;
};

constexpr std::array kSyncKindRows = {
    SyncKindRow{
        SyncError::Kind::Local,
        [](const SyncError& e) { return local_failure_code(*e.library_error()); },
        [](const SyncError& e) { return local_failure_text(*e.library_error()); },
        [](const SyncError& e) { return e.library_error()->kind() == LibraryErrorKind::Busy; },
        texts::kSourceHost},
    SyncKindRow{SyncError::Kind::LocalConflict,
                [](const SyncError&) { return std::string(texts::kLocalConflict); },
                [](const SyncError& e) { return e.message(); },
                [](const SyncError&) { return false; }, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::RecoveryRequired,
                [](const SyncError&) { return std::string(texts::kRecoveryRequired); },
                [](const SyncError& e) { return e.message(); },
                [](const SyncError&) { return false; }, texts::kSourceHost},
};

const SyncKindRow& sync_kind_row(SyncError::Kind kind) {
  for (const auto& row : kSyncKindRows) {
    if (row.kind == kind) return row;
  }
  // Every form has a row; the table test walks them all.
  return kSyncKindRows.front();
}

}  // namespace

HostError host_error(std::string_view code, std::string_view message) {
  return HostError{std::string(code), std::string(message), std::nullopt, texts::kSourceHost,
                   false};
}

HostError host_error_owned_message(std::string code, std::string message) {
  return HostError{std::move(code), std::move(message), std::nullopt, texts::kSourceHost, false};
}

HostError host_error_with_detail(HostError error, std::string key, json::Value value) {
  if (!error.details || !error.details->is_object()) error.details = json::Value::object();
  error.details->set(std::move(key), std::move(value));
  return error;
}

HostError host_error_from_panic(std::string_view what) {
  return host_error_owned_message(
      std::string(texts::kInternal),
      fmt::format(fmt::runtime(texts::kHandlerPanicked), fmt::arg("what", what)));
}

json::Value host_error_json(const HostError& error) {
  json::Value out = json::Value::object();
  out.set("code", json::Value::string(error.code));
  if (error.details) out.set("data", *error.details);
  out.set("message", json::Value::string(error.message));
  out.set("retryable", json::Value::boolean(error.retryable));
  out.set("source", json::Value::string(std::string(error.source)));
  return out;
}

HostError host_error_from_library(core::LibraryError error) {
  const auto& row = library_kind_row(error.kind());
  HostError out = host_error(row.code, error.message());
  out.retryable = row.retryable;
  if (error.kind() == LibraryErrorKind::Refused) {
    out = host_error_with_detail(std::move(out), "reason", json::Value::string(error.reason()));
  }
  return out;
}

std::string sync_error_code(const SyncError& error) {
  return sync_kind_row(error.kind()).code(error);
}

std::string sync_error_text(const SyncError& error) {
  return sync_kind_row(error.kind()).text(error);
}

HostError host_error_from_sync(SyncError error) {
  const auto& row = sync_kind_row(error.kind());
  HostError out = host_error_owned_message(row.code(error), row.text(error));
  out.retryable = row.retryable(error);
  out.source = row.source;
  return out;
}

HostError host_error_from_public(PublicReadError error, const contracts::Clock& clock) {
  if (auto* passed = std::get_if<HostError>(&error)) return std::move(*passed);
  if (const auto* paused = std::get_if<PublicReadPaused>(&error)) {
    HostError out =
        host_error_owned_message(std::string(texts::kPausedCode),
                                 fmt::format(fmt::runtime(texts::kPublicPaused),
                                             fmt::arg("seconds", paused->retry_after_seconds)));
    out.retryable = true;
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_seconds(), 0));
    return host_error_with_detail(std::move(out), "retryNotBefore",
                                  json::Value::unsigned_integer(now + paused->retry_after_seconds));
  }
  HostError out = std::holds_alternative<PublicReadGone>(error)
                      ? host_error(texts::kUnavailableCode, texts::kPublicUnavailable)
                      : host_error(texts::kQuotaExceededCode, texts::kPublicOverCapacity);
  out.source = texts::kSourceService;
  return out;
}

}  // namespace kestrom::host
