#include <gtest/gtest.h>

#include <string>

#include "kestrom/contracts/validators.hpp"

namespace kestrom::contracts {
namespace {

TEST(IsUuid, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},  // upper case
      {"0f8fad5b-d9cb-169f-8165-70867728950e", true},   // version 1, variant 8
      {"0f8fad5b-d9cb-569f-b165-70867728950e", true},   // version 5, variant b
      {"0f8fad5b-d9cb-769f-a165-70867728950e", false},  // version 7
      {"0f8fad5b-d9cb-069f-a165-70867728950e", false},  // version 0
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false},  // variant c
      {"0f8fad5b-d9cb-469f-7165-70867728950e", false},  // variant 7
      {"00000000-0000-0000-0000-000000000000", false},  // nil
      {"0f8fad5bdd9cb4469fba16570867728950e0", false},  // 36 bytes, no hyphens
      {"0f8fad5bd9cb469fa16570867728950e", false},      // 32 digits
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},   // 35 bytes
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},  // not hex

      {"0f8fad5b0d9cb-469f-a165-70867728950e", false},     // hex where a hyphen goes
      {"0f8fad5-bd9cb-469f-a165-70867728950e", false},     // hyphen where hex goes
      {"0f8fad5b-d9cb-4-9f-a165-70867728950e", false},     // hyphen for the version
      {"0f8fad5b-d9cb-469f-a165-70867728950\xff", false},  // a byte past ASCII
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_uuid(text), expected) << text;
}

TEST(IsCanonicalPositiveInteger, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"0", false},
      {"1", true},
      {"10", true},
      {"007", false},
      {"", false},
      {"99999999999999999999", true},    // 20 digits, above 2^64, not parsed
      {"100000000000000000000", false},  // 21 digits
      {"-1", false},
      {"+1", false},
      {"1.0", false},
      {" 1", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(is_canonical_positive_integer(text), expected) << "\"" << text << "\"";
  }
}

}  // namespace
}  // namespace kestrom::contracts
