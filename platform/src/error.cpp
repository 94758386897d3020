// PlatformError and Cause: their texts and the questions callers ask of a cause.
#include "kestrom/platform/error.hpp"

#include <cerrno>
#include <cstring>

#include "kestrom/contracts/bundle_error.hpp"
#include "posix/internal.hpp"
#include "texts.hpp"

namespace kestrom::platform {

Cause Cause::os(int code) { return Cause(Kind::Os, code, {}); }
Cause Cause::already_exists() { return Cause(Kind::AlreadyExists, 0, {}); }
Cause Cause::name_too_long() { return Cause(Kind::NameTooLong, 0, {}); }
Cause Cause::message(std::string text) { return Cause(Kind::Message, 0, std::move(text)); }

// Built as ENOENT rather than as a kind of its own, so is_not_found and text treat it exactly like
// a system call that failed that way.
Cause Cause::not_found() { return os(ENOENT); }

bool Cause::is_not_found() const { return kind_ == Kind::Os && code_ == ENOENT; }

bool Cause::is_already_exists() const {
  return kind_ == Kind::AlreadyExists || (kind_ == Kind::Os && code_ == EEXIST);
}

// A rename onto a folder that still has entries may be reported as ENOTEMPTY or as EEXIST, so both
// mean that the target name is occupied.
bool Cause::is_name_taken() const {
  return is_already_exists() || (kind_ == Kind::Os && code_ == ENOTEMPTY);
}

bool Cause::is_cross_volume() const { return kind_ == Kind::Os && code_ == EXDEV; }

std::string Cause::text() const {
  switch (kind_) {
    case Kind::Os: {
      // strerrordesc_np is the untranslated, thread-safe description.
      const char* description = ::strerrordesc_np(code_);
      // The description is null for a number the C library does not know. The fixed text then
      // stands in, since a string_view must not be built from a null pointer; the number is passed
      // on either way.
      return platform_texts::os_error(
          description != nullptr ? std::string_view(description) : platform_texts::kUnknownOsError,
          code_);
    }
    case Kind::AlreadyExists:
      return std::string(platform_texts::kAlreadyExists);
    case Kind::NameTooLong:
      return std::string(platform_texts::kNameTooLong);
    case Kind::Message:
      return text_;
  }
  return text_;
}

PlatformError PlatformError::from_cause(std::string_view op, std::string path, Cause cause) {
  // Decided before the cause is moved away below. EBUSY gives InUse, while EACCES, or a cause that
  // is not Kind::Os, gives Io.
  const bool busy =
      cause.kind() == Cause::Kind::Os && (cause.code() == EBUSY || cause.code() == ETXTBSY);
  return busy ? in_use(op, std::move(path), std::move(cause))
              : io(op, std::move(path), std::move(cause));
}

PlatformError PlatformError::io(std::string_view op, std::string path, Cause cause) {
  PlatformError e(PlatformErrorKind::Io);
  e.op_ = std::string(op);
  e.path_ = std::move(path);
  e.cause_ = std::move(cause);
  return e;
}

PlatformError PlatformError::in_use(std::string_view op, std::string path, Cause cause) {
  PlatformError e = io(op, std::move(path), std::move(cause));
  e.kind_ = PlatformErrorKind::InUse;
  return e;
}

PlatformError PlatformError::unsafe(std::string text) {
  PlatformError e(PlatformErrorKind::Unsafe);
  e.text_ = std::move(text);
  return e;
}

PlatformError PlatformError::unsupported(std::string text) {
  PlatformError e(PlatformErrorKind::Unsupported);
  e.text_ = std::move(text);
  return e;
}

PlatformError PlatformError::cross_volume(std::string text) {
  PlatformError e(PlatformErrorKind::CrossVolume);
  e.text_ = std::move(text);
  return e;
}

// The message is rendered once, here, and message() returns it unchanged. The error itself is
// copied to the heap as const, so it does not depend on the argument's lifetime.
PlatformError PlatformError::bundle(const contracts::BundleError& error) {
  PlatformError e(PlatformErrorKind::Bundle);
  e.text_ = contracts::bundle_error_message(error);
  e.bundle_ = std::make_shared<const contracts::BundleError>(error);
  return e;
}

// Io and InUse are the kinds whose factories set a cause; the others answer false without looking
// at it.
bool PlatformError::is_not_found() const {
  return (kind_ == PlatformErrorKind::Io || kind_ == PlatformErrorKind::InUse) &&
         cause_.is_not_found();
}

std::string PlatformError::message() const {
  switch (kind_) {
    case PlatformErrorKind::Io:
      return platform_texts::io_error(op_, path_, cause_.text());
    case PlatformErrorKind::InUse:
      return platform_texts::in_use_error(op_, path_, cause_.text());
    case PlatformErrorKind::Unsafe:
      return platform_texts::unsafe_error(text_);
    case PlatformErrorKind::Unsupported:
      return platform_texts::unsupported_error(text_);
    case PlatformErrorKind::CrossVolume:
      return platform_texts::cross_volume_error(text_);
    case PlatformErrorKind::Bundle:
      return text_;
  }
  return text_;
}

std::string platform_error_message(const PlatformError& error) { return error.message(); }

// Io and InUse hand over their original cause, so questions such as is_not_found still work on the
// result, but the operation and path are dropped. The other kinds become plain message text, for
// which every errno question answers false.
Cause detail::platform_error_into_cause(const PlatformError& error) {
  if (error.kind() == PlatformErrorKind::Io || error.kind() == PlatformErrorKind::InUse) {
    return error.cause();
  }
  return Cause::message(error.message());
}

}  // namespace kestrom::platform
