// Engine runtimes on real folders: selections and their generations, recorded formats, installed
// copies.
#include <gtest/gtest.h>

#include <filesystem>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"
#include "profile_fixture.hpp"

namespace kestrom::host {
namespace {

using contracts::json::Value;
using testing::ProfileFixture;
using testing::read_text;
using testing::write_text;

// Shared setup: an existing profile folder, a clock that stands still, and a helper that makes
// engine files. Members are initialised in the order they are declared, so f must stay above
// profile, whose value comes from it.
class Runtimes : public ::testing::Test {
 protected:
  Runtimes() { std::filesystem::create_directories(profile); }
  // Any bytes will do as an engine, because a selection records the digest and path without
  // running the file. The empty Value is the build description and appears as null in the
  // selection file.
  EngineRecord engine(const std::string& name, const std::string& bytes) {
    const std::string path = f.path(name);
    write_text(path, bytes);
    return EngineRecord{"sha256:" + contracts::sha256_hex(bytes), path, Value()};
  }
  std::string selection_path() const { return profile + "/runtime/selection.json"; }

  ProfileFixture f;
  std::string profile = f.path("local/kestrom/work");
  contracts::ManualClock clock{1700000000};
};

TEST_F(Runtimes, FirstSelectionIsGenerationOneInItsFileForm) {
  // No selection yet is a successful load with an empty optional, not an error.
  EXPECT_FALSE(runtime_selection_load(profile).value().has_value());
  const auto a = engine("a", "engine a");
  // The second argument is the generation the caller believes is current; 0 stands for no
  // selection yet, and the write then stores 1.
  auto written = runtime_selection_write(profile, 0, a, FollowInstalled::No, clock);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->generation, 1u);
  // Pins the exact file form: keys in alphabetical order, null for what is absent, and selectedAt
  // taken from the manual clock.
  EXPECT_EQ(read_text(selection_path()),
            "{\n"
            "  \"build\": null,\n"
            "  \"executable\": \"" +
                a.executable +
                "\",\n"
                "  \"followInstalled\": false,\n"
                "  \"generation\": 1,\n"
                "  \"previous\": null,\n"
                "  \"runtimeId\": \"" +
                a.runtime_id +
                "\",\n"
                "  \"schema\": 1,\n"
                "  \"selectedAt\": 1700000000\n"
                "}");
  EXPECT_EQ(runtime_selection_load(profile).value(), std::optional<RuntimeSelection>(*written));
}

TEST_F(Runtimes, GenerationsAndThePreviousEngine) {
  const auto a = engine("a", "engine a");
  const auto b = engine("b", "engine b");
  ASSERT_TRUE(runtime_selection_write(profile, 0, a, FollowInstalled::No, clock).has_value());
  const std::string before = read_text(selection_path());
  // The caller still says 0 while the file is at 1, so the write is refused. The error carries the
  // current generation and the file keeps its bytes, which stops one caller from silently undoing
  // another's choice.
  auto stale = runtime_selection_write(profile, 0, b, FollowInstalled::No, clock);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(std::get<GenerationMismatch>(stale.error()).current, 1u);
  EXPECT_EQ(read_text(selection_path()), before);

  // The same engine with the same follow setting changes nothing, so the generation stays at 1.
  EXPECT_EQ(runtime_selection_write(profile, 1, a, FollowInstalled::No, clock)->generation, 1u);
  // Changing the follow setting alone counts as a new generation. The previous engine is then a
  // itself, since previous records what the last generation had selected.
  auto follow = runtime_selection_write(profile, 1, a, FollowInstalled::Yes, clock);
  ASSERT_TRUE(follow.has_value());
  EXPECT_EQ(follow->generation, 2u);
  EXPECT_EQ(follow->previous, std::optional<EngineRecord>(a));
  // Moving from generation 2 to b keeps a as the previous engine.
  auto switched = runtime_selection_write(profile, 2, b, FollowInstalled::No, clock);
  EXPECT_EQ(switched->previous, std::optional<EngineRecord>(a));
  EXPECT_EQ(switched->selected, b);
}

TEST_F(Runtimes, UnreadableSelectionsAreRefusedUnchanged) {
  const std::string id = "sha256:" + std::string(64, 'a');
  // The extra text goes at the end, so ",\"generation\":0" repeats a key the document already has.
  // The base document is readable even with a negative selectedAt.
  auto doc = [&](const std::string& extra, const std::string& rid, const std::string& exe) {
    return "{\"schema\":1,\"generation\":1,\"selectedAt\":-5,\"runtimeId\":\"" + rid +
           "\",\"executable\":\"" + exe + "\"" + extra + "}";
  };
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {doc("", id, "/e"), true},
      {doc(",\"unknown\":[1]", id, "/e"), true},
      {doc(",\"generation\":0", id, "/e"), false},
      {doc(",\"schema\":2", id, "/e"), false},
      {doc(",\"followInstalled\":\"yes\"", id, "/e"), false},
      {doc("", "sha256:" + std::string(64, 'A'), "/e"), false},
      {doc("", id, "relative/e"), false},
      {doc(",\"selectedAt\":1.5", id, "/e"), false},
      {"{", false},
  };
  // write_text doesn't create folders and aborts if it can't open the file, so the runtime folder
  // is made first.
  std::filesystem::create_directories(profile + "/runtime");
  for (const auto& c : cases) {
    write_text(selection_path(), c.text);
    auto got = runtime_selection_load(profile);
    EXPECT_EQ(got.has_value(), c.readable) << c.text;
    if (!c.readable) {
      EXPECT_EQ(got.error().message,
                "selection_unreadable: " + selection_path() +
                    " cannot be read by this kestrom; use the engine that selected it");
      // Refusing must not repair or remove the file, because the engine that selected it may still
      // be able to read it.
      EXPECT_EQ(read_text(selection_path()), c.text);
    }
  }
}

TEST_F(Runtimes, RecordedFormatsOnlyGrow) {
  EXPECT_TRUE(recorded_formats_load(profile).value().empty());
  ASSERT_TRUE(recorded_formats_record(profile, {"journal.1", "alpha.1"}).has_value());
  EXPECT_EQ(read_text(profile + "/runtime/formats.json"),
            "{\n  \"formats\": [\n    \"alpha.1\",\n    \"journal.1\"\n  ],\n  \"schema\": 1\n}");
  // Recording a smaller set adds to the record instead of replacing it, so alpha.1 has to survive.
  ASSERT_TRUE(recorded_formats_record(profile, {"journal.1"}).has_value());
  // A profile.json without a format number counts as profile.1. Loading adds that tag to the
  // recorded ones, although formats.json does not list it.
  write_text(profile + "/profile.json", "{\"issuer\":\"https://a.test\"}");
  EXPECT_EQ(recorded_formats_load(profile).value(),
            (std::set<std::string>{"alpha.1", "journal.1", "profile.1"}));
  // A single entry that isn't a string makes the whole record unreadable; the valid a.1 is not
  // returned by itself.
  write_text(profile + "/runtime/formats.json", "{\"schema\":1,\"formats\":[\"a.1\",2]}");
  EXPECT_EQ(
      recorded_formats_read(profile).error().message,
      "selection_unreadable: " + profile + "/runtime/formats.json cannot be read by this kestrom");
}

TEST_F(Runtimes, InstalledEngineKeepsItsExecuteBits) {
  const std::string source = f.path("kestrom-src");
  // The source is writable for its owner at 0755. The installed copy must come out as 0555, which
  // keeps the execute bits and drops the write bit.
  write_text(source, "#!/bin/sh\necho engine\n");
  ::chmod(source.c_str(), 0755);
  auto first = engine_install_into_runtime(profile, source, contracts::system_random());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string hex = contracts::sha256_hex("#!/bin/sh\necho engine\n");
  EXPECT_EQ(first->runtime_id, "sha256:" + hex);
  // The folder is named after the digest, so equal bytes lead to the same place and different
  // engines can lie side by side.
  EXPECT_EQ(first->executable, profile + "/runtime/engines/" + hex + "/kestrom");
  EXPECT_EQ(testing::mode_of(first->executable), 0555u);
  EXPECT_EQ(read_text(first->executable), read_text(source));

  // Installing the same bytes again returns an equal record and reuses the folder.
  auto second = engine_install_into_runtime(profile, source, contracts::system_random());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(profile + "/runtime/engines")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{hex});  // no staging folder left

  EXPECT_EQ(selected_engine_verify(*first).value(), first->executable);
  ::chmod(first->executable.c_str(), 0755);
  // The chmod before this restores the owner's write bit, which 0555 lacks and write_text needs to
  // open the file.
  write_text(first->executable, "tampered");
  // The folder name still promises the old digest, so the install checks the content found there
  // and refuses instead of reusing or overwriting it.
  EXPECT_EQ(
      engine_install_into_runtime(profile, source, contracts::system_random()).error().message,
      profile + "/runtime/engines/" + hex +
          " does not hold the engine its name promises; remove it and stage again");
  EXPECT_EQ(selected_engine_verify(*first).error().message,
            "selected_engine_changed: the selected engine " + first->runtime_id + " at " +
                first->executable +
                " was changed; select an engine again with `kestrom runtime select <path>`");
  // A removed file has its own code, selected_engine_missing, apart from selected_engine_changed
  // for a file whose digest no longer fits.
  std::filesystem::remove(first->executable);
  EXPECT_EQ(selected_engine_verify(*first).error().message,
            "selected_engine_missing: the selected engine " + first->runtime_id +
                " is missing at " + first->executable +
                "; select an engine again with `kestrom runtime select <path>`");
}

// Without a selection the default path comes back as given. Once an engine is selected its
// recorded path wins over the default.
TEST_F(Runtimes, ConnectUsesTheDefaultWithoutASelection) {
  EXPECT_EQ(selected_engine_for_connect(profile, "/usr/bin/kestrom").value(), "/usr/bin/kestrom");
  const auto a = engine("a", "engine a");
  ASSERT_TRUE(runtime_selection_write(profile, 0, a, FollowInstalled::No, clock).has_value());
  EXPECT_EQ(selected_engine_for_connect(profile, "/usr/bin/kestrom").value(), a.executable);
}

}  // namespace
}  // namespace kestrom::host
