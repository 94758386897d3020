// The table runner of the record tests (wire records and stored records).
//
// A case is a JSON text and what reading it must give: on success the record's compact written
// form (which also pins every default), on failure the text reader's refusal, compared as its
// message alone or as its whole display text with the place, whichever the table says. Each case
// also goes through the value reader, whose message is the error without its place unless the
// case says otherwise. Each success is written, read back and compared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::contracts::record_test {

struct Case {
  std::string label;
  std::string text;
  // The compact text the record read from `text` writes; empty when the read must fail.
  std::string written = {};
  // The text reader's refusal; empty when the read must succeed.
  std::string error = {};
  // The value reader's message where it is not the error without its place (a too-long array).
  std::optional<std::string> value_error = {};
  // Repeated members and exact texts cannot reach the value reader: a parsed object holds each
  // name once.
  bool text_only = false;
};

// What a case's `error` holds of the text reader's refusal.
enum class TextError : std::uint8_t {
  Message,  // the message alone
  Display,  // the display text: the message and " at line L column C"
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

// Runs every case through the text reader and (unless null) the value reader.
template <typename T>
void run_cases(const std::vector<Case>& cases, TextReader<T> text, ValueReader<T> value,
               TextError form) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (text != nullptr) {
      SCOPED_TRACE("text reader");
      auto got = text(c.text);
      if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value()) << "read " << json::to_json(*got);
        EXPECT_EQ(form == TextError::Display ? got.error().display() : got.error().message,
                  c.error);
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

}  // namespace kestrom::contracts::record_test
