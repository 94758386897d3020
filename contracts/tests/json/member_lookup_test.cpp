// Member lookup finds exactly the members an object holds, whatever their order and however the
// object came to be: read (small and large texts take different readers), built with `set`, or
// changed through its members afterwards (which may break the order lookups rely on).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"

namespace kestrom::contracts::json {
namespace {

std::string name_of(int i) { return "m" + std::to_string(1000 + i); }

// Every name it holds is found with its value, and names around them are not.
void expect_lookups(const Value& object, const std::vector<std::string>& names,
                    const std::string& what) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Value* found = object.find(names[i]);
    ASSERT_NE(found, nullptr) << what << ": " << names[i];
    EXPECT_EQ(found->as_string(), "v" + names[i]) << what;
  }
  for (const std::string absent : {"", "m", "m0999", "m9", "zz", "m1000x"}) {
    EXPECT_EQ(object.find(absent), nullptr) << what << ": " << absent;
  }
}

Value built_with_set(const std::vector<std::string>& names) {
  Value out = Value::object();
  for (const auto& name : names) out.set(name, Value::string("v" + name));
  return out;
}

TEST(MemberLookup, FindsEveryMemberInAnyOrderAndAfterItsMembersChanged) {
  for (const int count : {1, 7, 40, 3000}) {
    std::vector<std::string> ascending;
    for (int i = 0; i < count; ++i) ascending.push_back(name_of(i));
    std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
    std::vector<std::string> shuffled = ascending;
    std::rotate(shuffled.begin(), shuffled.begin() + count / 2, shuffled.end());
    const std::vector<std::pair<std::string, std::function<Value()>>> cases = {
        {"built ascending", [&] { return built_with_set(ascending); }},
        {"built descending", [&] { return built_with_set(descending); }},
        {"built out of order", [&] { return built_with_set(shuffled); }},
        {"read ascending", [&] { return *value_from_json(to_json(built_with_set(ascending))); }},
        {"read out of order", [&] { return *value_from_json(to_json(built_with_set(shuffled))); }},
        {"made from members",
         [&] {
           Value::Object members;
           for (const auto& name : ascending) members.push_back({name, Value::string("v" + name)});
           return Value::object(std::move(members));
         }},
        {"copied", [&] { return Value(built_with_set(ascending)); }},
    };
    for (const auto& [what, make] : cases) {
      SCOPED_TRACE(what + " of " + std::to_string(count));
      Value object = make();
      expect_lookups(object, ascending, what);
      // A value set again stays where it is; one set anew is found beside the others.
      object.set(ascending.front(), Value::string("v" + ascending.front()));
      object.set("m0500", Value::string("vm0500"));
      std::vector<std::string> with_new = ascending;
      with_new.push_back("m0500");
      expect_lookups(object, with_new, what + ", one set before the rest");
      // Renamed through the members: the smallest name now sorts after every other.
      Value changed = make();
      for (Member& member : changed.as_object()) {
        if (member.name != ascending.front()) continue;
        member.name = "zzz";
        member.value = Value::string("vzzz");
      }
      std::vector<std::string> renamed(ascending.begin() + 1, ascending.end());
      renamed.push_back("zzz");
      expect_lookups(changed, renamed, what + ", renamed");
      EXPECT_EQ(changed.find(ascending.front()), nullptr);
    }
  }
}

// Names are halved on their first eight bytes as numbers: names that agree in those, names that
// are the start of another, a zero byte and bytes past 0x7F are still told apart by every byte.
TEST(MemberLookup, NamesThatAgreeInTheirFirstBytesAreToldApart) {
  using namespace std::string_literals;
  std::vector<std::string> names = {""s,           "\0"s,        "a"s,           "a\0"s,
                                    "ab"s,         "abc"s,       "abcdefg"s,     "abcdefgh"s,
                                    "abcdefgh\0"s, "abcdefghi"s, "abcdefghij"s,  "abcdefgi"s,
                                    "\x7f"s,       "\xc3\xa9"s,  "\xef\xbf\xbf"s};
  std::sort(names.begin(), names.end());
  const Value built = built_with_set(names);
  const auto read = value_from_json(to_json(built));
  ASSERT_TRUE(read);
  for (const Value* object : {&built, &*read}) {
    for (const std::string& name : names) {
      const Value* found = object->find(name);
      ASSERT_NE(found, nullptr) << to_json(Value::string(name));
      EXPECT_EQ(found->as_string(), "v" + name);
    }
    for (const std::string& absent : {"\0\0"s, "a\0\0"s, "abcd"s, "abcdefgh\0\0"s, "abcdefghh"s,
                                      "abcdefgj"s, "b"s, "\xc3"s, "\xef\xbf"s}) {
      EXPECT_EQ(object->find(absent), nullptr) << to_json(Value::string(absent));
    }
  }
}

TEST(MemberLookup, ARepeatedNameReadKeepsItsFirstPlaceAndTheLaterValue) {
  const auto read = value_from_json(R"({"a":1,"c":2,"b":3,"a":4})");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->as_object().size(), 3u);
  EXPECT_EQ(read->find("a")->number(), "4");
  EXPECT_EQ(read->find("b")->number(), "3");
  EXPECT_EQ(read->find("c")->number(), "2");
}

}  // namespace
}  // namespace kestrom::contracts::json
