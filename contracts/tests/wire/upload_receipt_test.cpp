/*
 * Feeds JSON texts to the readers of two wire records, Upload and OperationReceipt, and pins for
 * each text either the exact JSON written back or the exact refusal message. Both tables go
 * through the shared runner, which is set to compare the reader's message alone. Upload is run
 * with a text reader and a value reader, OperationReceipt with a text reader only. A last check
 * sends a receipt through the response decoder, which has its own wording for text left over after
 * the JSON.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/wire/operation_receipt.hpp"
#include "kestrom/contracts/wire/upload.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::run_cases;

TEST(WireUpload, Table) {
  // The written form, compact and in record order. It serves as input and as expected output, so
  // the row with the extra member `x` also shows that unknown members, nested ones included, are
  // dropped.
  const std::string out = R"({"uploadId":"u","skillId":"s","revisionId":"r","expiresAt":"e",)"
                          R"("missingFileIndices":[],"status":"complete"})";
  // An array is read by position, with the indices fifth and the status sixth. Index -1 and status
  // "weird" come back unchanged, so neither a range nor a set of known statuses is enforced. The
  // limit is the type: 1.0 is refused though whole, and 9223372036854775808 is one past the
  // largest i64. A wrong or repeated member is reported even when other fields are absent, while
  // `{"skillId":"s"}` names only `uploadId`, the first field missing in record order.
  run_cases<Upload>(
      {
          {.label = "empty indices", .text = out, .written = out},
          {.label = "extra member",
           .text = R"({"x":{"y":1},"uploadId":"u","skillId":"s","revisionId":"r","expiresAt":"e",)"
                   R"("missingFileIndices":[],"status":"complete"})",
           .written = out},
          {.label = "other status, indices kept",
           .text = R"(["u","s","r","e",[3,-1],"weird"])",
           .written = R"({"uploadId":"u","skillId":"s","revisionId":"r","expiresAt":"e",)"
                      R"("missingFileIndices":[3,-1],"status":"weird"})"},
          {.label = "index 1.0",
           .text = R"({"missingFileIndices":[1.0]})",
           .error = "invalid type: floating point `1.0`, expected i64"},
          {.label = "index past i64",
           .text = R"({"missingFileIndices":[9223372036854775808]})",
           .error = "invalid value: integer `9223372036854775808`, expected i64"},
          {.label = "null status",
           .text = R"({"status":null})",
           .error = "invalid type: null, expected a string"},
          {.label = "no indices",
           .text =
               R"({"uploadId":"u","skillId":"s","revisionId":"r","expiresAt":"e","status":"x"})",
           .error = "missing field `missingFileIndices`"},
          {.label = "lacks uploadId and status",
           .text = R"({"skillId":"s"})",
           .error = "missing field `uploadId`"},
          {.label = "five values",
           .text = R"(["u","s","r","e",[]])",
           .error = "invalid length 5, expected struct Upload with 6 elements"},
          {.label = "seven values",
           .text = R"(["u","s","r","e",[],"x",1])",
           .error = "trailing characters",
           .value_error = "invalid length 7, expected fewer elements in array"},
          {.label = "skillId twice",
           .text = R"({"skillId":"s","skillId":"s"})",
           .error = "duplicate field `skillId`",
           .text_only = true},
          {.label = "a string",
           .text = R"("u")",
           .error = R"(invalid type: string "u", expected struct Upload)"},
          {.label = "a number",
           .text = "7",
           .error = "invalid type: integer `7`, expected struct Upload"},
      },
      upload_from_json, upload_from_value);
}

// With a null value reader these rows carry no separate value error, not even for seven elements,
// where the Upload table needs one.
TEST(WireOperationReceipt, Table) {
  const std::string out = R"({"operationId":"o","method":"POST","path":"/skills","status":201,)"
                          R"("completedAt":"t","responseAvailable":false})";
  // Members given in reverse are still written in record order. An exponent makes a number
  // floating point, and the message shows the parsed value, so 2e2 is reported as `200.0`. Status
  // -1, an empty time and "post" are kept as sent, and neither 1 nor "true" is converted to a
  // boolean.
  run_cases<OperationReceipt>(
      {
          {.label = "reverse order and an extra member",
           .text = R"({"responseAvailable":false,"completedAt":"t","status":201,"path":"/skills",)"
                   R"("method":"POST","operationId":"o","x":1})",
           .written = out},
          {.label = "array", .text = R"(["o","POST","/skills",201,"t",false])", .written = out},
          {.label = "negative status, empty time, lower-case method",
           .text = R"(["o","post","/p",-1,"",true])",
           .written = R"({"operationId":"o","method":"post","path":"/p","status":-1,)"
                      R"("completedAt":"","responseAvailable":true})"},
          {.label = "status 201.0",
           .text = R"({"status":201.0})",
           .error = "invalid type: floating point `201.0`, expected i64"},
          {.label = "status 2e2",
           .text = R"({"status":2e2})",
           .error = "invalid type: floating point `200.0`, expected i64"},
          {.label = "status past i64",
           .text = R"({"status":9223372036854775808})",
           .error = "invalid value: integer `9223372036854775808`, expected i64"},
          {.label = "available as 1",
           .text = R"({"responseAvailable":1})",
           .error = "invalid type: integer `1`, expected a boolean"},
          {.label = "available as a string",
           .text = R"({"responseAvailable":"true"})",
           .error = R"(invalid type: string "true", expected a boolean)"},
          {.label = "null method",
           .text = R"({"method":null})",
           .error = "invalid type: null, expected a string"},
          {.label = "no responseAvailable",
           .text =
               R"({"operationId":"o","method":"POST","path":"/skills","status":201,"completedAt":"t"})",
           .error = "missing field `responseAvailable`"},
          {.label = "five elements",
           .text = R"(["o","POST","/skills",201,"t"])",
           .error = "invalid length 5, expected struct OperationReceipt with 6 elements"},
          {.label = "seven elements",
           .text = R"(["o","POST","/skills",201,"t",false,1])",
           .error = "trailing characters"},
          {.label = "path twice",
           .text = R"({"path":"/a","path":"/a"})",
           .error = "duplicate field `path`"},
      },
      operation_receipt_from_json, nullptr);

  // The receipt in front is complete and valid, so the refusal can only come from the second value
  // after it.
  auto second_value = json::decode_response<OperationReceipt>(out + " {}");
  // Must stop the test on failure, because the next line reads the error, which a successful
  // result does not hold.
  ASSERT_FALSE(second_value);
  EXPECT_EQ(second_value.error(), "trailing data after JSON");
}

}  // namespace
}  // namespace kestrom::contracts
