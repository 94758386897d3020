// The fake service's publications of one account: each publication's draft, the reviews asked
// for it and the releases published from it (served by fake_publications.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrom::fake_service {

struct FakePublicationReview {
  std::string review_id;
  std::int64_t subject_version = 0;
  std::string bundle_hash;
};

struct FakePublication {
  std::string publication_id;
  std::int64_t version = 0;
  std::string skill_id;
  std::string revision_id;
  std::string title;
  std::string summary;
  std::string license;
  std::optional<std::string> source_credit;
  std::optional<std::string> slug;
  std::optional<std::string> current_release_id;
  std::string status = "draft";
  std::map<std::string, FakePublicationReview> reviews;  // by review id
  std::vector<std::string> releases;                     // release answers, oldest first
};

}  // namespace kestrom::fake_service
