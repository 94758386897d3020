// SyncError: its forms, codes, display texts and sentences.
#include "kestrom/core/sync_error.hpp"

#include <fmt/format.h>

#include <array>
#include <ostream>

#include "kestrom/contracts/wire/remote_error.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {
namespace texts = sync_texts;
using Kind = SyncError::Kind;

namespace {

// Which text the person sees: the display text, or the message alone (the forms whose message
// is a whole sentence written for the person).
enum class UserText : std::uint8_t { Display, Message };

// Ties one form to its texts. Remote and Local leave code and display empty because the lookups
// below answer from the payload before they reach the row.
struct KindRow {
  Kind kind;
  std::string_view code;     // empty for Remote and Local, whose code comes from the payload
  std::string_view display;  // a pattern of {message}; empty for Remote and Local
  UserText user;
};

// Indexed directly by the numeric value of the form, so row order is part of the meaning: a form
// with value 7 takes the eighth row, Busy. A new form needs its row at the matching position.
constexpr std::array kKindRows = {
    KindRow{Kind::InvalidBundle, texts::kCodeInvalidBundle, texts::kInvalidBundle,
            UserText::Display},
    KindRow{Kind::UnsupportedEntry, texts::kCodeUnsupportedEntry, "{message}", UserText::Message},
    KindRow{Kind::UnsafeFilesystem, texts::kCodeUnsafeFilesystem, texts::kUnsafeFilesystem,
            UserText::Message},
    KindRow{Kind::RecoveryRequired, texts::kCodeRecoveryRequired, texts::kRecoveryRequired,
            UserText::Message},
    KindRow{Kind::HubHistoryRestored, texts::kCodeHubHistoryRestored, texts::kHubHistoryRestored,
            UserText::Message},
    KindRow{Kind::AccountRequired, texts::kCodeAccountRequired, texts::kAccountRequired,
            UserText::Display},
    KindRow{Kind::AccountMismatch, texts::kCodeAccountMismatch, texts::kAccountMismatch,
            UserText::Display},
    KindRow{Kind::Busy, texts::kCodeBusy, texts::kBusy, UserText::Display},
    KindRow{Kind::Paused, texts::kCodePaused, texts::kPaused, UserText::Display},
    KindRow{Kind::SignInRequired, texts::kCodeSignInRequired, texts::kSignInRequired,
            UserText::Display},
    KindRow{Kind::Protocol, texts::kCodeProtocol, texts::kProtocol, UserText::Display},
    KindRow{Kind::LocalConflict, texts::kCodeLocalConflict, texts::kLocalConflict,
            UserText::Message},
    KindRow{Kind::Unavailable, texts::kCodeUnavailable, texts::kUnavailable, UserText::Display},
    KindRow{Kind::Remote, {}, {}, UserText::Display},
    KindRow{Kind::Transport, texts::kCodeTransport, texts::kTransport, UserText::Display},
    KindRow{Kind::Local, {}, {}, UserText::Display},
};
// Compares each row's form with its position at compile time, so two swapped rows stop the build
// instead of giving an error another form's code.
constexpr bool kind_rows_in_order() {
  for (std::size_t i = 0; i < kKindRows.size(); ++i) {
    if (static_cast<std::size_t>(kKindRows[i].kind) != i) return false;
  }
  // The loop alone would accept a table that lacks its final rows, and kind_row would then read
  // past the end. With Local at value 15 this demands 16 rows, so Local has to stay the last form
  // for the count to cover them all.
  return kKindRows.size() == static_cast<std::size_t>(Kind::Local) + 1;
}
static_assert(kind_rows_in_order(), "one row per form, in the order of the forms");

const KindRow& kind_row(Kind kind) { return kKindRows[static_cast<std::size_t>(kind)]; }

// Refusal reasons that are failure codes of their own when a sync step passes them on.
constexpr std::array kRefusalCodes = {
    refusal::kGitCheckout,
    refusal::kSyncedSkill,
    refusal::kRevisionRemoved,
    refusal::kAgentChoicesFull,
};

// Maps a library error to the code a sync step reports. Conflict, RecoveryRequired and Busy share
// the codes of the sync forms with those names, so a caller sees the same code whichever layer
// failed.
std::string_view local_failure_code(const LibraryError& error) {
  switch (error.kind()) {
    case LibraryErrorKind::Refused:
      // A refusal whose reason is not listed gets the general local failure code. The view
      // returned comes from the table, so it does not depend on the error's lifetime.
      for (const auto reason : kRefusalCodes) {
        if (reason == error.reason()) return reason;
      }
      return texts::kCodeLocalFailure;
    case LibraryErrorKind::Conflict:
      return texts::kCodeLocalConflict;
    case LibraryErrorKind::RecoveryRequired:
      return texts::kCodeRecoveryRequired;
    case LibraryErrorKind::Busy:
      return texts::kCodeBusy;
    default:
      return texts::kCodeLocalFailure;
  }
}

// The codes of a Remote error that are about the account's authorization, its membership or a
// client too old for the service.
constexpr std::array kQueueStoppingCodes = {
    texts::kRemoteInvalidGrant,          texts::kRemoteRefreshReused,
    texts::kRemoteUnauthenticated,       texts::kRemoteMembershipRevoked,
    texts::kRemoteClientUpgradeRequired,
};

}  // namespace

// The message passed to the constructor is empty: message() reads the text from the payload, which
// is const from here on.
SyncError SyncError::remote(contracts::RemoteError error) {
  SyncError out(Kind::Remote, {});
  out.remote_ = std::make_shared<const contracts::RemoteError>(std::move(error));
  return out;
}

// A payload takes precedence over message_. For a library error this is its display(), not the
// bare message() that sync_error_text may choose.
std::string SyncError::message() const {
  if (local_) return local_->display();
  if (remote_) return remote_->message;
  return message_;
}

// Compares remote payloads by content, so two errors built separately from equal service answers
// are equal although their pointers differ.
bool operator==(const SyncError& a, const SyncError& b) {
  if (a.kind_ != b.kind_ || a.message_ != b.message_ || a.local_ != b.local_) return false;
  // With at least one pointer null, the errors are equal only if both are; this also guards the
  // dereference below.
  if (a.remote_ == nullptr || b.remote_ == nullptr) return a.remote_ == b.remote_;
  return *a.remote_ == *b.remote_;
}

LibraryError stale_error_new(std::string message) {
  return LibraryError::conflict(std::move(message));
}

// The pattern is known to fmt only at run time, so a placeholder other than {kind} or {message} in
// the text would throw when formatted, not fail the build.
std::string core_error_text(const LibraryError& error) {
  return fmt::format(fmt::runtime(texts::kCoreError),
                     fmt::arg("kind", library_error_kind_text(error.kind())),
                     fmt::arg("message", error.message()));
}

// A remote code is passed on exactly as the service sent it, including one this client has no
// constant for.
std::string sync_error_code(const SyncError& error) {
  if (const auto* remote = error.remote_error()) return remote->code;
  if (const auto* local = error.library_error()) return std::string(local_failure_code(*local));
  return std::string(kind_row(error.kind()).code);
}

// Payloads are handled first because the Remote and Local rows hold an empty pattern, which would
// format to an empty text.
std::string sync_error_display(const SyncError& error) {
  if (const auto* remote = error.remote_error()) {
    return fmt::format(fmt::runtime(texts::kRemote), fmt::arg("message", remote->message),
                       fmt::arg("code", remote->code));
  }
  if (const auto* local = error.library_error()) return core_error_text(*local);
  return fmt::format(fmt::runtime(kind_row(error.kind()).display),
                     fmt::arg("message", error.message()));
}

// Chooses the person's text in three steps: the bare message for forms marked Message, then the
// library error's own rule, then the display text. A Local error of kind Busy gives its bare
// message, while one of kind IncompatibleState has the general code and so gets the core error
// text.
std::string sync_error_text(const SyncError& error) {
  if (kind_row(error.kind()).user == UserText::Message) return error.message();
  if (const auto* local = error.library_error()) {
    // Decided by the computed code, so a reason added to the code table reports its bare message.
    if (local_failure_code(*local) != texts::kCodeLocalFailure) return local->message();
    return core_error_text(*local);
  }
  return sync_error_display(error);
}

std::ostream& operator<<(std::ostream& out, const SyncError& error) {
  return out << sync_error_display(error);
}

// Not the opposite of sync_error_ends_pass: a Local error of kind Busy answers true to both, and
// Protocol answers false to both. A caller that asks both must choose which answer wins.
bool sync_error_is_item_local(const SyncError& error) {
  switch (error.kind()) {
    case Kind::InvalidBundle:
    case Kind::LocalConflict:
      return true;
    case Kind::Local: {
      const auto kind = error.library_error()->kind();
      return kind == LibraryErrorKind::Conflict || kind == LibraryErrorKind::Busy;
    }
    default:
      return false;
  }
}

// RecoveryRequired is not among these forms, although it does end a run in follows_error_ends_run.
bool sync_error_ends_pass(const SyncError& error) {
  switch (error.kind()) {
    case Kind::HubHistoryRestored:
    case Kind::AccountRequired:
    case Kind::AccountMismatch:
    case Kind::Busy:
    case Kind::Paused:
    case Kind::SignInRequired:
    case Kind::Unavailable:
    case Kind::Transport:
      return true;
    // Any remote code other than the two below ends the pass, including codes unknown to this
    // client.
    case Kind::Remote: {
      const std::string& code = error.remote_error()->code;
      // The item is gone or out of reach; the pass goes on with the next one.
      return code != texts::kRemoteNotFound && code != texts::kRemoteForbidden;
    }
    case Kind::Local:
      return error.library_error()->kind() == LibraryErrorKind::Busy;
    default:
      return false;
  }
}

// Judges differently from sync_error_ends_pass: Busy, Unavailable, Transport and every Remote
// error let the run continue, while RecoveryRequired ends it, both as a form of its own and inside
// a library error.
bool follows_error_ends_run(const SyncError& error) {
  switch (error.kind()) {
    case Kind::RecoveryRequired:
    case Kind::AccountRequired:
    case Kind::AccountMismatch:
    case Kind::Paused:
    case Kind::SignInRequired:
      return true;
    case Kind::Local: {
      const LibraryError* core = error.library_error();
      return core != nullptr && (core->kind() == LibraryErrorKind::RecoveryRequired ||
                                 core->kind() == LibraryErrorKind::IncompatibleState);
    }
    default:
      return false;
  }
}

// Takes the bare code, not a SyncError, and matches it exactly. An unknown or empty-handed match
// leaves the queue running.
bool remote_code_stops_queue(std::string_view code) {
  for (const auto stopping : kQueueStoppingCodes) {
    if (stopping == code) return true;
  }
  return false;
}

}  // namespace kestrom::core
