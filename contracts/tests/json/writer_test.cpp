#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sample_records.hpp"

namespace kestrom::contracts::json {
namespace {

TEST(Writer, EscapesOnlyWhatJsonRequires) {
  std::string out;
  write_json_string(out, std::string("q\" b\\ s/ \x01\b\f\n\r\t\x1f \x7f é \xF0\x9F\x98\x80", 26));
  EXPECT_EQ(out, "\"q\\\" b\\\\ s/ \\u0001\\b\\f\\n\\r\\t\\u001f \x7f é \xF0\x9F\x98\x80\"");
  // What the writer writes, the reader reads back unchanged.
  auto back = from_json<std::string>(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::string("q\" b\\ s/ \x01\b\f\n\r\t\x1f \x7f é \xF0\x9F\x98\x80", 26));
}

// Texts are scanned many bytes at a time (short ones as two overlapping words, long ones in
// blocks with an overlapping last block); a byte to escape at any place of a word or a block,
// and at either end of the text, is still escaped once and in place, by both writers.
TEST(Writer, EscapesAtEveryPlaceOfAText) {
  struct Case {
    char byte;
    std::string_view written;
  };
  const Case cases[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const std::size_t length :
       {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 31u, 47u, 48u, 49u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& c : cases) {
        std::string text(length, 'a');
        text[at] = c.byte;
        // A second escape at the end, after the bytes copied past the first one.
        for (const bool twice : {false, true}) {
          if (twice && at + 1 == length) continue;
          if (twice) text.back() = c.byte;
          const std::string quoted = "\"" + std::string(at, 'a') + std::string(c.written) +
                                     std::string(length - at - 1 - twice, 'a') +
                                     (twice ? std::string(c.written) : "") + "\"";
          std::string out = "x";
          write_json_string(out, text);
          EXPECT_EQ(out, "x" + quoted) << "length " << length << ", at " << at;
          EXPECT_EQ(to_json(Value::array({Value::string(text), Value::string("z")})),
                    "[" + quoted + ",\"z\"]")
              << "length " << length << ", at " << at;
        }
      }
    }
    const std::string plain(length, 'b');
    std::string out;
    write_json_string(out, plain);
    EXPECT_EQ(out, "\"" + plain + "\"");
    EXPECT_EQ(to_json(Value::string(plain)), "\"" + plain + "\"");
  }
  EXPECT_EQ(to_json(Value::string("")), "\"\"");
}

TEST(Writer, RecordsInDeclarationOrderWithOmissionRules) {
  sample::Written w;
  w.name = "n";
  EXPECT_EQ(
      to_json(w),
      R"({"name":"n","summary":null,"books":{"lost":false,"seen":{},"pending":[],"extra":[]}})");
  w.tags = {"b", "a"};
  w.pinned = true;
  w.retries = -2;
  w.label = "";
  w.books.seen = {{"z", 1}, {"a", 2}, {"\xC3\xA9", 3}, {"B", 4}};
  EXPECT_EQ(to_json(w),
            R"({"name":"n","summary":null,"tags":["b","a"],"pinned":true,"retries":-2,"label":"",)"
            R"("books":{"lost":false,"seen":{"B":4,"a":2,"z":1,"é":3},"pending":[],"extra":[]}})");
  // The value form has the same keys, sorted.
  EXPECT_EQ(to_json(to_value(w)),
            R"({"books":{"extra":[],"lost":false,"pending":[],"seen":{"B":4,"a":2,"z":1,"é":3}},)"
            R"("label":"","name":"n","pinned":true,"retries":-2,"summary":null,"tags":["b","a"]})");
  // Round trip.
  auto back = from_json<sample::Written>(to_json(w));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(to_json(*back), to_json(w));
}

TEST(Writer, FreeObjectsAreWrittenSorted) {
  auto v = value_from_json(R"({"b":1,"a":[true,{"d":null,"c":"x"}],"B":2.50})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), R"({"B":2.50,"a":[true,{"c":"x","d":null}],"b":1})");
  // Reading keeps document order, so callers can see it.
  EXPECT_EQ(v->as_object()[0].name, "b");
}

// Names that agree in their first eight bytes or differ only past them, a shorter name before
// its extensions, a zero byte and bytes of 0x80 and more; in small and in large objects, and in
// an object nested inside one being sorted.
TEST(Writer, FreeObjectsSortByAllTheNameBytes) {
  const std::vector<std::string> names = {"agentAvailability",
                                          "agentAvailabilityX",
                                          "agent",
                                          "agents",
                                          "agentAva",
                                          "agentAvb",
                                          std::string("a\0b", 3),
                                          std::string("a\0", 2),
                                          "a",
                                          "",
                                          "\xC3\xA9t\xC3\xA9",
                                          "zz",
                                          "Z",
                                          "~",
                                          "agentAvailabilit",
                                          "12345678",
                                          "123456789",
                                          "12345677z"};
  for (const std::size_t count : {std::size_t{2}, std::size_t{9}, names.size()}) {
    for (const std::size_t copies : {std::size_t{1}, std::size_t{3}}) {
      Value object = Value::object();
      std::vector<std::string> expected;
      // Reversed, so that nothing is in order yet; copies past 24 members take the other sort.
      for (std::size_t c = 0; c < copies; ++c) {
        for (std::size_t i = count; i-- > 0;) {
          const std::string name = names[i] + (c == 0 ? "" : "#" + std::to_string(c));
          Value inner = Value::object();
          inner.set("y", Value::integer(1));
          inner.set("x", Value::integer(2));
          object.set(name, std::move(inner));
          expected.push_back(name);
        }
      }
      std::sort(expected.begin(), expected.end());
      std::string want = "{";
      for (const auto& name : expected) {
        if (want.size() > 1) want += ',';
        write_json_string(want, name);
        want += R"(:{"x":2,"y":1})";
      }
      want += '}';
      EXPECT_EQ(to_json(object), want) << count << " names, " << copies << " copies";
    }
  }
}

// Objects of a few kinds written one after the other, as a list's items are: each kind in
// several held orders, more kinds than the writer keeps orders for, names that agree in their
// first eight bytes, and an object nested in each. Every one comes out sorted.
TEST(Writer, ObjectsOfLikeKindsAreEachWrittenSorted) {
  const std::vector<std::vector<std::string>> kinds = {
      {"id", "localId", "folder", "skillFile", "revision", "name", "summary", "scopes"},
      {"id", "localId", "folder", "skillFile", "revision", "name", "summary", "scoped"},
      {"h", "g", "f", "e", "d", "c", "b", "a", "i"},
      {"agentAvailability", "agentAvailabilityX", "z", "y", "x", "w", "v", "u"},
      {"k01", "k02", "k03", "k04", "k05", "k06", "k07", "k08", "k09", "k10"},
      {"k10", "k09", "k08", "k07", "k06", "k05", "k04", "k03", "k02", "k01"},
      {"zeta", "eta", "theta", "iota", "kappa", "lambda", "mu", "nu"},
  };
  Value::Array items;
  std::string want = "[";
  for (std::size_t k = 0; k < 60; ++k) {
    std::vector<std::string> names = kinds[k % kinds.size()];
    // Every third object of a kind is held in another order.
    if (k / kinds.size() % 3 == 2) std::rotate(names.begin(), names.begin() + 3, names.end());
    Value item = Value::object();
    for (std::size_t i = 0; i < names.size(); ++i) {
      Value inner = Value::object();
      for (std::size_t j = names.size(); j-- > 0;) inner.set(names[j], Value::integer(j));
      item.set(names[i], i == 1 ? std::move(inner) : Value::integer(i));
    }
    items.push_back(std::move(item));
    std::vector<std::size_t> sorted(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) sorted[i] = i;
    std::sort(sorted.begin(), sorted.end(),
              [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    std::string inner = "{";
    for (const std::size_t j : sorted) {
      if (inner.size() > 1) inner += ',';
      inner += "\"" + names[j] + "\":" + std::to_string(j);
    }
    inner += '}';
    if (want.size() > 1) want += ',';
    want += '{';
    for (const std::size_t i : sorted) {
      if (want.back() != '{') want += ',';
      want += "\"" + names[i] + "\":" + (i == 1 ? inner : std::to_string(i));
    }
    want += '}';
  }
  want += ']';
  EXPECT_EQ(to_json(Value::array(std::move(items))), want);
}

// The compact form with members sorted by their names' bytes, written token by token here.
std::string sorted_compact_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Object: {
      std::vector<const Member*> members;
      for (const Member& m : v.as_object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) { return a->name < b->name; });
      std::string out = "{";
      for (const Member* m : members) {
        if (out.size() > 1) out += ',';
        write_json_string(out, m->name);
        out += ':' + sorted_compact_json(m->value);
      }
      return out + '}';
    }
    case Value::Kind::Array: {
      std::string out = "[";
      for (const Value& e : v.as_array())
        out += (out.size() > 1 ? "," : "") + sorted_compact_json(e);
      return out + ']';
    }
    case Value::Kind::String: {
      std::string out;
      write_json_string(out, v.as_string());
      return out;
    }
    default:
      return to_json(v);
  }
}

// Objects of one kind in a row, as a list's items are, are written with the names their kind
// was first written with: only when every name is the same. Kinds here agree in their first
// eight bytes and their lengths and differ after them, or in the middle of a long name; names
// need escapes or are longer than the block copied at once; and each object holds one of the
// next kind, so that kinds are kept and replaced while an object is being written.
TEST(Writer, ObjectsOfOneKindInARowAreWrittenWithTheirOwnNames) {
  const auto kind_of = [](std::string_view pattern, char mark) {
    std::vector<std::string> names;
    for (char digit = '0'; digit < '9'; ++digit) {
      std::string name(pattern);
      std::replace(name.begin(), name.end(), '#', digit);
      std::replace(name.begin(), name.end(), '@', mark);
      names.push_back(std::move(name));
    }
    return names;
  };
  const std::vector<std::vector<std::string>> kinds = {
      kind_of("name-###@", 'X'),
      kind_of("name-###@", 'Y'),
      kind_of("member-#-a@a-end-x", 'a'),
      kind_of("member-#-a@a-end-x", 'b'),
      kind_of("member-#-and a name longer than the block of one copy", '-'),
      {"tab\there", "quote\"d", "back\\slash", std::string("ctl\x01z\0", 6), "\xC3\xA9t\xC3\xA9",
       "z", "y", "x", "w"},
      // Names shorter than eight bytes, differing in their last byte or in their middle.
      kind_of("n#@", 'a'),
      kind_of("n#@", 'b'),
      kind_of("k#@yz", 'a'),
      kind_of("k#@yz", 'b'),
  };
  const std::vector<std::size_t> order = {0, 0, 1, 1, 0, 2, 3, 2, 3, 4, 4, 5, 5,
                                          0, 5, 1, 1, 6, 6, 7, 7, 6, 8, 9, 8, 9};
  Value::Array items;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::vector<std::string>& names = kinds[order[k]];
    const std::vector<std::string>& inner_names = kinds[order[(k + 1) % order.size()]];
    Value inner = Value::object();
    for (std::size_t j = inner_names.size(); j-- > 0;) inner.set(inner_names[j], Value::integer(j));
    Value item = Value::object();
    for (std::size_t i = names.size(); i-- > 0;) {
      item.set(names[i], i == 4 ? inner : Value::string(names[i] + "\n"));
    }
    items.push_back(std::move(item));
  }
  const Value list = Value::array(std::move(items));
  EXPECT_EQ(to_json(list), sorted_compact_json(list));
  // The same items written one by one through one writer, as the parts of a reply are filled.
  std::string one_by_one;
  std::string want;
  Writer writer(one_by_one);
  for (const Value& item : list.as_array()) {
    writer.value(item);
    one_by_one += ',';
    want += sorted_compact_json(item) + ',';
  }
  EXPECT_EQ(one_by_one, want);
}

// A writer that hands its text on in pieces gives the bytes it would have held, whatever the
// size of a piece, and holds about a piece at a time: texts to escape, texts longer than a piece,
// objects of kept kinds and free ones, among the writer's own tokens.
TEST(Writer, DrainedTextIsTheHeldTextInPieces) {
  Value::Array items;
  const std::string long_text(10'000, 'q');
  for (std::size_t i = 0; i < 400; ++i) {
    Value item = Value::object();
    item.set("name", Value::string("skill-" + std::to_string(i) + "\t\"\x01"));
    item.set("folder", Value::string("/home/p/.agents/skills/skill-" + std::to_string(i)));
    item.set("agents", Value::array({Value::string("claude"), Value::string("codex")}));
    item.set("active", Value::boolean(i % 2 == 0));
    item.set("size", Value::unsigned_integer(i));
    item.set("summary", Value::string(i % 50 == 0 ? long_text : "does a task"));
    item.set("scopes", i % 3 == 0 ? Value::object() : Value::array());
    item.set("z", Value());
    items.push_back(std::move(item));
  }
  Value listing = Value::object();
  listing.set("version", Value::unsigned_integer(7));
  listing.set("skills", Value::array(std::move(items)));
  std::string whole;
  {
    Writer writer(whole);
    writer.begin_object();
    writer.key("ok");
    writer.boolean(true);
    writer.key("result");
    writer.value(listing);
    writer.key("tail");
    writer.value(listing.find("skills")->as_array()[3]);
    writer.end_object();
  }
  ASSERT_EQ(whole, R"({"ok":true,"result":)" + to_json(listing) + R"(,"tail":)" +
                       to_json(listing.find("skills")->as_array()[3]) + "}");
  for (const std::size_t piece_bytes : {std::size_t{1}, std::size_t{7}, std::size_t{4'096}}) {
    struct Drained {
      std::string text;
      std::size_t pieces = 0;
      std::size_t most_held = 0;
    } drained;
    std::string held;
    Writer writer(held);
    writer.drain_set(
        [](void* context, std::string_view written) {
          auto& into = *static_cast<Drained*>(context);
          into.text += written;
          ++into.pieces;
        },
        &drained, piece_bytes);
    writer.begin_object();
    writer.key("ok");
    writer.boolean(true);
    writer.key("result");
    writer.value(listing);
    drained.most_held = held.capacity();
    writer.key("tail");
    writer.value(listing.find("skills")->as_array()[3]);
    writer.end_object();
    EXPECT_EQ(drained.text + held, whole) << piece_bytes;
    EXPECT_GT(drained.pieces, whole.size() / (4 * piece_bytes + 2 * long_text.size()))
        << piece_bytes;
    EXPECT_LE(drained.most_held, 4 * piece_bytes + 4 * long_text.size()) << piece_bytes;
  }
}

// A free value written among a writer's own tokens gets its separators from the writer; the
// bound of every value is at least its compact length.
TEST(Writer, FreeValuesAmongTokensAndTheirSizeBound) {
  const char* const texts[] = {"null",
                               "true",
                               "-12.5e3",
                               R"("")",
                               R"("q\"\\\u0001\n")",
                               "[]",
                               "{}",
                               R"([1,[2,[]],{}])",
                               R"({"b":{"d":[null,"\u001f"],"c":""},"a":"x","":false})"};
  std::string out;
  Writer w(out);
  w.begin_array();
  for (const char* text : texts) {
    auto v = value_from_json(text);
    ASSERT_TRUE(v) << text;
    EXPECT_GE(compact_json_size_bound(*v), to_json(*v).size()) << text;
    w.begin_object();
    w.key("k");
    w.value(*v);
    w.end_object();
    w.value(*v);
  }
  w.end_array();
  std::string want = "[";
  for (const char* text : texts) {
    const std::string compact = to_json(*value_from_json(text));
    if (want.size() > 1) want += ',';
    want += R"({"k":)" + compact + "}," + compact;
  }
  EXPECT_EQ(out, want + "]");
}

TEST(Writer, IndentedForm) {
  auto v = value_from_json(R"({"files":[{"path":"a","size":1}],"empty":{},"none":[],"n":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json_indented(*v),
            "{\n"
            "  \"empty\": {},\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"a\",\n"
            "      \"size\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"n\": null,\n"
            "  \"none\": []\n"
            "}");
  sample::Envelope e{"x"};
  EXPECT_EQ(to_json_indented(e), "{\n  \"error\": \"x\"\n}");
  EXPECT_EQ(to_json_indented(Value::array()), "[]");
}

TEST(Value, SpansGiveTheSourceText) {
  const std::string doc = R"( {"size": 1.0e3 , "list":[ 1, "two" ]} )";
  auto v = value_from_json(doc);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->source_text(doc), R"({"size": 1.0e3 , "list":[ 1, "two" ]})");
  EXPECT_EQ(v->find("size")->source_text(doc), "1.0e3");
  EXPECT_EQ(v->find("list")->source_text(doc), R"([ 1, "two" ])");
  EXPECT_EQ(v->find("list")->as_array()[1].source_text(doc), R"("two")");
  EXPECT_EQ(v->find("size")->number(), "1.0e3");
  EXPECT_FALSE(v->find("size")->as_i64());
  EXPECT_EQ(v->find("list")->as_array()[0].as_i64(), 1);
}

TEST(Value, RepeatedNamesKeepFirstPlaceAndLastValue) {
  std::string doc = "{";
  for (int i = 0; i < 40; ++i)
    doc += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  doc += "\"z\":0}";
  auto v = value_from_json(doc);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->as_object().size(), 21u);
  EXPECT_EQ(v->as_object()[0].name, "k0");
  EXPECT_EQ(v->as_object()[0].value.number(), "20");
  EXPECT_EQ(v->as_object()[20].name, "z");
  EXPECT_EQ(to_json(*value_from_json(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // Objects of up to 24 members, whose names are compared only when their words agree: the
  // last name repeats the first, then a middle one.
  for (const int repeated : {0, 11}) {
    std::string small = "{";
    for (int i = 0; i < 23; ++i)
      small += "\"n" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    small += "\"n" + std::to_string(repeated) + "\":99}";
    auto s = value_from_json(small);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->as_object().size(), 23u) << repeated;
    EXPECT_EQ(s->as_object()[repeated].value.number(), "99") << repeated;
  }
}

TEST(Value, LongStringsReadFromTextOutliveTheirDocument) {
  // Long texts with escapes, held in the blocks that a reading's strings share, and short ones
  // held in the strings themselves: enough of them to fill several blocks.
  Value::Array items;
  for (int i = 0; i < 4000; ++i) {
    items.push_back(Value::string("entry " + std::to_string(i) + " of a long \"list\"\n" +
                                  std::string(static_cast<std::size_t>(i % 64), 'x')));
    items.push_back(Value::string(std::to_string(i)));
  }
  const Value original = Value::array(std::move(items));
  const auto& want = original.as_array();
  auto parsed = std::make_unique<Value>(*value_from_json(to_json(original)));
  ASSERT_EQ(*parsed, original);
  // What is copied, moved or assigned out of the document keeps its text after the document is
  // gone, on whichever thread it is used and released.
  Value copied = parsed->as_array()[10];
  Value moved = std::move(parsed->as_array()[7998]);
  Value assigned = Value::string("an owned text longer than the short ones");
  assigned = parsed->as_array()[4000];
  std::vector<Value> some(parsed->as_array().begin(), parsed->as_array().begin() + 300);
  std::thread elsewhere([some = std::move(some), &want]() mutable {
    for (std::size_t i = 0; i < some.size(); ++i) EXPECT_EQ(some[i], want[i]) << i;
    some.clear();
  });
  parsed.reset();
  elsewhere.join();
  EXPECT_EQ(copied, want[10]);
  EXPECT_EQ(moved.as_string(), want[7998].as_string());
  EXPECT_EQ(assigned, want[4000]);
  EXPECT_EQ(to_json(Value::array({copied, moved, assigned})),
            to_json(Value::array({want[10], want[7998], want[4000]})));
}

TEST(Value, ContainersReadFromTextOutliveTheirDocumentAndGrowOnTheHeap) {
  // Objects and arrays enough to fill several of a reading's blocks of entries, nested.
  Value::Array records;
  for (int i = 0; i < 3000; ++i) {
    Value record = Value::object();
    record.set("index", Value::integer(i));
    record.set("tags", Value::array({Value::string("t" + std::to_string(i)), Value()}));
    Value inner = Value::object();
    inner.set("state", Value::string(i % 2 == 0 ? "on" : "off"));
    inner.set("seen", Value::array());
    record.set("inner", std::move(inner));
    records.push_back(std::move(record));
  }
  const Value original = Value::array(std::move(records));
  const auto& want = original.as_array();
  auto parsed = std::make_unique<Value>(*value_from_json(to_json(original)));
  ASSERT_EQ(*parsed, original);
  auto other = std::make_unique<Value>(*value_from_json(to_json(original)));

  Value copied = parsed->as_array()[5];
  Value moved = std::move(parsed->as_array()[2999]);
  Value assigned = Value::object();
  assigned = parsed->as_array()[1500];
  // Entries added after the reading, to a container whose room is in the blocks.
  Value grown = std::move(parsed->as_array()[7]);
  for (int i = 0; i < 100; ++i) grown.find("tags")->as_array().push_back(Value::integer(i));
  grown.set("added", Value::string("a member set after the reading"));
  grown.find("inner")->find("seen")->as_array().push_back(Value::boolean(true));
  // Swaps and assignments between two readings' containers and the heap's.
  std::swap(parsed->as_array()[8].find("tags")->as_array(),
            other->as_array()[9].find("tags")->as_array());
  Value::Array on_heap = {Value::integer(1), Value::integer(2)};
  on_heap = std::move(other->as_array()[10].find("tags")->as_array());
  other->as_array()[11].find("tags")->as_array() = Value::Array{Value::string("x")};
  other->as_array()[12].find("tags")->as_array() = parsed->as_array()[13].find("tags")->as_array();
  EXPECT_EQ(*parsed->as_array()[8].find("tags"), *want[9].find("tags"));
  EXPECT_EQ(*other->as_array()[9].find("tags"), *want[8].find("tags"));

  std::vector<Value> some(parsed->as_array().begin(), parsed->as_array().begin() + 5);
  Value moved_elsewhere = std::move(other->as_array()[20]);
  std::thread elsewhere(
      [some = std::move(some), moved_elsewhere = std::move(moved_elsewhere), &want]() mutable {
        for (std::size_t i = 0; i < some.size(); ++i) EXPECT_EQ(some[i], want[i]) << i;
        EXPECT_EQ(moved_elsewhere, want[20]);
        some.clear();
        moved_elsewhere = Value();
      });
  parsed.reset();
  elsewhere.join();
  EXPECT_EQ(other->as_array()[11].find("tags")->as_array().size(), 1u);
  EXPECT_EQ(*other->as_array()[12].find("tags"), *want[13].find("tags"));
  other.reset();
  EXPECT_EQ(copied, want[5]);
  EXPECT_EQ(moved, want[2999]);
  EXPECT_EQ(assigned, want[1500]);
  EXPECT_EQ(on_heap, want[10].find("tags")->as_array());
  EXPECT_EQ(grown.find("tags")->as_array().size(), 102u);
  EXPECT_EQ(grown.find("tags")->as_array()[101], Value::integer(99));
  EXPECT_EQ(grown.find("added")->as_string(), "a member set after the reading");
  EXPECT_EQ(to_json(*grown.find("inner")), R"({"seen":[true],"state":"off"})");
}

}  // namespace
}  // namespace kestrom::contracts::json
