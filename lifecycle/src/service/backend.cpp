// The helpers every backend and the verbs share: the host's service arguments, definition files
// written only when they change, and the tests and waits around a profile's `host.lock`.
//
// A definition is written (write_file_if_changed) through the platform's one atomic replace, in
// its order: the bytes in a hidden sibling of the "definition" tag, flushed; the sibling renamed
// over the definition, so a reader (or the service manager) sees the old definition or the new
// one, never a mix; the folder flushed, so the rename itself survives a crash.
#include <fmt/format.h>

#include <thread>

#include "kestrom/contracts/utf8.hpp"
#include "kestrom/lifecycle/service.hpp"
#include "kestrom/lifecycle/service_backends.hpp"
#include "kestrom/platform/lock.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/replace.hpp"
#include "service/texts.hpp"

namespace kestrom::lifecycle {
namespace {

namespace texts = service_texts;
using core::LibraryError;

// 1 << 20 is 1 MiB, the limit for reading the existing file before comparing it.
constexpr std::uint64_t kDefinitionReadLimit = 1 << 20;
constexpr std::chrono::milliseconds kLockPoll{200};
constexpr std::string_view kHostLockFile = "host.lock";

// I/O and in-use errors give the text of their underlying cause; the other kinds give the error's
// own message.
std::string system_error_text(const platform::PlatformError& error) {
  using Kind = platform::PlatformErrorKind;
  if (error.kind() == Kind::Io || error.kind() == Kind::InUse) return error.cause().text();
  return error.message();
}

LibraryError path_failure(std::string_view format, std::string_view path,
                          const platform::PlatformError& error) {
  return LibraryError::internal(fmt::format(fmt::runtime(format), fmt::arg("path", path),
                                            fmt::arg("error", system_error_text(error))));
}

// Knows only the forward slash. "/a/b" gives "/a", "/a" gives "/", and a bare name gives an empty
// string, which write_file_if_changed reports as an error.
std::string parent_folder_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

std::unique_ptr<ServiceBackend> service_backend_for(const LifecycleContext& context) {
  switch (context.env.os) {
    case LifecycleOs::MacOs:
      return std::make_unique<LaunchdBackend>(context);
    case LifecycleOs::Linux:
      return std::make_unique<SystemdBackend>(context);
    case LifecycleOs::Windows:
      // Windows leaves the switch and shares the final return, so the function also has a result
      // for a value outside the enum.
      break;
  }
  return std::make_unique<RunKeyBackend>(context);
}

// The default profile is left implicit. A profile "work" with folder /data/work gives serve
// --profile work --profile-dir /data/work, each word a separate argument, so spaces need no
// quoting at this stage.
std::vector<std::string> service_host_arguments(const LifecycleProfile& profile) {
  std::vector<std::string> arguments = {"serve"};
  if (profile.name != "default") {
    arguments.emplace_back("--profile");
    arguments.push_back(profile.name);
  }
  if (profile.profile_folder) {
    arguments.emplace_back("--profile-dir");
    arguments.push_back(contracts::utf8_lossy(*profile.profile_folder));
  }
  return arguments;
}

std::vector<std::string> service_host_arguments_supervised(const LifecycleProfile& profile) {
  std::vector<std::string> arguments = service_host_arguments(profile);
  arguments.emplace_back("--supervised");
  return arguments;
}

// True means the file was written and false that it already held these bytes, so a caller can skip
// follow-up work. A file that cannot be read counts as different and is replaced. Only the content
// is compared, so a matching file keeps whatever mode it has.
Result<bool, LibraryError> write_file_if_changed(std::string_view path, std::string_view bytes) {
  if (auto current = platform::path_read_file_limited(path, kDefinitionReadLimit);
      current && current->bytes == bytes) {
    return false;
  }
  const std::string parent = parent_folder_of(path);
  if (parent.empty())
    return unexpected(LibraryError::internal(std::string(texts::kDefinitionNoParent)));
  if (auto made = platform::path_create_dirs(parent); !made) {
    return unexpected(path_failure(texts::kCreateFolder, parent, made.error()));
  }
  platform::ReplaceOptions options;
  options.tag = texts::kDefinitionReplaceTag;
  // Read and write for the owner, read for everyone else.
  options.mode = 0644;
  if (auto replaced = platform::path_replace_file_atomically(path, bytes, options); !replaced) {
    return unexpected(path_failure(texts::kReplaceFile, path, replaced.error()));
  }
  return true;
}

Result<bool, LibraryError> remove_file_if_exists(std::string_view path) {
  auto removed = platform::path_remove_file(path);
  if (removed) return true;
  // A file that is already gone is a normal outcome, told apart from a removal by false; other
  // failures become errors.
  if (removed.error().is_not_found()) return false;
  return unexpected(path_failure(texts::kRemoveFile, path, removed.error()));
}

// The lock stands for a running host, so the question is whether another holder has it, not
// whether the file exists.
bool host_lock_is_held(std::string_view profile_folder) {
  std::string path(profile_folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(kHostLockFile);
  return platform::lock_is_held_elsewhere(path);
}

bool host_lock_release_wait(std::chrono::milliseconds timeout, std::string_view profile_folder) {
  // The steady clock is used so that a change of the system time cannot shorten or stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The lock is tested before the deadline, so a zero timeout still makes one test, and a
    // release during the last sleep is noticed. As sleeps are not shortened, a 500 ms timeout
    // tests at about 0, 200, 400 and 600 ms and then gives up.
    if (!host_lock_is_held(profile_folder)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLockPoll);
  }
}

// Refuses paths with control characters, such as a newline, which could break the line structure
// of a text definition. `what` names the path in the message.
Result<void, LibraryError> definition_path_check(std::string_view what, std::string_view path) {
  // The byte must be unsigned: where char is signed, the bytes of "é" would be negative, fall
  // below 0x20 and be refused as control characters.
  for (const unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      return unexpected(LibraryError::input(
          fmt::format(fmt::runtime(texts::kControlCharacterInPath), fmt::arg("what", what),
                      fmt::arg("path", contracts::utf8_lossy(path)))));
    }
  }
  return {};
}

}  // namespace kestrom::lifecycle
