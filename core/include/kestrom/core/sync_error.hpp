// SyncError: the error of the sync engine, in the forms the state code produces or passes on.
// The sync engine adds its own forms (failure codes of hosted calls) to this type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class SyncError {
 public:
  enum class Kind : std::uint8_t {
    Local,             // a database or library failure, carried unchanged
    LocalConflict,     // "local_conflict"
    RecoveryRequired,  // "recovery_required"
  };

  static SyncError local(LibraryError error) {
    return SyncError(Kind::Local, {}, std::move(error));
  }
  static SyncError local_conflict(std::string message) {
    return SyncError(Kind::LocalConflict, std::move(message), std::nullopt);
  }
  static SyncError recovery_required(std::string message) {
    return SyncError(Kind::RecoveryRequired, std::move(message), std::nullopt);
  }

  Kind kind() const { return kind_; }
  // The carried error of the Local form, else null.
  const LibraryError* library_error() const { return local_ ? &*local_ : nullptr; }
  // The text for a person: the carried error's display text for Local, else the message.
  std::string message() const { return local_ ? local_->display() : message_; }

  friend bool operator==(const SyncError&, const SyncError&) = default;

 private:
  SyncError(Kind kind, std::string message, std::optional<LibraryError> local)
      : kind_(kind), message_(std::move(message)), local_(std::move(local)) {}

  Kind kind_;
  std::string message_;
  std::optional<LibraryError> local_;
};

}  // namespace kestrom::core
