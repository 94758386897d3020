// A local GitHub for tests: the REST routes the host's GitHub client uses (the user lookup, ref
// resolution, the recursive tree, the contents route) and the raw-file downloads under "/raw",
// served on 127.0.0.1 by threads of the test, from repositories the test loads. Every request is
// logged with the headers the client must or must not send; the next answer of a route can be
// replaced by a scripted one (a redirect, a rate limit).
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrom::github_fake {

struct FakeEntry {
  FakeEntry(std::string path_in, std::string type_in, std::string mode_in, std::string bytes_in,
            std::optional<long long> size_in = std::nullopt)
      : path(std::move(path_in)),
        type(std::move(type_in)),
        mode(std::move(mode_in)),
        bytes(std::move(bytes_in)),
        size(size_in) {}
  std::string path;
  // "blob", "tree" or "commit".
  std::string type = "blob";
  std::string mode = "100644";
  std::string bytes;
  // The tree's "size"; the bytes' length when none.
  std::optional<long long> size;
};

struct FakeCommit {
  std::vector<FakeEntry> entries;
  bool truncated = false;
  bool truncated_absent = false;
};

struct LoggedRequest {
  std::string path;
  std::string query;
  std::string accept;
  // The whole Authorization header, empty when none was sent.
  std::string authorization;
};

struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class GithubFake {
 public:
  GithubFake();
  ~GithubFake();
  GithubFake(const GithubFake&) = delete;
  GithubFake& operator=(const GithubFake&) = delete;

  // "http://127.0.0.1:PORT" and that followed by "/raw".
  std::string api_base() const { return address_; }
  std::string raw_base() const { return address_ + "/raw"; }

  // Loads a commit of "owner/name" under its 40-hex sha, and points the ref at it.
  void commit_add(const std::string& repository, const std::string& sha, FakeCommit commit);
  void ref_set(const std::string& repository, const std::string& ref, const std::string& sha);
  // A token the user lookup accepts, with its account's login.
  void token_add(const std::string& token, const std::string& login);
  // The next request whose path starts with `prefix` gets this answer instead.
  void answer_next(const std::string& prefix, ScriptedAnswer answer);

  std::vector<LoggedRequest> requests() const;
  void requests_clear();

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, FakeCommit>> commits_;
  std::map<std::string, std::map<std::string, std::string>> refs_;
  std::map<std::string, std::string> tokens_;
  std::vector<std::pair<std::string, ScriptedAnswer>> scripted_;
  std::vector<LoggedRequest> log_;
  httplib::Server server_;
  std::string address_;
  std::thread listener_;
};

// A commit sha made from a number: 40 hexadecimal digits.
std::string fake_sha(unsigned number);

}  // namespace kestrom::github_fake
