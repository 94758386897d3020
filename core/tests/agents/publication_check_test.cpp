// Tests of the publication metadata check.
#include <gtest/gtest.h>

#include <string>

#include "kestrom/contracts/predicates.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {
namespace {

// Gives the publication check one refused and one accepted set of fields; a refusal is a local
// conflict whose single message names every limit at once, so it does not say which field failed.
TEST(PublicationMetadataCheck, OneMessageForEveryLimit) {
  const std::string title101(101, 't');
  // One character past the title limit of 100.
  auto refused = publication_metadata_check({title101, "", "MIT", std::nullopt, std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), SyncError::Kind::LocalConflict);
  EXPECT_EQ(refused.error().message(),
            "check the title (1\u2013100), summary (\u22641024), license (1\u2013500), credit and "
            "address");
  EXPECT_TRUE(publication_metadata_check({"Title", "", "MIT", "me", "my-skill"}));
}

}  // namespace
}  // namespace kestrom::core
