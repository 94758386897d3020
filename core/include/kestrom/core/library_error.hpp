// LibraryError: the one error type of the core engine. Every core operation returns its result or
// one of these; the host turns the kind into a wire code and the command line into an exit status.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/platform/error.hpp"
#include "kestrom/platform/os_cause.hpp"

namespace kestrom::core {

enum class LibraryErrorKind : std::uint8_t {
  Input,
  Refused,
  Conflict,
  NameTaken,
  RecoveryRequired,
  Busy,
  Unsupported,
  IncompatibleState,
  SignIn,
  Internal,
};

// Machine-readable reasons of a Refused error. Programs read them; people never see them.
namespace refusal {
inline constexpr std::string_view kUnsupportedEntry = "unsupported_entry";
inline constexpr std::string_view kMissingSkillMd = "missing_skill_md";
inline constexpr std::string_view kNonPortableName = "non_portable_name";
inline constexpr std::string_view kAgentChoicesFull = "agent_choices_full";
inline constexpr std::string_view kSyncedSkill = "synced_skill";
inline constexpr std::string_view kRevisionRemoved = "revision_removed";
inline constexpr std::string_view kGitCheckout = "git_checkout";
inline constexpr std::string_view kInsideLibrary = "inside_library";
}  // namespace refusal

class LibraryError {
 public:
  static LibraryError input(std::string message);
  // Input whose message is lines of its own joined by line feeds, made by a writer that kept
  // every line feed out of the values it put in: readers show its line breaks as breaks.
  static LibraryError input_of_lines(std::string message);
  // `reason` is one of the fixed snake-case codes above (or another constant of the program).
  static LibraryError refused(std::string_view reason, std::string message);
  static LibraryError conflict(std::string message);
  static LibraryError name_taken(std::string message);
  static LibraryError recovery_required(std::string message);
  static LibraryError busy(std::string message);
  // Busy, with a message made as input_of_lines makes its own.
  static LibraryError busy_of_lines(std::string message);
  static LibraryError unsupported(std::string message);
  static LibraryError incompatible_state(std::string message);
  static LibraryError sign_in(std::string message);
  static LibraryError internal(std::string message);
  // Input for a write the disk refused (full, read-only, not permitted), said in a sentence that
  // names the folder a person can act on; the refusal stays readable (storage_refusal).
  static LibraryError refused_by_disk(platform::StorageRefusal refusal, std::string message);
  // Internal for a failed file-system operation `beneath`, whose disk's refusal stays readable.
  static LibraryError internal_beneath(std::string message, const platform::PlatformError& beneath);

  LibraryErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Empty unless the kind is Refused.
  const std::string& reason() const { return reason_; }
  // Made by input_of_lines: every line feed of the message is one of its own line breaks. Any
  // other message may carry a line feed inside a value from outside (a path, an argument).
  bool line_breaks_are_its_own() const { return line_breaks_are_its_own_; }
  // The disk's refusal beneath a file-system error (full, read-only, not permitted), kept by
  // library_error_from_platform so that a caller that knows the folder the person can act on
  // can say so; none otherwise.
  std::optional<platform::StorageRefusal> storage_refusal() const { return storage_refusal_; }

  // The text shown wherever the error is shown: the kind's text, ": ", the message.
  std::string display() const;
  // Debugging form: the kind's name and its payload; Refused shows its reason too.
  std::string debug() const;

  friend bool operator==(const LibraryError&, const LibraryError&) = default;
  friend LibraryError library_error_from_platform(const platform::PlatformError& error);

 private:
  LibraryError(LibraryErrorKind kind, std::string reason, std::string message)
      : kind_(kind), reason_(std::move(reason)), message_(std::move(message)) {}

  LibraryErrorKind kind_;
  std::string reason_;
  std::string message_;
  bool line_breaks_are_its_own_ = false;
  std::optional<platform::StorageRefusal> storage_refusal_;
};

// "invalid input", "review is stale", ... : the text shown before the message.
std::string_view library_error_kind_text(LibraryErrorKind kind);
// "Input", "Refused", ... : the kind's name in the debugging form.
std::string_view library_error_kind_name(LibraryErrorKind kind);

// A database failure: Internal "state database: " and the database's own text.
LibraryError internal_error_from_sql(std::string_view database_text);
// A JSON reader or writer failure: Internal with the JSON error's own text (line and column).
LibraryError internal_error_from_json(std::string_view json_error_text);
// A plain I/O failure: Input with the I/O error's text.
LibraryError input_error_from_io(std::string_view io_error_text);
// An I/O failure while re-reading a skill folder the caller expected to find.
LibraryError stale_error_skill_moved(std::string_view io_error_text);

// A file-system layer error, its full text kept as the message: InUse is Busy, Unsafe and Bundle
// are Input, Unsupported is Unsupported, Io and CrossVolume are Internal; the disk's refusal
// beneath it is kept (storage_refusal).
LibraryError library_error_from_platform(const platform::PlatformError& error);
// A write into the state folder `dir` that its disk refused (full, read-only), said of that folder
// as a refusal of the state database is; any other error unchanged.
LibraryError state_folder_refusal_said(std::string_view dir, LibraryError error);
// Internal with the file-system error's full text, whatever its kind: for a failure of something
// the caller just found or made, where no kind of the error helps the person.
LibraryError internal_error_from_platform(const platform::PlatformError& error);

// Prints the debugging form (test output, logs for developers).
std::ostream& operator<<(std::ostream& out, const LibraryError& error);

}  // namespace kestrom::core
