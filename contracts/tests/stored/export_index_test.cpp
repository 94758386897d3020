/*
 * Pins the exact text of an export index and the contents of the report made from it. An index is
 * built from a clock value in seconds and a history value, skills are then appended to its list,
 * and the writer turns the whole into indented JSON that is compared byte for byte. The report is
 * computed from an index passed to it, so skills and revisions have to be in place before that
 * call. The clock is an argument, which keeps the expected text fixed.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/stored/export_index.hpp"

namespace kestrom::contracts {
namespace {

TEST(StoredExportIndex, SignedOutAtClockZeroByteExact) {
  const ExportIndex index = export_index_new(0, export_history_signed_out());
  EXPECT_EQ(export_index_to_json(index),
            "{\n"
            "  \"format\": \"kestrom.export.v1\",\n"
            "  \"exportedAt\": \"1970-01-01T00:00:00Z\",\n"
            "  \"history\": {\n"
            "    \"source\": \"local\",\n"
            "    \"notes\": [\n"
            "      \"You're signed out, so history from your account was not fetched. Only what "
            "this computer holds is included. Sign in and export again to include it.\"\n"
            "    ]\n"
            "  },\n"
            "  \"skills\": []\n"
            "}");
}

TEST(StoredExportIndex, SkillEntryWithEveryKey) {
  ExportSkill skill;
  // Just three texts and one revision are set. The rest shows the defaults: state is written as
  // "active", and optional members appear as null instead of being left out.
  skill.skill_id = "s";
  skill.display_name = "PDF";
  skill.description = "d";
  // The values are positional: revision id, base revision id, state, creation time, bundle hash,
  // folder, source. Reordering the struct's fields would silently shift them.
  skill.revisions.push_back(
      ExportRevision{"r", std::nullopt, "accepted", "t", "h", "s/r", "account"});
  ExportIndex index = export_index_new(1700000000, export_history_account());
  index.skills.push_back(skill);
  EXPECT_EQ(export_index_to_json(index),
            "{\n"
            "  \"format\": \"kestrom.export.v1\",\n"
            "  \"exportedAt\": \"2023-11-14T22:13:20Z\",\n"
            "  \"history\": {\n"
            "    \"source\": \"account\",\n"
            "    \"notes\": []\n"
            "  },\n"
            "  \"skills\": [\n"
            "    {\n"
            "      \"skillId\": \"s\",\n"
            "      \"displayName\": \"PDF\",\n"
            "      \"description\": \"d\",\n"
            "      \"provenance\": {\n"
            "        \"sourceUrl\": null,\n"
            "        \"author\": null,\n"
            "        \"license\": null,\n"
            "        \"upstreamRevision\": null,\n"
            "        \"copiedFromSkillId\": null\n"
            "      },\n"
            "      \"state\": \"active\",\n"
            "      \"deletedAt\": null,\n"
            "      \"restoreUntil\": null,\n"
            "      \"version\": null,\n"
            "      \"currentRevisionId\": null,\n"
            "      \"folder\": null,\n"
            "      \"current\": null,\n"
            "      \"revisions\": [\n"
            "        {\n"
            "          \"revisionId\": \"r\",\n"
            "          \"baseRevisionId\": null,\n"
            "          \"state\": \"accepted\",\n"
            "          \"createdAt\": \"t\",\n"
            "          \"bundleHash\": \"h\",\n"
            "          \"folder\": \"s/r\",\n"
            "          \"source\": \"account\"\n"
            "        }\n"
            "      ],\n"
            "      \"pending\": [],\n"
            "      \"saves\": [],\n"
            "      \"notes\": []\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(StoredExportIndex, Timestamps) {
  // The rows sit on edges: a clock before 1970 is clamped to the epoch, 951782400 is the leap day
  // of a century year, and 253402300799 is the last second whose year has four digits.
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "1970-01-01T00:00:00Z"},          {-1, "1970-01-01T00:00:00Z"},
      {59, "1970-01-01T00:00:59Z"},         {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"}, {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [seconds, text] : rows) EXPECT_EQ(export_timestamp(seconds), text) << seconds;
}

TEST(StoredExportReport, CountsWrittenRevisionsAndSortsItsMembers) {
  ExportIndex index = export_index_new(0, export_history_signed_out());
  ExportSkill& skill = index.skills.emplace_back();
  skill.revisions.push_back(
      ExportRevision{"a", std::nullopt, "s", std::nullopt, "h", "f", "local"});
  // This revision has no folder, so it is not counted as written: two revisions go in and the
  // report says 1.
  skill.revisions.push_back(
      ExportRevision{"b", std::nullopt, "s", std::nullopt, "h", std::nullopt, "account"});
  const ExportReport report = export_report_new(index, std::nullopt);
  EXPECT_EQ(report.skills, 1u);
  EXPECT_EQ(report.revisions, 1u);
  EXPECT_EQ(report.notes, index.history.notes);
  const std::string text = json::to_json(export_report_to_value(report));
  // Report members come out in alphabetical order, with commits first. A missing commit count is
  // written as null, and the 22 characters end inside the next key.
  EXPECT_EQ(text.substr(0, 22), R"({"commits":null,"index)") << text;
  EXPECT_NE(text.find(R"(},"notes":["You're signed out)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("revisions":1,"skills":1})"), std::string::npos) << text;
  EXPECT_EQ(json::to_json(export_report_to_value(export_report_new(index, 3))).substr(0, 13),
            R"({"commits":3,)");
}

}  // namespace
}  // namespace kestrom::contracts
