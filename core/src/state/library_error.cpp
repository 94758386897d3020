// LibraryError: its kinds' texts, its constructors, and the conversions from the layers below.
#include "kestrom/core/library_error.hpp"

#include <ostream>

#include "state/texts.hpp"

namespace kestrom::core {

// The middle member, the reason, stays empty here as in the other plain constructors; only
// refused() fills it.
LibraryError LibraryError::input(std::string message) {
  return {LibraryErrorKind::Input, {}, std::move(message)};
}

// Gives an Input error that also carries the disk's refusal. state_folder_refusal_said() relies on
// that pair: it returns an Input error untouched, so a text made here is not wrapped a second
// time.
LibraryError LibraryError::refused_by_disk(platform::StorageRefusal refusal, std::string message) {
  LibraryError error = input(std::move(message));
  error.storage_refusal_ = refusal;
  return error;
}

// The kind stays Internal and the message is the caller's own, but the refusal found in the
// platform error beneath is kept. Without it state_folder_refusal_said() could not tell a full or
// read-only disk from other internal failures.
LibraryError LibraryError::internal_beneath(std::string message,
                                            const platform::PlatformError& beneath) {
  LibraryError error = internal(std::move(message));
  error.storage_refusal_ = platform::storage_refusal_of(beneath);
  return error;
}

// Same kind as input(), with a mark that the line breaks in the message belong to it. display()
// and debug() ignore the mark and write the message unchanged.
LibraryError LibraryError::input_of_lines(std::string message) {
  LibraryError error{LibraryErrorKind::Input, {}, std::move(message)};
  error.line_breaks_are_its_own_ = true;
  return error;
}
LibraryError LibraryError::busy_of_lines(std::string message) {
  LibraryError error{LibraryErrorKind::Busy, {}, std::move(message)};
  error.line_breaks_are_its_own_ = true;
  return error;
}
// The only constructor that takes a reason. debug() prints it, while display() leaves it out, so a
// reason the reader must see has to be in the message as well.
LibraryError LibraryError::refused(std::string_view reason, std::string message) {
  return {LibraryErrorKind::Refused, std::string(reason), std::move(message)};
}
LibraryError LibraryError::conflict(std::string message) {
  return {LibraryErrorKind::Conflict, {}, std::move(message)};
}
LibraryError LibraryError::name_taken(std::string message) {
  return {LibraryErrorKind::NameTaken, {}, std::move(message)};
}
LibraryError LibraryError::recovery_required(std::string message) {
  return {LibraryErrorKind::RecoveryRequired, {}, std::move(message)};
}
LibraryError LibraryError::busy(std::string message) {
  return {LibraryErrorKind::Busy, {}, std::move(message)};
}
LibraryError LibraryError::unsupported(std::string message) {
  return {LibraryErrorKind::Unsupported, {}, std::move(message)};
}
LibraryError LibraryError::incompatible_state(std::string message) {
  return {LibraryErrorKind::IncompatibleState, {}, std::move(message)};
}
LibraryError LibraryError::sign_in(std::string message) {
  return {LibraryErrorKind::SignIn, {}, std::move(message)};
}
LibraryError LibraryError::internal(std::string message) {
  return {LibraryErrorKind::Internal, {}, std::move(message)};
}

// Input and Refused share one text, so display() cannot tell them apart; library_error_kind_name()
// keeps them distinct.
std::string_view library_error_kind_text(LibraryErrorKind kind) {
  switch (kind) {
    case LibraryErrorKind::Input:
    case LibraryErrorKind::Refused:
      return "invalid input";
    case LibraryErrorKind::Conflict:
      return "review is stale";
    case LibraryErrorKind::NameTaken:
      return "name taken";
    case LibraryErrorKind::RecoveryRequired:
      return "recovery required";
    case LibraryErrorKind::Busy:
      return "busy";
    case LibraryErrorKind::Unsupported:
      return "unsupported";
    case LibraryErrorKind::IncompatibleState:
      return "incompatible state";
    case LibraryErrorKind::SignIn:
      return "sign-in required";
    case LibraryErrorKind::Internal:
      return "internal error";
  }
  // Reached only by a value that is none of the named kinds. The switch has no default label,
  // which lets a compiler warn when a new kind is added without a text.
  return "internal error";
}

// The names match the enumerators one to one, and debug() prints them. A new kind needs a case
// here and in library_error_kind_text(), else both fall back to the internal one.
std::string_view library_error_kind_name(LibraryErrorKind kind) {
  switch (kind) {
    case LibraryErrorKind::Input:
      return "Input";
    case LibraryErrorKind::Refused:
      return "Refused";
    case LibraryErrorKind::Conflict:
      return "Conflict";
    case LibraryErrorKind::NameTaken:
      return "NameTaken";
    case LibraryErrorKind::RecoveryRequired:
      return "RecoveryRequired";
    case LibraryErrorKind::Busy:
      return "Busy";
    case LibraryErrorKind::Unsupported:
      return "Unsupported";
    case LibraryErrorKind::IncompatibleState:
      return "IncompatibleState";
    case LibraryErrorKind::SignIn:
      return "SignIn";
    case LibraryErrorKind::Internal:
      return "Internal";
  }
  return "Internal";
}

// Joins the kind's text and the message: busy("try later") gives "busy: try later".
std::string LibraryError::display() const {
  std::string text(library_error_kind_text(kind_));
  text += ": ";
  text += message_;
  return text;
}

// Refused with reason "r" and message "m" gives Refused(r, "m"); another kind gives, for example,
// Busy("m"). Quotes and line breaks inside the message are not escaped, so the result is for
// reading and not for parsing back.
std::string LibraryError::debug() const {
  std::string text(library_error_kind_name(kind_));
  text += '(';
  if (kind_ == LibraryErrorKind::Refused) {
    text += reason_;
    text += ", ";
  }
  text += '"';
  text += message_;
  text += "\")";
  return text;
}

LibraryError internal_error_from_sql(std::string_view database_text) {
  return LibraryError::internal(state_texts::database_failure(database_text));
}

// The JSON text becomes the whole message, with no prefix, so a caller that wants to name the
// source has to put it into the text first.
LibraryError internal_error_from_json(std::string_view json_error_text) {
  return LibraryError::internal(std::string(json_error_text));
}

LibraryError input_error_from_io(std::string_view io_error_text) {
  return LibraryError::input(std::string(io_error_text));
}

// A Conflict, so display() opens with "review is stale" although the cause was an input or output
// error.
LibraryError stale_error_skill_moved(std::string_view io_error_text) {
  return LibraryError::conflict(state_texts::skill_moved(io_error_text));
}

// Always Internal, whatever kind the platform error has, and without its storage refusal. Where
// the kind or the refusal matters, library_error_from_platform() keeps both.
LibraryError internal_error_from_platform(const platform::PlatformError& error) {
  return LibraryError::internal(error.message());
}

namespace {

// Chooses the kind only; the storage refusal is added by library_error_from_platform(). For
// example, InUse becomes Busy, while CrossVolume becomes Internal. The message is taken once
// before the switch, and exactly one return moves it on.
LibraryError library_error_from_platform_kind(const platform::PlatformError& error) {
  std::string message = error.message();
  switch (error.kind()) {
    case platform::PlatformErrorKind::InUse:
      return LibraryError::busy(std::move(message));
    case platform::PlatformErrorKind::Unsafe:
    case platform::PlatformErrorKind::Bundle:
      return LibraryError::input(std::move(message));
    case platform::PlatformErrorKind::Unsupported:
      return LibraryError::unsupported(std::move(message));
    case platform::PlatformErrorKind::Io:
    case platform::PlatformErrorKind::CrossVolume:
      return LibraryError::internal(std::move(message));
  }
  return LibraryError::internal(std::move(message));
}

}  // namespace

// The refusal is copied separately because the kind alone loses it: an Io error becomes Internal,
// and only storage_refusal() still tells that the disk refused.
LibraryError library_error_from_platform(const platform::PlatformError& error) {
  LibraryError converted = library_error_from_platform_kind(error);
  converted.storage_refusal_ = platform::storage_refusal_of(error);
  return converted;
}

// Replaces an error caused by a full or read-only disk with an Input error whose text names the
// folder. Errors without a refusal come back unchanged. Calling it again on its own result changes
// nothing, so several layers may each apply it.
LibraryError state_folder_refusal_said(std::string_view dir, LibraryError error) {
  // Said once: an error that names its folder already is Input.
  if (!error.storage_refusal() || error.kind() == LibraryErrorKind::Input) return error;
  switch (*error.storage_refusal()) {
    case platform::StorageRefusal::Full:
      return LibraryError::refused_by_disk(platform::StorageRefusal::Full,
                                           state_texts::state_disk_full(dir));
    case platform::StorageRefusal::ReadOnly:
      return LibraryError::refused_by_disk(platform::StorageRefusal::ReadOnly,
                                           state_texts::state_disk_read_only(dir));
    // Has no folder text of its own, so the original error goes back with its kind, message and
    // refusal intact.
    case platform::StorageRefusal::NotPermitted:
      break;
  }
  return error;
}

// Streams the debug form, with the kind's name and the reason, not the text display() gives.
std::ostream& operator<<(std::ostream& out, const LibraryError& error) {
  return out << error.debug();
}

}  // namespace kestrom::core
