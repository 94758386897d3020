// Tests of the skills area: library records.
#include <gtest/gtest.h>

#include "kestrom/core/skills.hpp"
#include "kestrom/platform/identity.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

// Checks how recorded executable flags reach the files now in a folder, what is stored for files
// without an identity, and how a list of journal documents is parsed. The helpers below keep
// volume and time fixed, so two identities are equal exactly when their inode numbers are.
platform::SkillFile file(std::string path, std::uint64_t inode) {
  platform::SkillFile f;
  f.path = std::move(path);
  f.identity.volume = 3;
  f.identity.file_id = inode;
  f.identity.time = platform::IdentityTime{1700000000, 0};
  return f;
}

std::string identity_text(std::uint64_t inode) {
  return platform::file_identity_format(file("", inode).identity);
}

TEST(ExecutableFlagsCarry, ByIdentityThenByPath) {
  const std::vector<platform::SkillFile> files{file("moved.sh", 10), file("rewritten.sh", 20),
                                               file("dash.sh", 30), file("twice.sh", 40)};
  // Inode 10 finds its record under an old name. rewritten.sh now has inode 20, not 99, and
  // dash.sh has no recorded identity, so only their paths can match. Inode 40 is recorded twice
  // with different flags; the first record wins, giving false.
  const std::vector<SkillFileRecord> recorded{
      {"old-name.sh", identity_text(10), true},
      {"rewritten.sh", identity_text(99), true},
      {"dash.sh", "-", true},
      {"first.sh", identity_text(40), false},
      {"second.sh", identity_text(40), true},
  };
  using R = ResolvedFlag;
  EXPECT_EQ(executable_flags_carry(files, recorded, PathMatch::Allowed),
            (std::vector<R>{{true, FlagSource::Identity},
                            {true, FlagSource::Path},
                            {true, FlagSource::Path},
                            {false, FlagSource::Identity}}));
  // With path matches off, the two path cases drop to the default false, while both identity
  // results stay.
  EXPECT_EQ(executable_flags_carry(files, recorded, PathMatch::NotAllowed),
            (std::vector<R>{{true, FlagSource::Identity},
                            {false, FlagSource::Default},
                            {false, FlagSource::Default},
                            {false, FlagSource::Identity}}));
}

TEST(WitnessesWithoutIdentity, StoredAsDash) {
  const std::vector<std::pair<std::string, bool>> entries{{"run.sh", true}, {"SKILL.md", false}};
  EXPECT_EQ(witnesses_without_identity(entries),
            (std::vector<SkillFileRecord>{{"run.sh", "-", true}, {"SKILL.md", "-", false}}));
}

TEST(JournalDocumentsParse, OneBadDocumentFailsTheList) {
  JournalRecord record;
  record.id = "j1";
  record.title = "Move skill";
  record.steps = {step::CreateDir{"/x"}};
  const std::string text = *journal_record_to_json(record);
  // White space around a document does not matter: both texts give the same record.
  const std::vector<std::string> good{text, " " + text + "\n"};
  auto parsed = journal_documents_parse(good);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, (std::vector<JournalRecord>{record, record}));

  // The first document is good, yet no partial list comes back.
  const std::vector<std::string> bad{text, text + " trailing"};
  auto refused = journal_documents_parse(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Internal);
}

}  // namespace
}  // namespace kestrom::core
