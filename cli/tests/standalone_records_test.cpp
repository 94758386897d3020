/*
 * Checks how scanned skills and file paths are turned into terminal text and JSON for standalone
 * use. The same skill entry is rendered both ways, which shows what the text leaves out and the
 * JSON keeps. The path checks cover the failing side: bytes that JSON cannot carry come back as an
 * error instead of being replaced.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrom/contracts/json/writer.hpp"
#include "standalone/records.hpp"

namespace kestrom::cli {
namespace {

using core::SkillScanEntry;
using core::SkillScanState;

TEST(StandaloneRecords, SkillTextAndJson) {
  const std::string hash(64, 'b');
  SkillScanEntry bare;
  bare.name = "odd";
  bare.state = SkillScanState::of(SkillScanState::Kind::Unadopted);
  bare.note = std::string("not portable: a.lnk is a link");

  SkillScanEntry renamed;
  renamed.name = "new-name";
  renamed.local_id = std::string("id-1");
  renamed.bundle_hash = hash;
  renamed.recorded_bundle_hash = hash;
  renamed.state = SkillScanState::renamed_from("a-rather-long-old-name");
  // One file per flag source. The text lists the two executables with their source and skips
  // SKILL.md, while the JSON lists all three.
  renamed.files = {{"SKILL.md", false, core::FlagSource::Disk},
                   {"bin/run", true, core::FlagSource::Identity},
                   {"go.sh", true, core::FlagSource::Path}};

  struct Case {
    const SkillScanEntry* skill;
    std::string text;
    std::string json;
  };
  // The state is padded to 12 characters plus a space, so the 9 of "unadopted" are followed by
  // four spaces. A missing local id shows as "-" in the text and null in the JSON.
  const Case cases[] = {
      {&bare, "- unadopted    odd (not portable)\n    not portable: a.lnk is a link\n",
       R"({"bundleHash":null,"detail":"not portable: a.lnk is a link","files":[],"localId":null,)"
       R"("name":"odd","recordedHash":null,"renamedFrom":null,"state":"unadopted"})"},
      // A state text past 12 characters is not cut; the columns shift.
      {&renamed,
       "id-1 renamed from a-rather-long-old-name new-name " + hash +
           "\n    bin/run (executable, identity)\n    go.sh (executable, path)\n",
       R"({"bundleHash":")" + hash +
           R"(","detail":null,"files":[{"executable":false,"path":"SKILL.md","source":"disk"},)"
           R"({"executable":true,"path":"bin/run","source":"identity"},)"
           R"({"executable":true,"path":"go.sh","source":"path"}],"localId":"id-1",)"
           R"("name":"new-name","recordedHash":")" +
           hash + R"(","renamedFrom":"a-rather-long-old-name","state":"renamed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(standalone_skill_text(*c.skill), c.text);
    EXPECT_EQ(contracts::json::to_json(standalone_skill_json(*c.skill)), c.json);
  }
}

TEST(StandaloneRecords, PathsWithoutAJsonForm) {
  EXPECT_EQ(contracts::json::to_json(cli_path_to_json_string("/tmp/é").value()), "\"/tmp/é\"");
  // Three ways to be invalid UTF-8: a byte that never occurs, a lead byte without its
  // continuation, and an encoded surrogate (U+D800).
  for (std::string path : {"/tmp/\xff", "/tmp/\xc3", "/tmp/\xed\xa0\x80"}) {
    auto refused = cli_path_to_json_string(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), core::LibraryError::input("path contains invalid UTF-8 characters"));
  }
  EXPECT_TRUE(cli_opt_path_to_json(std::nullopt).value().is_null());
  // One root whose path has no JSON form fails the whole listing; it is not skipped.
  core::RootRecord root{"r1", "/tmp/\xff", core::RootStatus::ok(), false};
  EXPECT_FALSE(roots_json({root}));
}

}  // namespace
}  // namespace kestrom::cli
