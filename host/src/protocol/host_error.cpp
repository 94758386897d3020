// HostError: the host's error, and the conversions of library and sync errors into it.
#include "kestrom/host/host_error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kestrom/contracts/wire/remote_error.hpp"
#include "protocol/texts.hpp"

namespace kestrom::host {
namespace json = contracts::json;
namespace texts = protocol_texts;
using core::LibraryErrorKind;
using core::SyncError;

namespace {

// The code sent for a LibraryErrorKind, and whether it is marked retryable. library_kind_row picks
// a row by position and library_error_kind_of_code takes the first match, so the order of the rows
// matters to both.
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
// Checks the number of rows, with Internal as the last kind. Their order is kept by hand: two
// swapped rows would give each kind the other's code.
static_assert(kLibraryKindRows.size() == static_cast<std::size_t>(LibraryErrorKind::Internal) + 1);

const LibraryKindRow& library_kind_row(LibraryErrorKind kind) {
  return kLibraryKindRows[static_cast<std::size_t>(kind)];
}

// Read in one direction only, from code to kind. Several codes share a kind: "base_mismatch" and
// "local_conflict" both give Conflict, so the kind alone does not lead back to the code.
struct CodeKindRow {
  std::string_view code;
  LibraryErrorKind kind;
};

// The codes the host sends beside kLibraryKindRows' own, and the kind a client reads each as.
constexpr CodeKindRow kOtherCodeKinds[] = {
    {"invalid_request", LibraryErrorKind::Input},
    {"invalid_params", LibraryErrorKind::Input},
    {"unknown_method", LibraryErrorKind::Input},
    {"unauthorized", LibraryErrorKind::Input},
    {"protocol_violation", LibraryErrorKind::Input},
    {"revision_removed", LibraryErrorKind::Input},
    {"already_signed_in", LibraryErrorKind::Input},
    {"synced_skill", LibraryErrorKind::Input},
    {"base_mismatch", LibraryErrorKind::Conflict},
    {"local_conflict", LibraryErrorKind::Conflict},
    {"account_mismatch", LibraryErrorKind::Conflict},
    {"agent_choices_full", LibraryErrorKind::Conflict},
    {"unsafe_filesystem", LibraryErrorKind::RecoveryRequired},
    {"paused", LibraryErrorKind::Busy},
    {"unavailable", LibraryErrorKind::Busy},
    {"transport_unavailable", LibraryErrorKind::Busy},
    {"account_required", LibraryErrorKind::SignIn},
    {"unauthenticated", LibraryErrorKind::SignIn},
    {"secure_storage", LibraryErrorKind::SignIn},
};

// How the host's error reply treats each form of SyncError beyond its code and text, which the
// sync engine gives: whether it is retryable and where it came from.
struct SyncKindRow {
  SyncError::Kind kind;
  // A function and not a flag, because for Remote and Local the answer depends on the error
  // itself. It has to be called with an error of the row's own kind: the Remote and Local rows
  // dereference the error they expect to find inside.
  bool (*retryable)(const SyncError&);
  std::string_view source;
};

bool never(const SyncError&) { return false; }
bool always(const SyncError&) { return true; }

constexpr std::array kSyncKindRows = {
    SyncKindRow{SyncError::Kind::InvalidBundle, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::UnsupportedEntry, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::UnsafeFilesystem, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::RecoveryRequired, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::HubHistoryRestored, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::AccountRequired, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::AccountMismatch, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::Busy, always, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::Paused, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::SignInRequired, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::Protocol, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::LocalConflict, never, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::Unavailable, always, texts::kSourceHost},
    SyncKindRow{SyncError::Kind::Remote,
                [](const SyncError& e) { return e.remote_error()->retryable; },
                texts::kSourceService},
    SyncKindRow{SyncError::Kind::Transport, always, texts::kSourceHost},
    SyncKindRow{
        SyncError::Kind::Local,
        [](const SyncError& e) { return e.library_error()->kind() == LibraryErrorKind::Busy; },
        texts::kSourceHost},
};

// Verifies at compile time that each row sits at the index equal to its kind, which sync_kind_row
// relies on. Remote, for example, is at index 13, so its enum value must be 13; Local at 15 closes
// the table with 16 rows and has to stay the last form.
constexpr bool sync_kind_rows_in_order() {
  for (std::size_t i = 0; i < kSyncKindRows.size(); ++i) {
    if (static_cast<std::size_t>(kSyncKindRows[i].kind) != i) return false;
  }
  return kSyncKindRows.size() == static_cast<std::size_t>(SyncError::Kind::Local) + 1;
}
static_assert(sync_kind_rows_in_order(), "one row per form of SyncError, in its order");

const SyncKindRow& sync_kind_row(SyncError::Kind kind) {
  return kSyncKindRows[static_cast<std::size_t>(kind)];
}

}  // namespace

// This and host_error_owned_message set the same baseline: no details, the host as source, not
// retryable. The conversions below then change only the fields that differ.
HostError host_error(std::string_view code, std::string_view message) {
  return HostError{std::string(code), std::string(message), std::nullopt, texts::kSourceHost,
                   false};
}

HostError host_error_owned_message(std::string code, std::string message) {
  return HostError{std::move(code), std::move(message), std::nullopt, texts::kSourceHost, false};
}

// Details that are absent or not an object are first replaced by an empty object, so the key has
// somewhere to go; an existing object is added to. The error is taken and returned by value so
// that calls can be chained.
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

// `details` goes out under the key "data", which is left out when there are none, so a reader has
// to expect its absence. The other four keys are written every time.
json::Value host_error_json(const HostError& error) {
  json::Value out = json::Value::object();
  out.set("code", json::Value::string(error.code));
  if (error.details) out.set("data", *error.details);
  out.set("message", json::Value::string(error.message));
  out.set("retryable", json::Value::boolean(error.retryable));
  out.set("source", json::Value::string(std::string(error.source)));
  return out;
}

HostError host_error_from_profile(ProfileError error) {
  switch (error.kind) {
    case ProfileErrorKind::Invalid:
      return host_error_owned_message(std::string(texts::kInvalidInput), std::move(error.message));
    case ProfileErrorKind::Busy: {
      HostError out =
          host_error_owned_message(std::string(texts::kBusyCode), std::move(error.message));
      out.retryable = true;
      return out;
    }
    // Leaves the switch for the internal error below, so that every path through the function
    // returns one.
    case ProfileErrorKind::Failed:
      break;
  }
  return host_error_owned_message(std::string(texts::kInternal), std::move(error.message));
}

// The library rows are tried first, and "invalid_input" stands in two of them: Input comes before
// Refused, so the code never reads back as Refused. For "paused" no library row matches and the
// second table gives Busy. An unknown code gives no kind.
std::optional<LibraryErrorKind> library_error_kind_of_code(std::string_view code) {
  // "internal" stays unread: its code is shown beside the message.
  for (const auto& row : kLibraryKindRows) {
    if (row.code == code && row.kind != LibraryErrorKind::Internal) return row.kind;
  }
  for (const auto& row : kOtherCodeKinds) {
    if (row.code == code) return row.kind;
  }
  return std::nullopt;
}

HostError host_error_from_library(core::LibraryError error) {
  const auto& row = library_kind_row(error.kind());
  HostError out = host_error(row.code, error.message());
  out.retryable = row.retryable;
  // The reason is what sets Refused apart from Input in the reply, since both are sent as
  // "invalid_input".
  if (error.kind() == LibraryErrorKind::Refused) {
    out = host_error_with_detail(std::move(out), "reason", json::Value::string(error.reason()));
  }
  return out;
}

// Code and text come from the sync engine, while the row for the error's kind decides retryable
// and source. A refused write has to be tested before that, because it is answered wholly by
// host_error_from_library.
HostError host_error_from_sync(SyncError error) {
  // A write the disk refused, told in a sentence naming the folder to free or make writable, is
  // the person's to mend: answered as their input, not as the engine's own failure.
  if (const auto* local = error.library_error();
      local != nullptr && local->storage_refusal() && local->kind() == LibraryErrorKind::Input) {
    return host_error_from_library(*local);
  }
  const auto& row = sync_kind_row(error.kind());
  HostError out =
      host_error_owned_message(core::sync_error_code(error), core::sync_error_text(error));
  out.retryable = row.retryable(error);
  out.source = row.source;
  // The service's details travel along, under "details", when they say something.
  if (const auto* remote = error.remote_error();
      remote != nullptr && remote->details.is_object() && !remote->details.as_object().empty()) {
    // The added key is itself "details", so in the output of host_error_json the service's object
    // is found at data.details.
    out = host_error_with_detail(std::move(out), "details", remote->details);
  }
  return out;
}

// A HostError passes through untouched, a pause becomes a retryable error with the time to wait
// for, and the remaining cases are reported with the service as their source.
HostError host_error_from_public(PublicReadError error, const contracts::Clock& clock) {
  if (auto* passed = std::get_if<HostError>(&error)) return std::move(*passed);
  if (const auto* paused = std::get_if<PublicReadPaused>(&error)) {
    HostError out =
        host_error_owned_message(std::string(texts::kPausedCode),
                                 fmt::format(fmt::runtime(texts::kPublicPaused),
                                             fmt::arg("seconds", paused->retry_after_seconds)));
    out.retryable = true;
    // A negative clock reading is held at 0, because cast to unsigned it would become a huge
    // number. With now at 1000 and a wait of 30 seconds, retryNotBefore is 1030; with now at -5 it
    // is 30.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_seconds(), 0));
    return host_error_with_detail(std::move(out), "retryNotBefore",
                                  json::Value::unsigned_integer(now + paused->retry_after_seconds));
  }
  // Whatever is not PublicReadGone is answered as over capacity, so a new alternative in the
  // variant would land here unless it is tested earlier.
  HostError out = std::holds_alternative<PublicReadGone>(error)
                      ? host_error(texts::kUnavailableCode, texts::kPublicUnavailable)
                      : host_error(texts::kQuotaExceededCode, texts::kPublicOverCapacity);
  out.source = texts::kSourceService;
  return out;
}

}  // namespace kestrom::host
