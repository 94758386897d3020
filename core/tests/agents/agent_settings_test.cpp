// Tests of reading and journaled writing of the agents' JSON settings files.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agents/agents_internal.hpp"
#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core {
namespace {

using journal_test::read_text;
using journal_test::write_text;
using Path = std::filesystem::path;
namespace json = contracts::json;

// Each test gets its own workspace and engine, reads the settings file, often changes it on disk,
// then writes and checks both the result and the bytes left behind. The three fields initialize in
// declaration order, and `engine` and `settings` are both built from `ws`, so `ws` must stay
// first.
class AgentSettings : public ::testing::Test {
 protected:
  journal_test::Workspace ws;
  EngineState engine = ws.open();
  Path settings = ws.home() / ".claude/settings.json";

  // Writes the file's settings with `key` set to true inside one journal.
  Result<void, LibraryError> write_with(AgentSettingsFile file, std::string key) {
    // `file` is a by-value parameter, so a caller passing `*file` keeps its own settings without
    // this key.
    file.settings.set(std::move(key), json::Value::boolean(true));
    auto journal = journal_begin(engine, "Claude skill availability");
    if (!journal) return unexpected(journal.error());
    auto written = agent_settings_write(std::move(file), engine, *journal);
    // The write's error goes into the abort, and what the abort returns becomes the result. The
    // conflict and refusal tests below rely on the write's own message coming through this path.
    if (!written) return unexpected(journal_abort(engine, std::move(*journal), written.error()));
    return journal_complete(engine, std::move(*journal));
  }
};

TEST_F(AgentSettings, MissingFileReadsEmptyAndWriteCreatesFoldersAndSortedText) {
  auto file = agent_settings_read(settings);
  ASSERT_TRUE(file) << file.error();
  // A missing file is told apart from an empty one: here nothing was read and the settings are an
  // empty object, while an existing file of zero bytes is refused in RefusedContents.
  EXPECT_FALSE(file->bytes_read);
  EXPECT_EQ(file->settings, json::Value::object());

  // The nested keys are given as b then a, and "alpha" is added after "zeta", so the expected text
  // shows sorting at both levels.
  file->settings.set("zeta", *json::value_from_json(R"({"b":[1,{}],"a":"x"})"));
  ASSERT_TRUE(write_with(*file, "alpha"));
  EXPECT_EQ(read_text(settings),
            "{\n  \"alpha\": true,\n  \"zeta\": {\n    \"a\": \"x\",\n    \"b\": [\n      1,\n"
            "      {}\n    ]\n  }\n}\n");
}

TEST_F(AgentSettings, FileThatAppearedAfterTheReadIsAConflict) {
  auto file = agent_settings_read(settings);
  ASSERT_TRUE(file);
  // "{}" holds the same settings as the missing file did, yet the write must still refuse, because
  // a file now exists where the read found none.
  write_text(settings, "{}");
  auto written = write_with(*file, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(),
            "review is stale: agent settings changed; refresh and try again");
  EXPECT_EQ(read_text(settings), "{}");
}

TEST_F(AgentSettings, OneByteChangedBetweenReadAndWriteIsAConflict) {
  write_text(settings, "{\"a\": 1}");
  auto file = agent_settings_read(settings);
  ASSERT_TRUE(file);
  // The added trailing space leaves the JSON value unchanged, so comparing parsed settings would
  // miss this edit.
  write_text(settings, "{\"a\": 1} ");
  auto written = write_with(*file, "b");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), LibraryErrorKind::Conflict);
  EXPECT_EQ(written.error().display(),
            "review is stale: agent settings changed; refresh and try again");
  EXPECT_EQ(read_text(settings), "{\"a\": 1} ");
}

TEST_F(AgentSettings, SizeLimitIsCheckedBeforeReading) {
  const std::string open = "{\"a\":\"";
  const std::string close = "\"}";
  // The opening takes 6 bytes and the closing 2, so 1,048,568 x's bring the file to exactly the
  // limit of 1,048,576.
  const std::string exact =
      open + std::string(kAgentSettingsMaxBytes - open.size() - close.size(), 'x') + close;
  ASSERT_EQ(exact.size(), 1'048'576u);
  write_text(settings, exact);
  EXPECT_TRUE(agent_settings_read(settings));
  // One space after the object is still valid JSON, so size alone can cause the refusal at
  // 1,048,577 bytes.
  write_text(settings, exact + " ");
  auto refused = agent_settings_read(settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unsupported: agent settings exceed the supported size");
}

TEST_F(AgentSettings, RefusedContents) {
  // The first two texts parse but are not objects. The other three do not parse: an unclosed
  // object, no text, and text left over after a complete object.
  const struct {
    std::string text;
    std::string display;
  } cases[] = {
      {"[]", "unsupported: agent settings must be a JSON object"},
      {"\"x\"", "unsupported: agent settings must be a JSON object"},
      {"{", "unsupported: agent settings must be a valid JSON object; no settings were changed"},
      {"", "unsupported: agent settings must be a valid JSON object; no settings were changed"},
      {"{} x", "unsupported: agent settings must be a valid JSON object; no settings were changed"},
  };
  for (const auto& c : cases) {
    write_text(settings, c.text);
    auto read = agent_settings_read(settings);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().display(), c.display) << c.text;
  }
}

// A rewrite keeps one value per key and would hand an over-wide integer to agents that may read
// it otherwise: such files are left as they are.
TEST_F(AgentSettings, RewriteThatWouldChangeMeaningIsRefused) {
  // The integers lie just outside the ranges: 18446744073709551616 is 2^64, one above the largest
  // unsigned 64-bit value, and -9223372036854775809 is one below the smallest signed one. The
  // repeated key sits in a nested object, so checking only the top level would not find it.
  const struct {
    std::string text;
    std::string display;
  } cases[] = {
      {R"({"a":{"k":1,"k":2}})",
       "unsupported: agent settings repeat the key \"k\"; fix the file before changing "
       "availability"},
      {R"({"big":[18446744073709551616]})",
       "unsupported: agent settings hold the integer 18446744073709551616, beyond the supported "
       "range; fix the file before changing availability"},
      {R"({"low":-9223372036854775809})",
       "unsupported: agent settings hold the integer -9223372036854775809, beyond the supported "
       "range; fix the file before changing availability"},
  };
  for (const auto& c : cases) {
    write_text(settings, c.text);
    auto file = agent_settings_read(settings);
    // Reading accepts these files; the refusal comes only when a write is tried.
    ASSERT_TRUE(file) << c.text;
    auto written = write_with(*file, "x");
    ASSERT_FALSE(written) << c.text;
    EXPECT_EQ(written.error().display(), c.display);
    EXPECT_EQ(read_text(settings), c.text);
  }
  // The edges of both ranges and non-integers are kept.
  write_text(settings, R"({"a":18446744073709551615,"b":-9223372036854775808,"c":2.5e3,"d":1.5})");
  auto file = agent_settings_read(settings);
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_with(*file, "x"));
  // 2.5e3 must keep its spelling and not turn into 2500.
  EXPECT_EQ(read_text(settings),
            "{\n  \"a\": 18446744073709551615,\n  \"b\": -9223372036854775808,\n  \"c\": 2.5e3,\n"
            "  \"d\": 1.5,\n  \"x\": true\n}\n");
}

TEST_F(AgentSettings, LinkedFileIsReadAndWrittenAtItsTarget) {
  const Path real = ws.home() / "dotfiles/claude-settings.json";
  write_text(real, "{\"a\":1}");
  std::filesystem::create_directories(settings.parent_path());
  std::filesystem::create_symlink(real, settings);

  auto file = agent_settings_read(settings);
  ASSERT_TRUE(file) << file.error();
  // The read reports the resolved target, not the link.
  EXPECT_EQ(file->path, std::filesystem::canonical(real));
  ASSERT_TRUE(write_with(*file, "b"));
  // Renaming a new file over the link's own path would replace the link with a regular file and
  // leave the target stale.
  EXPECT_TRUE(std::filesystem::is_symlink(settings));
  EXPECT_EQ(read_text(real), "{\n  \"a\": 1,\n  \"b\": true\n}\n");
}

TEST_F(AgentSettings, LinkThatLeadsNowhereUsableIsForThePersonToRepair) {
  std::filesystem::create_directories(settings.parent_path());
  // A dangling link must not pass for a missing file, which would read as empty settings.
  std::filesystem::create_symlink(ws.home() / "missing.json", settings);
  auto dangling = agent_settings_read(settings);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().display(),
            "unsupported: repair the linked agent settings file before changing availability");

  // This removes the link itself, and must come first because a symlink cannot be created over an
  // existing name.
  std::filesystem::remove(settings);
  std::filesystem::create_directory(ws.home() / "a-folder");
  std::filesystem::create_symlink(ws.home() / "a-folder", settings);
  EXPECT_FALSE(agent_settings_read(settings));
}

// A fifo in place of the file must neither block the read nor be read.
TEST_F(AgentSettings, FifoIsRefusedWithoutReading) {
  std::filesystem::create_directories(settings.parent_path());
  // Nothing opens the fifo for writing, so an ordinary blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
  auto read = agent_settings_read(settings);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), LibraryErrorKind::Unsupported);
  // With position 0, `rfind` can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(read.error().message().rfind("cannot read agent settings: ", 0), 0u)
      << read.error().message();
}

TEST_F(AgentSettings, AbortedChangeGivesTheOldBytesBack) {
  write_text(settings, "{\"a\":1}");
  auto file = agent_settings_read(settings);
  ASSERT_TRUE(file);
  file->settings.set("b", json::Value::boolean(false));
  auto journal = journal_begin(engine, "Claude skill availability");
  ASSERT_TRUE(journal);
  ASSERT_TRUE(agent_settings_write(std::move(*file), engine, *journal));
  // The new bytes are already on disk before the journal ends. Without this check, the last
  // expectation would also pass if nothing had been written.
  EXPECT_NE(read_text(settings), "{\"a\":1}");
  journal_abort(engine, std::move(*journal), LibraryError::internal("later step failed"));
  EXPECT_EQ(read_text(settings), "{\"a\":1}");
}

}  // namespace
}  // namespace kestrom::core
