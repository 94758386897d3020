// The reading of a whole text by its structural index: it reads every well-formed text to the
// value the byte-by-byte reading gives (spans and number texts included), whatever 64-byte
// block edges cut through, and accepts no text that reading refuses.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "utf8_cases.hpp"

namespace kestrom::contracts::json {
namespace {

struct Reading {
  bool read = false;
  Value value;
};

Reading read_byte_by_byte(const std::string& text) {
  Reader r(text);
  Reading out;
  out.read = r.read_value(out.value) && r.end_document();
  return out;
}

Reading read_indexed(const std::string& text) {
  Reading out;
  out.read = Reader(text).read_document_indexed(out.value);
  return out;
}

// The same kinds, texts and spans all through.
void expect_same_tree(const Value& a, const Value& b, const std::string& text) {
  ASSERT_EQ(a.kind(), b.kind()) << text;
  EXPECT_EQ(a.span().begin, b.span().begin) << text;
  EXPECT_EQ(a.span().end, b.span().end) << text;
  switch (a.kind()) {
    case Value::Kind::Array:
      ASSERT_EQ(a.as_array().size(), b.as_array().size()) << text;
      for (std::size_t i = 0; i < a.as_array().size(); ++i) {
        expect_same_tree(a.as_array()[i], b.as_array()[i], text);
      }
      break;
    case Value::Kind::Object:
      ASSERT_EQ(a.as_object().size(), b.as_object().size()) << text;
      for (std::size_t i = 0; i < a.as_object().size(); ++i) {
        EXPECT_EQ(a.as_object()[i].name, b.as_object()[i].name) << text;
        expect_same_tree(a.as_object()[i].value, b.as_object()[i].value, text);
      }
      break;
    default:
      EXPECT_EQ(a, b) << text;
  }
}

// A string that fills a block up to `before` bytes ahead of a 64-byte edge, then `tail`.
std::string at_edge(std::size_t before, const std::string& tail) {
  return "[\"" + std::string(64 - 2 - before, 'x') + tail;
}

TEST(IndexedReading, ReadsWellFormedTextsAsTheByteByByteReading) {
  std::vector<std::string> texts = {
      "0",
      " \n\t\r[ ] ",
      "{ }",
      R"("text")",
      R"([1,-0,0.5,-12.75e+3,1E-2,18446744073709551615,18446744073709551616,-9223372036854775809])",
      R"({"a":[true,false,null],"b":{"c":{}},"d":"a string longer than fifteen bytes"})",
      R"({ "a" : 1 , "b" :[ 2 , 3 ] , "c" : "x" })",
      // Escapes in values and names, surrogate pairs, and UTF-8 of every length.
      R"(["\"\\\/\b\f\n\r\t","\u00e9\u4e2d\ud83d\ude00","caf\u00e9 and more text"])",
      R"({"na\"me":1,"\u0041":2,"tab\t":3})",
      "[\"caf\xC3\xA9\",\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"]",
      // A repeated name keeps its first place and its last value.
      R"({"a":1,"b":2,"a":3})",
      R"({"agentAvailability":{"claude":{"state":"on","reason":null}},"agentAvailability":[]})",
      // A name repeated through an escape, either way round.
      R"({"\u0061":1,"b":2,"a":3})",
      R"({"a":1,"b":2,"\u0061":3,"b":4})",
      // Escapes, quotes and UTF-8 right at a block's edge and just past it.
      at_edge(1, "\\\",\",[1,2]]"),
      at_edge(2, "\\\\\",[1,2]]"),
      at_edge(1, "\\\\\",[1,2]]"),
      at_edge(0, "\\\",\",[1,2]]"),
      at_edge(1, "\xC3\xA9\",1]"),
      at_edge(2, "\xF0\x9F\x98\x80\",1]"),
      at_edge(3, "\\u00e9\",1]"),
      std::string(63, ' ') + "12345" + std::string(70, ' '),
      std::string(127, '[') + std::string(127, ']'),
  };
  // Records over many blocks.
  std::string records = "[";
  for (int i = 0; i < 200; ++i) {
    if (i > 0) records += ",";
    records += R"({"id":")" + std::to_string(i) +
               R"(","summary":"from \"git log\" at C:\\tools",)" + R"("scopes":["user"],"size":)" +
               std::to_string(i * 37) + "}";
  }
  texts.push_back(records + "]");
  // Texts with a position in nearly every byte, past the room the index makes for a text at
  // first, each after one that gave it less.
  std::string digits = "[0";
  std::string empties = "[[]";
  for (int i = 0; i < 40000; ++i) {
    digits += ",0";
    empties += ",[]";
  }
  texts.push_back(digits + "]");
  texts.push_back(empties + "]");
  // Names repeated among an object's first 24, past them, and across them.
  for (const auto& [members, first, again] : {std::tuple{30, 3, 20}, {30, 26, 28}, {30, 5, 29}}) {
    std::string object = "{";
    for (int i = 0; i < members; ++i) {
      const int name = i == again ? first : i;
      object += "\"k" + std::to_string(name) + "\":" + std::to_string(i) + ",";
    }
    object.back() = '}';
    texts.push_back(object);
    // The repeat keeps its first place and takes the later value, in either reading.
    for (const Reading& reading : {read_byte_by_byte(object), read_indexed(object)}) {
      ASSERT_TRUE(reading.read) << object;
      ASSERT_EQ(reading.value.as_object().size(), static_cast<std::size_t>(members - 1)) << object;
      EXPECT_EQ(reading.value.as_object()[first].value.number(), std::to_string(again)) << object;
    }
  }
  for (const std::string& text : texts) {
    const Reading exact = read_byte_by_byte(text);
    ASSERT_TRUE(exact.read) << text;
    const Reading indexed = read_indexed(text);
    ASSERT_TRUE(indexed.read) << text;
    expect_same_tree(indexed.value, exact.value, text);
    const auto read = value_from_json(text);
    ASSERT_TRUE(read) << text;
    expect_same_tree(*read, exact.value, text);
  }
}

TEST(IndexedReading, EachReadingTakesExactlyTheWellFormedUtf8Cases) {
  for (const auto& c : kestrom::testing::kUtf8Cases) {
    // Alone, and across a 64-byte block edge.
    for (const std::string& text :
         {"[\"" + std::string(c.bytes) + "\"]", at_edge(1, std::string(c.bytes) + "\"]")}) {
      EXPECT_EQ(read_byte_by_byte(text).read, c.well_formed) << c.what;
      EXPECT_EQ(read_indexed(text).read, c.well_formed) << c.what;
      EXPECT_EQ(value_from_json(text).has_value(), c.well_formed) << c.what;
    }
  }
}

TEST(IndexedReading, AcceptsNothingTheByteByByteReadingRefuses) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "[1,]",
      "[,1]",
      "{,}",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":})",
      R"({1:2})",
      "[1 2]",
      "[1\"a\"]",
      "[1x]",
      "[01]",
      "[-]",
      "[1.]",
      "[1.5.3]",
      "[1e400]",
      "[nul]",
      "[nullx]",
      "[truefalse]",
      "[\"a\tb\"]",
      "[\"a\x01\"]",
      "[\"\\x\"]",
      "[\"\\u12g4\"]",
      "[\"\\ud800\"]",
      "[\"\\udc00\"]",
      "[\"\\ud83d\\u0041\"]",
      "[\"\xC3\x28\"]",
      "[\"\xE0\x80\xAF\"]",
      "[\xC3\xA9]",
      "[\\\"a\"]",
      "[\"open",
      "[1,2",
      "{\"a\":1",
      "[1]]",
      "[1] 2",
      "[1] [2]",
      "]",
      std::string("[\0]", 3),
      at_edge(1, "\\"),
      std::string(128, '[') + std::string(128, ']'),
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(read_byte_by_byte(text).read) << text;
    Value untouched = Value::string("kept");
    EXPECT_FALSE(Reader(text).read_document_indexed(untouched)) << text;
    EXPECT_EQ(untouched, Value::string("kept")) << text;
  }
  // The refusal keeps its message and place.
  const auto refused = value_from_json(R"({"a":[1,2,]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "trailing comma at line 1 column 11");
}

}  // namespace
}  // namespace kestrom::contracts::json
