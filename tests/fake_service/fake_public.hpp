// The fake service's public catalogue: publications with their releases, each with its canonical
// manifest and files, served read-only under /public/skills without a bearer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "fake_pull.hpp"

namespace kestrom::fake_service {

struct FakeRequest;
struct FakeResponse;

struct FakePublicRelease {
  std::string publication_id;
  std::string release_id;
  // The release record, compact JSON.
  std::string record;
  // {"bundleHash","manifest","validation"}, compact JSON.
  std::string manifest_answer;
  std::vector<std::string> files;
};

class FakePublic {
 public:
  // Publishes a release of the files under the two ids (canonical lower-case UUIDs); it becomes
  // the publication's current release. Answers the release record.
  std::string release_publish(const std::string& publication_id, const std::string& release_id,
                              const std::vector<FakePullFile>& files);
  // The same with the release record a publish answered (its own title, publisher and hash), as
  // the service lists an account's publish in its catalogue.
  void release_publish_record(const std::string& publication_id, const std::string& release_id,
                              const std::vector<FakePullFile>& files, std::string record);
  // Replaces a stored release record (a release that changed under an inspection).
  void release_record_set(const std::string& publication_id, const std::string& release_id,
                          std::string record);

  FakeResponse route(const FakeRequest& request);

 private:
  std::map<std::string, std::vector<FakePublicRelease>> publications_;
};

}  // namespace kestrom::fake_service
