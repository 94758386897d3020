/*
 * Holds the stored transfer readers to exact JSON texts, both what they write back and the full
 * refusal with line and column. Reading settles shape and types, while skill_transfer_check judges
 * the contents of a record already in memory. The shared transfer texts are also nested inside the
 * local transfer and group move cases, so a change to the transfer's members or their order
 * reaches those tests and their columns too.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/stored/transfers.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::Case;
using stored_test::kHashA;
using stored_test::kUuidA;
using stored_test::kUuidB;
using stored_test::kUuidC;
using stored_test::kUuidD;
using stored_test::run_cases;

// Serves as input and as expected output, so its members must stay in written order. The reader
// takes these values, but skill_transfer_check would not: it refuses an operation id of "o".
const std::string kTransferOut =
    R"({"operationId":"o","sequence":"1","groupId":"g","groupSkillId":"k","groupRevisionId":"r",)"
    R"("sourceSkillId":"s","sourceRevisionId":"v","sourceVersion":3,"bundleHash":"h",)"
    R"("installName":"n","transferredAt":"t"})";
// The same record by position. It is 43 characters long, and the one-element local transfer case
// counts on that: with a bracket on either side the refusal falls at column 45.
const std::string kTransferArray = R"(["o","1","g","k","r","s","v",3,"h","n","t"])";
const std::string kElevenKeys =
    "one of `operationId`, `sequence`, `groupId`, `groupSkillId`, `groupRevisionId`, "
    "`sourceSkillId`, `sourceRevisionId`, `sourceVersion`, `bundleHash`, `installName`, "
    "`transferredAt`";

// An unknown key is refused once its name is read, before absent members are looked for: column 26
// is the closing quote of "extra". With twelve elements the readers differ: the text reader stops
// where the twelfth begins, at column 44, and the value reader reports the length, 12.
TEST(StoredSkillTransfer, Table) {
  run_cases<SkillTransfer>(
      {
          {.label = "object", .text = kTransferOut, .written = kTransferOut},
          {.label = "eleven elements", .text = kTransferArray, .written = kTransferOut},
          {.label = "an extra key",
           .text = R"({"operationId":"o","extra":1})",
           .error = "unknown field `extra`, expected " + kElevenKeys + " at line 1 column 26"},
          {.label = "ten elements",
           .text = R"(["o","1","g","k","r","s","v",3,"h","n"])",
           .error = "invalid length 10, expected struct SkillTransfer with 11 elements at line 1 "
                    "column 39"},
          {.label = "twelve elements",
           .text = R"(["o","1","g","k","r","s","v",3,"h","n","t","x"])",
           .error = "trailing characters at line 1 column 44",
           .value_error = "invalid length 12, expected fewer elements in array"},
          {.label = "version with a fraction",
           .text = R"({"sourceVersion":1.5})",
           .error = "invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
          {.label = "version as text",
           .text = R"({"sourceVersion":"1"})",
           .error = "invalid type: string \"1\", expected i64 at line 1 column 20"},
          {.label = "version null",
           .text = R"({"sourceVersion":null})",
           .error = "invalid type: null, expected i64 at line 1 column 21"},
      },
      skill_transfer_from_json, skill_transfer_from_value);
}

// Passes the check as it stands, so that a row can break one rule at a time. The group skill and
// source skill must differ, while other ids may repeat, as kUuidA and kUuidD do. The version is
// the largest signed 32-bit integer.
SkillTransfer valid_transfer() {
  return SkillTransfer{.operation_id = std::string(kUuidA),
                       .sequence = "1",
                       .group_id = std::string(kUuidB),
                       .group_skill_id = std::string(kUuidC),
                       .group_revision_id = std::string(kUuidD),
                       .source_skill_id = std::string(kUuidD),
                       .source_revision_id = std::string(kUuidA),
                       .source_version = 2147483647,
                       .bundle_hash = kHashA,
                       .install_name = "a-1",
                       .transferred_at = "t"};
}

// A sequence of twenty nines passes although it exceeds an unsigned 64-bit integer, so the limit
// is on digits: twenty pass, twenty-one fail. The version is held to 1 through 2147483647,
// narrower than the i64 the reader accepts.
TEST(StoredSkillTransfer, Check) {
  EXPECT_TRUE(skill_transfer_check(valid_transfer()));
  struct Row {
    const char* label;
    // The lambdas in the rows capture nothing, which lets them convert to this plain function
    // pointer.
    void (*change)(SkillTransfer&);
    bool passes;
  };
  const Row rows[] = {
      {"sequence 0", [](SkillTransfer& t) { t.sequence = "0"; }, false},
      {"sequence 01", [](SkillTransfer& t) { t.sequence = "01"; }, false},
      {"sequence empty", [](SkillTransfer& t) { t.sequence.clear(); }, false},
      {"sequence of 21", [](SkillTransfer& t) { t.sequence = std::string(21, '1'); }, false},
      {"20 digits past u64", [](SkillTransfer& t) { t.sequence = std::string(20, '9'); }, true},
      {"version 0", [](SkillTransfer& t) { t.source_version = 0; }, false},
      {"version past i32", [](SkillTransfer& t) { t.source_version = 2147483648; }, false},
      {"name of one letter", [](SkillTransfer& t) { t.install_name = "a"; }, true},
      {"name of 64", [](SkillTransfer& t) { t.install_name = std::string(64, 'z'); }, true},
      {"name of 65", [](SkillTransfer& t) { t.install_name = std::string(65, 'z'); }, false},
      {"name with a capital", [](SkillTransfer& t) { t.install_name = "aB"; }, false},
      {"hash of 63", [](SkillTransfer& t) { t.bundle_hash.pop_back(); }, false},
      {"hash of 65", [](SkillTransfer& t) { t.bundle_hash += 'a'; }, false},
      {"upper-case hash", [](SkillTransfer& t) { t.bundle_hash[0] = 'A'; }, false},
      {"group skill is the source", [](SkillTransfer& t) { t.group_skill_id = t.source_skill_id; },
       false},
      {"empty time", [](SkillTransfer& t) { t.transferred_at.clear(); }, false},
      {"operation no uuid", [](SkillTransfer& t) { t.operation_id = "o"; }, false},
  };
  for (const Row& row : rows) {
    // A fresh record for each row keeps one row's change from reaching the next.
    SkillTransfer t = valid_transfer();
    row.change(t);
    auto checked = skill_transfer_check(t);
    EXPECT_EQ(checked.has_value(), row.passes) << row.label;
    if (!checked) {
      // The refusal text is the same whichever rule failed, so the label is what identifies the
      // row.
      EXPECT_EQ(checked.error(), "skill transfer") << row.label;
    }
  }
}

// An object may leave out nextAfter, which is then written as null, but the array form needs both
// positions.
TEST(StoredSkillTransferPage, Table) {
  run_cases<SkillTransferPage>(
      {
          {.label = "last page",
           .text = R"({"items":[]})",
           .written = R"({"items":[],"nextAfter":null})"},
          {.label = "array needs both",
           .text = R"([[]])",
           .error = "invalid length 1, expected struct SkillTransferPage with 2 elements at line 1 "
                    "column 4"},
          {.label = "an extra key",
           .text = R"({"items":[],"more":true})",
           .error = "unknown field `more`, expected `items` or `nextAfter` at line 1 column 18"},
      },
      skill_transfer_page_from_json, nullptr);
}

// The detail may be absent in both forms: two elements are read, one is refused, and the 3 in that
// message counts declared members, not the fewest accepted. A state may be a string or an object
// with the variant as key and null as value; its spelling must match exactly, case included.
TEST(StoredLocalTransfer, Table) {
  const std::string kept =
      R"({"transfer":)" + kTransferOut + R"(,"state":"keptHere","detail":null})";
  run_cases<LocalTransfer>(
      {
          {.label = "no detail",
           .text = R"({"transfer":)" + kTransferOut + R"(,"state":"keptHere"})",
           .written = kept},
          {.label = "two elements",
           .text = "[" + kTransferArray + R"(,{"keptHere":null}])",
           .written = kept},
          {.label = "one element",
           .text = "[" + kTransferArray + "]",
           .error = "invalid length 1, expected struct LocalTransfer with 3 elements at line 1 "
                    "column 45"},
          {.label = "kept_here",
           .text = R"({"state":"kept_here"})",
           .error = "unknown variant `kept_here`, expected one of `pending`, `adopted`, `keptHere` "
                    "at line 1 column 20"},
          {.label = "KeptHere",
           .text = R"({"state":"KeptHere"})",
           .error = "unknown variant `KeptHere`, expected one of `pending`, `adopted`, `keptHere` "
                    "at line 1 column 19"},
          {.label = "an extra key",
           .text = R"({"state":"pending","seen":1})",
           .error = "unknown field `seen`, expected one of `transfer`, `state`, `detail` at line 1 "
                    "column 25"},
          {.label = "an extra key inside the transfer",
           .text = R"({"transfer":{"operationId":"o","x":1}})",
           .error = "unknown field `x`, expected " + kElevenKeys + " at line 1 column 34"},
      },
      local_transfer_from_json, local_transfer_from_value);
  EXPECT_EQ(local_transfer_state_text(LocalTransferState::KeptHere), "keptHere");
}

// Here an unknown key is skipped with its nested value: x passes, and the refusal is about the
// absent head. The message alone is compared, without line or column.
TEST(StoredGroupMoveResult, ExtraKeysSkipped) {
  auto read = group_move_result_from_json(R"({"transfer":)" + kTransferOut + R"(,"x":{"y":[]}})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "missing field `head`");
  auto short_array = group_move_result_from_json("[" + kTransferArray + "]");
  EXPECT_EQ(short_array.error().message,
            "invalid length 1, expected struct GroupMoveResult with 3 elements");
}

}  // namespace
}  // namespace kestrom::contracts
