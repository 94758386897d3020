// A temporary folder holding LOCALAPPDATA and HOME for one test, and the context that points
// there, plus a child process that holds something until the test lets it go.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "kestrom/host/profile.hpp"

namespace kestrom::host::testing {

// A file that can't be opened reads as an empty string, so compare with expected content rather
// than with "" to prove that a file exists. Binary mode keeps the bytes as they are.
inline std::string read_text(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

// Replaces the whole content in place. The parent folder must exist and an existing file must be
// writable, or the test process aborts.
inline void write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Permission bits without the file type: a regular file with st_mode 0100600 gives 0600. A path
// that can't be examined gives 0, so an expected nonzero mode also proves that the path exists.
inline unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The variables live in a map and reach the code under test through the context, so tests don't
// alter the real process environment by calling set.
class ProfileFixture {
 public:
  ProfileFixture() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kestrom-host-XXXXXX";
    // mkdtemp overwrites the X characters in the buffer, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // The temporary directory may be reached through a symbolic link. Tests compare whole path
    // strings, so the root is kept in resolved form.
    root_ = std::filesystem::canonical(pattern).string();
    std::filesystem::create_directories(root_ + "/local");
    std::filesystem::create_directories(root_ + "/home");
    variables_["LOCALAPPDATA"] = root_ + "/local";
    variables_["HOME"] = root_ + "/home";
  }
  ~ProfileFixture() {
    // With an error code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    // Installed engines are read-only; their folders are not.
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  ProfileFixture(const ProfileFixture&) = delete;
  ProfileFixture& operator=(const ProfileFixture&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }
  void set(const std::string& name, const std::string& value) { variables_[name] = value; }

  ProfileContext context() const {
    ProfileContext c;
    // The lambda owns a copy, so a context stays usable by itself and doesn't see later calls of
    // set. Tests call context() again after changing a variable.
    auto variables = variables_;
    c.environment.variable = [variables](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(std::string(name));
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    // Short waits keep failure tests quick, but tests also measure them: a half-written profile
    // must take at least these 200 ms to be refused.
    c.reread_window = std::chrono::milliseconds(200);
    c.config_lock_wait = std::chrono::milliseconds(200);
    return c;
  }

 private:
  std::string root_;
  std::map<std::string, std::string> variables_;
};

// A forked child that runs `hold` (which takes a lock or a claim and reports "1" on success, "0"
// otherwise through the pipe) and then keeps it until the test ends the child.
class HoldingChild {
 public:
  // Uses two pipes, one for the child's answer and one whose closing tells the child to end. The
  // constructor returns once the child has answered or died, so holding() is settled from then on.
  explicit HoldingChild(const std::function<bool()>& hold) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // hold runs after the fork, so what it takes belongs to the child process and really
      // competes with the test process.
      const char answer = hold() ? '1' : '0';
      (void)!::write(ready[1], &answer, 1);
      // Nobody writes to this pipe. The read ends when the parent closes its end, which works
      // because the child closed its own copy of that end above.
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    // Stays '0' if the child dies before answering: the parent has closed its write end, so the
    // read then meets end of file instead of blocking.
    char answer = '0';
    (void)!::read(ready[0], &answer, 1);
    ::close(ready[0]);
    holding_ = answer == '1';
  }
  ~HoldingChild() { stop(); }
  HoldingChild(const HoldingChild&) = delete;
  HoldingChild& operator=(const HoldingChild&) = delete;

  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }
  // Closing the pipe must come before the wait, or both processes would wait for each other.
  // Setting pid_ to -1 makes a second call, such as the destructor's, do nothing.
  void stop() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Ends the child by signal, with no chance to clean up, as a crash would. It also waits, so the
  // process is gone on return.
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(release_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holding_ = false;
};

}  // namespace kestrom::host::testing
