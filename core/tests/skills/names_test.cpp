// Tests of the skills area: names.
#include <gtest/gtest.h>

#include <string>

#include "kestrom/core/skills.hpp"
#include "skills/skills_internal.hpp"

namespace kestrom::core {
namespace {

// Checks the text rules for skill names and for SKILL.md, mostly as tables of input and expected
// result. Display names become slugs, install names are validated or chosen, reserved names are
// refused, and compare keys make names equal across case and composition. The SKILL.md tests run
// the full parser and the front matter parser on the same texts, then rename a skill and read the
// result back, because the renamer and the reader have to agree on where a name value ends.
TEST(SlugifyName, Table) {
  // Each run of characters that are neither letters nor numbers becomes one hyphen, with none left
  // at the ends: the two spaces in the second case give a single hyphen, and a name made only of
  // punctuation gives an empty slug. Letters outside ASCII are kept.
  const struct {
    std::string display;
    std::string slug;
  } cases[] = {
      {"My Cool Skill!", "my-cool-skill"},
      {"Über  Tool_2", "über-tool-2"},
      {"Ça va?", "ça-va"},
      {"x²", "x²"},  // the superscript two is a number
      {"!!!", ""},
      {"My Skill (Beta 2)", "my-skill-beta-2"},
      {"Hello.World", "hello-world"},
      {"---", ""},
      {"", ""},
      {"ΟΔΟΣ", "οδος"},  // full lower case: the capital sigma ending the word is final
      {"Ⅻ roman", "ⅻ-roman"},
      {"日本 語", "日本-語"},
      {"a\u00A0b\tc", "a-b-c"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify_name(c.display), c.slug) << c.display;
}

TEST(InstallNames, ValidAndChosen) {
  // Valid names have 1 to 64 characters: lower-case ASCII letters, digits and single hyphens
  // between them. A slug is not always valid: slugify_name keeps the ü that is refused here.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {{"a", true},
               {std::string(64, 'a'), true},
               {std::string(65, 'a'), false},
               {"A", false},
               {"a--b", false},
               {"-a", false},
               {"a-", false},
               {"a_b", false},
               {"", false},
               {"tool-2-x", true},
               {"über", false}};
  for (const auto& c : cases) EXPECT_EQ(install_name_valid(c.text), c.valid) << c.text;

  // A recorded name is returned as it stands, even one that install_name_valid refuses for its
  // capitals and underscores.
  EXPECT_EQ(install_name_for(std::string("Kept_As_Is"), "Other"), "Kept_As_Is");
  // An empty recorded name counts as none, so the display name is used.
  EXPECT_EQ(install_name_for(std::string(), "My Tool"), "my-tool");
  // The slug of this display name is empty, so the fixed name takes its place.
  EXPECT_EQ(install_name_for(std::nullopt, "---"), "skill");
}

TEST(ReservedNameCheck, Table) {
  // Case is ignored and so is an extension: nul.txt is refused because of nul. The whole name has
  // to match, so com10 and console pass, and .con passes because nothing stands before its dot.
  // Length is counted in bytes, with 64 still accepted. The message repeats the name as it was
  // typed.
  const struct {
    std::string name;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"Con", "Con is a reserved name on Windows; choose another name"},
      {"CON", "CON is a reserved name on Windows; choose another name"},
      {"Con.md", "Con.md is a reserved name on Windows; choose another name"},
      {"nul.txt", "nul.txt is a reserved name on Windows; choose another name"},
      {"lpt9.x", "lpt9.x is a reserved name on Windows; choose another name"},
      {"com1", "com1 is a reserved name on Windows; choose another name"},
      {"com10", ""},
      {"com0", ""},
      {"console", ""},
      {".con", ""},
      {"", ""},
      {std::string(64, 'a'), ""},
      {std::string(65, 'a'), "the folder name is longer than 64 bytes; choose a shorter name"},
  };
  for (const auto& c : cases) {
    auto checked = reserved_name_check(c.name);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.name;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), LibraryError::input(c.refusal));
    }
  }
}

TEST(NameCompareKey, CaseAndCompositionButNotAccents) {
  // The first text has é as one code point, the second as e followed by a combining accent.
  EXPECT_EQ(name_compare_key("caf\u00E9"), name_compare_key("cafe\u0301"));
  EXPECT_EQ(name_compare_key("Skill"), name_compare_key("SKILL"));
  EXPECT_EQ(name_compare_key("skill"), "skill");
  EXPECT_NE(name_compare_key("skill"), name_compare_key("sk\u00EDll"));
  // The key keeps the composed form: ç comes out as one code point.
  EXPECT_EQ(name_compare_key("ÇA"), "\u00E7a");
}

// ASCII text is answered without the Unicode conversion: each ASCII byte comes out as the full
// conversion gives it inside a text that is not ASCII.
TEST(NameCompareKey, AsciiTextIsLoweredAsTheUnicodeRulesLowerIt) {
  // Covers all 128 values, with NUL and the other control characters among them.
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  // This letter is already lower case and composed, so it comes out unchanged and a difference can
  // only come from the ASCII part.
  const std::string accent = "\u00E9";
  EXPECT_EQ(name_compare_key(ascii) + accent, name_compare_key(ascii + accent));
  EXPECT_EQ(text_lower_full(ascii) + accent, text_lower_full(ascii + accent));
  EXPECT_EQ(name_compare_key("Skill-A_1"), "skill-a_1");
}

TEST(SkillMdParse, ReadsFrontMatter) {
  // A byte order mark is skipped, and CRLF line ends become LF in the body, but a lone CR is
  // ordinary text. Only a matching pair of quotes is removed. Of repeated keys the last wins.
  // Indented lines extend the value of the key above, so "not name" goes to other, and "more"
  // still reaches name across the line without a colon. The first closing line ends the front
  // matter, even if another --- follows.
  const struct {
    std::string text;
    SkillMdParts parts;
  } cases[] = {
      {"---\nname: Tool\ndescription: Does things\n---\nBody\n", {"Tool", "Does things", "Body\n"}},
      {"---\r\nname: Tool\r\ndescription: Does things\r\n---\r\nBody\r\n",
       {"Tool", "Does things", "Body\n"}},
      {"\xEF\xBB\xBF---\nname: Tool\ndescription: d\n---", {"Tool", "d", ""}},
      {"---\nname: Tool\ndescription: d\n---\n", {"Tool", "d", ""}},
      {"---\nname: Tool\ndescription: d\n---\n\n# Title\n", {"Tool", "d", "\n# Title\n"}},
      {"---\nname: Tool\ndescription: >\n  first\n  second\n---\n", {"Tool", "first second", ""}},
      {"---\nname: \"Quoted\"\ndescription: 'single'\n---\n", {"Quoted", "single", ""}},
      {"---\nname: 'mixed\"\ndescription: d\n---\n", {"'mixed\"", "d", ""}},
      {"---\nname: first\nname: second\ndescription: d\n---\n", {"second", "d", ""}},
      {"---\nname : spaced\ndescription: d\n---\n", {"spaced", "d", ""}},
      {"---\n\tname: x\ndescription: d\nname:\u3000wide\u3000\n---\n", {"wide", "d", ""}},
      {"---\nname: demo\nsee below\n  more\nother: o\n  not name\ndescription: d\n---\n",
       {"demo more", "d", ""}},
      {"---\nname: a\rb\ndescription: d\n---\r\nBody\r", {"a\rb", "d", "Body\r"}},
      {"---\r\nname: Tool\ndescription: d\r\n---\r\n---\nname: later\n",
       {"Tool", "d", "---\nname: later\n"}},
  };
  for (const auto& c : cases) {
    auto parts = skill_md_parse(c.text);
    ASSERT_TRUE(parts) << c.text;
    EXPECT_EQ(*parts, c.parts) << c.text;
    // The agents' reading of the front matter alone gives the same name and description.
    auto front = skill_md_front_parse(c.text);
    ASSERT_TRUE(front) << c.text;
    EXPECT_EQ(*front, (SkillMdFront{c.parts.name, c.parts.description})) << c.text;
  }
}

TEST(SkillMdParse, Refusals) {
  // The opening line must come first, without even a space before it, and a closing line with a
  // trailing space does not count. A name nested under another key is not the skill's name, and a
  // value that is empty after trimming or unquoting counts as missing.
  const std::string refused[] = {
      "",
      "name: x\ndescription: d\n",
      " ---\nname: x\ndescription: d\n---\n",
      "---\nname: x\ndescription: d\n",
      "---\nname: \"\"\ndescription: d\n---\n",
      "---\nmetadata:\n  name: x\ndescription: d\n---\n",
      "---\nname: x\ndescription:   \n---\n",
      "---\r\nname: x\r\ndescription: d\r\n",
      "---\rname: x\ndescription: d\n---\n",
      "---\nname: x\n  \ndescription: d\n--- \n",
  };
  // Every refusal gives this one error, whichever rule was broken.
  const LibraryError needs = LibraryError::input(
      "SKILL.md needs front matter between --- lines with non-empty name and description");
  for (const auto& text : refused) {
    auto parts = skill_md_parse(text);
    ASSERT_FALSE(parts) << text;
    EXPECT_EQ(parts.error(), needs);
    auto front = skill_md_front_parse(text);
    ASSERT_FALSE(front) << text;
    EXPECT_EQ(front.error(), needs);
  }
}

TEST(SkillMdSetName, RewritesTheFirstNameLineOnly) {
  // Only the first name value changes, and its line keeps its own line end. Its continuation lines
  // are emptied to a bare LF, so the number of lines stays the same; left in place, they would be
  // read as part of the new name.
  const struct {
    std::string text;
    std::string renamed;
  } cases[] = {
      {"---\nname: Old\ndescription: d\n---\nBody\n",
       "---\nname: New\ndescription: d\n---\nBody\n"},
      {"---\r\nname: Old\r\ndescription: d\r\n---\r\n",
       "---\r\nname: New\r\ndescription: d\r\n---\r\n"},
      {"---\r\nname: >\r\n  long\r\n  old\r\ndescription: d\r\n---\r\n",
       "---\r\nname: New\r\n\n\ndescription: d\r\n---\r\n"},
      {"---\nname: a\ndescription: d\nname: b\n---\n",
       "---\nname: New\ndescription: d\nname: b\n---\n"},
  };
  for (const auto& c : cases) {
    auto renamed = skill_md_set_name(c.text, "New");
    ASSERT_TRUE(renamed) << c.text;
    EXPECT_EQ(*renamed, c.renamed);
  }
  // The reader still takes the last name line.
  EXPECT_EQ(skill_md_parse(*skill_md_set_name(cases[3].text, "New"))->name, "b");
  // A line without a colon does not end the name for the reader, nor for the rename.
  const std::string continued = "---\nname: demo\nsee below\n  more\ndescription: d\n---\n";
  EXPECT_EQ(skill_md_parse(continued)->name, "demo more");
  const auto renamed = skill_md_set_name(continued, "renamed-skill");
  ASSERT_TRUE(renamed);
  // The line without a colon stays, but "more" is emptied; otherwise the name would read back as
  // "renamed-skill more".
  EXPECT_EQ(*renamed, "---\nname: renamed-skill\nsee below\n\ndescription: d\n---\n");
  EXPECT_EQ(skill_md_parse(*renamed)->name, "renamed-skill");

  // Renaming is stricter than reading: the parser accepts a space before the colon, but the
  // renamer does not, and a capitalised key does not count either.
  for (std::string text :
       {"---\nName: x\nname : y\ndescription: d\n---\n", "---\nname : y\ndescription: d\n---\n"}) {
    auto refused = skill_md_set_name(text, "New");
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), LibraryError::input("use a top-level name field before renaming"));
  }
  EXPECT_FALSE(skill_md_set_name("no front matter", "New"));
}

TEST(Vocabularies, RolesReasonsAndAgentFlags) {
  // Having no role at all is accepted, while an empty string is not; known roles match by exact
  // case.
  EXPECT_TRUE(group_role_known(std::nullopt));
  for (const char* role : {"owner", "member", "publisher"}) EXPECT_TRUE(group_role_known(role));
  for (const char* role : {"", "Owner", "admin"}) EXPECT_FALSE(group_role_known(role));

  for (const char* reason : {"unfollowed", "group_deleted", "access_changed", "membership_ended"}) {
    EXPECT_FALSE(follow_end_reason_unknown(reason));
  }
  // This function answers the other way round from group_role_known: true means the reason is not
  // in the list. A different case or an empty text is enough for that.
  EXPECT_TRUE(follow_end_reason_unknown("Unfollowed"));
  EXPECT_TRUE(follow_end_reason_unknown(""));

  const std::vector<std::string> names{"pi", "codex", "Claude"};
  EXPECT_EQ(agent_list_flags(names), (AgentListFlags{false, true}));
}

}  // namespace
}  // namespace kestrom::core
