// Tests of the update preview entries, the repository notices and the repository texts.
#include "kestrom/core/agents/update_preview.hpp"

#include <gtest/gtest.h>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "kestrom/core/agents/repository_texts.hpp"

namespace kestrom::core {
namespace {

namespace json = contracts::json;

// The label is read back from the JSON entry, so the tests check the text a reader of the entry
// gets. The entry must hold a string under "summary", since the result of find is used unchecked.
// The text is copied because the entry ends with this function.
std::string summary_of(const UpdatePreviewFile& file) {
  const json::Value entry = update_preview_entry_json(file);
  return std::string(entry.find("summary")->as_string());
}

// The fields run path, local path, base path, local content, upstream content, base content,
// conflict. The rows fix the precedence: removed, new, both changed, renamed, updated. A new file
// keeps its label with the conflict flag set, and a conflict hides the rename from A.md to a.md.
TEST(UpdatePreviewEntries, LabelsInTheirOrder) {
  struct Case {
    UpdatePreviewFile file;
    std::string summary;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      // A removal wins even when the local copy changed too.
      {{"a.md", none, none, "edited", none, "base", true}, "Removed upstream"},
      {{"a.md", none, none, "same", none, "same", false}, "Removed upstream"},
      {{"a.md", none, none, none, "new", none, true}, "New upstream file"},
      {{"a.md", "A.md", none, "x", "y", "z", true}, "Both copies changed"},
      {{"a.md", "A.md", none, "x", "y", "x", false}, "Renamed upstream"},
      {{"a.md", none, none, "x", "y", "x", false}, "Updated upstream"},
  };
  for (const Case& c : cases) EXPECT_EQ(summary_of(c.file), c.summary);
}

TEST(UpdatePreviewEntries, RemovedUpstreamAndUnchangedLocallyIsWrittenWhole) {
  const UpdatePreviewFile file{"docs/old.md", std::nullopt, "Docs/old.md", "same\n",
                               std::nullopt,  "same\n",     false};
  // One digest serves both sides, because the local and base contents are the same five bytes,
  // which is also where both sizes of 5 come from.
  const std::string digest = contracts::sha256_hex("same\n");
  // The comparison is on the whole text, so it also fixes the members' alphabetical order and that
  // a missing side or path is written as null, not left out.
  EXPECT_EQ(json::to_json(update_preview_entry_json(file)),
            R"({"base":{"sha256":")" + digest +
                R"(","size":5},"basePath":"Docs/old.md",)"
                R"("binary":false,"conflict":false,"local":{"sha256":")" +
                digest +
                R"(","size":5},"localPath":null,"path":"docs/old.md",)"
                R"("summary":"Removed upstream","upstream":null})");
}

TEST(UpdatePreviewEntries, BinaryAndEmptyContent) {
  // Empty content still counts as content: it gets the digest of zero bytes and size 0, unlike an
  // absent side, which is null.
  EXPECT_EQ(json::to_json(content_summary_json("")),
            R"({"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("size":0})");
  const auto binary = [](const UpdatePreviewFile& f) {
    return update_preview_entry_json(f).find("binary")->as_bool();
  };
  // An empty side and a missing one both leave the entry as text.
  EXPECT_FALSE(binary({"a", std::nullopt, std::nullopt, "", "text", std::nullopt, false}));
  // One bad side is enough, here the base: the byte FF can't occur in UTF-8, though the local and
  // upstream contents are plain text.
  EXPECT_TRUE(binary({"a", std::nullopt, std::nullopt, "ok", "ok", "\xFF", false}));
  // C3 opens a two-byte UTF-8 sequence whose second byte is missing, so content cut off inside a
  // character counts as binary too.
  EXPECT_TRUE(binary({"a", std::nullopt, std::nullopt, std::nullopt, "\xC3", std::nullopt, true}));
}

TEST(RepositoryNotices, SentencesAndJson) {
  const contracts::SourceLink github{"github", "https://github.com/o/r"};
  const contracts::SourceLink other{"gitlab", std::nullopt};
  struct Case {
    RepositoryNotice notice;
    std::string message;
  };
  // The two known refusal codes share a sentence that doesn't name the skill. The match is exact:
  // "Forbidden" with a capital falls to the general sentence, just as no code does. The later
  // checks pick rows by index, so a row put in before them shifts what they test.
  const Case cases[] = {
      {notice_refused("Demo", "forbidden", std::nullopt),
       "You can't change this group's skills right now, so nothing was changed on this "
       "computer."},
      {notice_refused("Demo", "authority_changed", std::nullopt),
       "You can't change this group's skills right now, so nothing was changed on this "
       "computer."},
      {notice_refused("Demo", "Forbidden", std::nullopt),
       "Your change to Demo couldn't be set aside, so nothing was changed on this computer."},
      {notice_refused("Demo", std::nullopt, std::nullopt),
       "Your change to Demo couldn't be set aside, so nothing was changed on this computer."},
      {notice_next_sync("Demo", github, SetAside::Already, std::nullopt),
       "Your change to Demo was set aside, and this computer will use GitHub's version the next "
       "time it syncs."},
      {notice_next_sync("Demo", other, SetAside::Pending, std::nullopt),
       "Your change to Demo will be set aside, and this computer will use its repository's "
       "version, the next time it syncs."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.notice.message, c.message);
  EXPECT_EQ(cases[0].notice.outcome, "refused");
  EXPECT_EQ(cases[4].notice.outcome, "nextSync");
  // Row 3 has neither a code nor an operation id: the missing id is written as null, and the
  // refusal code has no member of its own in the JSON.
  EXPECT_EQ(json::to_json(notice_to_json(cases[3].notice)),
            R"({"message":"Your change to Demo couldn't be set aside, so nothing was changed on )"
            R"(this computer.","operationId":null,"outcome":"refused"})");
  EXPECT_NE(json::to_json(notice_to_json(notice_refused("D", std::nullopt, "op-1")))
                .find(R"("operationId":"op-1")"),
            std::string::npos);
}

TEST(RepositoryTexts, RefusalAndConflictText) {
  // This link has no address, which shows that the GitHub wording depends on the kind alone.
  const contracts::SourceLink github{"github", std::nullopt};
  const LibraryError refused = synced_skill_refusal(github);
  EXPECT_EQ(refused.kind(), LibraryErrorKind::Refused);
  EXPECT_EQ(refused.reason(), "synced_skill");
  EXPECT_EQ(refused.message(),
            "This skill is synced from GitHub. Change it there, or move it to Kestrom on "
            "kestrom.dev.");
  // The kind is compared with its case, so even "GitHub" gets the neutral label; the stored form
  // is "github".
  for (const std::string kind : {"GitHub", "gitlab", "unknown"}) {
    EXPECT_EQ(repository_source_label({kind, std::nullopt}), "its repository") << kind;
  }

  contracts::SkillState mapping;
  mapping.cloud_id = "s1";
  mapping.status = contracts::SkillStatus::Conflict;
  contracts::CloudSkill synced;
  synced.skill_id = "s1";
  synced.metadata.display_name = "Demo";
  synced.link = github;
  // A copy with the same id but no link, so that the order of the two in a library is what decides
  // the result below.
  contracts::CloudSkill plain = synced;
  plain.link.reset();
  const std::vector<contracts::CloudSkill> library{synced};
  EXPECT_EQ(synced_skill_conflict_text(mapping, library),
            "Demo is synced from GitHub, so the change made on this computer wasn't sent.");
  // The first item with the id decides, even without a repository source.
  const std::vector<contracts::CloudSkill> plain_first{plain, synced};
  EXPECT_EQ(synced_skill_conflict_text(mapping, plain_first), std::nullopt);
  EXPECT_EQ(synced_skill_conflict_text(mapping, {}), std::nullopt);
  // The library is the one that gave a text above; changing the status alone takes the text away.
  mapping.status = contracts::SkillStatus::Installed;
  EXPECT_EQ(synced_skill_conflict_text(mapping, library), std::nullopt);
}

}  // namespace
}  // namespace kestrom::core
