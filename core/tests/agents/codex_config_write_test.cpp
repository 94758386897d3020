// The one writer of Codex's config.toml: its private backups, their undo and how many are kept.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "engine_open.hpp"
#include "fixture_home.hpp"
#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/clock.hpp"
#include "kestrom/core/agents/codex_config_write.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"

namespace kestrom::core {
namespace {

using Path = std::filesystem::path;
using kestrom::testing::FixtureHome;
namespace fs = std::filesystem;

// The tests here change a fixture home's Codex configuration through
// codex_config_write_with_backup and then look at the file, the backups folder and the journal.
// Each write goes through a journal that the test begins first and afterwards either completes or
// aborts, and an abort must bring the old text back. The fixture shares one engine, whose state
// lives in a temporary folder and whose clock stands still, so the time part of a backup's name
// can be predicted. The last test also calls codex_config_unchanged_check directly, with no
// journal.
class FixedClock final : public contracts::Clock {
 public:
  std::int64_t now_seconds() const override { return 1'700'000'000; }
  // This value leads the name of a new backup: its 13 digits are padded with zeros to 16, giving
  // 0001700000000123.
  std::int64_t now_millis() const override { return 1'700'000'000'123; }
};

// Members are initialised in the order they are declared, and the order matters. The engine needs
// state_root and the clock, backups needs the engine's path, and original must be read before a
// test changes the file. Moving engine above clock or state_root would hand open() members that
// are not constructed yet.
class CodexBackup : public ::testing::Test {
 protected:
  FixtureHome home;
  journal_test::TempDir state_root;
  FixedClock clock;
  EngineState engine = open();
  Path backups = engine.path() / "library/config-backups";
  Path skill = home.shared() / "alpha/SKILL.md";
  std::string original = home.read(".codex/config.toml");

  EngineState open() {
    // The journal undoes Codex entries through the agents' own editor, with nothing installed.
    return kestrom::testing::engine_open_or_abort(state_root.path() / "state", &clock);
  }
  // Returns the names sorted, because a directory iterator promises no order. The numbers in front
  // have equal width, so sorting by name also sorts by time. A folder that was never created gives
  // an empty list, where the iterator would throw.
  std::vector<std::string> backup_names() const {
    std::vector<std::string> names;
    if (!fs::exists(backups)) return names;
    for (const auto& entry : fs::directory_iterator(backups)) {
      names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The journal stays with the caller, who still has to complete or abort it after the write,
  // whether or not the write succeeded.
  Result<void, LibraryError> write(CodexEntryState wanted, Journal& journal) {
    return codex_config_write_with_backup(engine, journal, home.path(), skill, wanted);
  }
};

TEST_F(CodexBackup, SwitchOffKeepsAPrivateCopyAndUndoes) {
  auto journal = journal_begin(engine, "Codex skill availability");
  ASSERT_TRUE(journal);
  ASSERT_TRUE(write(CodexEntryState::Off, *journal));
  const std::string edited = home.read(".codex/config.toml");
  // Off is stored as an entry that carries the path of the skill's SKILL.md along with the
  // disabled flag, so both must appear in the text.
  EXPECT_NE(edited.find("enabled = false"), std::string::npos) << edited;
  EXPECT_NE(edited.find(skill.string()), std::string::npos) << edited;

  const auto names = backup_names();
  ASSERT_EQ(names.size(), 1u);
  // After the padded time comes a version 4 UUID, recognised by the digit 4 that opens its third
  // group and by 8, 9, a or b opening the fourth. The other digits are checked by shape only.
  EXPECT_TRUE(std::regex_match(
      names[0],
      std::regex("0001700000000123-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                 "[0-9a-f]{12}\\.toml")))
      << names[0];
  // The mask drops the set-id and sticky bits. What remains must equal owner read and write
  // exactly, so a single group or other bit fails the test.
  EXPECT_EQ(fs::status(backups / names[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(backups / names[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), original);

  // Aborting undoes the recorded steps and hands back the error it was given, so the caller can
  // report the failure that caused the abort.
  const LibraryError reported =
      journal_abort(engine, std::move(*journal), LibraryError::internal("later step"));
  EXPECT_EQ(reported.message(), "later step");
  EXPECT_EQ(home.read(".codex/config.toml"), original);
  // The undo has to restore the mode as well as the text; a file put back with wider permissions
  // would fail here.
  EXPECT_EQ(home.mode(".codex/config.toml"), 0600u);
}

TEST_F(CodexBackup, NothingWrittenWhenTheFileAlreadyAgrees) {
  auto journal = journal_begin(engine, "Codex skill availability");
  ASSERT_TRUE(journal);
  // No entry means on.
  ASSERT_TRUE(write(CodexEntryState::On, *journal));
  EXPECT_EQ(home.read(".codex/config.toml"), original);
  EXPECT_TRUE(backup_names().empty());
  // The same journal serves all three writes. Only this one changes the file, so it alone leaves a
  // backup; the repeated Off below finds its entry in place and the count stays at one.
  ASSERT_TRUE(write(CodexEntryState::Off, *journal));
  const std::string off = home.read(".codex/config.toml");
  ASSERT_TRUE(write(CodexEntryState::Off, *journal));
  EXPECT_EQ(home.read(".codex/config.toml"), off);
  EXPECT_EQ(backup_names().size(), 1u);
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
}

// The write reads the file as every other reader of it does: text that is not UTF-8 is refused
// before anything is copied, recorded or replaced.
TEST_F(CodexBackup, RefusesAFileThatIsNotUtf8AndLeavesItAlone) {
  // In UTF-8 the byte e9 opens a three-byte sequence and needs two continuation bytes. A newline
  // follows it here, so the text is malformed.
  const std::string not_utf8 = original + "# caf\xe9\n";
  home.write(".codex/config.toml", not_utf8);
  auto journal = journal_begin(engine, "Codex skill availability");
  ASSERT_TRUE(journal);
  auto refused = write(CodexEntryState::Off, *journal);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("not valid UTF-8"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(home.read(".codex/config.toml"), not_utf8);
  EXPECT_TRUE(backup_names().empty());
  // With no step recorded, the journal has nothing to undo and can still be completed normally.
  EXPECT_TRUE(journal->record.steps.empty());
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
}

TEST_F(CodexBackup, KeepsTheFiftyNewestCopies) {
  // An output stream creates files but not folders, so the folder has to exist before the loop
  // fills it.
  fs::create_directories(backups);
  std::vector<std::string> old;
  for (int i = 0; i < 55; ++i) {
    // The names run from 0000000000001000 to 0000000000001054, all older than the fixed clock's
    // time. With the new backup there are 56 copies, and keeping 50 removes old[0] to old[5].
    old.push_back(fmt::format("{:016}-x.toml", 1000 + i));
    std::ofstream(backups / old.back()) << "old\n";
  }
  auto journal = journal_begin(engine, "Codex skill availability");
  ASSERT_TRUE(journal);
  ASSERT_TRUE(write(CodexEntryState::Off, *journal));
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
  const auto names = backup_names();
  ASSERT_EQ(names.size(), 50u);
  // The six oldest went; the new copy sorts last.
  EXPECT_EQ(names.front(), old[6]);
  EXPECT_TRUE(names.back().starts_with("0001700000000123-"));
}

// A link to a file not made yet, in a folder that exists (a dotfiles checkout), is written at its
// target, and stays a link.
TEST_F(CodexBackup, WritesTheFileALinkLeadsToWhenItIsNotThereYet) {
  // The fixture's own file must go first, since the link takes its place.
  fs::remove(home / ".codex/config.toml");
  home.mkdirs("dotfiles");
  home.link((home / "dotfiles/config.toml").string(), ".codex/config.toml");
  auto journal = journal_begin(engine, "Codex skill availability");
  ASSERT_TRUE(journal);
  ASSERT_TRUE(write(CodexEntryState::Off, *journal));
  EXPECT_TRUE(fs::is_symlink(home / ".codex/config.toml"));
  EXPECT_NE(home.read("dotfiles/config.toml").find("enabled = false"), std::string::npos);
  // There was no earlier text to save, so a first write through the link leaves no backup.
  EXPECT_TRUE(backup_names().empty());
  ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
}

TEST_F(CodexBackup, RefusesALinkThatLeadsToAFolderAndAChangedFile) {
  fs::remove(home / ".codex/config.toml");
  home.mkdirs("elsewhere");
  home.link((home / "elsewhere").string(), ".codex/config.toml");
  auto journal = journal_begin(engine, "Codex skill availability");
  ASSERT_TRUE(journal);
  auto refused = write(CodexEntryState::Off, *journal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Unsupported);
  // The message names both the link and the place it leads to, so the user can tell which link to
  // repair.
  EXPECT_EQ(refused.error().message(),
            (home / ".codex/config.toml").string() + " links to " + (home / "elsewhere").string() +
                ", which is not a file in an existing folder; repair the link first");
  journal_abort(engine, std::move(*journal), refused.error());

  // A link into a folder that is not there is refused too: the write makes no folders there.
  fs::remove(home / ".codex/config.toml");
  home.link((home / "nowhere/config.toml").string(), ".codex/config.toml");
  // The first journal was closed by the abort above, so the variable can take a new one for the
  // second case.
  journal = journal_begin(engine, "Codex skill availability");
  ASSERT_TRUE(journal);
  refused = write(CodexEntryState::Off, *journal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), LibraryErrorKind::Unsupported);
  EXPECT_FALSE(fs::exists(home / "nowhere"));
  journal_abort(engine, std::move(*journal), refused.error());

  home.write("other.toml", "a = 1\n");
  // The check compares the file's present text with the text the caller read earlier. A difference
  // is reported as Busy, which tells the caller to try again.
  auto busy = codex_config_unchanged_check(home / "other.toml", "a = 2\n");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), LibraryErrorKind::Busy);
  EXPECT_EQ(busy.error().message(),
            "the Codex configuration changed while it was being saved; try again");
  EXPECT_TRUE(codex_config_unchanged_check(home / "other.toml", "a = 1\n"));
  // A missing file counts as empty text, so a configuration that did not exist when it was read,
  // and still does not, passes as unchanged.
  EXPECT_TRUE(codex_config_unchanged_check(home / "missing.toml", ""));
}

}  // namespace
}  // namespace kestrom::core
