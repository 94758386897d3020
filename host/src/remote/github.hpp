// The host's one client of GitHub: the parsers of repository addresses, folders, refs and shared
// skill links, and the fetch of one folder of a repository at one commit, with its downloads in
// batches of six parallel requests, its import limits and its short-lived listing cache.
//
// The bases are GitHub's public addresses. Tests reach a local GitHub through the test hooks
// only: ScopedGithubBases in the test's own process, or KESTROM_TEST_GITHUB_API_BASE and
// KESTROM_TEST_GITHUB_RAW_BASE (loopback http only) for a program they start. A token is never
// sent to a base the environment overrode: whoever can set a person's environment must not be
// able to collect their GitHub token.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/path_rules.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/host/host_error.hpp"

namespace kestrom::host {

// ---- repository addresses, folders, refs and links ----------------------------------------

struct GithubRepository {
  std::string owner;
  // Without a ".git" ending.
  std::string name;
  friend bool operator==(const GithubRepository&, const GithubRepository&) = default;
};

struct SharedSkillLink {
  GithubRepository repository;
  std::string folder;
  std::string ref;
  friend bool operator==(const SharedSkillLink&, const SharedSkillLink&) = default;
};

// The link "kestrom://skill?v=1&repository=...&folder=...&ref=...", parameters in any order.
Result<SharedSkillLink, HostError> handle_review_shared_skill_link(std::string_view link);
// A link's value form-decoded: '+' is a space, '%' and two characters read as a base-16 number
// of one byte (a leading '+' allowed, as a number reader allows it); none unless UTF-8.
std::optional<std::string> skill_link_value_decode(std::string_view value);
// "owner/repository" or GitHub's web address of a repository (a trailing "/" or ".git" allowed).
Result<GithubRepository, HostError> github_repository_url_parse(std::string_view text);
bool github_repository_name_valid(std::string_view segment);
bool github_folder_path_valid(std::string_view folder);
// 1 to 128 bytes of letters, digits, '-', '.' and '_', starting with a letter or digit, no "..".
bool github_ref_valid(std::string_view ref);

// "https://github.com/{owner}/{name}".
std::string github_web_address(const GithubRepository& repository);
// Each '/'-separated segment percent-encoded (A-Z a-z 0-9 - . _ ~ kept), joined with "/".
std::string github_path_encode(std::string_view path);

// ---- the client ---------------------------------------------------------------------------

struct GithubFile {
  // Relative to the folder, '/'-separated.
  std::string path;
  std::string bytes;
  bool executable = false;
  friend bool operator==(const GithubFile&, const GithubFile&) = default;
};

struct GithubFolderListing {
  // The 40 hexadecimal characters of the resolved commit, as GitHub sent them.
  std::string commit;
  // In the order of GitHub's tree listing.
  std::vector<GithubFile> files;
  // Folder-relative paths left out because a component is an ignored name, in tree order.
  std::vector<std::string> skipped;
  friend bool operator==(const GithubFolderListing&, const GithubFolderListing&) = default;
};

// Where a client sends its requests, and whether the token may go there.
enum class GithubTokenUse { Send, Withhold };
struct GithubBases {
  std::string api_base;
  std::string raw_base;
  GithubTokenUse token_use = GithubTokenUse::Send;
};

// Test hook: while alive, new clients use these bases (http://127.0.0.1 allowed), the token
// still sent; the earlier bases come back when it ends.
class ScopedGithubBases {
 public:
  ScopedGithubBases(std::string api_base, std::string raw_base);
  ~ScopedGithubBases();
  ScopedGithubBases(const ScopedGithubBases&) = delete;
  ScopedGithubBases& operator=(const ScopedGithubBases&) = delete;

 private:
  std::optional<GithubBases> previous_;
};

// GitHub's bases, unless a test hook replaced them.
GithubBases github_bases_current();

struct GithubPool;

// One per request; the download threads of one fetch share its connection pool.
class GithubClient {
 public:
  explicit GithubClient(GithubBases bases);
  ~GithubClient();
  GithubClient(GithubClient&&) noexcept;
  GithubClient(const GithubClient&) = delete;
  GithubClient& operator=(const GithubClient&) = delete;

  const std::string& api_base() const { return bases_.api_base; }
  const std::string& raw_base() const { return bases_.raw_base; }
  bool token_sent() const { return bases_.token_use == GithubTokenUse::Send; }
  // The pool, made at the first request (safe from any thread).
  GithubPool* pool() const;

 private:
  GithubBases bases_;
  // Made by the first request of any thread, under a lock.
  mutable std::unique_ptr<GithubPool> pool_;
};

GithubClient github_client_new();

enum class GithubMedia { Json, Raw };

// One GET, every status sorted into its error; the body of a 200 answer, read with a cap of
// 20,000,001 bytes.
Result<std::string, HostError> github_api_get(const GithubClient& client, const std::string& url,
                                              const std::optional<std::string>& token,
                                              GithubMedia media);
// github_api_get of api_base + path, read as JSON.
Result<contracts::json::Value, HostError> github_get_json(const GithubClient& client,
                                                          std::string_view path,
                                                          const std::optional<std::string>& token);
// The account's login that GitHub's user lookup answers for the token.
Result<std::string, HostError> handle_github_token_set(const GithubClient& client,
                                                       const std::string& token);

// The folder ("" for the repository's root) at the commit the ref resolves to. The caller has
// checked the folder and the ref. Blocks until every download has ended.
Result<GithubFolderListing, HostError> github_skill_tree_fetch(
    const GithubClient& client, const GithubRepository& repository, std::string_view folder,
    std::string_view ref, const std::optional<std::string>& token);

// The listing cache's key: the repository's web address, the commit, the folder and a digest of
// the token ("false" without one), joined with NUL characters. A listing fetched with one token
// is never served to a request with another, which may not see that repository at all.
std::string github_tree_cache_key(const GithubRepository& repository, std::string_view commit,
                                  std::string_view folder, const std::optional<std::string>& token);
// Test hook: empties the process's listing cache.
void github_tree_cache_clear();

HostError github_import_refusal(std::string_view reason, std::string message);
HostError github_path_rule_refusal(std::string_view path, contracts::PathRuleReason reason);

}  // namespace kestrom::host
