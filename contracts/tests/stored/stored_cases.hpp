// Table runner of the stored record tests.
//
// A case is a JSON text and what reading it must give: on success the record's compact written
// form (which also pins every default), on failure the text reader's whole display text, message
// and place. Each case also goes through the value reader, whose message is the same without the
// place unless the case says otherwise. Each success is written, read back and compared.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::contracts::stored_test {

struct Case {
  std::string label;
  std::string text;
  // The compact text the record read from `text` writes; empty when the read must fail.
  std::string written = {};
  // The text reader's display text ("... at line 1 column 7"); empty when the read must succeed.
  std::string error = {};
  // The value reader's message where it is not the error without its place.
  std::optional<std::string> value_error = {};
  // Repeated members and exact texts cannot reach the value reader.
  bool text_only = false;
};

template <typename T>
using TextReader = Result<T, json::ReadError> (*)(std::string_view);
template <typename T>
using ValueReader = Result<T, json::ReadError> (*)(const json::Value&);

inline std::string without_place(const std::string& display) {
  const auto at = display.rfind(" at line ");
  return at == std::string::npos ? display : display.substr(0, at);
}

template <typename T>
void expect_written(const Case& c, const T& got) {
  const std::string written = json::to_json(got);
  EXPECT_EQ(written, c.written);
  auto back = json::from_json<T>(written);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(*back == got) << "written form does not read back equal: " << written;
}

template <typename T>
void run_cases(const std::vector<Case>& cases, TextReader<T> text, ValueReader<T> value) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      SCOPED_TRACE("text reader");
      auto got = text(c.text);
      if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value()) << "read " << json::to_json(*got);
        EXPECT_EQ(got.error().display(), c.error);
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().display();
        expect_written(c, *got);
      }
    }
    if (value == nullptr || c.text_only) continue;
    SCOPED_TRACE("value reader");
    auto parsed = json::value_from_json(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
    auto got = value(*parsed);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << "read " << json::to_json(*got);
      EXPECT_EQ(got.error().message, c.value_error.value_or(without_place(c.error)));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      expect_written(c, *got);
    }
  }
}

// Fixed texts shared by many tables.
inline constexpr std::string_view kUuidA = "6f1c2d3e-4a5b-4c6d-8e7f-00112233aaaa";
inline constexpr std::string_view kUuidB = "6f1c2d3e-4a5b-4c6d-8e7f-00112233bbbb";
inline constexpr std::string_view kUuidC = "6f1c2d3e-4a5b-4c6d-8e7f-00112233cccc";
inline constexpr std::string_view kUuidD = "6f1c2d3e-4a5b-4c6d-8e7f-00112233dddd";
inline const std::string kHashA(64, 'a');
inline const std::string kHashB(64, 'b');
inline const std::string kProvenanceNone =
    R"({"sourceUrl":null,"author":null,"license":null,"upstreamRevision":null,)"
    R"("copiedFromSkillId":null})";
inline const std::string kMetadataIn = R"({"displayName":"D","description":"d","provenance":{}})";
inline const std::string kMetadataOut =
    R"({"displayName":"D","description":"d","provenance":)" + kProvenanceNone + "}";

}  // namespace kestrom::contracts::stored_test
