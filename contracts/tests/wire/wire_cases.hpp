// Table runner shared by the wire record tests.
//
// A case is a JSON text and what reading it must give: on success the record's compact written
// form (which also pins every default), on failure the reader's message without its place. Each
// successful case is also written and read back, and must come back equal.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::contracts::wire_test {

struct Case {
  std::string label;
  std::string text;
  // The compact text the record read from `text` writes; empty when the read must fail.
  std::string written = {};
  // The message of the refusal; empty when the read must succeed.
  std::string error = {};
  // The value reader's message where it differs from the text reader's (a too-long array).
  std::optional<std::string> value_error = {};
  // A repeated member cannot reach the value reader: a parsed object holds each name once.
  bool text_only = false;
};

template <typename T>
using TextReader = Result<T, json::ReadError> (*)(std::string_view);
template <typename T>
using ValueReader = Result<T, json::ReadError> (*)(const json::Value&);

template <typename T>
void expect_outcome(const Case& c, const Result<T, json::ReadError>& got, const std::string& error,
                    std::string_view road) {
  SCOPED_TRACE(std::string(road));
  if (!error.empty()) {
    ASSERT_FALSE(got.has_value()) << "read " << json::to_json(*got);
    EXPECT_EQ(got.error().message, error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().display();
  const std::string written = json::to_json(*got);
  EXPECT_EQ(written, c.written);
  auto back = json::from_json<T>(written);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(*back == *got) << "written form does not read back equal: " << written;
}

// Runs every case through the text reader and (unless null) the value reader.
template <typename T>
void run_cases(const std::vector<Case>& cases, TextReader<T> text, ValueReader<T> value) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (text != nullptr) expect_outcome<T>(c, text(c.text), c.error, "text reader");
    if (value != nullptr && !c.text_only) {
      auto parsed = json::value_from_json(c.text);
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      expect_outcome<T>(c, value(*parsed), c.value_error.value_or(c.error), "value reader");
    }
  }
}

// Texts shared by many tables.
inline const std::string kProvenanceNone =
    R"({"sourceUrl":null,"author":null,"license":null,"upstreamRevision":null,)"
    R"("copiedFromSkillId":null})";
inline const std::string kMetadataIn =
    R"({"displayName":"Lint","description":"d","provenance":{}})";
inline const std::string kMetadataOut =
    R"({"displayName":"Lint","description":"d","provenance":)" + kProvenanceNone + "}";

}  // namespace kestrom::contracts::wire_test
