/*
 * Checks how the error record of a remote answer and the envelope around it are read from text and
 * written back. Both tables pass no value reader, so just the text path is covered, and too many
 * elements are reported as trailing characters. The last check sends an envelope through
 * json::decode_response, whose stricter gate refuses repeated members with its own wording before
 * the record reader can do so.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/json/strict.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

using wire_test::Case;
using wire_test::run_cases;

// Has all six members in written order and none of them null, so it serves unchanged as both input
// and expected output.
const std::string kError =
    R"({"code":"rate_limited","message":"slow down","requestId":"q","retryable":true,)"
    R"("retryAfterSeconds":30,"details":{"limit":5}})";

// details is required but may be any JSON value, null included: leaving it out is an error, while
// null is kept and written back. retryAfterSeconds is the opposite case, optional and written as
// null when absent. Scalars are not converted, so a quoted 5 is not an integer and a quoted true
// is not a boolean.
TEST(WireRemoteError, Table) {
  // Rows such as `{"retryable":"true"}` lack nearly every required member yet report the bad type,
  // because a value is checked when it is met and absences only at the end. When several members
  // are absent, the first in record order is named: message before details. With five array
  // elements the missing sixth is details, since the null in fifth place fills retryAfterSeconds.
  run_cases<RemoteError>(
      {
          {.label = "whole", .text = kError, .written = kError},
          {.label = "details null is a value",
           .text = R"({"code":"c","message":"m","requestId":"q","retryable":false,"details":null})",
           .written = R"({"code":"c","message":"m","requestId":"q","retryable":false,)"
                      R"("retryAfterSeconds":null,"details":null})"},
          {.label = "no details",
           .text = R"({"code":"c","message":"m","requestId":"q","retryable":false})",
           .error = "missing field `details`"},
          {.label = "retry after 2.5",
           .text = R"({"retryAfterSeconds":2.5})",
           .error = "invalid type: floating point `2.5`, expected i64"},
          {.label = "retry after quoted",
           .text = R"({"retryAfterSeconds":"5"})",
           .error = R"(invalid type: string "5", expected i64)"},
          {.label = "no retryable",
           .text = R"({"code":"c","message":"m","requestId":"q","details":[]})",
           .error = "missing field `retryable`"},
          {.label = "retryable quoted",
           .text = R"({"retryable":"true"})",
           .error = R"(invalid type: string "true", expected a boolean)"},
          {.label = "unknown members of any kind",
           .text =
               R"({"a":[],"code":"c","b":{"c":[1]},"message":"m","requestId":"q","retryable":false,)"
               R"("e":null,"details":"text","f":true})",
           .written = R"({"code":"c","message":"m","requestId":"q","retryable":false,)"
                      R"("retryAfterSeconds":null,"details":"text"})"},
          {.label = "neither message nor details",
           .text = R"({"code":"c","requestId":"q","retryable":false})",
           .error = "missing field `message`"},
          {.label = "five elements",
           .text = R"(["c","m","q",false,null])",
           .error = "invalid length 5, expected struct RemoteError with 6 elements"},
          {.label = "six elements, fifth null",
           .text = R"(["c","m","q",false,null,{"x":1}])",
           .written = R"({"code":"c","message":"m","requestId":"q","retryable":false,)"
                      R"("retryAfterSeconds":null,"details":{"x":1}})"},
          {.label = "seven elements",
           .text = R"(["c","m","q",false,null,null,1])",
           .error = "trailing characters"},
      },
      remote_error_from_json, nullptr);
}

// The envelope has the single member error. Others, like traceId, are skipped and do not come back
// on writing, and a failure inside the inner record comes through with its own message, not
// wrapped in the envelope's name.
TEST(WireRemoteError, Envelope) {
  const std::string envelope = R"({"error":)" + kError + "}";
  // The array form needs exactly one element. None gives length 0, and a second one is refused as
  // trailing characters even though the first was a complete error record.
  run_cases<ErrorEnvelope>(
      {
          {.label = "object",
           .text = R"({"traceId":"t","error":)" + kError + "}",
           .written = envelope},
          {.label = "one-element array", .text = "[" + kError + "]", .written = envelope},
          {.label = "empty array",
           .text = "[]",
           .error = "invalid length 0, expected struct ErrorEnvelope with 1 element"},
          {.label = "two elements", .text = "[" + kError + ",1]", .error = "trailing characters"},
          {.label = "no error", .text = R"({"err":{}})", .error = "missing field `error`"},
          {.label = "error twice",
           .text = R"({"error":)" + kError + R"(,"error":)" + kError + "}",
           .error = "duplicate field `error`"},
          {.label = "error inside",
           .text = R"({"error":{"code":1}})",
           .error = "invalid type: integer `1`, expected a string"},
      },
      error_envelope_from_json, nullptr);

  // A failed answer's body: the gate refuses the repeated member before any record is read.
  auto gate = json::decode_response<ErrorEnvelope>(R"({"error":)" + kError + R"(,"error":1})");
  ASSERT_FALSE(gate);
  // The second error is the number 1, which is not a valid error record either, yet the gate's
  // message is the one returned. Reading the repeated member directly, as in the table above, says
  // "duplicate field" instead.
  EXPECT_EQ(gate.error(), "malformed JSON: duplicate key");
}

}  // namespace
}  // namespace kestrom::contracts
