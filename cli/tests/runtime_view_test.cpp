/*
 * Pins down how engine build records, given as JSON, become text and decisions: identity and
 * report lines, the order of two builds, the update offer, and what ensure does first. Literals go
 * through one parsing helper, and the results are compared exactly, so a changed space or word in
 * the output fails here. The larger tests are tables in which neighbouring rows differ by a field
 * or two, which shows the field that tips the decision. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/json/record.hpp"
#include "runtime/runtime_commands.hpp"

namespace kestrom::cli {
namespace {

// A literal that does not parse is recorded as a failure with its text, and a default Value is
// returned so the test carries on instead of reading an empty result. EXPECT is needed here
// because ASSERT returns without a value and cannot be used in a function that returns one.
contracts::json::Value runtime_json(std::string_view text) {
  auto value = contracts::json::value_from_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : contracts::json::Value();
}

// The commit is cut to 12 characters, and so is the part of the runtime id after "sha256:", so
// 0123456789abcdef prints as 0123456789ab; shorter values print whole. A missing version becomes
// "?", while a null or absent channel becomes "unspecified channel". The empty object ends in a
// space because the id after it is empty.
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
  // A dev or edge channel on either side gives false even when 1.0.0 faces 0.1.0. Versions of two
  // or four parts, or with a negative part, are refused too. The last row compares with a JSON
  // null: nothing to compare with does not count as older.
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

// The one-way line comes from returnAfterSwitch and is printed ahead of the reasons. A reason
// without a message still gets its own line with "?", so the number of lines matches the number of
// reasons.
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

// This welcome carries no engine identity, so the record is marked legacy and keeps the version
// and process id, with hostPid written as pid. The empty capabilities list is left out. The
// expected keys stand in alphabetical order.
TEST(RuntimeView, AnOlderHostIsDescribedByItsVersionAlone) {
  const auto record = running_host_json(
      runtime_json(R"({"welcome":{"hostPid":7,"hostVersion":"0.1.0","capabilities":[]}})"));
  EXPECT_EQ(contracts::json::to_json(record), R"({"hostVersion":"0.1.0","legacy":true,"pid":7})");
}

TEST(RuntimeView, AnUpdateIsOfferedOnlyByANewerCleanReleaseToAPerson) {
  const auto release = runtime_json(R"({"version":"0.10.0","dirty":false,"channel":"stable"})");
  // Same version number as the release above, so when it is refused the cause is the null dirty
  // and channel, not the number.
  const auto development = runtime_json(R"({"version":"0.10.0","dirty":null,"channel":null})");
  const auto selected = runtime_json(R"({"version":"0.9.9","dirty":true})");
  // The text returned is the version of the selected engine, 0.9.9, not that of the newer build
  // which makes the offer.
  EXPECT_EQ(engine_update_offer_version(release, selected, PersonCanAnswer::Yes), "0.9.9");
  // Under --json or off a terminal nobody can answer.
  EXPECT_EQ(engine_update_offer_version(release, selected, PersonCanAnswer::No), std::nullopt);
  EXPECT_EQ(engine_update_offer_version(development, selected, PersonCanAnswer::Yes), std::nullopt);
  // A build is not newer than itself, so offering it against the same record gives nothing.
  EXPECT_EQ(engine_update_offer_version(release, release, PersonCanAnswer::Yes), std::nullopt);
  EXPECT_EQ(engine_update_offer_version(selected, release, PersonCanAnswer::Yes), std::nullopt);
  EXPECT_EQ(engine_update_offer_version(release, runtime_json(R"({"version":"x"})"),
                                        PersonCanAnswer::Yes),
            std::nullopt);
  // This build is a development build: the offer stays silent whatever the profile holds.
  HostOptions options;
  // The folder need not exist: the call below has to succeed without a usable profile.
  options.profile_dir = "/nonexistent/kestrom-profile";
  EXPECT_TRUE(offer_engine_update(options, PersonCanAnswer::Yes).has_value());
}

// Ensure's decisions, row by row, with release builds (this program is a development build).
TEST(RuntimeView, EnsureMovesOnlyOntoANewerOrAskedForRelease) {
  // The three builds surround each other in version, 0.2.9 < 0.3.0 < 0.4.0, and have different
  // runtime ids, so a row can tell "same build" from "older" and "newer".
  const auto installed = runtime_json(
      R"({"version":"0.3.0","dirty":false,"channel":"stable","runtimeId":"sha256:new"})");
  const auto older = runtime_json(R"({"version":"0.2.9","dirty":false,"runtimeId":"sha256:old"})");
  const auto newer = runtime_json(R"({"version":"0.4.0","dirty":false,"runtimeId":"sha256:nxt"})");
  // Takes the runtime id from the build record itself so that the two cannot disagree. The build
  // must hold a string runtimeId, because the result of find is used without a check. The
  // generation is the same in all rows and so cannot explain a difference between them.
  const auto selection_of = [](const contracts::json::Value& build, bool follow) {
    host::RuntimeSelection selection;
    selection.selected.runtime_id = std::string(build.find("runtimeId")->as_string());
    selection.selected.build = build;
    selection.generation = 4;
    selection.follow_installed = follow;
    return std::optional<host::RuntimeSelection>(selection);
  };
  const EnsureAsk plain;
  EnsureAsk use_installed;
  use_installed.use_installed = true;
  struct Case {
    std::optional<host::RuntimeSelection> selection;
    EnsureAsk ask;
    EnsureStart start;
  };
  // Without follow_installed an older selection stays pinned until use_installed is asked for.
  // With it, 0.2.9 gives way to 0.3.0, but a selected 0.4.0 stays: following never steps back by
  // itself. Asking for the installed build overrides that and puts 0.3.0 in place of 0.4.0.
  const Case cases[] = {
      {std::nullopt, use_installed, EnsureStart::InstallThis},
      {std::nullopt, plain, EnsureStart::AskHostWithoutSelection},
      {selection_of(older, false), plain, EnsureStart::Pinned},
      {selection_of(older, false), use_installed, EnsureStart::InstallThis},
      {selection_of(installed, true), plain, EnsureStart::AskHostFollowing},
      {selection_of(installed, true), use_installed, EnsureStart::AskHostFollowing},
      {selection_of(older, true), plain, EnsureStart::InstallThis},
      {selection_of(newer, true), plain, EnsureStart::SelectedCurrent},
      {selection_of(newer, true), use_installed, EnsureStart::InstallThis},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ensure_start_decide(cases[i].selection, installed, cases[i].ask), cases[i].start)
        << "row " << i;
  }

  const auto development = runtime_json(R"({"version":"0.3.0","dirty":null,"channel":null})");
  struct Unselected {
    contracts::json::Value identity;
    // The first fact is the build of a running host. An empty optional means there is none, while
    // a null Value means a host that gave no identity; the two lead to different outcomes below.
    UnselectedFacts facts;
    EnsureUnselected outcome;
  };
  // A running host is judged first, by its build: in the third row all flags are true and the
  // newer host still stays. With no host, a development build starts when needed. For a release
  // the first flag leads to InstallThis, either of the others alone to ConnectThenInstall, and
  // none to NotConnected.
  const Unselected rows[] = {
      {installed, {older, false, false, false}, EnsureUnselected::InstallThis},
      {installed, {installed, false, false, false}, EnsureUnselected::RunningCurrent},
      {installed, {newer, true, true, true}, EnsureUnselected::RunningCurrent},
      // A host without an engine identity is an older host: leave it to its owner.
      {installed,
       {contracts::json::Value(), false, false, false},
       EnsureUnselected::RunningCurrent},
      {development, {std::nullopt, true, true, true}, EnsureUnselected::StartsWhenNeeded},
      {installed, {std::nullopt, true, false, false}, EnsureUnselected::InstallThis},
      {installed, {std::nullopt, false, true, false}, EnsureUnselected::ConnectThenInstall},
      {installed, {std::nullopt, false, false, true}, EnsureUnselected::ConnectThenInstall},
      {installed, {std::nullopt, false, false, false}, EnsureUnselected::NotConnected},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(ensure_unselected_decide(rows[i].identity, rows[i].facts), rows[i].outcome)
        << "row " << i;
  }
  // Two profile names have a built-in issuer. Another name such as "work" yields nothing rather
  // than falling back to the default one.
  EXPECT_EQ(builtin_issuer_for_profile("default"), "https://api.kestrom.dev");
  EXPECT_EQ(builtin_issuer_for_profile("staging"), "https://staging.api.kestrom.dev");
  EXPECT_EQ(builtin_issuer_for_profile("work"), std::nullopt);
}

}  // namespace
}  // namespace kestrom::cli
