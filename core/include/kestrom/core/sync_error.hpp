// SyncError: the one error type of the sync engine. Every sync step, every hosted-service call of
// the core and every local action of sync reports its failure as one of these. Each value has
// three faces: its failure code (`sync_error_code`), its display text (`sync_error_display`) and
// the sentence for the person (`sync_error_text`).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::contracts {
struct RemoteError;
}  // namespace kestrom::contracts

namespace kestrom::core {

class SyncError {
 public:
  // The sixteen forms, in this order; the name of each is what it stands for.
  enum class Kind : std::uint8_t {
    InvalidBundle,       // a bundle, manifest or received file fails its rules
    UnsupportedEntry,    // a skill folder holds an entry sync cannot carry
    UnsafeFilesystem,    // a library root cannot be trusted for writing
    RecoveryRequired,    // local sync state or an interrupted apply needs recovery
    HubHistoryRestored,  // the service's history went back; an exact restore review is needed
    AccountRequired,     // no account is signed in
    AccountMismatch,     // the state or credentials belong to another account or device
    Busy,                // the work cannot run in the current state
    Paused,              // sync is paused, or the host's generation moved during a step
    SignInRequired,      // the service refused the credentials
    Protocol,            // an answer or identifier breaks the engine's rules
    LocalConflict,       // the local state does not allow the step
    Unavailable,         // the service or a step's budget is exhausted for now
    Remote,              // the service's error envelope, kept whole
    Transport,           // the request or its answer did not get through
    Local,               // a core failure inside a sync step, carried unchanged
  };

  // A core failure passes on as Local, unchanged.
  SyncError(LibraryError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Local), local_(std::move(error)) {}

  static SyncError invalid_bundle(std::string message) {
    return {Kind::InvalidBundle, std::move(message)};
  }
  static SyncError unsupported_entry(std::string message) {
    return {Kind::UnsupportedEntry, std::move(message)};
  }
  static SyncError unsafe_filesystem(std::string message) {
    return {Kind::UnsafeFilesystem, std::move(message)};
  }
  static SyncError recovery_required(std::string message) {
    return {Kind::RecoveryRequired, std::move(message)};
  }
  static SyncError hub_history_restored(std::string message) {
    return {Kind::HubHistoryRestored, std::move(message)};
  }
  static SyncError account_required() { return {Kind::AccountRequired, {}}; }
  static SyncError account_mismatch() { return {Kind::AccountMismatch, {}}; }
  static SyncError busy() { return {Kind::Busy, {}}; }
  static SyncError paused() { return {Kind::Paused, {}}; }
  static SyncError sign_in_required() { return {Kind::SignInRequired, {}}; }
  static SyncError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
  static SyncError local_conflict(std::string message) {
    return {Kind::LocalConflict, std::move(message)};
  }
  static SyncError unavailable(std::string message) {
    return {Kind::Unavailable, std::move(message)};
  }
  static SyncError remote(contracts::RemoteError error);
  static SyncError transport(std::string message) { return {Kind::Transport, std::move(message)}; }
  static SyncError local(LibraryError error) { return SyncError(std::move(error)); }

  Kind kind() const { return kind_; }
  // The carried core error of the Local form, else null.
  const LibraryError* library_error() const { return local_ ? &*local_ : nullptr; }
  // The carried service error of the Remote form, else null.
  const contracts::RemoteError* remote_error() const { return remote_.get(); }
  // The carried message: the core error's display text for Local, the service's message for
  // Remote, empty for the forms that carry none.
  std::string message() const;

  friend bool operator==(const SyncError& a, const SyncError& b);

 private:
  SyncError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::optional<LibraryError> local_;
  // Behind a pointer, which keeps the common forms small; shared because it never changes.
  std::shared_ptr<const contracts::RemoteError> remote_;
};

// A library step's failure handed on as the sync step's own, unchanged (the Local form):
//   if (!stored) return as_sync_failure(std::move(stored));
template <typename T>
Unexpected<SyncError> as_sync_failure(Result<T, LibraryError>&& failed) {
  return Unexpected<SyncError>(SyncError::local(std::move(failed).error()));
}

// The failure code: a snake-case word (the service's own code for Remote). Never fails.
std::string sync_error_code(const SyncError& error);
// The sentence for the person: the bare message for the five forms that carry whole sentences
// and for a Local error whose code says more than "local_failure", else the display text (Local:
// the kind text, ": " and the message).
std::string sync_error_text(const SyncError& error);
// The text wherever the error stands inside a longer message or a log.
std::string sync_error_display(const SyncError& error);
// Writes the display text.
std::ostream& operator<<(std::ostream& out, const SyncError& error);

// A core error on its own: its kind's label, ": ", its message (written even when empty).
std::string core_error_text(const LibraryError& error);

// The core error of a check that found its subject changed since it was reviewed: Conflict
// ("review is stale") with the message.
LibraryError stale_error_new(std::string message);

// Whether the error concerns the one item being processed rather than the run: InvalidBundle,
// LocalConflict, and Local of kind Conflict or Busy.
bool sync_error_is_item_local(const SyncError& error);
// Whether a pass over many items must stop and hand the error up: the one rule of every pass,
// the placement step's too. An error that does not end it concerns the one item; the passes
// differ only in what they do with that item: a placement passes over a skill the service no
// longer has (Remote "not_found") and records any other failure as the skill's receive issue.
bool sync_error_ends_pass(const SyncError& error);
// Whether an error of the follow work ends the whole sync run: RecoveryRequired,
// AccountRequired, AccountMismatch, Paused, SignInRequired, and Local of the core kinds
// RecoveryRequired and IncompatibleState.
bool follows_error_ends_run(const SyncError& error);
// Whether a service code is about the account's authorization, its membership or a client too
// old for the service (exact, case-sensitive comparison).
bool remote_code_stops_queue(std::string_view code);

}  // namespace kestrom::core
