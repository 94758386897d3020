// PlatformError: the one error type of the file-system layer, with its fixed message texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrom::contracts {
struct BundleError;
}

namespace kestrom::platform {

// Operation labels carried by Io and InUse errors (the complete set).
namespace op {
inline constexpr std::string_view kResolve = "resolve";
inline constexpr std::string_view kStat = "stat";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kIdentity = "identity";
inline constexpr std::string_view kCreateDirectory = "create directory";
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kWrite = "write";
inline constexpr std::string_view kFlush = "flush";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kList = "list";
inline constexpr std::string_view kRemove = "remove";
inline constexpr std::string_view kRemoveDirectory = "remove directory";
inline constexpr std::string_view kReplace = "replace";
inline constexpr std::string_view kRename = "rename";
inline constexpr std::string_view kFlushDirectory = "flush directory";
inline constexpr std::string_view kGetAccess = "get access";
inline constexpr std::string_view kDescribeAccess = "describe access";
inline constexpr std::string_view kUserIdentity = "user identity";
inline constexpr std::string_view kSecurityDescriptor = "security descriptor";
inline constexpr std::string_view kSetAccess = "set access";
inline constexpr std::string_view kVolume = "volume";
}  // namespace op

// Why a system call failed: an errno value, or one of the fixed kinds this layer produces.
class Cause {
 public:
  enum class Kind {
    Os,             // an operating-system error code (errno)
    AlreadyExists,  // a create-only operation found the name taken
    NameTooLong,    // a component longer than the file system can hold
    Message,        // carries the full message of another error met inside a retried operation
  };

  static Cause os(int code);
  static Cause already_exists();
  static Cause name_too_long();
  static Cause message(std::string text);
  // Nothing at the name: for an entry that was there at one look and gone at the next.
  static Cause not_found();

  Kind kind() const { return kind_; }
  // The errno value for Kind::Os, else 0.
  int code() const { return code_; }
  bool is_not_found() const;
  // A create-only operation or a rename that never replaces found the name taken.
  bool is_already_exists() const;
  // The destination of a rename is taken: by any entry, or by a folder that is not empty.
  bool is_name_taken() const;
  // A rename between two volumes, which no rename can do.
  bool is_cross_volume() const;
  // "No such file or directory (os error 2)", "entity already exists", ...
  std::string text() const;

  friend bool operator==(const Cause&, const Cause&) = default;

 private:
  Cause(Kind kind, int code, std::string text) : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  int code_;
  std::string text_;
};

enum class PlatformErrorKind { Io, InUse, Unsafe, Unsupported, CrossVolume, Bundle };

class PlatformError {
 public:
  // An operation error from a failed system call: InUse when the cause is a busy entry
  // (EBUSY, ETXTBSY), Io otherwise.
  static PlatformError from_cause(std::string_view op, std::string path, Cause cause);
  static PlatformError io(std::string_view op, std::string path, Cause cause);
  static PlatformError in_use(std::string_view op, std::string path, Cause cause);
  static PlatformError unsafe(std::string text);
  static PlatformError unsupported(std::string text);
  static PlatformError cross_volume(std::string text);
  static PlatformError bundle(const contracts::BundleError& error);

  PlatformErrorKind kind() const { return kind_; }
  // Io and InUse: the operation label, the entry's path text and the cause.
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  const Cause& cause() const { return cause_; }
  // Unsafe, Unsupported, CrossVolume: the text after the variant's prefix; Bundle: the
  // bundle error's message.
  const std::string& text() const { return text_; }
  // The bundle error of the Bundle variant, else null.
  const contracts::BundleError* bundle_error() const { return bundle_.get(); }

  // An Io or InUse error whose cause means "nothing is there".
  bool is_not_found() const;

  std::string message() const;

 private:
  PlatformError(PlatformErrorKind kind) : kind_(kind), cause_(Cause::os(0)) {}
  PlatformErrorKind kind_;
  std::string op_;
  std::string path_;
  Cause cause_;
  std::string text_;
  std::shared_ptr<const contracts::BundleError> bundle_;
};

std::string platform_error_message(const PlatformError& error);

}  // namespace kestrom::platform
