/*
 * Checks the text that goes to the terminal: escaping, styling, the choice of colour, line
 * splitting and small phrases. Escaping underlies the rest, as styled_segment and describe_link
 * take raw text and must return it already escaped. The choice of colour gets its variables
 * through a lookup function, so its cases do not depend on the environment the tests run in.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kestrom/contracts/json/value.hpp"
#include "output/terminal_output.hpp"

namespace kestrom::cli {
namespace {

using contracts::json::Value;

TEST(Output, TerminalSafeText) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {std::string("a\tb\x1b[31mc\u202e") + std::string(1, '\0'),
       "a\\tb\\u{1b}[31mc\\u{202e}\\u{0}"},
      {"line\nnext\r", "line\\nnext\\r"},
      {"\x7f\xc2\x80\xc2\x9f\xc2\xa0", "\\u{7f}\\u{80}\\u{9f}\xc2\xa0"},
      {"\u202a\u202d\u2066\u2069\u2067", "\\u{202a}\\u{202d}\\u{2066}\\u{2069}\\u{2067}"},
      // Marks that do not reorder text, quotes and backslashes pass unchanged.
      {"\u200e\u200f\u2029 \"q\" 'a' \\ é 漢", "\u200e\u200f\u2029 \"q\" 'a' \\ é 漢"},
      {"\x01\x1f", "\\u{1}\\u{1f}"},
      // A byte that starts no character is shown as U+FFFD, never passed through raw.
      {"a\xff\x1b", "a\xef\xbf\xbd\\u{1b}"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_safe_text(c.text), c.want);
}

TEST(Output, StyledSegmentsResetAfterEveryText) {
  // The text is escaped first and the colour codes are put around it afterwards; the other way
  // round, the codes themselves would be escaped.
  EXPECT_EQ(styled_segment("x\n", TextStyle::Error, true), "\x1b[31mx\\n\x1b[0m");
  EXPECT_EQ(styled_segment("x", TextStyle::Heading, true), "\x1b[36mx\x1b[0m");
  EXPECT_EQ(styled_segment("x", TextStyle::Success, true), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(styled_segment("x", TextStyle::Warning, true), "\x1b[33mx\x1b[0m");
  EXPECT_EQ(styled_segment("x", TextStyle::Muted, true), "\x1b[2mx\x1b[0m");
  // Plain adds no codes, even with colour on.
  EXPECT_EQ(styled_segment("x", TextStyle::Plain, true), "x");
  // Turning colour off removes only the codes; the text is still escaped.
  EXPECT_EQ(styled_segment("\x1b[31mx", TextStyle::Error, false), "\\u{1b}[31mx");
  EXPECT_EQ(styled_segment("", TextStyle::Heading, true), "\x1b[36m\x1b[0m");
}

TEST(Output, ColourNeedsATerminalAndNoOptOut) {
  using Variables = std::map<std::string, std::string, std::less<>>;
  struct Case {
    bool terminal;
    Variables variables;
    ColorChoice want;
  };
  // NO_COLOR counts by being present, even when empty, whereas CLICOLOR turns colour off only with
  // "0". CLICOLOR_FORCE overrides neither a missing terminal nor NO_COLOR.
  const Case cases[] = {
      {true, {}, ColorChoice::Automatic},
      {true, {{"TERM", "xterm-256color"}}, ColorChoice::Automatic},
      {true, {{"NO_COLOR", ""}}, ColorChoice::Off},
      {true, {{"NO_COLOR", "1"}}, ColorChoice::Off},
      {true, {{"TERM", "dumb"}}, ColorChoice::Off},
      {true, {{"CLICOLOR", "0"}}, ColorChoice::Off},
      {true, {{"CLICOLOR", "1"}}, ColorChoice::Automatic},
      {false, {}, ColorChoice::Off},
      {false, {{"CLICOLOR_FORCE", "1"}}, ColorChoice::Off},
      {true, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", ""}}, ColorChoice::Off},
  };
  for (const auto& c : cases) {
    const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      // The map's std::less<> lets find take a string_view without building a string.
      auto it = c.variables.find(name);
      if (it == c.variables.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(color_enabled(c.terminal, lookup), c.want);
  }
}

TEST(Output, LinesOfAText) {
  using Lines = std::vector<std::string_view>;
  // Empty text has no lines, not one empty line. A final newline ends the last line without
  // starting another, and a carriage return is removed only before a newline.
  EXPECT_EQ(output_lines_of(""), Lines{});
  EXPECT_EQ(output_lines_of("a\r\nb\n"), (Lines{"a", "b"}));
  EXPECT_EQ(output_lines_of("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(output_lines_of("a\rb"), (Lines{"a\rb"}));
}

TEST(Output, TextBuilders) {
  EXPECT_EQ(count_noun(0, "skill", "skills"), "0 skills");
  EXPECT_EQ(count_noun(1, "skill", "skills"), "1 skill");
  EXPECT_EQ(count_is_are(1, "conflict", "conflicts"), "There is 1 conflict");
  EXPECT_EQ(count_is_are(2, "conflict", "conflicts"), "There are 2 conflicts");
  // Every line gets its own newline, so an empty list gives empty text.
  EXPECT_EQ(join_lines({}), "");
  EXPECT_EQ(join_lines({"a", "b"}), "a\nb\n");

  Value link = Value::object();
  link.set("source", Value::string("GitHub\x1b"));
  // A url that is not text is left out, and the source is still described.
  link.set("url", Value::integer(3));
  Value item = Value::object();
  item.set("link", link);
  EXPECT_EQ(describe_link(item), "Synced from GitHub\\u{1b}");
  // find returns a pointer into `item`, so this changes the link in place.
  item.find("link")->set("url", Value::string("https://x/\u202e"));
  EXPECT_EQ(describe_link(item), "Synced from GitHub\\u{1b}: https://x/\\u{202e}");
  Value not_linked = Value::object();
  // A link that is not an object counts as no link.
  not_linked.set("link", Value::string("x"));
  EXPECT_EQ(describe_link(not_linked), std::nullopt);
  EXPECT_EQ(link_source_of(Value::object()), std::nullopt);
}

}  // namespace
}  // namespace kestrom::cli
