// Repository addresses from outside ("owner/name" or GitHub's web address), as a person types
// them into an import. An accepted address names a repository GitHub could have: both parts pass
// the name rules, the name carries no ".git" ending, and the web address made of it reads back to
// the same repository.
#include <string>

#include "fuzz_support.hpp"
#include "remote/github.hpp"

namespace host = kestrom::host;
using kestrom::fuzz::fuzz_input_text;
using kestrom::fuzz::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_input_text(data, size);
  auto repository = host::github_repository_url_parse(text);
  if (!repository) {
    fuzz_require(!repository.error().message.empty(), "a refusal without a message");
    return 0;
  }
  const std::string named = repository->owner + "/" + repository->name;
  fuzz_require(host::github_repository_name_valid(repository->owner),
               "an accepted owner breaks the name rules", named);
  fuzz_require(host::github_repository_name_valid(repository->name),
               "an accepted name breaks the name rules", named);
  fuzz_require(!repository->name.ends_with(".git"), "an accepted name keeps a .git ending", named);
  auto again = host::github_repository_url_parse(host::github_web_address(*repository));
  fuzz_require(again.has_value() && *again == *repository,
               "the web address reads as another repository", named);
  return 0;
}
