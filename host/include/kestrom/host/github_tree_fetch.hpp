// What the update review asks of the host's GitHub client: a repository address read into its
// owner and name, the folder rule, and one skill folder's files at a ref. The GitHub client owns
// the addresses, the stored token and the downloads; the update review only names what it
// tracks and compares the files it gets back.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::host {

// A repository address as the GitHub client reads it.
struct GitHubRepository {
  std::string owner;
  std::string name;
  // GitHub's web origin, "/", the owner, "/", the name: the form stored with a skill.
  std::string address;
};

// One skill folder at the commit its ref resolved to.
struct GitHubSkillTree {
  std::string commit;
  // Relative '/'-separated path to file bytes, in path byte order.
  std::map<std::string, std::string> files;
};

class GitHubTreeFetch {
 public:
  virtual ~GitHubTreeFetch() = default;
  // "owner/repo", the repository's web address or its ".git" address; the parser's refusal
  // otherwise.
  virtual Result<GitHubRepository, HostError> github_repository_url_parse(
      std::string_view text) = 0;
  // The folder inside a repository (empty for its root) is one the client can fetch.
  virtual bool github_folder_path_valid(std::string_view folder) = 0;
  // The folder's files at the ref, fetched with the stored token when there is one. Runs
  // without the engine lock; it must not touch the engine.
  virtual Result<GitHubSkillTree, HostError> github_skill_tree_fetch(
      const GitHubRepository& repository, std::string_view folder, std::string_view ref) = 0;
};

}  // namespace kestrom::host
