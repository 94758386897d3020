/*
 * Pins how group heads, revisions and their editors are read by the from_value readers, with
 * nullptr passed in the place of a text reader. Input may be an object or an array, and the output
 * is an object in a fixed member order. The string builders keep the input and expected text of a
 * head in step, so each row states just what differs. Heads and revisions treat absent members
 * differently: a missing link is left out of the output, while a revision writes null.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/wire/group.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::kMetadataOut;
using wire_test::run_cases;

// The first eleven elements of a head without the brackets, so that a row can close the array here
// or append a link and further elements.
const std::string kHeadEleven = R"("s","lint",1,"r","h",2,300,["Lint","d",{}],"active","5","u")";
// A head without a link is written without the key.
std::string head_out(std::string_view link = "", std::string_view version = "1",
                     std::string_view counts = R"("fileCount":2,"totalBytes":300)",
                     std::string_view state = R"("active")") {
  // The arguments are pasted in as raw JSON, so a state brings its own quotes and counts brings
  // whole members. An empty link drops the key; {"kind":"x"} ends the text with
  // ,"link":{"kind":"x"}}.
  return R"({"skillId":"s","installName":"lint","version":)" + std::string(version) +
         R"(,"currentRevisionId":"r","bundleHash":"h",)" + std::string(counts) + R"(,"metadata":)" +
         kMetadataOut + R"(,"state":)" + std::string(state) +
         R"(,"headSequence":"5","updatedAt":"u")" +
         (link.empty() ? std::string() : R"(,"link":)" + std::string(link)) + "}";
}
// Unlike head_out, which takes just the link's value, this takes a whole member with its leading
// comma, such as ,"link":null. That lets a row add an unknown member like stars in the same place.
std::string head_object(std::string_view link_member = "") {
  return R"({"skillId":"s","installName":"lint","version":1,"currentRevisionId":"r",)"
         R"("bundleHash":"h","fileCount":2,"totalBytes":300,"metadata":["Lint","d",{}],)"
         R"("state":"active","headSequence":"5","updatedAt":"u")" +
         std::string(link_member) + "}";
}

TEST(WireGroup, Head) {
  // A null link counts as absent, but a number or string becomes a link of kind unknown. Only link
  // may be missing from the array, so eleven elements pass and ten fail. With thirteen the error
  // gives the full count, unlike the trailing characters of the text readers. Reading checks
  // types, not meaning: version 0 and state "gone" are accepted.
  run_cases<GroupHead>(
      {
          {.label = "no link", .text = head_object(), .written = head_out()},
          {.label = "null link", .text = head_object(R"(,"link":null)"), .written = head_out()},
          {.label = "link a number",
           .text = head_object(R"(,"link":5)"),
           .written = head_out(R"({"kind":"unknown"})")},
          {.label = "link a string",
           .text = head_object(R"(,"link":"github")"),
           .written = head_out(R"({"kind":"unknown"})")},
          {.label = "github link kept",
           .text =
               head_object(R"(,"link":{"kind":"github","url":"https://github.com/o/r/tree/x"})"),
           .written = head_out(R"({"kind":"github","url":"https://github.com/o/r/tree/x"})")},
          {.label = "eleven elements", .text = "[" + kHeadEleven + "]", .written = head_out()},
          {.label = "twelve elements",
           .text = "[" + kHeadEleven + R"(,{"kind":"x"}])",
           .written = head_out(R"({"kind":"x"})")},
          {.label = "ten elements",
           .text = R"(["s","lint",1,"r","h",2,300,["Lint","d",{}],"active","5"])",
           .error = "invalid length 10, expected struct GroupHead with 12 elements"},
          {.label = "thirteen elements",
           .text = "[" + kHeadEleven + ",null,1]",
           .error = "invalid length 13, expected fewer elements in array"},
          {.label = "headSequence a number",
           .text = R"({"headSequence":5})",
           .error = "invalid type: integer `5`, expected a string"},
          {.label = "values the follows refuse later are read",
           .text = R"(["s","lint",0,"r","h",0,300,["Lint","d",{}],"gone","5","u"])",
           .written = head_out("", "0", R"("fileCount":0,"totalBytes":300)", R"("gone")")},
          {.label = "null metadata",
           .text = R"({"metadata":null})",
           .error = "invalid type: null, expected struct Metadata"},
          {.label = "unknown members",
           .text = head_object(R"(,"stars":{"n":[1]})"),
           .written = head_out()},
          {.label = "a string",
           .text = R"("s")",
           .error = R"(invalid type: string "s", expected struct GroupHead)"},
      },
      nullptr, group_head_from_value);
}

TEST(WireGroup, Revision) {
  const std::string bare =
      R"({"revisionId":"r","skillId":"s","baseRevisionId":null,"bundleHash":"h","createdAt":"t",)"
      R"("metadata":)" +
      kMetadataOut + R"(,"state":"accepted","restoredFromRevisionId":null,"editor":null})";
  // The object form may leave out baseRevisionId, restoredFromRevisionId and editor, but the array
  // form needs all nine elements, with null for an absent one; eight fail even though only editor
  // is missing. A bad editor is reported before the revision's own missing members.
  run_cases<GroupRevision>(
      {
          {.label = "no optional members",
           .text = R"({"revisionId":"r","skillId":"s","bundleHash":"h","createdAt":"t",)"
                   R"("metadata":["Lint","d",{}],"state":"accepted","x":[]})",
           .written = bare},
          {.label = "nine elements with nulls",
           .text = R"(["r","s",null,"h","t",["Lint","d",{}],"accepted",null,null])",
           .written = bare},
          {.label = "editor as an array",
           .text = R"(["r","s","b","h","t",["Lint","d",{}],"conflict","o",["a","Ann"]])",
           .written = R"({"revisionId":"r","skillId":"s","baseRevisionId":"b","bundleHash":"h",)"
                      R"("createdAt":"t","metadata":)" +
                      kMetadataOut +
                      R"(,"state":"conflict","restoredFromRevisionId":"o",)"
                      R"("editor":{"accountId":"a","displayName":"Ann"}})"},
          {.label = "eight elements",
           .text = R"(["r","s",null,"h","t",["Lint","d",{}],"accepted",null])",
           .error = "invalid length 8, expected struct GroupRevision with 9 elements"},
          {.label = "editor without displayName",
           .text = R"({"editor":{"accountId":"a"}})",
           .error = "missing field `displayName`"},
          {.label = "editor a number",
           .text = R"({"editor":1})",
           .error = "invalid type: integer `1`, expected struct RevisionEditor"},
      },
      nullptr, group_revision_from_value);

  // The editor on its own: both members are required, an unknown member is ignored, and the array
  // form takes exactly two elements.
  run_cases<RevisionEditor>(
      {
          {.label = "object",
           .text = R"({"displayName":"Ann","accountId":"a","x":1})",
           .written = R"({"accountId":"a","displayName":"Ann"})"},
          {.label = "one element",
           .text = R"(["a"])",
           .error = "invalid length 1, expected struct RevisionEditor with 2 elements"},
          {.label = "three elements",
           .text = R"(["a","Ann",1])",
           .error = "invalid length 3, expected fewer elements in array"},
      },
      nullptr, revision_editor_from_value);
}

}  // namespace
}  // namespace kestrom::contracts
