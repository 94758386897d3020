// The fake service's pull side: read-only pull tokens, the skills and groups they may pull, and
// the GET routes under /pull/ (the manifest, and each revision's bundle manifest and files).
// Kept apart from the sync model: a pull needs no device, and its tokens are not access tokens.
//
// A token belongs to an owner (a name the test picks). The owner's personal skills and the
// groups the owner is a member of make its manifest; a public group may be pulled without a
// token. Publishing a skill again makes a new current revision: the old one answers 410.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/random.hpp"

namespace kestrom::fake_service {

struct FakeRequest;
struct FakeResponse;

struct FakePullFile {
  std::string path;
  std::string bytes;
  bool executable = false;
};

// What a publish made: the skill and its new current revision.
struct FakePullPublished {
  std::string skill_id;
  std::string revision_id;
  std::string bundle_hash;
};

class FakePull {
 public:
  explicit FakePull(contracts::RandomSource& random) : random_(random) {}

  // A new token of the owner ("kestrom_pull_" and 43 characters).
  std::string token_mint(const std::string& owner);
  void token_revoke(const std::string& token);
  // A personal skill of the owner: new when `skill_id` is empty, else a new current revision.
  std::optional<FakePullPublished> personal_publish(const std::string& owner,
                                                    const std::string& skill_id,
                                                    const std::string& display_name,
                                                    const std::vector<FakePullFile>& files);
  std::string group_add(const std::string& name, bool is_public);
  void group_member_add(const std::string& group_id, const std::string& owner);
  std::optional<FakePullPublished> group_publish(const std::string& group_id,
                                                 const std::string& skill_id,
                                                 const std::string& install_name,
                                                 const std::vector<FakePullFile>& files);
  // The skill leaves every manifest (personal or any group's).
  void skill_remove(const std::string& skill_id);

  // Answers GET /pull/... (path after the API prefix).
  FakeResponse route(const FakeRequest& request);

 private:
  struct Revision {
    contracts::ValidatedManifest manifest;
    std::vector<std::string> contents;
    std::string bundle_hash;
  };
  struct Skill {
    std::string skill_id;
    std::string name;  // display name (personal) or install name (group)
    std::string current_revision;
    std::map<std::string, Revision> revisions;
  };
  struct Group {
    std::string group_id;
    std::string name;
    bool is_public = false;
    std::set<std::string> members;
    std::vector<std::string> order;  // skill ids
    std::map<std::string, Skill> skills;
  };
  struct Owner {
    std::vector<std::string> order;
    std::map<std::string, Skill> skills;
  };

  std::string new_uuid();
  std::optional<FakePullPublished> publish(Skill& skill, const std::vector<FakePullFile>& files);
  FakeResponse manifest_get(const FakeRequest& request, const std::string* owner);
  FakeResponse revision_get(const Skill* skill, const std::string& revision_id,
                            const std::string& rest);

  std::mutex mutex_;
  contracts::RandomSource& random_;
  std::map<std::string, std::string> tokens_;  // token -> owner
  std::map<std::string, Owner> owners_;
  std::map<std::string, Group> groups_;
  std::vector<std::string> group_order_;
};

}  // namespace kestrom::fake_service
