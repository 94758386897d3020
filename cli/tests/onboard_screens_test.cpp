// The parts of guided setup that need no host: sizes and rows of the review screens, the bytes
// view, which local and account skills are offered and why the others are not, and the line of
// the account's other computers.
#include <gtest/gtest.h>

#include "kestrom/contracts/json/record.hpp"
#include "onboard/local_skills.hpp"
#include "onboard/review.hpp"
#include "onboard/wizard.hpp"

namespace kestrom::cli {
namespace onboard_screens {
namespace {

using contracts::json::Value;

// The tree is copied out of the result, so callers own it. Text that does not parse marks the test
// as failed and yields an empty Value.
Value parsed(const std::string& text) {
  auto parsed = contracts::json::value_from_json(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Value();
}

TEST(OnboardScreens, ByteSizesRowsAndHexBytes) {
  // Kilobytes are rounded up, so 1025 bytes is already 2 KB and 1048575 bytes, one short of a
  // megabyte, is 1024 KB. From 1048576 on there is one decimal: 1572864 / 1048576 = 1.5.
  const std::pair<std::uint64_t, std::string> sizes[] = {
      {0, "0 bytes"}, {1, "1 byte"},        {1023, "1023 bytes"}, {1024, "1 KB"},
      {1025, "2 KB"}, {1048575, "1024 KB"}, {1048576, "1.0 MB"},  {1572864, "1.5 MB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_byte_size(bytes), text) << bytes;

  // The third entry has no path and its size is text. It still gets a row, with an empty name and
  // 0 bytes, so the number of rows matches the number of files.
  const Value files =
      parsed(R"([{"path":"run.sh","size":2048,"executable":true},{"path":"SKILL.md","size":1,)"
             R"("executable":false},{"size":"big"}])");
  EXPECT_EQ(format_review_file_rows(files.as_array()),
            (std::vector<std::string>{"run.sh \u00b7 2 KB (executable)", "SKILL.md \u00b7 1 byte",
                                      " \u00b7 0 bytes"}));
  // The explicit length is needed because the literal begins with a zero byte, where a plain C
  // string would end. Every byte is followed by a space, the last one too.
  EXPECT_EQ(hex_bytes_text(std::string("\x00\xff\x1a", 3)), "00 ff 1a ");
}

TEST(OnboardScreens, LocalSkillsAreOfferedOrCountedOnceEach) {
  const Value snapshot =
      parsed(R"({"sync":{"skills":[{"local":{"localId":"l2"}},{"local":{"localId":"l3"}}]}})");
  // Each of the six items lands in one place. l1 and l0, which has no "managed" member, count as
  // managed elsewhere. l2 is syncing by the snapshot and l9 by its own cloudSkillId. "d" has no
  // localId, and only "e" is offered. l3 is in the snapshot alone and is not counted.
  const Value library =
      parsed(R"([{"localId":"l1","managed":"plugin","name":"a"},{"localId":"l0","name":"absent"},)"
             R"({"localId":"l2","managed":"none","name":"b"},)"
             R"({"localId":"l9","managed":"none","name":"c","cloudSkillId":"k9"},)"
             R"({"managed":"none","name":"d"},)"
             R"({"localId":"l5","managed":"none","name":"e","summary":"E","folder":"/f/e"}])");
  // The braces zero the counters, which the call then adds to.
  NotListedCounters counters{};
  const std::vector<SelectChoice> rows =
      collect_local_skill_choices(library.as_array(), snapshot, counters);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "e");
  EXPECT_EQ(rows[0].detail, "E");
  EXPECT_EQ(rows[0].note, "/f/e");
  // The row carries the whole library item as its value, not just its id.
  EXPECT_EQ(rows[0].value, library.as_array()[5]);
  EXPECT_EQ(collect_choice_labels(counters),
            (std::vector<std::string>{"2 managed by a plugin or another tool", "2 already syncing",
                                      "1 without a stable local identity"}));
  // Counters at zero produce no label, so no "0 already syncing" is shown.
  NotListedCounters none{};
  EXPECT_TRUE(collect_choice_labels(none).empty());
}

TEST(OnboardScreens, AccountSkillsNotHereAndEnabledLocalOnes) {
  const Value snapshot =
      parsed(R"({"sync":{"skills":[{"skillId":"k1","local":{},"enabled":true},{"skillId":"k2"},)"
             R"({"skillId":"k3","local":{},"enabled":false}]}})");
  // k1 is left out because the snapshot has a local copy of it, and k4 because it is deleted. k2
  // is known to the snapshot but has no "local" member, so it is offered. The last entry has only
  // a state and is still offered, with an empty label.
  const Value cloud =
      parsed(R"([{"skillId":"k1","state":"active","displayName":"One"},)"
             R"({"skillId":"k2","state":"active","displayName":"Two"},)"
             R"({"skillId":"k4","state":"deleted","displayName":"Four"},{"state":"active"}])");
  const std::vector<SelectChoice> rows = collect_account_skill_choices(cloud.as_array(), snapshot);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "Two");
  EXPECT_EQ(rows[0].detail, "Available from your account");
  EXPECT_EQ(rows[1].label, "");
  // Both lookups are dereferenced unchecked, which holds because the literal above contains both
  // members. Of its entries k2 has no local copy and k3 is disabled, so only the id k1 remains.
  const Value& entries = *snapshot.find("sync")->find("skills");
  EXPECT_EQ(collect_enabled_local_skills(entries.as_array()),
            std::vector<Value>{Value::string("k1")});
}

TEST(OnboardScreens, OtherComputersLine) {
  const auto line = [](const std::string& items) {
    return other_computers_line(parsed(R"({"items":)" + items + "}"));
  };
  // A fragment of JSON members, without braces, that is spliced into each computer below.
  const std::string host = R"("status":"active","role":"installation_host")";
  // Names are sorted before two of them are shown, so b, a, c becomes "a, b" and 1 more. The
  // current device and the revoked one are not in that count.
  EXPECT_EQ(line("[{\"name\":\"b\"," + host + "},{\"name\":\"a\"," + host + "},{\"name\":\"c\"," +
                 host + "},{\"name\":\"here\",\"isCurrentDevice\":true," + host +
                 "},{\"name\":\"gone\",\"status\":\"revoked\",\"role\":\"installation_host\"}]"),
            std::optional<std::string>("Your other computers: a, b, and 1 more."));
  // Names are trimmed, a repeated name counts once and a blank one is dropped. Four entries thus
  // leave two names and no "more".
  EXPECT_EQ(line("[{\"name\":\" b \"," + host + "},{\"name\":\"a\"," + host + "},{\"name\":\"a\"," +
                 host + "},{\"name\":\"   \"," + host + "}]"),
            std::optional<std::string>("Your other computers: a, b."));
  // With no active installation host left, there is no line at all instead of one with an empty
  // list.
  EXPECT_EQ(line("[{\"name\":\"x\",\"status\":\"active\",\"role\":\"ci\"}]"), std::nullopt);
}

}  // namespace
}  // namespace onboard_screens
}  // namespace kestrom::cli
