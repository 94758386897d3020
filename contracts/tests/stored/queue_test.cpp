/*
 * Checks that queued operations, stored responses, upload renewals and review blocks keep their
 * exact stored form. Most tests hand run_cases a table together with two readers, one for JSON
 * text and one for a parsed JSON value; a row pairs an input with the text expected back or with
 * the expected error. Outputs and errors are spelled out whole, so key order, nulls, left-out keys
 * and error columns all count as part of the format. The Base64 tests cover the encoding that a
 * response body depends on. The tests share nothing but constant strings, so none relies on
 * another having run.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

#include "kestrom/contracts/base64.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::Case;
using stored_test::kMetadataIn;
using stored_test::kMetadataOut;
using stored_test::run_cases;

// Five keys that are written as null when they hold nothing, in their written order between "base"
// and "keys". The trailing comma lets the run be spliced straight in front of "keys".
const std::string kNulls =
    R"("metadata":null,"bundleHash":null,"uploadID":null,"revisionID":null,"referenceID":null,)";

// Optional keys fall into two groups. Some come back as null or a default when not given, while
// "ackSequence", "automatic" and "supersedes" are left out when they hold null, false or an empty
// list. Moving a key from one group to the other changes the stored text.
TEST(StoredPendingOperation, Table) {
  const std::string least = R"({"id":"o","kind":"delete","base":{"version":2},"keys":["k"]})";
  // "uncertain" is written even when false and "step" even when 0, unlike "automatic", which
  // disappears when false.
  const std::string least_out =
      R"({"id":"o","skillID":null,"kind":"delete","base":{"version":2,"revisionId":null},)" +
      kNulls + R"("keys":["k"],"step":0,"uncertain":false,"blocked":null})";
  const std::string conflict =
      R"({"conflictId":"c","candidateRevisionId":"r","candidateHash":"h1","baseHash":"h0"})";
  // The keys already stand in written order and each optional one is set, so one string serves as
  // both input and expected output. "ackSequence" is a string, "9", not a number.
  const std::string full =
      R"({"id":"o","skillID":"s","kind":"ack","base":{"version":2,"revisionId":"r"},"metadata":)" +
      kMetadataOut +
      R"(,"bundleHash":"b","uploadID":"u","revisionID":"v","referenceID":"f","ackSequence":"9",)"
      R"("keys":["k1","k2"],"step":1,"uncertain":true,"blocked":"x","automatic":true,)"
      R"("supersedes":[)" +
      conflict + "]}";
  // Most error rows give just the key under test. {"step":-1} also lacks "id", yet the bad value
  // is what gets reported, because values are checked as they are read and missing keys only at
  // the closing brace. Columns count from 1 and point at the last character read: in
  // {"kind":"Content"} the value fills columns 9 to 17, so the error is at 17, while the missing
  // "keys" is reported at 47, the outer brace.
  run_cases<PendingOperation>(
      {
          {.label = "required keys only", .text = least, .written = least_out},
          {.label = "every key", .text = full, .written = full},
          {.label = "left-out keys given empty",
           .text = R"({"id":"o","kind":"delete","base":{"version":2},"keys":["k"],)"
                   R"("ackSequence":null,"automatic":false,"supersedes":[]})",
           .written = least_out},
          {.label = "metadata read in",
           .text = R"({"id":"o","kind":"metadata","base":{"version":2},"keys":[],"metadata":)" +
                   kMetadataIn + "}",
           .written = R"({"id":"o","skillID":null,"kind":"metadata","base":{"version":2,)"
                      R"("revisionId":null},"metadata":)" +
                      kMetadataOut +
                      R"(,"bundleHash":null,"uploadID":null,"revisionID":null,"referenceID":null,)"
                      R"("keys":[],"step":0,"uncertain":false,"blocked":null})"},
          {.label = "kind with a capital",
           .text = R"({"kind":"Content"})",
           .error = "unknown variant `Content`, expected one of `content`, `metadata`, `delete`, "
                    "`restore`, `resolve`, `discard`, `ack` at line 1 column 17"},
          {.label = "no keys",
           .text = R"({"id":"o","kind":"delete","base":{"version":2}})",
           .error = "missing field `keys` at line 1 column 47"},
          {.label = "step negative",
           .text = R"({"step":-1})",
           .error = "invalid value: integer `-1`, expected u64 at line 1 column 10"},
          {.label = "step with a fraction",
           .text = R"({"step":1.5})",
           .error = "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
          {.label = "supersedes null",
           .text = R"({"supersedes":null})",
           .error = "invalid type: null, expected a sequence at line 1 column 18"},
          {.label = "automatic null",
           .text = R"({"automatic":null})",
           .error = "invalid type: null, expected a boolean at line 1 column 17"},
      },
      pending_operation_from_json, pending_operation_from_value);
}

// The JSON-value form keeps the omission rules and holds its keys sorted.
TEST(StoredPendingOperation, ValueForm) {
  // "automatic" is given as false on purpose, to show that the value form drops it too.
  auto read = pending_operation_from_json(
      R"({"id":"o","kind":"delete","base":{"version":2},"keys":["k"],"automatic":false})");
  ASSERT_TRUE(read) << read.error().display();
  // Sorting reaches nested objects as well: "revisionId" precedes "version" here, while the direct
  // form writes "version" first.
  EXPECT_EQ(json::to_json(json::to_value(*read)),
            R"({"base":{"revisionId":null,"version":2},"blocked":null,"bundleHash":null,)"
            R"("id":"o","keys":["k"],"kind":"delete","metadata":null,"referenceID":null,)"
            R"("revisionID":null,"skillID":null,"step":0,"uncertain":false,"uploadID":null})");
}

// The base of a new skill's first change.
TEST(StoredPendingOperation, FirstChangeBase) {
  // Nothing is set here, so version 0 and the null revision come from the type's own defaults.
  EXPECT_EQ(json::to_json(Base{}), R"({"version":0,"revisionId":null})");
}

TEST(StoredOperationKind, Texts) {
  EXPECT_EQ(operation_kind_text(OperationKind::Discard), "discard");
  EXPECT_EQ(operation_kind_from_text("ack"), OperationKind::Ack);
  // Case must match exactly. No kind comes back, in line with the table's refusal of "Content".
  EXPECT_EQ(operation_kind_from_text("Ack"), std::nullopt);
}

TEST(StoredResponse, Table) {
  // Status covers the whole of u16: 0 and 65535 pass, 65536 does not. The array form gives status
  // first, then body. In "QR==" the R is 17, binary 010001; one byte uses only the top two of
  // those bits, so the stray low 1 would make a second spelling of "QQ==". The \n sits in a raw
  // literal, so it is a two-character JSON escape, which puts the closing quote at column 29.
  run_cases<StoredResponse>(
      {
          {.label = "one byte",
           .text = R"({"status":200,"body":"QQ=="})",
           .written = R"({"status":200,"body":"QQ=="})"},
          {.label = "empty body, status 0",
           .text = R"({"status":0,"body":""})",
           .written = R"({"status":0,"body":""})"},
          {.label = "array form",
           .text = R"([65535,"QUJD"])",
           .written = R"({"status":65535,"body":"QUJD"})"},
          {.label = "padding missing",
           .text = R"({"status":200,"body":"QQ"})",
           .error = "invalid value: string, expected canonical padded Base64 at line 1 column 25"},
          {.label = "unused bits set",
           .text = R"({"status":200,"body":"QR=="})",
           .error = "invalid value: string, expected canonical padded Base64 at line 1 column 27"},
          {.label = "line break inside",
           .text = R"({"status":200,"body":"QU\nJD"})",
           .error = "invalid value: string, expected canonical padded Base64 at line 1 column 29"},
          {.label = "status past u16",
           .text = R"({"status":65536,"body":""})",
           .error = "invalid value: integer `65536`, expected u16 at line 1 column 15"},
          {.label = "no body",
           .text = R"({"status":1})",
           .error = "missing field `body` at line 1 column 12"},
      },
      stored_response_from_json, stored_response_from_value);
  auto one = stored_response_from_json(R"({"status":200,"body":"QQ=="})");
  ASSERT_TRUE(one);
  // The body holds decoded bytes, not the Base64 text. "A" is 01000001, split into 010000 and 01
  // plus four zero bits, which is Q twice.
  EXPECT_EQ(one->body.bytes, "A");
}

TEST(StoredBase64, CanonicalOnly) {
  for (std::string_view bytes : {"", "A", "AB", "ABC", "\xff\x00\x10"}) {
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(base64_decode_canonical(text), std::string(bytes)) << text;
  }
  EXPECT_EQ(base64_encode("A"), "QQ==");
  // Each text breaks one rule: no padding, half the padding, unused bits set, a lone symbol, a
  // line break after, a space before, a surplus padding group, and a symbol of the URL alphabet.
  for (std::string_view bad :
       {"QQ", "QQ=", "QR==", "Q===", "QUJD\n", " QUJD", "QUJD====", "QU-D"}) {
    EXPECT_EQ(base64_decode_canonical(bad), std::nullopt) << bad;
  }
}

// The table decoder accepts exactly what libsodium's strict decoder accepts, with the same
// bytes, and refuses the bytes above 127 that libsodium takes for symbols: valid encodings of
// every length remainder, and each of them with one symbol replaced by a byte of every class
// (symbols, '=', spaces, bytes above 127).
TEST(StoredBase64, AgreesWithLibsodium) {
  const auto sodium_decode = [](std::string_view text) -> std::optional<std::string> {
    // Four symbols give at most three bytes, and the extra 3 keeps the buffer from being empty
    // when the text is.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // The first null means no characters are skipped, so spaces and line breaks fail. The last
    // one, in place of an end pointer, makes the call fail unless the whole text is consumed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
      return std::nullopt;
    }
    out.resize(length);
    return out;
  };
  // The standard fixes this generator's sequence, so a fixed seed gives the same bytes on each run
  // and a failure can be repeated.
  std::mt19937 random(63);
  // A, Q, g and w stand for 0, 16, 32 and 48, whose low four bits are zero, so they stay valid as
  // the last symbol before "==". The 0 stands for 52, binary 110100, which is valid before a
  // single "=" but not before "==". The set thus reaches both outcomes of the unused-bits rule.
  const std::string replacements = "AQgw/+09=\n \x80\xff-_";
  // Sizes 0 to 39 meet each remainder modulo 3 many times, and so each padding length. At size 0
  // the text is empty, the position loop does not run, and just the check after it remains.
  for (std::size_t size = 0; size < 40; ++size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string text = base64_encode(bytes);
    // Stops the test on failure, since the replacements below make sense only when starting from a
    // valid text.
    ASSERT_EQ(base64_decode_canonical(text), std::string(bytes)) << text;
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (char replacement : replacements) {
        std::string changed = text;
        changed[at] = replacement;
        // libsodium takes some bytes above 127 for symbols; nothing outside the alphabet is one.
        const bool outside_ascii = static_cast<unsigned char>(replacement) > 127;
        // For a byte above 127 the expected answer is fixed as a refusal and libsodium is not
        // asked. PrintToString escapes unprintable bytes in the failure message.
        EXPECT_EQ(base64_decode_canonical(changed),
                  outside_ascii ? std::nullopt : sodium_decode(changed))
            << testing::PrintToString(changed);
      }
    }
    // An added padding group keeps the length a multiple of four, so a length check alone would
    // not catch it.
    EXPECT_EQ(base64_decode_canonical(text + "===="), std::nullopt);
  }
}

const std::string kRenewalsMismatch =
    "data did not match any variant of untagged enum StoredUploadRenewals";

TEST(StoredUploadRenewals, Table) {
  // Two shapes are read: a bare u32 count, taken as lastAt 0, or an object with both keys. Writing
  // uses the object for both, so 2 does not come back as 2. The count cannot be negative but
  // lastAt can. One message covers each mismatch and gives no cause; its column is the end of the
  // whole value, so {"count":1} fails at 11, its closing brace. 1e2 is refused although it equals
  // 100.
  run_cases<UploadRenewal>(
      {
          {.label = "bare count", .text = "2", .written = R"({"count":2,"lastAt":0})"},
          {.label = "largest bare count",
           .text = "4294967295",
           .written = R"({"count":4294967295,"lastAt":0})"},
          {.label = "object with a third key",
           .text = R"({"count":3,"lastAt":-5,"x":[1]})",
           .written = R"({"count":3,"lastAt":-5})"},
          {.label = "negative", .text = "-1", .error = kRenewalsMismatch + " at line 1 column 2"},
          {.label = "past u32",
           .text = "4294967296",
           .error = kRenewalsMismatch + " at line 1 column 10"},
          {.label = "fraction", .text = "1.5", .error = kRenewalsMismatch + " at line 1 column 3"},
          {.label = "exponent", .text = "1e2", .error = kRenewalsMismatch + " at line 1 column 3"},
          {.label = "text", .text = R"("2")", .error = kRenewalsMismatch + " at line 1 column 3"},
          {.label = "null", .text = "null", .error = kRenewalsMismatch + " at line 1 column 4"},
          {.label = "array", .text = "[1,2]", .error = kRenewalsMismatch + " at line 1 column 5"},
          {.label = "count alone",
           .text = R"({"count":1})",
           .error = kRenewalsMismatch + " at line 1 column 11"},
          {.label = "count given twice",
           .text = R"({"count":1,"count":1,"lastAt":0})",
           .error = kRenewalsMismatch + " at line 1 column 32",
           .text_only = true},
      },
      [](std::string_view text) { return stored_upload_renewals_from_json(text); },
      [](const json::Value& value) { return stored_upload_renewals_from_value(value); });
}

// Inside a map the mismatch is placed where the map's reading ends, as other unplaced errors.
TEST(StoredUploadRenewals, InsideTheMap) {
  using Renewals = std::map<std::string, StoredUploadRenewals>;
  // Mixes both shapes, with the keys out of order; the output has them in key order and in the
  // object shape.
  auto read = json::from_json<Renewals>(R"({"b":2,"a":{"count":1,"lastAt":7}})");
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(json::to_json(*read), R"({"a":{"count":1,"lastAt":7},"b":{"count":2,"lastAt":0}})");
  // The number ends at column 8 and the blank after it is column 9. The error is expected at 9,
  // just before the comma.
  auto bad = json::from_json<Renewals>(R"({"a":1.5 , "b":2})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), kRenewalsMismatch + " at line 1 column 9");
  EXPECT_EQ(upload_renewal_to_json({.count = 3, .last_at = 9}), R"({"count":3,"lastAt":9})");
}

TEST(StoredReviewBlock, OpenOnlyWhileUncertainWithoutOutcome) {
  struct Row {
    ReviewBlockFacts facts;
    bool open;
  };
  // The first two rows are the reasons that open a block. The other three each change one fact of
  // the first row: an outcome exists, the operation is not uncertain, or the reason differs. The
  // last reason also ends in "_requires_review", so matching by that ending would be wrong.
  const Row rows[] = {
      {{.has_outcome = false,
        .uncertain = true,
        .blocked = "conflict_verification_requires_review"},
       true},
      {{.has_outcome = false, .uncertain = true, .blocked = "operation_receipt_requires_review"},
       true},
      {{.has_outcome = true, .uncertain = true, .blocked = "conflict_verification_requires_review"},
       false},
      {{.has_outcome = false,
        .uncertain = false,
        .blocked = "conflict_verification_requires_review"},
       false},
      {{.has_outcome = false, .uncertain = true, .blocked = "ambiguous_operation_requires_review"},
       false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_open_review_block(row.facts), row.open) << row.facts.blocked;
  }
}

}  // namespace
}  // namespace kestrom::contracts
