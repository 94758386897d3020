/*
 * Adapts the free GitHub functions of this namespace to the GitHubTreeFetch interface, translating
 * between their result structs and the interface's own. Parsing an address and checking a folder
 * path need no token. A tree fetch first asks the token callback, then passes the token,
 * repository, folder and ref on and repacks the listing as a commit plus files keyed by path.
 */
#include "remote/github_tree_fetch_client.hpp"

#include "remote/github.hpp"

namespace kestrom::host {

namespace {

class GithubTreeFetchClient final : public GitHubTreeFetch {
 public:
  explicit GithubTreeFetchClient(GithubTokenRead token_read) : token_read_(std::move(token_read)) {}

  Result<GitHubRepository, HostError> github_repository_url_parse(std::string_view text) override {
    // The host:: qualifier is needed: inside this method the unqualified name finds the method
    // itself, which hides the free function.
    KESTROM_TRY_ASSIGN(GithubRepository parsed, host::github_repository_url_parse(text));
    // Built before the next line moves owner and name out of parsed.
    std::string address = github_web_address(parsed);
    return GitHubRepository{std::move(parsed.owner), std::move(parsed.name), std::move(address)};
  }

  bool github_folder_path_valid(std::string_view folder) override {
    return host::github_folder_path_valid(folder);
  }

  Result<GitHubSkillTree, HostError> github_skill_tree_fetch(const GitHubRepository& repository,
                                                             std::string_view folder,
                                                             std::string_view ref) override {
    std::optional<std::string> token;
    // Calling an empty std::function throws, so without a callback the token stays unset and the
    // fetch goes ahead without one.
    if (token_read_) {
      KESTROM_TRY_ASSIGN(token, token_read_());
    }
    KESTROM_TRY_ASSIGN(GithubFolderListing listing,
                       host::github_skill_tree_fetch(
                           github_client_new(), GithubRepository{repository.owner, repository.name},
                           folder, ref, token));
    GitHubSkillTree tree;
    tree.commit = std::move(listing.commit);
    for (auto& file : listing.files)
      tree.files.emplace(std::move(file.path), std::move(file.bytes));
    return tree;
  }

 private:
  GithubTokenRead token_read_;
};

}  // namespace

std::shared_ptr<GitHubTreeFetch> github_tree_fetch_new(GithubTokenRead token_read) {
  return std::make_shared<GithubTreeFetchClient>(std::move(token_read));
}

}  // namespace kestrom::host
