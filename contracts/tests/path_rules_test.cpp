#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrom/contracts/path_rules.hpp"

namespace kestrom::contracts {
namespace {

using R = PathRuleReason;

struct PathCase {
  std::string path;
  std::optional<R> reason;
};

TEST(PathRules, PathTable) {
  const std::string nine_short = "a/b/c/d/e/f/g/h/i";
  std::string long_and_deep;  // 241 bytes, nine components
  for (int i = 0; i < 8; ++i) long_and_deep += std::string(29, 'a') + "/";
  long_and_deep += std::string(241 - long_and_deep.size(), 'b');
  ASSERT_EQ(long_and_deep.size(), 241u);

  const std::vector<PathCase> cases = {
      {"SKILL.md", std::nullopt},
      {"docs/guide.md", std::nullopt},
      {"a-b_c.D/e.f", std::nullopt},
      {"", R::Syntax},
      {"a//b", R::Syntax},
      {"/a", R::Syntax},
      {"a/", R::Syntax},
      {"notes.", R::Syntax},
      {".gitignore", R::Syntax},
      {".env", R::Syntax},
      {"..", R::Syntax},
      {"docs/../x", R::Syntax},
      {"with space.md", R::Syntax},
      {"caf\xc3\xa9.md", R::Syntax},
      {"back\\slash", R::Syntax},
      {"colon:name", R::Syntax},
      {"quote\"name", R::Syntax},
      {std::string(64, 'a'), std::nullopt},
      {std::string(65, 'a'), R::Syntax},
      {long_and_deep, R::TooLong},
      {std::string(241, 'a'), R::TooLong},
      {std::string(240, 'a'), R::Syntax},  // within the length, but one 240-byte component
      {nine_short, R::TooDeep},
      {"a/b/c/d/e/f/g/h", std::nullopt},
      {"/a/b/c/d/e/f/g/h", R::TooDeep},  // the empty leading component counts
      {"CON.md", R::Reserved},
      {"docs/com1", R::Reserved},
      {"Prn", R::Reserved},
      {"Aux.txt", R::Reserved},
      {"LPT9.log", R::Reserved},
      {"nul", R::Reserved},
      {"com0.txt", std::nullopt},
      {"com10", std::nullopt},
      {"console", std::nullopt},
      {"nul_x", std::nullopt},
      {"Node_Modules/x.js", R::ExcludedDirectory},
      {"lib/vendor", R::ExcludedDirectory},
      {"vendor.md", std::nullopt},
      {"keys/server.PEM", R::CredentialName},
      {"id_rsa", R::CredentialName},
      {"id_ed25519", R::CredentialName},
      {"Secrets.json", R::CredentialName},
      {"credentials", R::CredentialName},
      {"x/credentials.json", R::CredentialName},
      {"a.key", R::CredentialName},
      {"cert.p12", R::CredentialName},
      {"cert.PFX", R::CredentialName},
      {"keys.pem/readme.md", R::CredentialName},
      {"id_rsa.pub", std::nullopt},
      {"pem", std::nullopt},
      // First failing component wins, in order.
      {"CON/.x", R::Reserved},
      {".x/CON", R::Syntax},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(path_rule_check(c.path), c.reason) << "path \"" << c.path << "\"";
  }
}

TEST(PathRules, ComponentCheckJudgesOneName) {
  EXPECT_EQ(path_component_check("a/b"), R::Syntax);
  EXPECT_EQ(path_component_check("install-name"), std::nullopt);
  EXPECT_EQ(path_component_check("node_modules"), R::ExcludedDirectory);
}

TEST(PathRules, ReasonNames) {
  EXPECT_EQ(path_rule_reason_name(R::Syntax), "Syntax");
  EXPECT_EQ(path_rule_reason_name(R::TooLong), "TooLong");
  EXPECT_EQ(path_rule_reason_name(R::TooDeep), "TooDeep");
  EXPECT_EQ(path_rule_reason_name(R::Reserved), "Reserved");
  EXPECT_EQ(path_rule_reason_name(R::ExcludedDirectory), "ExcludedDirectory");
  EXPECT_EQ(path_rule_reason_name(R::CredentialName), "CredentialName");
}

TEST(PathRules, IgnoredEntryNames) {
  for (const char* name : {".git", ".Git", ".GIT", ".DS_Store", ".ds_store", "._SKILL.md", "._"}) {
    EXPECT_TRUE(is_ignored_entry_name(name)) << name;
  }
  for (const char* name : {".gitignore", ".", "", "git", "_.x", ".gitx", ".DS_Store2"}) {
    EXPECT_FALSE(is_ignored_entry_name(name)) << name;
  }
}

}  // namespace
}  // namespace kestrom::contracts
