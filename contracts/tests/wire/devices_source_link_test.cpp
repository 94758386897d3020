/*
 * Checks two lenient conversions of JSON: device items projected to entries with a fixed set of
 * members, and source links read from text or from a parsed value. Input of the wrong kind gives a
 * default result instead of an error; for links, only malformed text fails. Device cases run from
 * text through items_of to the projection, then through written back to text for comparison, while
 * links are compared as structs.
 */
#include <gtest/gtest.h>

#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/wire/devices.hpp"
#include "kestrom/contracts/wire/source_link_value.hpp"
#include "wire_cases.hpp"

namespace kestrom::contracts {
namespace {

// The text must hold a JSON array. A parse failure is recorded without stopping the caller, which
// then goes on with no items.
std::vector<json::Value> items_of(std::string_view text) {
  auto value = json::value_from_json(text);
  EXPECT_TRUE(value) << value.error().display();
  if (!value) return {};
  return std::vector<json::Value>(value->as_array().begin(), value->as_array().end());
}

std::string written(const std::vector<json::Value>& entries) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const json::Value& e : entries) w.value(e);
  w.end_array();
  return out;
}

TEST(WireDevices, Projection) {
  const std::string nulls =
      R"({"capabilities":null,"clientId":null,"deviceId":null,"lastSeenAt":null,"name":null,)"
      R"("platform":null,"role":null,"status":null})";
  // An item that is not an object still yields an entry, so four such items give four all-null
  // entries and none is dropped.
  const struct {
    std::string label, items, entries;
  } cases[] = {
      {"no items", "[]", "[]"},
      {"without role and capabilities, extra members dropped",
       R"([{"deviceId":"d","name":"laptop","lastSeenAt":"t","status":"active","clientId":"c",)"
       R"("platform":"linux","createdAt":"x","location":{"city":"y"}}])",
       R"([{"capabilities":null,"clientId":"c","deviceId":"d","lastSeenAt":"t","name":"laptop",)"
       R"("platform":"linux","role":null,"status":"active"}])"},
      {"values of any kind kept",
       R"([{"status":3,"capabilities":["sync","push"],"role":{"a":[1]}}])",
       R"([{"capabilities":["sync","push"],"clientId":null,"deviceId":null,"lastSeenAt":null,)"
       R"("name":null,"platform":null,"role":{"a":[1]},"status":3}])"},
      {"items that are not objects", R"(["d",5,[1],null])",
       "[" + nulls + "," + nulls + "," + nulls + "," + nulls + "]"},
      {"null deviceId", R"([{"deviceId":null}])", "[" + nulls + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<json::Value> items = items_of(c.items);
    // Kept to show that the projection leaves its input as it was.
    const std::vector<json::Value> before = items;
    EXPECT_EQ(written(device_entries_project(items)), c.entries);
    EXPECT_EQ(items, before);
  }
  // Each entry holds the eight members in the order the engine lists them.
  const auto entries = device_entries_project(items_of(R"([{"name":"n"}])"));
  // The expected texts above list members alphabetically, so they can't show the order held in the
  // entry itself. The size check ends the test before entries[0] could be out of range.
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> names;
  for (const json::Member& m : entries[0].as_object()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"deviceId", "name", "lastSeenAt", "status", "clientId",
                                             "platform", "role", "capabilities"}));
}

TEST(WireSourceLink, FromTextAndValue) {
  // Kinds match by exact case: "GitHub" becomes unknown, while "gitlab" stays as the kind but
  // loses its url.
  const struct {
    std::string text, kind;
    std::optional<std::string> url;
  } cases[] = {
      {R"({"kind":"github","url":"https://github.com/o/r"})", "github", "https://github.com/o/r"},
      {R"({"kind":"GitHub","url":"https://github.com/o/r"})", "unknown", std::nullopt},
      {R"({"kind":"gitlab","url":"https://github.com/o/r"})", "gitlab", std::nullopt},
      {R"("github")", "unknown", std::nullopt},
      {"[1,2]", "unknown", std::nullopt},
      {"true", "unknown", std::nullopt},
      {"-4", "unknown", std::nullopt},
      {R"({"url":"https://github.com/o/r"})", "unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = source_link_from_json(c.text);
    // A failed read ends the whole test, so neither the dereferences below nor the remaining rows
    // are reached.
    ASSERT_TRUE(from_text) << from_text.error().display();
    EXPECT_EQ(from_text->kind, c.kind);
    EXPECT_EQ(from_text->url, c.url);
    auto value = json::value_from_json(c.text);
    ASSERT_TRUE(value);
    // Reading the text directly and reading its parsed value must give equal links, fallbacks
    // included.
    EXPECT_EQ(source_link_from_value(*value), *from_text);
    // The written form reads back as the same link.
    auto back = source_link_from_json(json::to_json(*from_text));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *from_text);
  }
  // Only malformed text fails.
  auto malformed = source_link_from_json(R"({"kind":)");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message, "EOF while parsing a value");
}

}  // namespace
}  // namespace kestrom::contracts
