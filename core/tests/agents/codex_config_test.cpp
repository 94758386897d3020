// Codex's config.toml, edited in place: real-looking files come out byte for byte except the
// edited value, refusals leave the text alone, and every result parses.
#include "kestrom/core/agents/codex_config.hpp"
#include "agents/toml_splice.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>

#include "agents/agents_internal.hpp"
#include "agents_fixture.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core {
namespace {

namespace fs = std::filesystem;
using testing::golden;
using testing::Home;

// Scans left to right and resumes after the inserted text, so a `to` that contains `from` is not
// replaced again. `from` must not be empty: an empty search matches at each position and the loop
// would not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own `Home`
// holding the skills reviewer, writer and fresh, and no config.toml until the test writes one.
class CodexConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"reviewer", "writer", "fresh"}) {
      home_.skill(std::string(".agents/skills/") + name, name);
    }
  }
  // Builds the path without looking at the disk. A skill beyond the three from `SetUp` has to be
  // created with `home_.skill` first if the test needs it to exist.
  fs::path skill(const std::string& name) const {
    return home_ / (".agents/skills/" + name + "/SKILL.md");
  }
  std::string config() const { return home_.read(".codex/config.toml"); }
  void set_config(const std::string& text) const { home_.write(".codex/config.toml", text); }

  Home home_;
};

// `input` and `expected` are golden file names, and `skill` is a folder name under .agents/skills
// that the fixture turns into a path.
struct GoldenEdit {
  const char* input;
  const char* skill;
  CodexEntryState wanted;
  const char* expected;
};

// Asks for the same offsets twice, first without a line table and then with one in use, and
// expects equal answers. The first text mixes a CRLF line, an empty line, two-byte characters and
// a last line without an ending, so a table that assumed one kind of line would disagree
// somewhere.
TEST(TomlOffsets, LineStartsFoundOnceAnswerAsCounting) {
  const std::string text = "a = 1\r\n\n[t]\nk = \"\u00e9\u00e9\"\nlast";
  const std::string trailing = "a = 1\n";
  for (const std::string* doc : {&text, &trailing}) {
    std::vector<std::size_t> counted;
    for (toml::source_index line = 0; line < 8; ++line) {
      for (toml::source_index column = 0; column < 12; ++column) {
        counted.push_back(detail::toml_offset(*doc, {line, column}));
      }
    }
    const detail::TomlLineStarts lines = detail::TomlLineStarts::of(*doc);
    // A named local, so that it stays alive through the comparisons below. The reference offsets
    // were collected before it existed, and moving it above that first loop would compare the
    // table with itself.
    const detail::TomlLineStartsInUse in_use(lines);
    std::size_t at = 0;
    for (toml::source_index line = 0; line < 8; ++line) {
      for (toml::source_index column = 0; column < 12; ++column) {
        EXPECT_EQ(detail::toml_offset(*doc, {line, column}), counted[at++])
            << line << ":" << column;
      }
    }
    // Another text, even a copy of the same bytes, is counted.
    const std::string copy = *doc + "\n";
    // `in_use` is still alive and belongs to `*doc`, while `copy` and the temporary each have
    // their own storage. Answering from the table of `*doc` must not happen for either.
    EXPECT_EQ(detail::toml_offset(copy, {3, 1}), detail::toml_offset(std::string(copy), {3, 1}));
  }
}

// Each result is checked twice: its bytes against a golden file, and its meaning by reading the
// skill's state back from the edited text.
TEST_F(CodexConfig, EditsKeepEveryByteOutsideTheEditedValue) {
  // Where the skill has no entry and Absent is wanted, the expected file is the input itself:
  // removing nothing must not touch a byte.
  const GoldenEdit cases[] = {
      {"five_lines.toml", "fresh", CodexEntryState::Off, "five_lines.off.toml"},
      {"dotfiles_crlf.toml", "writer", CodexEntryState::Off, "dotfiles_crlf.writer_off.toml"},
      {"dotfiles_crlf.toml", "reviewer", CodexEntryState::On, "dotfiles_crlf.reviewer_on.toml"},
      {"dotfiles_crlf.toml", "reviewer", CodexEntryState::Absent,
       "dotfiles_crlf.reviewer_absent.toml"},
      {"dotfiles_crlf.toml", "fresh", CodexEntryState::Off, "dotfiles_crlf.new_off.toml"},
      {"dotfiles_crlf.toml", "fresh", CodexEntryState::Absent, "dotfiles_crlf.toml"},
      {"tabs_no_final_newline.toml", "writer", CodexEntryState::Off,
       "tabs_no_final_newline.writer_off.toml"},
      {"tabs_no_final_newline.toml", "reviewer", CodexEntryState::Off,
       "tabs_no_final_newline.reviewer_off.toml"},
      {"tabs_no_final_newline.toml", "fresh", CodexEntryState::Off,
       "tabs_no_final_newline.new_off.toml"},
  };
  for (const GoldenEdit& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " " + c.expected);
    const auto edited =
        codex_config_apply_edit(golden(c.input), home_.path(), skill(c.skill), c.wanted);
    ASSERT_TRUE(edited) << edited.error();
    // The home folder's path is not known when the golden files are written, so they carry @SKILL@
    // where an added entry names the skill. A file without that marker passes through `replaced`
    // unchanged.
    EXPECT_EQ(*edited, replaced(golden(c.expected), "@SKILL@", skill(c.skill).string()));
    const auto state = codex_skill_entry_state(*edited, home_.path(), skill(c.skill));
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(*state, c.wanted);
  }
}

// Many skills switched in one edit give the bytes and the per-skill states that the switches one
// after another give, in every kind of file: entries of the person's, entries without
// `enabled`, a table after the entries, CRLF lines, no final line ending, no file at all. The
// way back (each skill's entry undone, the last first) gives the first bytes again wherever the
// entries said `enabled` (an undo writes the state back, never takes the key away).
TEST_F(CodexConfig, ManySkillsInOneEditMatchTheEditsOneAfterAnother) {
  // Three skills on top of the fixture's, so that a run can add several new entries next to each
  // other.
  for (const char* name : {"a1", "a2", "a3"})
    home_.skill(std::string(".agents/skills/") + name, name);
  const std::string entry_without_enabled = "model = \"o3\"\n\n[[skills.config]]\npath = \"" +
                                            skill("writer").string() +
                                            "\"\n\n[mcp.docs]\ncommand = \"npx\"\n";
  // Whether every entry a run switches says `enabled`, so that the way back is byte-exact.
  struct Text {
    std::string text;
    bool undo_exact;
  };
  const Text texts[] = {{golden("five_lines.toml"), true},
                        {golden("dotfiles_crlf.toml"), false},
                        {golden("tabs_no_final_newline.toml"), false},
                        {"", true},
                        {"   \n", true},
                        {entry_without_enabled, false}};
  // The runs cover several new entries at once, a mix of skills that some texts already list with
  // skills they don't, and a single skill, where the combined edit must equal the plain one.
  const std::vector<std::vector<std::string>> runs = {
      {"fresh", "a1", "a2", "a3"}, {"writer", "reviewer", "fresh", "a1"}, {"a3"}};
  for (const auto& [text, undo_exact] : texts) {
    for (const CodexEntryState to : {CodexEntryState::Off, CodexEntryState::On}) {
      for (const auto& names : runs) {
        SCOPED_TRACE(text + (to == CodexEntryState::On ? " on " : " off ") + names.front());
        std::vector<CodexSkillSwitch> switches;
        // Holds the text after each single switch and is the reference for the combined edit.
        // `states` records a pair only for a switch that changed the text, in the same order as
        // the names.
        std::string one_by_one = text;
        std::vector<std::pair<CodexEntryState, CodexEntryState>> states;
        for (const std::string& name : names) {
          switches.push_back({skill(name), to});
          const auto before = codex_skill_entry_state(one_by_one, home_.path(), skill(name));
          ASSERT_TRUE(before) << before.error();
          // A skill without an entry is already on, so a switch to on has nothing to write.
          // `codex_config_apply_edit` called directly would add an entry with `enabled = true`,
          // which the combined edit must not do.
          if (*before == CodexEntryState::Absent && to == CodexEntryState::On) continue;
          const auto next = codex_config_apply_edit(one_by_one, home_.path(), skill(name), to);
          ASSERT_TRUE(next) << next.error();
          // A switch to the state the entry already has leaves the text equal and is left out of
          // `states`; the combined edit must leave it out of `changes` too, or the size check
          // below fails.
          if (*next == one_by_one) continue;
          states.emplace_back(*before, *codex_skill_entry_state(*next, home_.path(), skill(name)));
          one_by_one = *next;
        }
        const auto together = codex_config_apply_switches(text, home_.path(), switches);
        ASSERT_TRUE(together) << together.error();
        EXPECT_EQ(together->text, one_by_one);
        // A fatal check, because the loop below indexes `states` with positions taken from
        // `changes`.
        ASSERT_EQ(together->changes.size(), states.size());
        std::string back = together->text;
        // Undoes the last change first, so each undo meets the text its own switch produced. `i--
        // > 0` tests before it decrements: with three changes the body sees 2, 1, 0, and with none
        // it does not run, so the unsigned index is never used after wrapping.
        for (std::size_t i = together->changes.size(); i-- > 0;) {
          const CodexSkillChange& change = together->changes[i];
          EXPECT_EQ(change.before, states[i].first);
          EXPECT_EQ(change.after, states[i].second);
          auto undone = codex_config_apply_edit(back, home_.path(), change.skill, change.before);
          ASSERT_TRUE(undone) << undone.error();
          back = *undone;
        }
        if (undo_exact) {
          EXPECT_EQ(back, text);
        }
      }
    }
  }
}

// Goes through the file on disk: each returned text is written back with `set_config` so that the
// next read and update start from it.
TEST_F(CodexConfig, SwitchingOffThenOnTouchesOnlyTheEntry) {
  const std::string five = golden("five_lines.toml");
  set_config(five);
  auto off = codex_config_update(home_.path(), skill("fresh"), CodexEntryState::Off);
  // The result has two layers. The outer one says whether the update succeeded, the inner optional
  // is empty when there is nothing to change, and the failure message tells the two apart.
  ASSERT_TRUE(off && *off) << (off ? "no change" : off.error().debug());
  EXPECT_TRUE(off->value().starts_with(five));
  // The entry is added as a `[[skills.config]]` table, which TOML allows without a `[skills]`
  // header before it.
  EXPECT_EQ(off->value().find("\n[skills]"), std::string::npos);
  // Safe to cut at `five.size()` for the comparison since the old text was just checked to be a
  // prefix; what is left is exactly what the switch added, including the blank line before the
  // entry.
  const std::string appended = off->value().substr(five.size());
  EXPECT_EQ(appended,
            "\n[[skills.config]]\npath = \"" + skill("fresh").string() + "\"\nenabled = false\n");
  set_config(**off);
  // True means that an entry switches the skill off, not that an entry exists: after the switch to
  // on below, the entry is still there and the same call gives false.
  EXPECT_EQ(codex_skill_entries_read(home_.path(), skill("fresh")).value(), true);

  auto on = codex_config_update(home_.path(), skill("fresh"), CodexEntryState::On);
  ASSERT_TRUE(on && *on);
  // Switching on flips the value and keeps the entry. Removing the entry is a separate request,
  // `CodexEntryState::Absent`.
  EXPECT_EQ(**on, replaced(**off, "enabled = false", "enabled = true"));
  set_config(**on);
  EXPECT_EQ(codex_skill_entries_read(home_.path(), skill("fresh")).value(), false);
  // A second "on" changes nothing.
  auto again = codex_config_update(home_.path(), skill("fresh"), CodexEntryState::On);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// A config.toml linked in from a dotfiles repository is read at its target.
TEST_F(CodexConfig, LinkedConfigIsReadAtItsTarget) {
  home_.write("dotfiles/codex.toml",
              "[[skills.config]]\npath = \"~/.agents/skills/writer\"\nenabled = false\n");
  // The folder has to exist before the link can be made inside it.
  home_.mkdirs(".codex");
  home_.link((home_ / "dotfiles/codex.toml").string(), ".codex/config.toml");
  EXPECT_EQ(codex_skill_entries_read(home_.path(), skill("writer")).value(), true);
  const auto on = codex_config_update(home_.path(), skill("writer"), CodexEntryState::On);
  ASSERT_TRUE(on && *on) << (on ? "no change" : on.error().debug());
  // The entry names the skill's folder with `~`, while the test asks for its SKILL.md. They match,
  // and the entry keeps the person's spelling instead of being rewritten to the full path.
  EXPECT_EQ(**on, "[[skills.config]]\npath = \"~/.agents/skills/writer\"\nenabled = true\n");
}

// With no config.toml, nothing is switched off and a switch to on succeeds without any text to
// write. A switch to off gives a whole new file that starts with the entry itself, without the
// blank line that separates an entry from earlier text.
TEST_F(CodexConfig, MissingFileReadsAsNoEntries) {
  EXPECT_EQ(codex_skill_entries_read(home_.path(), skill("fresh")).value(), false);
  auto on = codex_config_update(home_.path(), skill("fresh"), CodexEntryState::On);
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);
  auto off = codex_config_update(home_.path(), skill("fresh"), CodexEntryState::Off);
  ASSERT_TRUE(off && *off);
  EXPECT_EQ(**off,
            "[[skills.config]]\npath = \"" + skill("fresh").string() + "\"\nenabled = false\n");
}

TEST_F(CodexConfig, RefusalsNameTheProblemAndLeaveTheFile) {
  struct Case {
    std::string text;
    CodexEntryState wanted;
    LibraryErrorKind kind;
    std::string message;
  };
  const std::string compact =
      "this Codex config uses a compact skills table; change the availability in Codex settings "
      "(it is not rewritten)";
  // The compact table is refused for all three wanted states, so even an undo to Absent does not
  // rewrite it. An empty `config = []` counts as compact as well, since a `[[skills.config]]`
  // table cannot be appended to an inline array.
  const Case cases[] = {
      {golden("compact.toml"), CodexEntryState::Off, LibraryErrorKind::Unsupported, compact},
      {golden("compact.toml"), CodexEntryState::On, LibraryErrorKind::Unsupported, compact},
      {golden("compact.toml"), CodexEntryState::Absent, LibraryErrorKind::Unsupported, compact},
      {"[skills]\nconfig = []\n", CodexEntryState::Off, LibraryErrorKind::Unsupported, compact},
      {"skills = 1\n", CodexEntryState::Off, LibraryErrorKind::Unsupported,
       "unexpected skills key"},
      {"skills = { other = 1 }\n", CodexEntryState::Off, LibraryErrorKind::Unsupported,
       "unexpected skills key"},
      {"[skills.config]\npath = \"x\"\n", CodexEntryState::Off, LibraryErrorKind::Unsupported,
       "unexpected skills.config"},
      {"[skills]\nconfig = 3\n", CodexEntryState::Off, LibraryErrorKind::Unsupported,
       "unexpected skills.config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text goes to the disk for the two checks at the end of the loop: the switch check,
    // which is given only the home folder, and the comparison that shows the file was left alone.
    set_config(c.text);
    const auto edited = codex_config_apply_edit(c.text, home_.path(), skill("reviewer"), c.wanted);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().kind(), c.kind);
    EXPECT_EQ(edited.error().message(), c.message);
    if (c.wanted == CodexEntryState::Off) {
      EXPECT_FALSE(
          codex_config_switch_check(home_.path(), skill("reviewer"), CodexEntryState::Off));
    }
    EXPECT_EQ(config(), c.text);
  }
  // The compact form is still read.
  EXPECT_EQ(codex_skill_entries_read(home_.path(), skill("reviewer")).value(), false);
  set_config(golden("compact.toml"));
  EXPECT_EQ(codex_skill_entries_read(home_.path(), skill("reviewer")).value(), true);

  set_config(golden("broken.toml"));
  const auto broken = codex_config_update(home_.path(), skill("reviewer"), CodexEntryState::Off);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), LibraryErrorKind::Input);
  // Only the start is compared: the position is what the person needs to find the mistake, and the
  // rest is the parser's own wording.
  EXPECT_TRUE(broken.error().message().starts_with("config.toml line 1, column 15: "))
      << broken.error();
  // The byte 0xFF cannot occur in UTF-8. This failure is reported with another kind than the
  // syntax error above, Internal instead of Input.
  set_config("theme = \"\xff\"\n");
  const auto not_utf8 = codex_skill_entries_read(home_.path(), skill("reviewer"));
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), LibraryErrorKind::Internal);
}

TEST_F(CodexConfig, EntriesMatchByFileOrFolderAfterResolving) {
  // The link stands for the whole skill folder, so both `writer-link` and `writer-link/SKILL.md`
  // lead to the real skill.
  home_.link(".agents/skills/writer", "writer-link");
  struct Case {
    std::string entry_path;
    bool matches;
  };
  const std::string h = home_.path().string();
  // The spelling may vary in doubled slashes, a `.` step, a final slash or a link, as long as it
  // leads to the skill. The folder above the skill, another skill, `~\` and an empty path do not
  // match.
  const Case cases[] = {
      {"~/.agents/skills/writer/SKILL.md", true},
      {"~/.agents/skills/writer", true},
      {"~/.agents/skills/writer/", true},
      {h + "/writer-link/SKILL.md", true},
      {h + "/writer-link", true},
      // Spelt as the link's SKILL.md but never resolving (a file is no folder): not the skill.
      {h + "/writer-link/SKILL.md/", false},
      {"~\\.agents\\skills\\writer", false},
      {"~/.agents/skills/reviewer", false},
      {"~/.agents/skills", false},
      {h + "//.agents//skills//writer//", true},
      {"~/.agents/skills/./writer/SKILL.md", true},
      {"~/.agents/skills/writer-gone//", false},
      {"//", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry_path);
    // The path goes through the TOML quoting helper because a bare backslash inside a basic string
    // starts an escape, and the `~\` case would then fail to parse instead of failing to match.
    const std::string text =
        "[[skills.config]]\npath = " + detail::toml_basic_string(c.entry_path) +
        "\nenabled = false\n";
    const auto state = codex_skill_entry_state(text, home_.path(), skill("writer"));
    ASSERT_TRUE(state);
    EXPECT_EQ(*state != CodexEntryState::Absent, c.matches);
    // The listing's probe files the entries by key once and finds the skill the same way, however
    // the skill's own path is spelt.
    set_config(text);
    // Varies the other side of the comparison: the entry stays the same while the skill asked
    // about is spelt in four ways, so the key must be made alike from both.
    for (const std::string& spelt :
         {skill("writer").string(), h + "//.agents/skills//writer/SKILL.md",
          h + "/.agents/skills/./writer/SKILL.md", h + "/writer-link/SKILL.md"}) {
      SCOPED_TRACE(spelt);
      const auto probed = codex_availability_probe(home_.path(), spelt);
      ASSERT_TRUE(probed);
      // The probe has no separate answer for a missing entry: an entry that does not match leaves
      // the skill "on".
      EXPECT_EQ(probed->state, c.matches ? "off" : "on");
    }
  }
}

// The joined name must equal what `fs::path` gives, odd cases included: `/h` with an empty rest
// gives `/h/`, and a rest of `/abs/x` replaces the home altogether. The rest is not expanded
// again, so `~/~/x` under `/h` is `/h/~/x`.
TEST(CodexEntryPath, HomeJoinsAsThePathLibraryJoins) {
  for (const char* home : {"/h", "/h/", "/", "", "h/a"}) {
    for (const char* rest : {"x", "x/y/", "/abs/x", "", ".", "a//b", "~/x"}) {
      SCOPED_TRACE(fmt::format("{} + {}", home, rest));
      EXPECT_EQ(codex_entry_named_path(home, fmt::format("~/{}", rest)),
                (fs::path(home) / fs::path(rest)).native());
    }
  }
  // Only the prefix `~/` stands for the home folder. `~` alone and `~\` come back as they were.
  EXPECT_EQ(codex_entry_named_path("/h", "~\\x"), "~\\x");
  EXPECT_EQ(codex_entry_named_path("/h", "~"), "~");
}

TEST_F(CodexConfig, EveryMatchingEntryIsSwitchedAndTheFirstGivesTheState) {
  const std::string text =
      "[[skills.config]]\npath = \"~/.agents/skills/writer/SKILL.md\"\nenabled = true\n\n"
      "[[skills.config]]\nname = \"plugin:skill\"\n\n"
      "[[skills.config]]\npath = \"~/.agents/skills/writer\"\nenabled = false\n";
  // The two readers disagree on this file by design: the entry state comes from the first matching
  // entry, which is on, while the file read gives true because a later matching entry is off.
  set_config(text);
  EXPECT_EQ(codex_skill_entry_state(text, home_.path(), skill("writer")).value(),
            CodexEntryState::On);
  // The table keyed by `name` is a plugin's skill: left alone by the off-check as well.
  EXPECT_EQ(codex_skill_entries_read(home_.path(), skill("writer")).value(), true);
  const auto on = codex_config_apply_edit(text, home_.path(), skill("writer"), CodexEntryState::On);
  ASSERT_TRUE(on);
  // The first matching entry was already on, so the one value that changes is in the last entry.
  // Stopping at the first match would leave the skill switched off.
  EXPECT_EQ(*on, replaced(text, "enabled = false", "enabled = true"));
  // Undo to absent removes every matching entry and keeps the one without a path.
  const auto absent =
      codex_config_apply_edit(text, home_.path(), skill("writer"), CodexEntryState::Absent);
  ASSERT_TRUE(absent);
  // The first entry goes and leaves the blank line that followed it, hence the newline at the
  // start. The last entry goes together with the blank line before it, so the text ends right
  // after the name.
  EXPECT_EQ(*absent, "\n[[skills.config]]\nname = \"plugin:skill\"\n");

  // A non-Boolean enabled: refused by the off-check, read as on by the entry state.
  const std::string odd =
      "[[skills.config]]\npath = \"~/.agents/skills/writer\"\nenabled = \"no\"\n";
  set_config(odd);
  EXPECT_FALSE(codex_skill_entries_read(home_.path(), skill("writer")));
  EXPECT_EQ(codex_skill_entry_state(odd, home_.path(), skill("writer")).value(),
            CodexEntryState::On);
  // The edit replaces the whole value, quotes included, so the result holds a Boolean `false` and
  // not the string "false".
  EXPECT_EQ(
      codex_config_apply_edit(odd, home_.path(), skill("writer"), CodexEntryState::Off).value(),
      replaced(odd, "\"no\"", "false"));
}

// The folder name holds a quote and a backslash, both of which need escaping in a TOML basic
// string. Reading the entry back must give the name on disk again, or the skill would not match
// the entry just written for it.
TEST_F(CodexConfig, WrittenPathsRoundTripQuotesAndBackslashes) {
  const std::string odd_name = "we\"ird\\name";
  home_.skill(".agents/skills/" + odd_name, "weird");
  const auto off = codex_config_apply_edit("", home_.path(), skill(odd_name), CodexEntryState::Off);
  ASSERT_TRUE(off) << off.error();
  const auto entries = codex_skill_entries_collect(*off);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, skill(odd_name).string());
  EXPECT_EQ((*entries)[0].enabled, false);
  EXPECT_EQ(codex_skill_entry_state(*off, home_.path(), skill(odd_name)).value(),
            CodexEntryState::Off);
}

TEST_F(CodexConfig, PluginSettingsAreEditedInPlace) {
  struct Case {
    std::string text;
    // No value means that the `enabled` setting is to be taken away, and in the results it means
    // that the plugin has none.
    std::optional<bool> wanted;
    std::string expected;
  };
  // The setting is written in the form the file already uses, header table or inline table.
  // Removing `enabled` also removes a plugin entry that has nothing else in it, but one with a
  // `version` or `v` stays. A sub-table such as `skills.a` is no place for the key, so the plugin
  // gets a header of its own after it.
  const Case cases[] = {
      {"", true, "[plugins.\"tools@market\"]\nenabled = true\n"},
      {"a = 1", false, "a = 1\n\n[plugins.\"tools@market\"]\nenabled = false\n"},
      {"[plugins.\"tools@market\"]\r\nenabled = true # mine\r\n", false,
       "[plugins.\"tools@market\"]\r\nenabled = false # mine\r\n"},
      {"[plugins.\"tools@market\"]\nversion = \"1\"\n\n[x]\n", true,
       "[plugins.\"tools@market\"]\nversion = \"1\"\nenabled = true\n\n[x]\n"},
      {"plugins = { other = { enabled = true } }\n", true,
       "plugins = { other = { enabled = true }, \"tools@market\" = { enabled = true } }\n"},
      {"[plugins]\n\"tools@market\" = { enabled = true }\n", false,
       "[plugins]\n\"tools@market\" = { enabled = false }\n"},
      {"[plugins.\"tools@market\"]\nenabled = true\n[y]\n", std::nullopt, "[y]\n"},
      {"[plugins.\"tools@market\"]\nenabled = true\nversion = 2\n", std::nullopt,
       "[plugins.\"tools@market\"]\nversion = 2\n"},
      {"[plugins]\n\"tools@market\" = { enabled = true }\nz = 1\n", std::nullopt,
       "[plugins]\nz = 1\n"},
      {"plugins = { \"tools@market\" = { enabled = true, v = 1 } }\n", std::nullopt,
       "plugins = { \"tools@market\" = { v = 1 } }\n"},
      {"[plugins.\"tools@market\".skills.a]\nx = 1\n", true,
       "[plugins.\"tools@market\".skills.a]\nx = 1\n\n[plugins.\"tools@market\"]\nenabled = "
       "true\n"},
      {"x = 1\n", std::nullopt, "x = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto edited = codex_plugin_set(c.text, "tools@market", c.wanted);
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(*edited, c.expected);
    // Reads the result back as well, which for a removed setting must give no value even where the
    // plugin's other keys are still there.
    EXPECT_EQ(codex_plugin_state(*edited, "tools@market").value(), c.wanted);
  }
  EXPECT_EQ(codex_plugin_set("plugins = 1\n", "tools@market", true).error().message(),
            "this Codex config has an unexpected plugins key");
  EXPECT_EQ(
      codex_plugin_set("[plugins]\n\"tools@market\" = 1\n", "tools@market", true).error().message(),
      "this Codex config has an unexpected plugin entry");
}

TEST_F(CodexConfig, TheJournalUndoUsesTheseEditors) {
  // Nothing is installed: the journal has the agents' editor from the start.
  const CodexConfigEditor* editor = codex_config_editor();
  // Fatal, because the pointer is dereferenced below.
  ASSERT_NE(editor, nullptr);
  const std::string text = golden("five_lines.toml");
  // This interface uses an optional Boolean in place of `CodexEntryState`: false is Off, true is
  // On and no value is Absent.
  const auto off = editor->config_apply_edit(text, home_.path(), skill("fresh"), false);
  ASSERT_TRUE(off);
  // The undo of an added entry (its `before` is absent) gives the person's file back.
  const auto undone = editor->config_apply_edit(*off, home_.path(), skill("fresh"), std::nullopt);
  ASSERT_TRUE(undone);
  EXPECT_EQ(*undone, text);
  EXPECT_EQ(editor->skill_entry_state_read(*undone, home_.path(), skill("fresh")).value(),
            std::nullopt);
}

// Files as people keep them. `{S}` stands for the skill's own entry path, `{O}` for another's.
struct Shape {
  // Names the shape in the trace of a failing check, since several texts differ only in line
  // endings or a final newline.
  const char* label;
  const char* text;
};
// The two shapes with `{S}` start with an entry for the skill under test, one on and one off. In
// the rest its state is Absent, so the switch adds an entry and the way back has to remove it.
constexpr Shape kShapes[] = {
    {"empty", ""},
    {"only a comment", "# codex\n"},
    {"no final newline", "model = \"o3\""},
    {"trailing blank lines", "model = \"o3\"\n\n\n"},
    {"entry at the end", "model = \"o3\"\n\n[[skills.config]]\npath = \"{O}\"\nenabled = false\n"},
    {"entry at the end, no final newline", "[[skills.config]]\npath = \"{O}\"\nenabled = false"},
    {"entry mid-file",
     "[[skills.config]]\npath = \"{O}\"\nenabled = true\n\n[mcp_servers.docs]\n"
     "command = \"npx\"\n"},
    {"entry mid-file, no blank line before the next table",
     "[[skills.config]]\npath = \"{O}\"\n[profile]\nx = 1\n"},
    {"CRLF",
     "# mine\r\nmodel = \"o3\"\r\n\r\n[[skills.config]]\r\npath = \"{O}\"\r\n"
     "enabled = false\r\n\r\n[mcp_servers.git]\r\ncommand = \"git-mcp\"\r\n"},
    {"CRLF, no final newline",
     "[features]\r\nskills = true\r\n\r\n[[skills.config]]\r\n"
     "path = \"{O}\"\r\nenabled = true"},
    {"comments between entries",
     "[[skills.config]]\npath = \"{O}\"\nenabled = false\n# between\n\n# the next one\n"
     "[[skills.config]]\nname = \"tools:fmt\"\nenabled = false\n# after\n\n[x]\n"},
    {"the person's own entry first",
     "[[skills.config]]\npath = \"{S}\"  # mine\nenabled = true\n\n[[skills.config]]\n"
     "path = \"{O}\"\nenabled = false\n\n[profile]\nmodel = \"x\"\n"},
    {"the person's own entry, off, no final newline",
     "model = \"o3\"\n\n[[skills.config]]\npath = \"{S}\"\nenabled = false"},
    {"an entry with a sub-table and a dotted key",
     "[[skills.config]]\npath = \"{O}\"\nenabled = true\nnote.text = \"x\"\n\n"
     "[skills.config.meta]\nowner = \"me\"\n\n# tail\n[profile]\nx = 1\n"},
};

TEST_F(CodexConfig, AddedAndRemovedAgainOrSwitchedBackGivesTheSameBytes) {
  const std::string self = skill("fresh").string();
  const std::string other = skill("writer").string();
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.label);
    const std::string text = replaced(replaced(shape.text, "{S}", self), "{O}", other);
    // The state before the switch decides what the way back asks for: Absent removes the added
    // entry, while On or Off sets the value of the person's own entry again.
    const auto before = codex_skill_entry_state(text, home_.path(), skill("fresh"));
    ASSERT_TRUE(before) << before.error();
    const auto off =
        codex_config_apply_edit(text, home_.path(), skill("fresh"), CodexEntryState::Off);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(codex_skill_entry_state(*off, home_.path(), skill("fresh")).value(),
              CodexEntryState::Off);
    // The other entries read as they did.
    auto others = [&](const std::string& t) {
      auto entries = codex_skill_entries_collect(t).value();
      // Compares the spelling and resolves nothing, which is enough here: both `{S}` and an added
      // entry hold this exact path.
      std::erase_if(entries, [&](const CodexSkillEntry& e) { return e.path == self; });
      return entries;
    };
    EXPECT_EQ(others(*off), others(text));
    // Back to what the file had, as the undo of the switch does it.
    const auto back = codex_config_apply_edit(*off, home_.path(), skill("fresh"), *before);
    ASSERT_TRUE(back) << back.error();
    // Catches separators left behind. `model = "o3"` without a final newline needs a line ending
    // before an entry can follow, and that ending has to go again with the entry.
    EXPECT_EQ(*back, text) << "after the switch:\n" << *off;
  }
}

TEST_F(CodexConfig, UndoingAnAddedEntryKeepsWhatThePersonEditedMeanwhile) {
  const std::string text = golden("dotfiles_crlf.toml");
  const auto off =
      codex_config_apply_edit(text, home_.path(), skill("fresh"), CodexEntryState::Off);
  ASSERT_TRUE(off);
  // Meanwhile the person changes a model and adds an entry of their own after ours.
  std::string edited = replaced(*off, "model\t=\t\"o3\"", "model\t=\t\"o4\"");
  // The person's entry now follows the added one, so the undo cannot rely on the added entry being
  // at the end of the file.
  edited += "\r\n\r\n[[skills.config]]\r\npath = \"~/mine\"\r\nenabled = false\r\n";
  const auto undone =
      codex_config_apply_edit(edited, home_.path(), skill("fresh"), CodexEntryState::Absent);
  ASSERT_TRUE(undone);
  // Expects the original text with just the person's two changes in it: no part of the added entry
  // and no extra blank line may stay, and the person's own blank lines may not be taken along.
  EXPECT_EQ(*undone, replaced(text, "model\t=\t\"o3\"", "model\t=\t\"o4\"") +
                         "\r\n\r\n[[skills.config]]\r\npath = \"~/mine\"\r\nenabled = false\r\n");
}

// Inputs that once moved another skill's setting: every entry keeps its own keys and sub-tables
// whatever is edited, and an entry added and removed again leaves the bytes as they were.
TEST_F(CodexConfig, EditsKeepEveryEntrysOwnKeysAndSubTables) {
  // No such folder is meant to exist, so entries cannot match through links or files on the disk,
  // and the plain string comparison in `demo_entry` is a fair model of the match.
  const fs::path home = "/nonexistent-home";
  const fs::path demo = home / ".agents/skills/demo/SKILL.md";
  // An entry that is no table, or whose `path` is missing or not a string, does not match, so the
  // expected document leaves it as it is.
  auto demo_entry = [&](const toml::node& node) {
    const toml::table* table = node.as_table();
    const auto* path = table != nullptr ? table->get_as<std::string>("path") : nullptr;
    return path != nullptr && path->get() == demo.string();
  };
  // The document the edit must give, built by toml++ from the original.
  auto expected_of = [&](const std::string& text, CodexEntryState wanted) {
    toml::table doc = toml::parse(text);
    toml::array* entries = doc.at_path("skills.config").as_array();
    const bool had =
        entries != nullptr && std::any_of(entries->begin(), entries->end(), demo_entry);
    if (wanted == CodexEntryState::Absent) {
      if (entries != nullptr) {
        for (auto it = entries->begin(); it != entries->end();) {
          if (demo_entry(*it)) {
            // `erase` gives the iterator after the removed node, so the loop advances only on the
            // other branch; doing both would skip the entry after a removed one.
            it = entries->erase(it);
          } else {
            ++it;
          }
        }
        // A text with its last entry removed parses without any `skills` key. An empty array or
        // table kept here would make the two documents unequal, so the array goes first and then
        // the table, if that left it empty.
        if (entries->empty()) doc["skills"].as_table()->erase("config");
        if (doc["skills"].as_table()->empty()) doc.erase("skills");
      }
    } else if (had) {
      for (toml::node& node : *entries) {
        // Applies to each matching entry and adds `enabled` where it is missing, as the edit has
        // to.
        if (demo_entry(node))
          node.as_table()->insert_or_assign("enabled", wanted == CodexEntryState::On);
      }
    } else {
      // With no matching entry, a direct edit to On also adds one, with `enabled = true`; passing
      // over it as needless is left to the callers that switch skills.
      toml::table added{{"path", demo.string()}, {"enabled", wanted == CodexEntryState::On}};
      if (entries == nullptr) {
        doc.insert_or_assign("skills", toml::table{{"config", toml::array{added}}});
      } else {
        entries->push_back(added);
      }
    }
    return doc;
  };
  for (const char* name :
       {"off-moves-dotted-key-into-new-entry.toml", "off-moves-dotted-key.fuzz.toml",
        "undo-leaves-dotted-key.fuzz.toml", "undo-leaves-dotted-key.toml",
        "undo-leaves-nested-array.toml", "undo-leaves-subtable.toml"}) {
    const std::string text = golden(std::string("found/") + name);
    const auto before = codex_skill_entry_state(text, home, demo).value();
    // Switched back, an entry comes back byte for byte where it had an `enabled` to switch.
    const toml::table original = toml::parse(text);
    const toml::array* entries = original.at_path("skills.config").as_array();
    // An entry without `enabled` gets the key when it is switched, and the way back sets that key
    // instead of removing it, so its bytes cannot return.
    const bool switchable =
        entries != nullptr && std::any_of(entries->begin(), entries->end(), [&](auto& node) {
          return demo_entry(node) && node.as_table()->contains("enabled");
        });
    for (const CodexEntryState wanted :
         {CodexEntryState::Off, CodexEntryState::On, CodexEntryState::Absent}) {
      SCOPED_TRACE(fmt::format("{} wanted {}", name, static_cast<int>(wanted)));
      const auto edited = codex_config_apply_edit(text, home, demo, wanted);
      ASSERT_TRUE(edited) << edited.error();
      // Compares parsed documents, so layout does not count here but a key that moved to another
      // entry or table does. The bytes are checked after the way back.
      EXPECT_EQ(toml::parse(*edited), expected_of(text, wanted)) << *edited;
      const auto back = codex_config_apply_edit(*edited, home, demo, before);
      ASSERT_TRUE(back);
      // A skill that had no entry must always get its bytes back. One that had an entry gets them
      // back only if the entry was switched: once removed, its other keys and its place in the
      // file are gone, and the way back can only add a new entry.
      if (before == CodexEntryState::Absent || (switchable && wanted != CodexEntryState::Absent)) {
        EXPECT_EQ(*back, text) << *edited;
      }
    }
  }
  // The entry that ends with a dotted key keeps it; the new one comes after all of it.
  const auto off = codex_config_apply_edit(golden("found/off-moves-dotted-key-into-new-entry.toml"),
                                           home, demo, CodexEntryState::Off);
  // The new entry stands after `note.text` and before `[profile]`. Placed one line earlier, its
  // header would take over `note.text`, because a key belongs to the last header above it.
  EXPECT_EQ(off.value(),
            "[[skills.config]]\npath = \"/other/skill/SKILL.md\"\nenabled = true\n"
            "note.text = \"mine\"\n\n[[skills.config]]\npath = \"" +
                demo.string() + "\"\nenabled = false\n\n[profile]\nmodel = \"x\"\n");
}

TEST_F(CodexConfig, PluginSkillsKeyedByNameAreLeftAloneAndABrokenFileSaysWhere) {
  const std::string text =
      "[[skills.config]]\nname = \"github:review\"\nenabled = false\n\n"
      "[[skills.config]]\npath = \"~/.agents/skills/writer\"\nenabled = false\n";
  set_config(text);
  EXPECT_EQ(codex_skill_entries_read(home_.path(), skill("writer")).value(), true);
  // The entry with the name is off, yet it counts for no skill that is found by path.
  EXPECT_EQ(codex_skill_entries_read(home_.path(), skill("reviewer")).value(), false);
  const auto on = codex_config_update(home_.path(), skill("writer"), CodexEntryState::On);
  ASSERT_TRUE(on && *on);
  // The search text includes the end of the path, so that only the writer's value is replaced in
  // the expected text and the plugin's `enabled = false` stays.
  EXPECT_EQ(**on, replaced(text, "writer\"\nenabled = false", "writer\"\nenabled = true"));
  // Neither a path nor a name, or a name with an enabled that is no Boolean: still refused.
  for (const char* malformed : {"[[skills.config]]\nenabled = false\n",
                                "[[skills.config]]\nname = \"a:b\"\nenabled = \"no\"\n"}) {
    set_config(malformed);
    const auto refused = codex_skill_entries_read(home_.path(), skill("writer"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Codex skill entries need a path and a Boolean enabled setting");
  }

  // In the third line, `foo: 1`, the three letters take columns 1 to 3 and the colon is at column
  // 4, where the parser wanted an equals sign.
  set_config("[x]\nmodel = \"a\"\nfoo: 1\n");
  const auto broken =
      codex_config_switch_check(home_.path(), skill("writer"), CodexEntryState::Off);
  ASSERT_FALSE(broken);
  // `display` puts the kind of the error before the message, whereas `message`, used for the
  // broken file in the refusal test, starts directly with "config.toml line".
  EXPECT_EQ(broken.error().display(),
            "invalid input: config.toml line 3, column 4: expected '=', saw ':'");
}

}  // namespace
}  // namespace kestrom::core
