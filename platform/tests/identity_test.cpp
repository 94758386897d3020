/*
 * Checks the text form of a file identity from three sides: what the formatter writes, which
 * strings the parser takes, and when two identities count as equal. Parts are separated by colons,
 * and "-" marks an absent time or fourth part. The equality checks build their inputs through the
 * parser, so they depend on its rules holding.
 */
#include <gtest/gtest.h>

#include "kestrom/platform/identity.hpp"

namespace kestrom::platform {
namespace {

TEST(FileIdentity, FormatsAndParsesBack) {
  FileIdentity id;
  id.volume = 0x803;
  id.file_id = (Uint128{0x1} << 64) | 0xabc;
  id.time = IdentityTime{1797453091, 5};
  const std::string text = file_identity_format(id);
  EXPECT_EQ(text, "803:10000000000000abc:1797453091.000000005:-");
  auto back = file_identity_parse(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(file_identity_equal(*back, id));

  id.time.reset();
  id.fourth = 0x2a;
  // A fifth part of zero is still present and is written as 32 zeros; an unset one adds neither a
  // colon nor a field, as the first text shows.
  id.fifth = 0;
  EXPECT_EQ(file_identity_format(id),
            "803:10000000000000abc:-:2a:00000000000000000000000000000000");
  id.time = IdentityTime{-3, 1500000000};  // parsed values of a billion or more are kept
  EXPECT_EQ(file_identity_format(id),
            "803:10000000000000abc:-3.1500000000:2a:00000000000000000000000000000000");
}

TEST(FileIdentity, ParseRules) {
  struct Case {
    const char* text;
    bool parses;
  };
  // Limits are tried at the edge and one past it: 32 hex digits fit the 128-bit file id and 33 do
  // not, and nanoseconds end at 4294967295, the largest 32-bit value.
  const Case cases[] = {
      {"7:1f:-:-", true},
      {"7:1F:+12.5:-", true},
      {"+7:1f:-:-", true},
      {"7:1f:-", false},
      {"7:1f:-:-:-:0", false},
      {"7:1f:-:-:-", false},  // the fifth part has no "-" form
      {"-", false},
      {"", false},
      {"-7:1f:-:-", false},
      {"7:1f:12:-", false},
      {"7:1f:12.:-", false},
      {".5:1f:-:-", false},
      {"7:1f:1.2.3:-", false},
      {"7:1f:-1.-2:-", false},
      {"7 :1f:-:-", false},
      {"10000000000000000:1f:-:-", false},  // volume beyond 64 bits
      {"7:ffffffffffffffffffffffffffffffff:-:-", true},
      {"7:100000000000000000000000000000000:-:-", false},
      {"7:1f:9223372036854775807.4294967295:-", true},
      {"7:1f:9223372036854775808.0:-", false},
      {"7:1f:-9223372036854775808.0:-", true},
      {"7:1f:0.4294967296:-", false},
      {"7:1f:-:g", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_identity_parse(c.text).has_value(), c.parses) << c.text;
  }
  auto id = file_identity_parse("7:1f:-:-");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->volume, 7u);
  EXPECT_TRUE(id->file_id == 31);
  EXPECT_FALSE(id->time || id->fourth || id->fifth);
  // Fewer than nine nanosecond digits are a plain number: 5 ns, not half a second.
  EXPECT_EQ(file_identity_parse("1:2:3.5:-")->time->nanoseconds, 5u);
}

TEST(FileIdentity, EqualityNeedsEveryPart) {
  auto a = *file_identity_parse("7:1f:10.0:-");
  auto b = *file_identity_parse("7:1f:10.1:-");
  auto c = *file_identity_parse("7:1f:-:-");
  EXPECT_FALSE(file_identity_equal(a, b));
  EXPECT_FALSE(file_identity_equal(a, c));
  auto with_fifth = *file_identity_parse("7:1f:-:-:00000000000000000000000000000000");
  // Absent and zero differ: c has no fifth part, the other has one equal to zero.
  EXPECT_FALSE(file_identity_equal(c, with_fifth));
  // Values are compared, not spelling: 1F, +10 and 000 parse to the same parts as 1f, 10 and 0.
  EXPECT_TRUE(file_identity_equal(a, *file_identity_parse("7:1F:+10.000:-")));
}

}  // namespace
}  // namespace kestrom::platform
