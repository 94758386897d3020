// The entry counts found before a value is read: exact for well-formed text, whatever strings,
// escapes and 64-byte block edges hold; and a value whose counts are wrong still reads right.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/entry_counts.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::contracts::json {
namespace {

std::vector<std::uint32_t> counts_of(const std::string& text, std::size_t begin = 0,
                                     std::size_t depth_limit = 128) {
  std::vector<std::uint32_t> counts;
  entry_counts_find(text, begin, depth_limit, counts);
  return counts;
}

TEST(EntryCounts, OneCountPerContainerInOpeningOrder) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> want;
  };
  // A string that fills a block up to `before` bytes ahead of a 64-byte edge, then `tail`.
  const auto at_edge = [](std::size_t before, const std::string& tail) {
    return "[\"" + std::string(64 - 2 - before, 'x') + tail;
  };
  const std::vector<Case> cases = {
      {"[]", {0}},
      {"{ \n\t }", {0}},
      {"[1]", {1}},
      {R"([1,[2,3],{"a":[],"b":{}},"x"])", {4, 2, 2, 0, 0}},
      {R"({"a,b":"[{,}]","c":["\"],"]})", {2, 1}},
      {R"(["\\",",",["\\\"",1]])", {3, 2}},
      // Escaped quotes and backslashes ending right at a block's edge, and just past it.
      {at_edge(1, "\\\",\",[1,2]]"), {2, 2}},
      {at_edge(2, "\\\\\",[1,2]]"), {2, 2}},
      {at_edge(1, "\\\\\",[1,2]]"), {2, 2}},
      {at_edge(0, "\\\",\",[1,2]]"), {2, 2}},
      {std::string(200, ' ') + "x", {}},
      // Whatever follows the value is not looked at.
      {"[1,2] [3,4,5]", {2}},
      // Text that is not well formed gets counts all the same; they are only hints.
      {"[,,,]", {4}},
      {"[1,2", {2}},
      {"]", {}},
  };
  for (const Case& c : cases) {
    const std::size_t begin = c.text.find_first_of("[{]");
    EXPECT_EQ(counts_of(c.text, begin == std::string::npos ? 0 : begin), c.want) << c.text;
  }
  // Deeper than the limit (text the reading refuses): the counting stops there.
  EXPECT_EQ(counts_of("[[[1,2],3],4]", 0, 2), (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(counts_of(R"(x{"a":[1,2]})", 1), (std::vector<std::uint32_t>{1, 2}));
}

TEST(EntryCounts, ValuesReadTheSameWhateverTheirCounts) {
  // Long values whose strings hold brackets and commas at every place of a block, read whole
  // and as a member among record fields.
  Value::Array items;
  for (int i = 0; i < 300; ++i) {
    Value item = Value::object();
    item.set("text", Value::string(std::string(static_cast<std::size_t>(i % 70), '\\') + "\",[{" +
                                   std::string(static_cast<std::size_t>(i % 13), ',')));
    item.set("list", Value::array({Value::integer(i), Value::array(), Value::object()}));
    items.push_back(std::move(item));
  }
  const Value original = Value::array(std::move(items));
  const std::string text = to_json(original);
  auto read = value_from_json(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, original);
  EXPECT_EQ(to_json(*read), text);
  // A missing closing: the same message at the same place as ever.
  const auto broken = value_from_json(text.substr(0, text.size() - 1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(),
            "EOF while parsing a list at line 1 column " + std::to_string(text.size() - 1));
}

}  // namespace
}  // namespace kestrom::contracts::json
