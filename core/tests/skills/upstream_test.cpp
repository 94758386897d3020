// Tests of the skills area: upstream.
#include "kestrom/core/skills/upstream.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/state.hpp"
#include "skills/skill_fixture.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
namespace json = contracts::json;
using Path = fs::path;
using skill_test::kDemoSkillMd;
using skill_test::ok;

// Follows an upstream update from raw paths to written files: path rules first, then reading a
// skill folder within limits, then comparing it with an upstream map, then applying the chosen
// changes. A preview holds the local, upstream and baseline contents it was made from, and
// skill_update_from_upstream takes that same preview back, so a folder changed in between makes it
// stale. The baseline kept in the skill's metadata decides whether a difference is a change from
// upstream or a local edit. Refusals are checked by reason and message, and mostly also by reading
// back files and metadata.
const std::string kDemo(kDemoSkillMd);

TEST(PortablePaths, WindowsRulesAndLengths) {
  const std::string long_component(255, 'a');
  std::string long_path;  // 1,024 bytes in components of at most 100
  // Ten components of 100 letters, each with a slash, make 1,010 bytes. The 14 letters added below
  // bring the path to exactly 1,024, the longest that is accepted.
  for (int i = 0; i < 10; ++i) long_path += std::string(100, 'a') + "/";
  long_path += std::string(14, 'b');
  ASSERT_EQ(long_path.size(), 1024u);
  // Near misses that must pass: a device name with 0 or two digits, one without a digit, a longer
  // word that begins like one, a space inside a name, and an accented letter in UTF-8.
  for (const std::string& path :
       {std::string("com0.md"), std::string("com10"), std::string("console.md"),
        std::string("lpt.md"), std::string("docs/a b.md"), long_component, long_path,
        std::string("caf\xC3\xA9.md")}) {
    EXPECT_TRUE(portable_path_check(path)) << path;
  }
  // Reserved names are caught in any letter case, at any depth and with an extension. The list
  // also covers empty and dot components, names ending in a dot or space, control characters, a
  // component of 256 bytes and a path of 1,025.
  for (const std::string& path :
       {std::string("con.txt"), std::string("a/LPT3.md"), std::string("dir./x"),
        std::string("a /x"),    std::string("a:b"),       std::string("a|b"),
        std::string(""),        std::string("a//b"),      std::string("/a"),
        std::string("a/"),      std::string("./a"),       std::string("a/../b"),
        std::string("Nul.d"),   std::string("CON.txt"),   std::string("lpt9.md"),
        std::string("a\\b"),    std::string("tab\there"), std::string("c1\xC2\x85"),
        long_component + "a",   long_path + "x"}) {
    EXPECT_FALSE(portable_path_check(path)) << path;
  }
  // The message quotes the path with its quote mark and backslash escaped, so an odd name stays
  // readable inside the sentence.
  auto issue = portable_path_issue("a\"b\\c");
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->reason(), "non_portable_name");
  EXPECT_EQ(issue->message(),
            R"("a\"b\\c" is not a portable file path inside a skill; it is not updated)");
}

class TreeRead : public ::testing::Test {
 protected:
  journal_test::TempDir dir;
  Path at(const std::string& relative) const { return dir.path() / relative; }
  void write(const std::string& relative, const std::string& bytes) {
    journal_test::write_text(at(relative), bytes);
  }
  // Resizing sets the length without writing the bytes, so the tests can ask for very large files
  // at little cost in time or disk space.
  void sparse(const std::string& relative, std::uint64_t size) {
    write(relative, "");
    fs::resize_file(at(relative), size);
  }
  // The refusal's reason and message, or "ok".
  std::pair<std::string, std::string> outcome() {
    auto read = update_tree_read(dir.path());
    // On success the second value is the number of files as text, which lets one comparison check
    // both the result and the count.
    if (read) return {"ok", std::to_string(read->first.size())};
    return {read.error().reason(), read.error().message()};
  }
};

TEST_F(TreeRead, SkipsIgnoredNamesAndKeepsBytes) {
  write("SKILL.md", kDemo);
  write("docs/a.md", "a");
  write(".DS_Store", "x");
  write("docs/._a.md", "x");
  write(".git/HEAD", "ref\n");
  // The upper-case spelling inside a subfolder shows that .git is skipped in any letter case and
  // not just at the top.
  write("sub/.GIT/config", "x");
  write("empty-dir/.keep-not-ignored", "");
  // A folder without files has no entry in the result, because the map holds files alone.
  fs::create_directories(at("really-empty"));
  auto read = update_tree_read(dir.path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(
      read->first,
      (FileMap{{"SKILL.md", kDemo}, {"docs/a.md", "a"}, {"empty-dir/.keep-not-ignored", ""}}));
  EXPECT_TRUE(read->second.empty());
}

TEST_F(TreeRead, RefusesLinksSpecialEntriesAndOddNames) {
  // Links to folders, links to files and a named pipe all give this one refusal, so the three
  // cases share it.
  const std::pair<std::string, std::string> link{
      "link", "updates require a self-contained skill folder without links"};
  struct Case {
    std::string name;
    std::function<void()> make;
    std::pair<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"folder link", [&] { fs::create_directory_symlink(dir.path() / "real", at("alias")); },
       link},
      {"file link", [&] { fs::create_symlink("SKILL.md", at("again.md")); }, link},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0); }, link},
      {"reserved",
       [&] { write("docs/con.txt", "x"); },
       {"non_portable_name",
        R"("docs/con.txt" is not a portable file path inside a skill; it is not updated)"}},
      {"not text",
       [&] { write("bad\xFF.md", "x"); },
       {"non_portable_name", "a file name in this folder is not valid text"}},
  };
  // The text case uses the byte FF, which cannot occur in valid UTF-8. The folder is rebuilt for
  // each case, so an entry that was refused cannot decide the next result.
  for (const Case& c : cases) {
    fs::remove_all(dir.path());
    fs::create_directories(at("real"));
    write("SKILL.md", kDemo);
    c.make();
    EXPECT_EQ(outcome(), c.expected) << c.name;
  }
}

TEST_F(TreeRead, FileAndByteLimits) {
  const std::pair<std::string, std::string> too_large{
      "too_large", "this skill is too large for a safe update preview"};
  // The names run from 0 to 999, so this makes exactly 1,000 files, which is still accepted. The
  // file written next is number 1,001 and tips the folder over the limit.
  for (int i = 0; i < 1000; ++i) write("f/" + std::to_string(i), "");
  EXPECT_EQ(outcome(), (std::pair<std::string, std::string>{"ok", "1000"}));
  write("f/1000", "");
  EXPECT_EQ(outcome(), too_large);

  fs::remove_all(dir.path());
  fs::create_directories(dir.path());
  // Three files of 10,000,000 bytes reach 30,000,000, which is still allowed. The one-byte file
  // added afterwards goes past it, so the limit itself is included.
  sparse("a.bin", 10'000'000);
  sparse("b.bin", 10'000'000);
  sparse("c.bin", 10'000'000);
  EXPECT_EQ(outcome(), (std::pair<std::string, std::string>{"ok", "3"}));
  write("d.bin", "x");
  EXPECT_EQ(outcome(), too_large);
  // One file over the whole bound is refused before it is read.
  fs::remove_all(dir.path());
  fs::create_directories(dir.path());
  sparse("huge.bin", 1'000'000'000'000);
  EXPECT_EQ(outcome(), too_large);
}

// A recorded skill whose metadata the test sets, previewed against an upstream map.
class Upstream : public ::testing::Test {
 protected:
  skill_test::SkillHome home;
  // Refers to the engine inside home, so home has to stay declared above it.
  EngineState& engine = home.engine;

  // The ASSERTs end just this helper when they fail, and the calling test runs on. A failure
  // reported here can therefore explain later ones in the same test.
  void set_meta(const contracts::SkillMeta& meta) {
    auto journal = journal_begin(engine, "Activate skill");
    ASSERT_TRUE(journal);
    ASSERT_TRUE(skill_meta_write(engine, *journal, home.id, meta));
    ASSERT_TRUE(journal_complete(engine, std::move(*journal)));
  }
  // Maps each path to its bytes in base64, so that contents which are not valid text also fit into
  // a JSON string.
  static json::Value baseline_of(const FileMap& files) {
    json::Value out = json::Value::object();
    for (const auto& [path, bytes] : files) {
      out.set(path, json::Value::string(contracts::base64_encode(bytes)));
    }
    return out;
  }
  void set_baseline(const FileMap& files) {
    contracts::SkillMeta meta;
    meta.baseline = baseline_of(files);
    set_meta(meta);
  }
  Result<UpdatePreview, LibraryError> preview(FileMap upstream) {
    // The extra pair is arbitrary. It is passed so that a test can check that it comes back
    // unchanged in the preview.
    return upstream_validate(engine, home.id, std::move(upstream), {{"k", "v"}});
  }
};

TEST_F(Upstream, RefusalsLeaveEverythingAsItWas) {
  struct Case {
    std::string name;
    // Prepares the skill folder before the comparison. It takes the home as an argument because
    // each case gets a new one, apart from the fixture's own.
    std::function<void(skill_test::SkillHome&)> local;
    FileMap upstream;
    std::string reason;
    std::string message;
  };
  const auto none = [](skill_test::SkillHome&) {};
  const Case cases[] = {
      {"not portable",
       none,
       {{"SKILL.md", kDemo}, {"a:b", "x"}},
       "non_portable_name",
       R"("a:b" is not a portable file path inside a skill; it is not updated)"},
      {"no SKILL.md",
       none,
       {{"README.md", "x"}},
       "missing_skill_md",
       "upstream has no readable SKILL.md"},
      {"SKILL.md not text",
       none,
       {{"SKILL.md", "\xFF\xFE"}},
       "missing_skill_md",
       "upstream has no readable SKILL.md"},
      {"front matter",
       none,
       {{"SKILL.md", "# no front matter\n"}},
       "invalid_front_matter",
       "SKILL.md needs front matter between --- lines with non-empty name and description"},
      {"case twins",
       none,
       {{"SKILL.md", kDemo}, {"Notes.md", "a"}, {"notes.md", "b"}},
       "non_portable_name",
       "upstream has files that differ only by case (notes.md)"},
      {"file here, folder there",
       [](auto& h) { h.write("docs", "a file"); },
       {{"SKILL.md", kDemo}, {"docs/a.md", "x"}},
       "file_folder_swap",
       "docs is a file on one side and a folder on the other; update this skill by hand"},
      {"folder here, file there",
       [](auto& h) { h.write("Docs/a.md", "x"); },
       {{"SKILL.md", kDemo}, {"docs", "x"}},
       "file_folder_swap",
       "docs is a file on one side and a folder on the other; update this skill by hand"},
      {"link",
       [](auto& h) { fs::create_symlink("SKILL.md", h.folder / "alias.md"); },
       {{"SKILL.md", kDemo}},
       "link",
       "updates require a self-contained skill folder without links"},
      {"too large",
       [](auto& h) {
         h.write("big.bin", "");
         // One byte above the shared limit in a single file, so the refusal follows from the
         // constant and not from a number repeated here.
         fs::resize_file(h.folder / "big.bin", kUpdateTreeMaxBytes + 1);
       },
       {{"SKILL.md", kDemo}},
       "too_large",
       "this skill is too large for a safe update preview"},
  };
  for (const Case& c : cases) {
    skill_test::SkillHome h;
    c.local(h);
    auto got = upstream_validate(h.engine, h.id, c.upstream, {});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), LibraryErrorKind::Refused) << c.name;
    EXPECT_EQ(got.error().reason(), c.reason) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
    EXPECT_EQ(h.read("SKILL.md"), kDemo) << c.name;
    // A refused preview must not leave a baseline or source behind: the metadata still equals a
    // default record.
    EXPECT_EQ(ok(skill_meta_read(h.engine.store(), h.id)), contracts::SkillMeta{}) << c.name;
  }
}

TEST_F(Upstream, BaselineDecidesWhatIsOffered) {
  home.write("keep.md", "k");
  home.write("edited.md", "e-local");
  home.write("removed-up.md", "r");
  home.write("removed-up-edited.md", "r-local");
  home.write("added.md", "a");
  // The baseline is the upstream state last accepted. For edited.md it equals the new upstream
  // text, so the local edit is not offered. gone-local.md is also unchanged upstream, so its local
  // deletion stands. Removed-Up-Edited.md is spelled differently on purpose and must still be
  // matched to the local file.
  set_baseline({{"SKILL.md", kDemo},
                {"keep.md", "k"},
                {"edited.md", "e"},
                {"removed-up.md", "r"},
                {"Removed-Up-Edited.md", "r"},
                {"gone-local.md", "g"}});
  auto got = preview({{"SKILL.md", kDemo},
                      {"keep.md", "k"},
                      {"edited.md", "e"},
                      {"gone-local.md", "g"},
                      {"new.md", "n"}});
  ASSERT_TRUE(got) << got.error();
  // After the path come the local and baseline spellings where they differ, then the local,
  // upstream and baseline contents, then the conflict flag. removed-up.md is unchanged here, so
  // its removal is no conflict; the edited one differs from its baseline r and is.
  const std::vector<UpdateChange> expected{
      {"new.md", std::nullopt, std::nullopt, std::nullopt, "n", std::nullopt, false},
      {"removed-up-edited.md", std::nullopt, "Removed-Up-Edited.md", "r-local", std::nullopt, "r",
       true},
      {"removed-up.md", std::nullopt, std::nullopt, "r", std::nullopt, "r", false},
  };
  EXPECT_EQ(got->changes, expected);
  // The host's entry for the file removed upstream and unchanged here.
  const json::Value entry = update_preview_entry_json(update_preview_file(got->changes[2]));
  EXPECT_EQ(entry.find("summary")->as_string(), "Removed upstream");
  EXPECT_FALSE(entry.find("conflict")->as_bool());
  EXPECT_TRUE(entry.find("upstream")->is_null());
  ASSERT_TRUE(got->baseline);
  EXPECT_EQ(got->baseline->size(), 6u);
  EXPECT_EQ(got->skill, home.id);
  EXPECT_EQ(got->upstream_extra, (UpstreamExtra{{"k", "v"}}));
  // added.md is known to the preview although it is not offered: it is in neither the baseline nor
  // upstream, so it counts as the person's own file.
  EXPECT_EQ(got->local.at("added.md"), "a");

  // An empty baseline still counts: local-only files stay, every changed file conflicts.
  set_baseline({});
  got = preview({{"SKILL.md", kDemo}, {"edited.md", "e"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->changes, (std::vector<UpdateChange>{{"edited.md", std::nullopt, std::nullopt,
                                                      "e-local", "e", std::nullopt, true}}));
}

TEST_F(Upstream, WithoutBaselineEverythingConflictsAndRespellingsAreOffered) {
  // With no baseline at all, a file found just here is offered for removal as a conflict. The
  // empty baseline in the test before this one leaves such files alone.
  home.write("extra.md", "x");
  home.write("Docs/a.md", "same");
  home.write("Readme.md", "r");
  auto got = preview({{"SKILL.md", kDemo}, {"docs/a.md", "same"}, {"README.md", "r"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->baseline);
  // Readme.md and README.md are two entries on this case-sensitive volume, so the local
  // spelling is removed by an update (on a case-insensitive volume it would be the same file).
  const std::vector<UpdateChange> expected{
      {"README.md", "Readme.md", std::nullopt, "r", "r", std::nullopt, true},
      {"docs/a.md", "Docs/a.md", std::nullopt, "same", "same", std::nullopt, true},
      {"extra.md", std::nullopt, std::nullopt, "x", std::nullopt, std::nullopt, true},
  };
  EXPECT_EQ(got->changes, expected);
  // With every spelling and every byte the same on both sides nothing is offered, even though
  // there is still no baseline.
  EXPECT_TRUE(
      preview({{"SKILL.md", kDemo}, {"Docs/a.md", "same"}, {"Readme.md", "r"}, {"extra.md", "x"}})
          ->changes.empty());
}

TEST_F(Upstream, PersonalCopyKeepsItsName) {
  contracts::SkillMeta meta;
  meta.source = *json::value_from_json(R"({"personalCopy":"true","kind":"github"})");
  meta.install_name = "my-tool";
  set_meta(meta);
  const std::string mine = "---\nname: my-tool\ndescription: d\n---\n";
  home.write("SKILL.md", mine);
  // Upstream calls the skill tool, while this personal copy is installed as my-tool. The name is
  // put into the upstream text before the comparison, so the two files are equal and no change is
  // left.
  auto got = preview({{"SKILL.md", "---\nname: tool\ndescription: d\n---\n"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->changes.empty());
  // The preview holds the adjusted text, so applying it later could not bring the upstream name
  // back.
  EXPECT_EQ(got->upstream.at("SKILL.md"), mine);
}

// ---- applying a preview ------------------------------------------------------------------------

class Update : public Upstream {
 protected:
  // Returns the raw stored text, so a rewrite that alters even one byte is noticed. Without a row,
  // or when the query fails, it gives the word none.
  std::string meta_row() {
    auto row = engine.store().query_row("SELECT document FROM skill_meta WHERE local_id = ?1",
                                        {SqlValue(home.id)});
    return row && *row ? *(*row)->text(0) : std::string("none");
  }
};

TEST_F(Update, AppliesChoicesPrunesEmptiedFoldersAndRecordsTheBaseline) {
  home.write("a.md", "old");
  home.write("docs/deep/gone.md", "g");
  home.write("docs/keep.md", "k");
  const FileMap upstream{{"SKILL.md", kDemo}, {"a.md", "new"}, {"b/new.md", "n"}};
  auto got = preview(upstream);
  ASSERT_TRUE(got) << got.error();
  // A copy that outlives the later assignment to got; the staleness check below needs the preview
  // as it was before the update.
  const UpdatePreview stored = *got;

  // The first set takes upstream's side for its paths, while the map supplies finished text for
  // others. So b/new.md gets merged and not n. The removal of docs/keep.md is offered but not
  // chosen, which declines it.
  auto applied = skill_update_from_upstream(engine, stored, {"a.md", "docs/deep/gone.md"},
                                            {{"b/new.md", "merged"}}, std::nullopt);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, (std::vector<std::string>{"a.md", "b/new.md", "docs/deep/gone.md"}));
  EXPECT_EQ(home.read("a.md"), "new");
  EXPECT_EQ(home.read("b/new.md"), "merged");
  EXPECT_FALSE(fs::exists(home.folder / "docs/deep"));
  EXPECT_EQ(home.read("docs/keep.md"), "k");
  EXPECT_EQ(home.journal_rows(), 0);
  auto meta = skill_meta_read(engine.store(), home.id);
  ASSERT_TRUE(meta);
  // The baseline is the whole upstream map, not what was written: for b/new.md it stores n
  // although the file holds merged. The next check then sees an unchanged upstream and a local
  // edit.
  EXPECT_EQ(meta->baseline, baseline_of(upstream));
  EXPECT_EQ(meta->source, std::nullopt);

  // The folder moved on, so the same preview is stale now.
  auto again = skill_update_from_upstream(engine, stored, {"a.md"}, {}, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "review is stale: files changed after the preview; check for updates again");

  // The declined change (docs/keep.md's removal) is not offered again.
  got = preview(upstream);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->changes.empty());
}

TEST_F(Update, RespelledFileIsRemovedUnderItsOldName) {
  home.write("Docs/a.md", "same");
  auto got = preview({{"SKILL.md", kDemo}, {"docs/a.md", "same"}});
  ASSERT_TRUE(got) << got.error();
  // The change is chosen by its upstream spelling. Both files hold the same bytes, so all that is
  // applied is the new path and the removal of the old one.
  ASSERT_TRUE(skill_update_from_upstream(engine, *got, {"docs/a.md"}, {}, std::nullopt));
  EXPECT_EQ(home.read("docs/a.md"), "same");
  // Removing the old spelling never removes its folder.
  EXPECT_TRUE(fs::is_directory(home.folder / "Docs"));
  EXPECT_FALSE(fs::exists(home.folder / "Docs/a.md"));
}

TEST_F(Update, RefusalsWriteNothing) {
  home.write("a.md", "old");
  auto got = preview({{"SKILL.md", "---\nname: demo\ndescription: New\n---\n"}, {"a.md", "new"}});
  ASSERT_TRUE(got) << got.error();
  struct Case {
    std::string name;
    std::set<std::string> use;
    FileMap merged;
    std::optional<json::Value> source;
    std::string display;
    std::string reason;
  };
  const Case cases[] = {
      {"nothing chosen",
       {},
       {},
       std::nullopt,
       "invalid input: choose paths from the offered changes",
       ""},
      {"nothing chosen, no replace",
       {},
       {},
       *json::value_from_json(R"({"url":"x"})"),
       "invalid input: choose paths from the offered changes",
       ""},
      {"not offered",
       {"zzz.md"},
       {},
       std::nullopt,
       "invalid input: choose paths from the offered changes",
       ""},
      {"merged without a name",
       {},
       {{"SKILL.md", "---\ndescription: d\n---\n"}},
       std::nullopt,
       "invalid input: SKILL.md needs front matter between --- lines with non-empty name and "
       "description",
       "invalid_front_matter"},
  };
  // Taken once for all cases, since a refusal that altered the row would then show up in that case
  // and in those after it.
  const std::string meta_before = meta_row();
  for (const Case& c : cases) {
    // A source without a replace key does not make an empty choice acceptable, and merged text for
    // SKILL.md has to pass the same front matter check as an upstream one.
    auto refused = skill_update_from_upstream(engine, *got, c.use, c.merged, c.source);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().display(), c.display) << c.name;
    EXPECT_EQ(refused.error().reason(), c.reason) << c.name;
    EXPECT_EQ(home.read("a.md"), "old") << c.name;
    EXPECT_EQ(meta_row(), meta_before) << c.name;
  }

  // A skill that lacks SKILL.md locally must take the offered one.
  fs::remove(home.folder / "SKILL.md");
  // A new preview is needed because the folder has just changed; with the earlier one the call
  // could be turned down as stale instead.
  got = preview({{"SKILL.md", kDemo}, {"a.md", "new"}});
  ASSERT_TRUE(got) << got.error();
  // Accepts a.md but leaves out the offered SKILL.md, so the result would be a skill without one.
  auto no_md = skill_update_from_upstream(engine, *got, {"a.md"}, {}, std::nullopt);
  ASSERT_FALSE(no_md);
  EXPECT_EQ(no_md.error().reason(), "missing_skill_md");
  EXPECT_EQ(no_md.error().message(), "an update cannot remove SKILL.md");

  // A skill now placed by a group collection is not updated.
  ASSERT_TRUE(managed_placement_insert(engine.store(), fs::canonical(home.folder).string(),
                                       {"acct", "dev"}, {"g1", "c1"}));
  // The preview was made before the placement existed, so the check has to happen when the update
  // is applied. SKILL.md is among the choices this time, which rules out the refusal tested just
  // above.
  auto managed = skill_update_from_upstream(engine, *got, {"SKILL.md", "a.md"}, {}, std::nullopt);
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().reason(), "managed");
  EXPECT_EQ(managed.error().message(),
            "this skill is now managed by a group collection; it is not updated");
  EXPECT_EQ(home.read("a.md"), "old");
}

TEST_F(Update, SourceIsReplacedOrMerged) {
  contracts::SkillMeta meta;
  meta.source = *json::value_from_json(R"({"personalCopy":"true","url":"old","ref":"main"})");
  meta.install_name = "demo";
  set_meta(meta);
  auto got = preview({{"SKILL.md", kDemo}});
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->changes.empty());

  // Sets the time that the replaced source is expected to carry as importedAt.
  home.clock.set_seconds(1'800'000'000);
  // With replace, the new object takes the place of the old source: the ref main is dropped, yet
  // the personalCopy mark is carried over. No file changes are needed for this call to succeed.
  ASSERT_TRUE(skill_update_from_upstream(
      engine, *got, {}, {},
      *json::value_from_json(R"({"replace":{"kind":"github","url":"new"}})")));
  auto after = skill_meta_read(engine.store(), home.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->source,
            *json::value_from_json(R"({"kind":"github","url":"new","personalCopy":"true",)"
                                   R"("importedAt":1800000000})"));
  EXPECT_EQ(after->install_name, "demo");
  EXPECT_EQ(after->baseline, baseline_of({{"SKILL.md", kDemo}}));

  home.write("a.md", "x");
  got = preview({{"SKILL.md", kDemo}, {"a.md", "y"}});
  ASSERT_TRUE(got) << got.error();
  // Without replace, the given keys are laid over the stored source, so url changes while kind and
  // personalCopy remain.
  ASSERT_TRUE(skill_update_from_upstream(engine, *got, {"a.md"}, {},
                                         *json::value_from_json(R"({"url":"newer"})")));
  EXPECT_EQ(home.read("a.md"), "y");
  EXPECT_EQ(skill_meta_read(engine.store(), home.id)->source,
            *json::value_from_json(R"({"kind":"github","url":"newer","personalCopy":"true",)"
                                   R"("importedAt":1800000000})"));
}

TEST_F(Update, FailureInsideTheJournalPutsEverythingBack) {
  // The reader passes over AppleDouble files, so one can stand where a new upstream file goes.
  home.write("a.md", "old");
  home.write("zz/._x", "apple double");
  // The local zz/._x is not among the files read, so the preview offers the upstream one as new.
  // The clash comes to light when the update is applied.
  auto got = preview({{"SKILL.md", kDemo}, {"a.md", "new"}, {"zz/._x", "upstream"}});
  ASSERT_TRUE(got) << got.error();
  const std::string meta_before = meta_row();
  auto failed = skill_update_from_upstream(engine, *got, {"a.md", "zz/._x"}, {}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), LibraryErrorKind::Conflict);
  EXPECT_EQ(failed.error().message(),
            "zz/._x already exists here under another spelling; review the update again");
  // a.md was part of the same choice and had no problem of its own; it must still hold its old
  // text because the update succeeds or fails as a whole.
  EXPECT_EQ(home.read("a.md"), "old");
  EXPECT_EQ(home.read("zz/._x"), "apple double");
  EXPECT_EQ(meta_row(), meta_before);
  // No journal row is left, so the undo was finished within the failed call and nothing waits for
  // recovery.
  EXPECT_EQ(home.journal_rows(), 0);
}

TEST(UpdateTargets, RefuseLinksAndSwaps) {
  journal_test::TempDir dir;
  const Path folder = dir.path();
  journal_test::write_text(folder / "file.md", "x");
  fs::create_directories(folder / "dir");
  // The link leads to a folder inside the same skill, and a path through it is refused all the
  // same.
  fs::create_directory_symlink(folder / "dir", folder / "alias");
  struct Case {
    std::string path;
    std::string reason;
    std::string message;
  };
  const Case cases[] = {
      {"file.md/x.md", "file_folder_swap",
       "file.md/x.md: a file is where a folder is needed; update it by hand"},
      {"dir", "file_folder_swap", "dir: a folder is where a file is needed; update it by hand"},
      {"alias/x.md", "link", "alias/x.md passes through a link; it is not updated"},
      {"con/x.md", "non_portable_name",
       R"("con/x.md" is not a portable file path inside a skill; it is not updated)"},
  };
  for (const Case& c : cases) {
    auto got = update_target_check(folder, c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().reason(), c.reason) << c.path;
    EXPECT_EQ(got.error().message(), c.message) << c.path;
  }
  // Folders that do not exist yet are no obstacle: the check returns the full path to write to.
  // Just an existing entry of the wrong kind, a link or an unportable name is refused in these
  // cases.
  EXPECT_EQ(ok(update_target_check(folder, "new/deeper/x.md")), folder / "new/deeper/x.md");
  EXPECT_EQ(ok(update_target_check(folder, "dir/x.md")), folder / "dir/x.md");
}

}  // namespace
}  // namespace kestrom::core
