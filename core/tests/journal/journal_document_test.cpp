// The stored form of journal documents: exact bytes written, what the reader accepts, and the
// messages of what it refuses.
#include <gtest/gtest.h>

#include "journal/record.hpp"
#include "kestrom/core/journal.hpp"

namespace kestrom::core {
namespace {

using namespace detail;

namespace json = contracts::json;

// The text is the step's object alone. document_with puts the rest of the document around it, so a
// row stays short while the test still compares whole documents.
struct StepCase {
  Step step;
  std::string text;
};

// The id and title here are repeated as text in document_with, and the tests compare one with the
// other, so both must change together. The empty members after the title are what that text spells
// as empty lists and nulls.
JournalRecord with_step(Step s) {
  JournalRecord record{"4a1c7d0e-1111-4222-8333-444455556666", "Move skill", {}, {}, {}, {}, {}};
  record.steps.push_back(std::move(s));
  return record;
}

// The step text is pasted in as it stands, as the one element of `steps`. The result is compared
// byte for byte with the writer's output, so a row must be compact JSON with no spaces between
// tokens.
std::string document_with(const std::string& step_text) {
  return R"({"id":"4a1c7d0e-1111-4222-8333-444455556666","title":"Move skill","steps":[)" +
         step_text + R"(],"kept":[],"refused":null,"resolving":null})";
}

TEST(JournalDocument, FreshDocumentHasSixKeysInOrder) {
  JournalRecord record{"4a1c7d0e-1111-4222-8333-444455556666", "Install skill", {}, {}, {}, {}, {}};
  auto text = journal_record_to_json(record);
  ASSERT_TRUE(text);
  // Comparing the whole text fixes the key order and the lack of whitespace. It also fixes that
  // nothing is left out of an empty record: lists appear as `[]` and unset members as null.
  EXPECT_EQ(*text,
            R"({"id":"4a1c7d0e-1111-4222-8333-444455556666","title":"Install skill","steps":[],)"
            R"("kept":[],"refused":null,"resolving":null})");
}

// Each row is checked in both directions, from step to text and from that text back to an equal
// step. A new step kind needs a row here, and its name in the unknown variant message further
// down.
TEST(JournalDocument, EveryStepKindIsWrittenWithStepFirstAndReadBack) {
  // The parameters take one value of each JSON kind a statement may carry. 18446744073709551615 is
  // 2^64 - 1, too large for a signed 64-bit integer, so it is given as number text and must come
  // out digit for digit, without quotes.
  Sql sql =
      journal_sql_new("UPDATE skills SET name = ?2 WHERE local_id = ?1",
                      {json::Value::string("a\\b"), json::Value::integer(-3), json::Value(),
                       json::Value::boolean(true), json::Value::number_text("18446744073709551615"),
                       json::Value::array({json::Value::integer(1)})});
  // An unset optional is mostly written as null, but `permissions` of a removed file and `created`
  // of a codexEntry are left out altogether, which is why both kinds have a row with the key and
  // one without. Permissions are stored in decimal: octal 0600 is 6 * 64 = 384.
  const std::vector<StepCase> cases = {
      {step::CreateDir{"/h/a"}, R"({"step":"createDir","path":"/h/a"})"},
      {step::NewTree{"/h/t", std::nullopt},
       R"({"step":"newTree","path":"/h/t","fingerprint":null})"},
      {step::NewTree{"/h/t", "dir:ab"},
       R"({"step":"newTree","path":"/h/t","fingerprint":"dir:ab"})"},
      {step::Rename{"/h/a", "/h/b", "2:3:-:-"},
       R"({"step":"rename","from":"/h/a","to":"/h/b","identity":"2:3:-:-"})"},
      {step::WriteFile{"/h/f", std::nullopt, std::nullopt, "aa"},
       R"({"step":"writeFile","path":"/h/f","backup":null,"old_sha":null,"new_sha":"aa"})"},
      {step::WriteFile{"/h/f", "file-5", "bb", "aa"},
       R"({"step":"writeFile","path":"/h/f","backup":"file-5","old_sha":"bb","new_sha":"aa"})"},
      {step::CodexPlugin{"/h/.codex/config.toml", "p@x", true, std::nullopt},
       R"({"step":"codexPlugin","config":"/h/.codex/config.toml","selector":"p@x","before":true,"after":null})"},
      {step::RemoveFile{"/h/f", "file-0", "cc", std::nullopt, std::nullopt},
       R"({"step":"removeFile","path":"/h/f","backup":"file-0","old_sha":"cc","mode":null})"},
      {step::RemoveFile{"/h/f", "file-0", "cc", std::nullopt, 0600},
       R"({"step":"removeFile","path":"/h/f","backup":"file-0","old_sha":"cc","mode":null,"permissions":384})"},
      {step::RemoveDir{"/h/d", std::nullopt}, R"({"step":"removeDir","path":"/h/d","mode":null})"},
      {step::MakeLink{"/h/l", "/h/t"}, R"({"step":"makeLink","link":"/h/l","target":"/h/t"})"},
      {step::RemoveLink{"/h/l", "../t"}, R"({"step":"removeLink","link":"/h/l","target":"../t"})"},
      {step::MakeOwnedLink{"/h/l", "/h/t", std::nullopt},
       R"({"step":"makeOwnedLink","link":"/h/l","target":"/h/t","identity":null})"},
      {step::SplitAlias{"/h/.claude/skills", "/h/.agents/skills"},
       R"({"step":"splitAlias","dir":"/h/.claude/skills","target":"/h/.agents/skills"})"},
      {step::Db{{sql}},
       R"({"step":"db","undo":[{"statement":"UPDATE skills SET name = ?2 WHERE local_id = ?1",)"
       R"("params":["a\\b",-3,null,true,18446744073709551615,[1]]}]})"},
      {step::CodexEntry{"/h/.codex/config.toml", "/h", "/h/.agents/skills/a", std::nullopt, false},
       R"({"step":"codexEntry","config":"/h/.codex/config.toml","home":"/h","skill":"/h/.agents/skills/a","before":null,"after":false})"},
      {step::CodexEntry{"/h/.codex/config.toml", "/h", "/h/s", std::nullopt, false, true},
       R"({"step":"codexEntry","config":"/h/.codex/config.toml","home":"/h","skill":"/h/s","before":null,"after":false,"created":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = journal_record_to_json(with_step(c.step));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, document_with(c.text));
    auto back = journal_record_from_json(*text);
    ASSERT_TRUE(back) << back.error().display();
    // Comparing steps rather than text catches a member that is written correctly but lost or
    // changed by the reader.
    EXPECT_EQ(*back, with_step(c.step));
  }
}

// With "step" last, the reader meets `to` and `from` before it knows which kind they belong to, so
// it can't depend on the kind coming first as the writer puts it.
TEST(JournalDocument, ReaderAcceptsOtherOrdersUnknownKeysAndLeftOutDefaults) {
  // "step" last, unknown keys at every level, no kept/refused/resolving, a Kept without done,
  // and a rename of an older document without its identity.
  auto record = journal_record_from_json(
      R"({"steps":[{"to":"/b","future":{"x":[1,{"y":2}]},"from":"/a","step":"rename"}],)"
      R"("title":"Rename skill","id":"i","extra":true,)"
      R"("kept":[{"to":"/k","from":"/f","more":1}]} )");
  // The input ends in a space, which is accepted. Only other text after the closing brace is an
  // error, as the trailing characters row of the next test shows.
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->id, "i");
  ASSERT_EQ(record->steps.size(), 1u);
  // A rename without the key reads as one with no identity, not as a missing field error, so older
  // journals can still be loaded.
  EXPECT_EQ(record->steps[0], Step(step::Rename{"/a", "/b", std::nullopt}));
  ASSERT_EQ(record->kept.size(), 1u);
  EXPECT_EQ(record->kept[0], (Kept{"/f", "/k", false}));
  EXPECT_FALSE(record->refused);
  EXPECT_FALSE(record->resolving);

  // The array form of the record, with the defaulted fields left off the end.
  auto array_form = journal_record_from_json(R"(["i","Library setup",[]])");
  // Values are matched by position here, in the order in which the writer puts the keys: id,
  // title, steps. The three members after them take their defaults.
  ASSERT_TRUE(array_form) << array_form.error().display();
  EXPECT_EQ(array_form->title, "Library setup");

  // Unknown keys are not written back.
  auto rewritten = journal_record_to_json(*record);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->find("future"), std::string::npos);
}

TEST(JournalDocument, MalformedDocumentsAreRefusedWithTheStoredRecordMessages) {
  // Columns count from 1 and depend on the kind of fault. A missing field is known only when its
  // object ends, so the first row points at the closing brace, character 24. A duplicate key of
  // the record is reported at once, at the closing quote of the second `id`, character 14. A value
  // of the wrong type is placed at its last character, as with the null ending at 34.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"title":"t","steps":[]})", "missing field `id` at line 1 column 24"},
      {R"({"id":"i","title":"t"})", "missing field `steps` at line 1 column 22"},
      {R"({"id":"i","id":"j","title":"t","steps":[]})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"i","title":"t","steps":null})",
       "invalid type: null, expected a sequence at line 1 column 34"},
      {R"({"id":"i","title":"t","steps":[],"kept":null})",
       "invalid type: null, expected a sequence at line 1 column 44"},
      {R"({"id":"i","title":"t","steps":[],"kept":[{"to":"/k"}]})",
       "missing field `from` at line 1 column 52"},
      {R"({"id":"i","title":"t","steps":[{"path":"/a"}]})",
       "missing field `step` at line 1 column 44"},
      {R"({"id":"i","title":"t","steps":[{"step":"chmod","path":"/a"}]})",
       "unknown variant `chmod`, expected one of `createDir`, `newTree`, `rename`, `writeFile`, "
       "`codexPlugin`, `removeFile`, `removeDir`, `makeLink`, `removeLink`, `makeOwnedLink`, "
       "`splitAlias`, `db`, `codexEntry` at line 1 column 59"},
      {R"({"id":"i","title":"t","steps":[{"step":"createDir","step":"createDir","path":"/a"}]})",
       "duplicate field `step` at line 1 column 82"},
      {R"({"id":"i","title":"t","steps":[{"step":"removeFile","path":"/a","old_sha":"x"}]})",
       "missing field `backup` at line 1 column 78"},
      {R"({"id":"i","title":"t","steps":[{"step":"removeDir","path":"/a","mode":1.5}]})",
       // Placed where the fault stands inside the step, not at the step's closing brace.
       "invalid type: floating point `1.5`, expected u32 at line 1 column 73"},
      {R"({"id":"i","title":"t","steps":["createDir"]})",
       "invalid type: string \"createDir\", expected internally tagged enum Step at line 1 column "
       "42"},
      {R"({"id":"i","title":"t","steps":[]} x)", "trailing characters at line 1 column 35"},
      {R"({"id":"i","title":"t","steps":[{"step":"db","undo":[{"statement":"x"}]}]})",
       "missing field `params` at line 1 column 69"},
  };
  // The texts are compared whole, position included, so adding even a space to an input moves the
  // expected column.
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto record = journal_record_from_json(text);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().display(), message);
  }
}

// One nesting budget spans the whole document, steps included: 127 levels are read and the 128th
// is refused, wherever the step stands.
TEST(JournalDocument, TheNestingBudgetCountsTheWholeDocument) {
  // The document, its steps, the step, its undo list, the statement and its params: six levels.
  auto nested = [](int arrays) {
    // The extra arrays open inside `params`, so the depth reached is six plus `arrays`. All of
    // them close again, which leaves valid JSON whose only possible fault is its depth.
    return R"({"id":"i","title":"t","steps":[{"step":"db","undo":[{"statement":"x","params":[)" +
           std::string(arrays, '[') + std::string(arrays, ']') + "]}]}]}";
  };
  // 121 arrays and the six outer levels make 127, the deepest document that is read. One array
  // more makes 128 and must fail. A budget that started afresh at the step would let both through.
  auto deepest = journal_record_from_json(nested(127 - 6));
  ASSERT_TRUE(deepest) << deepest.error().display();
  auto too_deep = journal_record_from_json(nested(128 - 6));
  ASSERT_FALSE(too_deep);
  // `message` is the bare text. The line and column are held apart from it and joined on by
  // display(), which the table above compares.
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

TEST(JournalDocument, AFaultInsideAStepIsPlacedWhereItStands) {
  auto record = journal_record_from_json(
      "{\"id\":\"i\",\"title\":\"t\",\"steps\":[\n"
      "{\"step\":\"createDir\",\n"
      "\"path\":5\n"
      "}]}");
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().message, "invalid type: integer `5`, expected path string");
  EXPECT_EQ(record.error().line, 3u);
  EXPECT_EQ(record.error().column, 8u);
}

TEST(JournalDocument, PathsThatAreNotUtf8CannotBeWritten) {
  // The bytes 0xff and 0xfe occur nowhere in UTF-8, yet a POSIX file name may hold them. The
  // writer returns an error rather than storing a changed path, which an undo could not find
  // again.
  JournalRecord record = with_step(step::CreateDir{std::filesystem::path("/h/\xff\xfe")});
  auto text = journal_record_to_json(record);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "internal error: path contains invalid UTF-8 characters");
  // The bad step has to go first, or it would cause the failure by itself and the check of
  // `refused` would prove nothing. 0xc3 opens a two-byte sequence that never gets its second byte.
  record.steps.clear();
  record.refused = std::filesystem::path("/\xc3");
  EXPECT_FALSE(journal_record_to_json(record));
}

TEST(JournalDocument, KeptListIsWrittenIndentedForKeptJson) {
  // The second item gives no `done`, and it is still written, as false. The space after each colon
  // counts too: the kill test searches kept.json for `"done": true`. No newline follows the
  // closing bracket.
  auto text =
      kept_list_to_pretty_json({Kept{"/h/a", "/s/kept/1", true}, Kept{"/h/b", "/s/kept/2"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "[\n  {\n    \"from\": \"/h/a\",\n    \"to\": \"/s/kept/1\",\n    \"done\": true\n  },\n"
      "  {\n    \"from\": \"/h/b\",\n    \"to\": \"/s/kept/2\",\n    \"done\": false\n  }\n]");
}

TEST(JournalDocument, JournalPathsListEveryNamedPathInStepOrder) {
  JournalRecord record = with_step(step::Rename{"/a", "/b", std::nullopt});
  // A database step names no path and adds nothing to the list.
  record.steps.push_back(step::Db{});
  record.steps.push_back(step::MakeOwnedLink{"/l", "/t", std::nullopt});
  record.steps.push_back(step::CodexEntry{"/c", "/h", "/s", true, false});
  record.steps.push_back(step::CreateDir{"/a"});
  // Only places that the step itself changes are listed: both ends of the rename, the link but not
  // its target `/t`, and the config file but not the home or the skill. `/a` comes twice because
  // two steps name it, so callers must expect duplicates.
  EXPECT_EQ(journal_paths(record),
            (std::vector<std::filesystem::path>{"/a", "/b", "/l", "/c", "/a"}));
}

}  // namespace
}  // namespace kestrom::core
