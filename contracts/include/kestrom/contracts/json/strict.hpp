// The strict gate that every hosted-service answer passes before any record is read from it.
//
//   if (auto ok = response_json_check(body); !ok) return fail(ok.error());   // message as is
//   auto record = from_json<Revision>(body);   // or decode_response<Revision>(body) for both
//
// The gate accepts at most 6,291,456 bytes of UTF-8 holding exactly one value of a narrow
// dialect (integers only, no duplicate member names, at most 33 levels) followed by whitespace
// only. It builds nothing; its only allocations are the decoded texts of escaped strings and
// the member-name sets of large objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/error.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/texts.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::contracts::json {

// The largest hosted answer accepted, in bytes (6 MiB).
inline constexpr std::size_t kMaxResponseBytes = 6'291'456;
// The deepest level a value may start at (the body itself is level 0).
inline constexpr std::size_t kStrictMaxDepth = 32;

// Why the strict reader refused a text.
enum class StrictJsonError : std::uint8_t {
  MissingValue,
  NestingTooDeep,
  UnexpectedToken,
  DuplicateKey,
  UnsupportedLiteral,
  UnterminatedString,
  String,
};

// The kind's fixed text ("missing value").
std::string_view strict_json_error_text(StrictJsonError e);
// The message callers receive: "malformed JSON: " and the kind's text.
std::string strict_json_error_message(StrictJsonError e);

// The input and the position (a byte index) the next read starts at.
struct StrictCursor {
  std::string_view bytes;
  std::size_t position = 0;
};

// Validates one value at the cursor (leading whitespace skipped) at `depth`, leaving the cursor
// just after it. Errors are the "malformed JSON: ..." messages.
Result<void, std::string> strict_json_validate(StrictCursor& cursor, std::size_t depth);
// Skips whitespace, requires a string and returns its decoded text.
Result<std::string, std::string> strict_json_read_string(StrictCursor& cursor);
// The gate of every hosted answer: bounded UTF-8, one strict value, then whitespace only.
Result<void, std::string> response_json_check(std::string_view body);

// The size and UTF-8 test of the gate alone.
bool is_valid_utf8(std::string_view bytes);

// A hosted answer read into a record: the gate's message unchanged when the gate refuses it,
// else "response shape: " followed by the reader's error.
template <typename T>
Result<T, std::string> decode_response(std::string_view body) {
  KESTROM_TRY(response_json_check(body));
  return from_json<T>(body).transform_error(
      [](const ReadError& e) { return json_texts::response_shape(e.display()); });
}

}  // namespace kestrom::contracts::json
