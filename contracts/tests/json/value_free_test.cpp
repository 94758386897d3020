// Freeing trees whose entries and strings lie in the blocks of several readings: every block goes
// exactly when its last holder does, whatever the order and the thread (the sanitizers' build
// sees a block freed early or never).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::contracts::json {
namespace {

Value records(const std::string& tag, int count) {
  Value::Array out;
  for (int i = 0; i < count; ++i) {
    Value record = Value::object();
    record.set("summary",
               Value::string(tag + " record " + std::to_string(i) + " with a long text"));
    record.set("agentAvailability",
               Value::array({Value::string(tag + " a string longer than fifteen"), Value()}));
    out.push_back(std::move(record));
  }
  return Value::array(std::move(out));
}

TEST(ValueFree, TreesMixingReadingsFreeEachBlockWithItsLastHolder) {
  const Value want_a = records("first", 2000);
  const Value want_b = records("second", 2000);
  auto a = std::make_unique<Value>(*value_from_json(to_json(want_a)));
  auto b = std::make_unique<Value>(*value_from_json(to_json(want_b)));
  // Entries of both readings in turns, moved into a tree of the heap's, and a few of each
  // copied or moved to another thread.
  Value::Array mixed;
  for (std::size_t i = 0; i < 2000; i += 2) {
    mixed.push_back(std::move(a->as_array()[i]));
    mixed.push_back(std::move(b->as_array()[i]));
  }
  std::vector<Value> elsewhere_values{a->as_array()[1], b->as_array()[1],
                                      std::move(*a->as_array()[3].find("summary"))};
  std::thread elsewhere([values = std::move(elsewhere_values), &want_a, &want_b]() mutable {
    EXPECT_EQ(values[0], want_a.as_array()[1]);
    EXPECT_EQ(values[1], want_b.as_array()[1]);
    EXPECT_EQ(values[2], *want_a.as_array()[3].find("summary"));
    values.clear();
  });
  const Value kept_string = *mixed[10].find("summary");
  a.reset();
  {
    Value tree = Value::array(std::move(mixed));
    EXPECT_EQ(tree.as_array()[1], want_b.as_array()[0]);
  }
  elsewhere.join();
  EXPECT_EQ(kept_string, *want_a.as_array()[10].find("summary"));
  EXPECT_EQ(b->as_array()[1999], want_b.as_array()[1999]);
  b.reset();
  EXPECT_EQ(kept_string.as_string(), "first record 10 with a long text");
}

}  // namespace
}  // namespace kestrom::contracts::json
