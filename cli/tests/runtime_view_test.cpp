#include <gtest/gtest.h>

#include "kestrom/contracts/json/record.hpp"
#include "runtime/runtime_commands.hpp"

namespace kestrom::cli {
namespace {

contracts::json::Value runtime_json(std::string_view text) {
  auto value = contracts::json::value_from_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : contracts::json::Value();
}

TEST(RuntimeView, IdentityLine) {
  struct Case {
    const char* identity;
    const char* line;
  };
  const Case cases[] = {
      {R"({"version":"0.3.1","channel":"stable","commit":"0123456789abcdef","dirty":false,)"
       R"("runtimeId":"sha256:aabbccddeeff00112233"})",
       "kestrom engine 0.3.1 (stable 0123456789ab) sha256:aabbccddeeff"},
      {R"({"version":"0.3.1","channel":null,"commit":"abc","dirty":true,"runtimeId":"sha256:1"})",
       "kestrom engine 0.3.1 (unspecified channel abc (modified)) sha256:1"},
      {R"({})", "kestrom engine ? (unspecified channel) "},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_identity_text(runtime_json(c.identity)), c.line);
}

TEST(RuntimeView, NewerReleasesCompareAsNumbersAndOnlyCleanBuildsCount) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {R"({"version":"0.10.0","dirty":false})", R"({"version":"0.9.9"})", true},
      {R"({"version":"0.9.9","dirty":false})", R"({"version":"0.10.0"})", false},
      {R"({"version":"1.0.0","dirty":true})", R"({"version":"0.1.0"})", false},
      {R"({"version":"1.0.0","dirty":null})", R"({"version":"0.1.0"})", false},
      {R"({"version":"1.0.0","dirty":false,"channel":"dev"})", R"({"version":"0.1.0"})", false},
      {R"({"version":"1.0.0","dirty":false})", R"({"version":"0.1.0","channel":"edge"})", false},
      {R"({"version":"1.0","dirty":false})", R"({"version":"0.1.0"})", false},
      {R"({"version":"1.0.0.0","dirty":false})", R"({"version":"0.1.0"})", false},
      {R"({"version":"+1.0.0","dirty":false})", R"({"version":"0.1.0"})", true},
      {R"({"version":"1.-1.0","dirty":false})", R"({"version":"0.1.0"})", false},
      // The same release: a stable build of the same commit is newer than an unlabelled one.
      {R"({"version":"1.0.0","dirty":false,"commit":"c","channel":"stable"})",
       R"({"version":"1.0.0","commit":"c"})", true},
      {R"({"version":"1.0.0","dirty":false,"commit":"c","channel":"stable"})",
       R"({"version":"1.0.0","commit":"c","channel":"stable"})", false},
      {R"({"version":"1.0.0","dirty":false,"commit":"c","channel":"stable"})",
       R"({"version":"1.0.0","commit":"d"})", false},
      {R"({"version":"1.0.0","dirty":false})", "null", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_is_newer(runtime_json(c.a), runtime_json(c.b)), c.newer)
        << c.a << " vs " << c.b;
  }
}

TEST(RuntimeView, ReportTextNamesEachReasonAndAOneWaySwitch) {
  const auto identity =
      runtime_json(R"({"version":"2.0.0","channel":"stable","runtimeId":"sha256:ab"})");
  EXPECT_EQ(
      compatibility_report_text(
          identity, runtime_json(R"({"compatible":false,"returnAfterSwitch":{"compatible":false},)"
                                 R"("reasons":[{"message":"the state has schema 9"},{}]})")),
      "kestrom engine 2.0.0 (stable) sha256:ab\n"
      "One-way: after switching to it, the engine selected now could not return.\n"
      "Not compatible: the state has schema 9\n"
      "Not compatible: ?\n");
}

TEST(RuntimeView, AnOlderHostIsDescribedByItsVersionAlone) {
  const auto record = running_host_json(
      runtime_json(R"({"welcome":{"hostPid":7,"hostVersion":"0.1.0","capabilities":[]}})"));
  EXPECT_EQ(contracts::json::to_json(record), R"({"hostVersion":"0.1.0","legacy":true,"pid":7})");
}

TEST(RuntimeView, AnUpdateIsOfferedOnlyByANewerCleanReleaseToAPerson) {
  const auto release = runtime_json(R"({"version":"0.10.0","dirty":false,"channel":"stable"})");
  const auto development = runtime_json(R"({"version":"0.10.0","dirty":null,"channel":null})");
  const auto selected = runtime_json(R"({"version":"0.9.9","dirty":true})");
  EXPECT_EQ(engine_update_offer_version(release, selected, PersonCanAnswer::Yes), "0.9.9");
  // Under --json or off a terminal nobody can answer.
  EXPECT_EQ(engine_update_offer_version(release, selected, PersonCanAnswer::No), std::nullopt);
  EXPECT_EQ(engine_update_offer_version(development, selected, PersonCanAnswer::Yes), std::nullopt);
  EXPECT_EQ(engine_update_offer_version(release, release, PersonCanAnswer::Yes), std::nullopt);
  EXPECT_EQ(engine_update_offer_version(selected, release, PersonCanAnswer::Yes), std::nullopt);
  EXPECT_EQ(engine_update_offer_version(release, runtime_json(R"({"version":"x"})"),
                                        PersonCanAnswer::Yes),
            std::nullopt);
  // This build is a development build: the offer stays silent whatever the profile holds.
  HostOptions options;
  options.profile_dir = "/nonexistent/kestrom-profile";
  EXPECT_TRUE(offer_engine_update(options, PersonCanAnswer::Yes).has_value());
}

}  // namespace
}  // namespace kestrom::cli
