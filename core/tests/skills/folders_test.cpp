// Tests of the skills area: folders.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "journal/journal_test_support.hpp"
#include "kestrom/contracts/bundle_limits.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/replace.hpp"
#include "kestrom/platform/resolution_memo.hpp"
#include "kestrom/platform/root.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

using journal_test::read_text;
using journal_test::TempDir;
using journal_test::write_text;
using Path = std::filesystem::path;
namespace fs = std::filesystem;

// Each test gets its own temporary folder, and at() names things inside it.
class Folders : public ::testing::Test {
 protected:
  TempDir dir;
  // The temporary folder is made canonical first, so that expected paths equal resolved ones even
  // where it is reached through a link. The relative part is only appended and need not exist.
  Path at(const std::string& relative) const { return fs::canonical(dir.path()) / relative; }
};

TEST_F(Folders, LenientCanonicalAndComparisons) {
  fs::create_directories(at("real/sub"));
  fs::create_directory_symlink(at("real"), at("alias"));
  write_text(at("real/file"), "x");

  // The part that exists is resolved and the rest is appended as it is: alias becomes real, and
  // not/yet follows unchanged. With nothing to resolve, a relative path comes back as given and is
  // not made absolute.
  EXPECT_EQ(canonicalize_lenient(at("alias/not/yet")), at("real/not/yet"));
  EXPECT_EQ(canonicalize_lenient("no-such-folder-here/a"), Path("no-such-folder-here/a"));
  // This one is all or nothing: as alias/none does not exist, the whole path comes back with alias
  // unresolved.
  EXPECT_EQ(platform::path_resolved_or_given(at("alias/none").native()), at("alias/none"));

  EXPECT_TRUE(same_existing_path(at("alias/sub"), at("real//sub")));
  // Both paths must exist, so even two equal missing paths are not the same.
  EXPECT_FALSE(same_existing_path(at("gone"), at("gone")));
  EXPECT_TRUE(link_resolves_to(at("alias"), at("real")));
  EXPECT_FALSE(link_resolves_to(at("alias"), at("alias")));
  EXPECT_TRUE(resolves_same(at("alias"), at("real")));
  // Unlike same_existing_path, this is false for a path compared with itself; it holds for alias
  // and real, which are two different paths to one folder.
  EXPECT_FALSE(resolves_same(at("real"), at("real")));
  EXPECT_FALSE(resolves_same(at("gone"), at("real")));
  EXPECT_TRUE(platform::path_is_link(at("alias").native()));
  EXPECT_FALSE(platform::path_is_link(at("real").native()));
  EXPECT_FALSE(platform::path_is_link(at("gone").native()));

  // Inside a resolution scope the answers are remembered (more than fit at once asked in turn);
  // a later scope finds a link moved in between.
  fs::create_directory(at("other"));
  for (int round = 0; round < 2; ++round) {
    // The scope ends with each round. In round 0 alias leads to real; the link is moved only after
    // the last question, so round 1 must answer with other and not from memory.
    const platform::ResolutionMemo scope;
    EXPECT_EQ(canonicalize_lenient(at("alias/not/yet")),
              at(round == 0 ? "real/not/yet" : "other/not/yet"));
    for (int i = 0; i < 6; ++i) {
      const Path asked = at("alias/n" + std::to_string(i));
      EXPECT_EQ(canonicalize_lenient(asked),
                at((round == 0 ? "real/n" : "other/n") + std::to_string(i)));
      EXPECT_EQ(canonicalize_lenient(asked), canonicalize_lenient(asked));
    }
    EXPECT_EQ(canonicalize_lenient("relative/a"), Path("relative/a"));
    fs::remove(at("alias"));
    fs::create_directory_symlink(at("other"), at("alias"));
  }
}

TEST(PathRules, LexicalNormalAndStore) {
  // The rule works on the text alone and none of these paths need exist. A ".." removes the
  // component before it, and where there is none, at the root or at the start, it is dropped.
  const struct {
    Path in, out;
  } lexical[] = {{"/a/./b/../c", "/a/c"}, {"a//b/", "a/b"}, {"/../a", "/a"}, {"../a", "a"}};
  for (const auto& c : lexical) EXPECT_EQ(path_normalize_lexical(c.in), c.out) << c.in;

  TempDir home;
  const Path store = fs::canonical(home.path()) / ".kestrom/skills";
  EXPECT_TRUE(in_personal_store(home.path(), store));
  EXPECT_TRUE(in_personal_store(home.path(), store / "id-1"));
  // skills2 begins with the same text as skills but is another component, so a plain prefix
  // comparison would wrongly accept it.
  EXPECT_FALSE(in_personal_store(home.path(), store.parent_path() / "skills2"));

  // Entries starting with "!", "+" or "-" go to the first list and the rest to the second, each
  // list keeping the given order.
  const std::vector<std::string> entries{"!x", "a", "+y", "", "-z", "b"};
  EXPECT_EQ(pattern_entries_split(entries),
            (std::pair<std::vector<std::string>, std::vector<std::string>>{{"!x", "+y", "-z"},
                                                                           {"a", "", "b"}}));
}

TEST_F(Folders, FilesReadSkipsLinksAndSortsByBytes) {
  write_text(at("skill/a/b.txt"), "b");
  write_text(at("skill/B"), "upper");
  write_text(at("skill/.hidden"), "h");
  write_text(at("outside.txt"), "secret");
  fs::create_symlink(at("outside.txt"), at("skill/c"));
  // If this link were followed, b.txt would be listed a second time as d/b.txt.
  fs::create_directory_symlink(at("skill/a"), at("skill/d"));
  auto files = folder_files_read(at("skill"));
  ASSERT_TRUE(files) << files.error();
  // Byte order puts "." (0x2E) before "B" (0x42) before "a" (0x61), whatever the locale. Paths are
  // relative to the skill, and hidden files are included.
  EXPECT_EQ(*files, (std::vector<FolderFile>{
                        {".hidden", "h", false}, {"B", "upper", false}, {"a/b.txt", "b", false}}));
}

// A fifo in a skill folder would block a reader that opened it; it is refused unopened.
TEST_F(Folders, FilesReadRefusesSpecialEntriesAndOversizedFiles) {
  write_text(at("skill/SKILL.md"), "x");
  ASSERT_EQ(::mkfifo(at("skill/pipe").c_str(), 0600), 0);
  auto fifo = folder_files_read(at("skill"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), LibraryErrorKind::Internal);
  EXPECT_NE(fifo.error().message().find("is not a regular file"), std::string::npos)
      << fifo.error().message();

  // The fifo has to go first, or the second read would be refused for it and not for the large
  // file.
  fs::remove(at("skill/pipe"));
  write_text(at("skill/big.bin"), std::string(contracts::kMaxFileBytes + 1, 'x'));
  auto big = folder_files_read(at("skill"));
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("exceeds its size limit"), std::string::npos)
      << big.error().message();
}

TEST_F(Folders, ContainsLinksAndEntryByName) {
  fs::create_directories(at("tree/a/b/c"));
  write_text(at("tree/a/file"), "x");
  EXPECT_FALSE(*folder_contains_links(at("tree")));
  // The link sits several levels down and points back to its own ancestor, so a walk that followed
  // links would go round in a circle.
  fs::create_directory_symlink(at("tree/a"), at("tree/a/b/c/link"));
  EXPECT_TRUE(*folder_contains_links(at("tree")));
  // There is no star here: the result itself is tested. A missing folder is an error and not an
  // answer of "no links".
  EXPECT_FALSE(folder_contains_links(at("missing")));

  write_text(at("names/skill"), "x");
  write_text(at("names/Caf\u00E9"), "x");
  EXPECT_EQ(folder_entry_by_name_ci(at("names"), "SKILL"), at("names/skill"));
  // The stored name has one composed character, the one asked for has "e" and a combining accent,
  // and they match apart from case too. The path returned has the spelling on disk. Accents still
  // count, so the name with an accented i does not find skill.
  EXPECT_EQ(folder_entry_by_name_ci(at("names"), "cafe\u0301"), at("names/Caf\u00E9"));
  EXPECT_EQ(folder_entry_by_name_ci(at("names"), "sk\u00EDll"), std::nullopt);
  EXPECT_EQ(folder_entry_by_name_ci(at("missing"), "skill"), std::nullopt);
}

TEST_F(Folders, SkillFoldersFindReportsEachSkillOnce) {
  write_text(at("root/a/b/SKILL.md"), "x");
  write_text(at("root/a/b/inner/SKILL.md"), "x");  // inside a skill: not looked for
  write_text(at("root/.hidden/SKILL.md"), "x");
  write_text(at("root/top/SKILL.md"), "x");
  write_text(at("elsewhere/SKILL.md"), "x");
  fs::create_directory_symlink(at("root/top"), at("root/via-link"));
  fs::create_directory_symlink(at("elsewhere"), at("root/outside"));
  write_text(at("root/SKILL.md"), "x");  // the top level itself is never a result

  std::set<Path> visited;
  std::vector<FoundSkillFolder> found;
  skill_folders_find(at("root"), "", 0, at("root"), visited, found);
  // Left out are inner, which lies inside a skill, the hidden folder, via-link as a second way to
  // top, and outside, which leads out of the root.
  EXPECT_EQ(found,
            (std::vector<FoundSkillFolder>{{"a/b", at("root/a/b")}, {"top", at("root/top")}}));
  // The link to "top" came after "top" itself (byte order), so it was not reported again.
  std::vector<FoundSkillFolder> again;
  // The visited set outlives the call, so a second walk with the same set finds nothing. A caller
  // that wants a fresh search needs a fresh set.
  skill_folders_find(at("root"), "", 0, at("root"), visited, again);
  EXPECT_TRUE(again.empty());
}

TEST_F(Folders, WitnessesOfEntries) {
  fs::create_directory(at("folder"));
  // A missing entry is a valid answer with a witness of its own, not an error, so it can be
  // compared with a later one.
  EXPECT_EQ(*folder_witness(at("missing")), "missing");
  auto root = platform::root_open(at("").native());
  ASSERT_TRUE(root);
  auto identity = platform::entry_identity(*root, "folder");
  // Two layers are checked: the call succeeded, and it found an entry.
  ASSERT_TRUE(identity && identity->has_value());
  EXPECT_EQ(*folder_witness(at("folder")), platform::file_identity_format(**identity));
  auto refused = folder_witness("/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LibraryError::input("/ is not a folder"));

  auto gone = platform::PlatformError::io(platform::op::kOpen, "x", platform::Cause::os(ENOENT));
  // An entry that has gone (ENOENT) means that the folder changed meanwhile, which is a conflict
  // the user can resolve by checking again. Other causes, such as EACCES, stay Internal.
  EXPECT_EQ(folder_changed_error("/h/x", gone),
            LibraryError::conflict("/h/x changed while it was checked; check the setup again"));
  auto denied = platform::PlatformError::io(platform::op::kOpen, "x", platform::Cause::os(EACCES));
  EXPECT_EQ(folder_changed_error("/h/x", denied).kind(), LibraryErrorKind::Internal);
}

// A dotfiles repository holding the home folder does not make an untracked skill git-managed.
TEST_F(Folders, GitCheckoutIsAskedOfTheIndex) {
  write_text(at("home/skills/tracked/SKILL.md"), "x");
  write_text(at("home/skills/loose/SKILL.md"), "x");
  const std::string git = "git -C '" + at("home").string() + "' ";
  // Adding without a commit is enough, because the index already lists the file. Only
  // skills/tracked is added; loose lies in the same repository but is not in its index.
  ASSERT_EQ(std::system((git + "init -q && " + git + "add skills/tracked").c_str()), 0);
  EXPECT_TRUE(*entry_in_git_checkout(at("home/skills"), "tracked"));
  EXPECT_FALSE(*entry_in_git_checkout(at("home/skills"), "loose"));
  EXPECT_FALSE(entry_in_git_checkout(at("none"), "x"));
}

// Gives the same bytes every time, so the temporary's name is known in advance.
class FixedRandom final : public contracts::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // Each byte 0x11 is "11" in hex, which is why the planted link's test can predict a name made
    // of 32 ones.
    for (auto& b : out) b = 0x11;
  }
};

TEST_F(Folders, ReplaceViaTempKeepsModeAndLeavesNothingBehind) {
  FixedRandom random;
  write_text(at("d/run.sh"), "old");
  fs::permissions(at("d/run.sh"), fs::perms(0755));
  ASSERT_TRUE(file_replace_via_temp(at("d/run.sh"), "new", random));
  EXPECT_EQ(read_text(at("d/run.sh")), "new");
  // The new content must carry the mode of the file it replaces; otherwise a script would lose its
  // executable bits.
  EXPECT_EQ(static_cast<unsigned>(fs::status(at("d/run.sh")).permissions()) & 0777, 0755u);
  ASSERT_TRUE(file_replace_via_temp(at("new/deep/file"), "made", random));
  EXPECT_EQ(read_text(at("new/deep/file")), "made");
  for (const auto& folder : {at("d"), at("new/deep")}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".kestrom-")) << entry.path();
    }
  }
  // A bare file name has no parent folder, which is where the temporary would have to be made, so
  // it is refused as bad input.
  auto refused = file_replace_via_temp("file-without-parent", "x", random);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LibraryError::input("no parent folder"));
}

// A link planted at the temporary's name must not be written through.
TEST_F(Folders, ReplaceViaTempRefusesAPlantedLink) {
  FixedRandom random;
  const std::string temporary = platform::replace_temporary_name("replace", std::string(32, '1'));
  write_text(at("victim"), "precious");
  write_text(at("d/settings"), "old");
  // The temporary is made beside its target, so the link goes into d under the name that the fixed
  // random bytes will give.
  fs::create_symlink(at("victim"), at("d") / temporary);

  auto replaced = file_replace_via_temp(at("d/settings"), "new", random);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), LibraryErrorKind::Internal);
  EXPECT_EQ(read_text(at("victim")), "precious");
  EXPECT_EQ(read_text(at("d/settings")), "old");
  // The link is still there: a failed replace does not remove an entry that it did not create.
  EXPECT_TRUE(fs::is_symlink(at("d") / temporary));
}

}  // namespace
}  // namespace kestrom::core
