// What the pull tests share: the fake service's program on a free loopback port with its pull
// controls, the real `kestrom` binary run with exactly the environment a test gives (as in a
// container: nothing inherited), and folder snapshots to compare before and after.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "exec_image.hpp"
#include "fake_program.hpp"
#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::pull_test {

namespace fs = std::filesystem;
using contracts::json::Value;

// Text that does not parse becomes a default Value instead of an error, so a caller gets no signal
// here that a reply was malformed.
inline Value json_of(const std::string& text) {
  auto value = contracts::json::value_from_json(text);
  return value ? *value : Value();
}

// A missing member and a member of another type both give an empty string: a number 5 under the
// name reads the same as no member at all.
inline std::string member_text(const Value& value, std::string_view name) {
  const Value* member = value.find(name);
  return member != nullptr && member->is_string() ? std::string(member->as_string())
                                                  : std::string();
}

// A skill's files as the tests publish them.
using Files = std::map<std::string, std::string>;

// The body follows the closing "---" line directly. The name goes in unescaped, so a line break in
// it would add lines to the header.
inline Files skill_files(const std::string& name, const std::string& body) {
  return {{"SKILL.md", "---\nname: " + name + "\ndescription: A skill for tests\n---\n" + body}};
}

// Filled by published_of from the service's answer; a field the answer lacks stays empty.
struct Published {
  std::string skill_id;
  std::string revision_id;
  std::string bundle_hash;
};

// The kestrom-fake-service program, started on a free port and stopped at the end.
class FakePullService {
 public:
  FakePullService() : address_(program_.address()) {}
  FakePullService(const FakePullService&) = delete;
  FakePullService& operator=(const FakePullService&) = delete;

  const std::string& address() const { return address_; }

  // The path is relative to the pull controls, so "tokens" posts to /__fake/pull/tokens. Only the
  // reply's body is kept, so a test does not see the HTTP status.
  Value control(const std::string& path, const Value& body) const {
    return json_of(fake_service::program_request("POST", address_ + "/__fake/pull/" + path,
                                                 contracts::json::to_json(body))
                       .body);
  }
  std::string token_mint(const std::string& owner) const {
    Value body = Value::object();
    body.set("owner", Value::string(owner));
    return member_text(control("tokens", body), "token");
  }
  // Base64 lets arbitrary file bytes travel inside JSON. Files is a sorted map, so the same set of
  // files gives the same array whatever order a test added them in.
  static Value files_value(const Files& files) {
    Value list = Value::array();
    for (const auto& [path, bytes] : files) {
      Value file = Value::object();
      file.set("path", Value::string(path));
      file.set("dataBase64", Value::string(contracts::base64_encode(bytes)));
      // The flag comes from the name alone: "run.sh" is executable, "run.sh.txt" is not.
      file.set("executable", Value::boolean(path.ends_with(".sh")));
      list.as_array().push_back(std::move(file));
    }
    return list;
  }
  static Published published_of(const Value& answer) {
    return {member_text(answer, "skillId"), member_text(answer, "revisionId"),
            member_text(answer, "bundleHash")};
  }
  // skillId is part of the request even when the caller gives none; it is then sent as an empty
  // string.
  Published publish(const std::string& owner, const std::string& display_name, const Files& files,
                    const std::string& skill_id = "") const {
    Value body = Value::object();
    body.set("owner", Value::string(owner));
    body.set("displayName", Value::string(display_name));
    body.set("skillId", Value::string(skill_id));
    body.set("files", files_value(files));
    return published_of(control("skills", body));
  }
  // The returned id is what group_publish expects as its group_id.
  std::string group_add(const std::string& name, bool is_public) const {
    Value body = Value::object();
    body.set("name", Value::string(name));
    body.set("public", Value::boolean(is_public));
    return member_text(control("groups", body), "groupId");
  }
  Published group_publish(const std::string& group_id, const std::string& install_name,
                          const Files& files) const {
    Value body = Value::object();
    body.set("groupId", Value::string(group_id));
    body.set("installName", Value::string(install_name));
    body.set("files", files_value(files));
    return published_of(control("group-skills", body));
  }
  // Queues one of the fake's scripted faults (see fake_service_main.cpp).
  void fault(const Value& body) const {
    // Faults live outside the /__fake/pull/ prefix, so control() cannot build this address. The
    // reply is ignored.
    fake_service::program_request("POST", address_ + "/__fake/faults",
                                  contracts::json::to_json(body));
  }
  // Every API request path so far, in order.
  std::vector<std::string> request_paths() const {
    std::vector<std::string> paths;
    const Value log =
        json_of(fake_service::program_request("GET", address_ + "/__fake/pull/log").body);
    // A log without a "requests" array gives an empty list. An entry without a text path still
    // adds an empty string, so positions keep matching the log.
    if (const Value* requests = log.find("requests"); requests && requests->is_array()) {
      for (const Value& request : requests->as_array())
        paths.push_back(member_text(request, "path"));
    }
    return paths;
  }
  // Returns the raw body, unparsed, so that a test can look at the exact text the service sent for
  // this token.
  std::string manifest_text(const std::string& token) const {
    return fake_service::program_request(
               "GET", address_ + "/api/native/v1/pull/manifest", "",
               {"X-Kestrom-Protocol: 1", "Authorization: Bearer " + token})
        .body;
  }

 private:
  // Must stay declared before address_: members are built in declaration order, and address_ is
  // read from the running program.
  fake_service::FakeServiceProgram program_;
  std::string address_;
};

// The status stays -1 when run() could not create its pipes.
struct PullRun {
  std::string out;
  std::string err;
  int status = -1;
};

// Empty reads end of file at once from /dev/null, Closed leaves descriptor 0 not open at all, and
// Text delivers the given text through a pipe and then ends.
enum class Input { Empty, Closed, Text };

// Folds both ways of ending into one number, as shells do: exit code 3 gives 3, death by SIGKILL
// (9) gives 137.
inline int wait_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// On a pipe this returns only once every copy of the write end is closed, in this process and in
// the child.
inline std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// The real binary with exactly `environment` (nothing inherited), in `folder`.
class KestromRunner {
 public:
  using Environment = std::map<std::string, std::string>;

  // Returns without waiting, so the caller must collect the process with wait_status. out_fd and
  // err_fd stay open in the parent and are the caller's to close. input_text matters only for
  // Input::Text.
  static pid_t start(const std::vector<std::string>& arguments, const Environment& environment,
                     Input input, const std::string& input_text, int out_fd, int err_fd,
                     const fs::path& folder) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    // Built before fork, so the child has only plain system calls left to make before execve.
    const tests::ExecImage image(KESTROM_CLI_BINARY, arguments, std::move(entries));
    int in_pipe[2] = {-1, -1};
    if (input == Input::Text && ::pipe(in_pipe) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // With Text the child also closes its copy of the write end; otherwise it would hold its own
      // input open and never see the end of it.
      if (input == Input::Closed) {
        ::close(0);
      } else if (input == Input::Text) {
        ::dup2(in_pipe[0], 0);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
      } else {
        ::dup2(::open("/dev/null", O_RDONLY), 0);
      }
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      // Exit code 126 means the folder could not be entered, 127 that the binary could not be
      // started. _exit keeps the child from flushing stdio buffers copied from the test process.
      if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(126);
      ::execve(image.program(), image.argv(), image.envp());
      ::_exit(127);
    }
    // Closing the write end after the text is what gives the child its end of input.
    if (input == Input::Text) {
      ::close(in_pipe[0]);
      (void)!::write(in_pipe[1], input_text.data(), input_text.size());
      ::close(in_pipe[1]);
    }
    return pid;
  }

  static PullRun run(const std::vector<std::string>& arguments, const Environment& environment,
                     Input input = Input::Empty, const std::string& input_text = "",
                     const fs::path& folder = {}) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    // The parent's write ends are closed right after the start, since read_all would otherwise
    // wait forever on a pipe this process still holds open.
    const pid_t pid = start(arguments, environment, input, input_text, out[1], err[1], folder);
    ::close(out[1]);
    ::close(err[1]);
    PullRun run;
    // Standard error is small; read output first, then error.
    run.out = read_all(out[0]);
    run.err = read_all(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    // Waiting comes after reading because a child blocked on a full output pipe could not exit.
    run.status = wait_status(pid);
    return run;
  }
};

// Every entry below the folder: relative path -> "d", "l <target>" or "f <bytes>".
inline std::map<std::string, std::string> tree_of(const fs::path& folder) {
  // A missing folder and an empty one both give an empty map. Permissions and times are not
  // recorded, so comparing two snapshots covers names, kinds, link targets and contents only.
  std::map<std::string, std::string> out;
  std::error_code error;
  if (!fs::exists(folder, error)) return out;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path relative = it->path().lexically_relative(folder);
    // The pull's own staging folder inside the skills folder, which no listing shows; the tests
    // that care look at it by name.
    if (it->path().filename() == ".kestrom-pull-tmp" && !it->is_symlink()) {
      // Skipping the entry alone is not enough: without this call the iterator would still go down
      // into the folder and list its contents.
      it.disable_recursion_pending();
      continue;
    }
    // Links are tested first because is_directory follows them, and a link to a folder would
    // otherwise be recorded as "d".
    if (it->is_symlink()) {
      out[relative.string()] = "l " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[relative.string()] = "d";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      out[relative.string()] = "f " + bytes.str();
    }
  }
  return out;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  // Missing parent folders are created, and an existing file is replaced. The temporary stream
  // closes at the end of its statement, so the bytes are written out before the function returns.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace kestrom::pull_test
