// The foundation of every library: digests, Base64, random ids, clocks, Result, and UTF-8.
#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <regex>
#include <set>
#include <string>

#include "kestrom/contracts.hpp"

namespace kestrom::contracts {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, StreamingMatchesOneShot) {
  std::string data(100000, 'x');
  // Since 31 is odd, the low byte runs through all 256 values before repeating, so a chunk lost or
  // out of place would alter the data hashed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  Sha256 stream;
  // A step of 7777 is 121 blocks of 64 bytes plus 33, so updates end inside a SHA-256 block and
  // the stream must carry the remainder over. The thirteenth and last piece has 6676 bytes, as
  // substr stops at the end.
  for (std::size_t at = 0; at < data.size(); at += 7777)
    stream.update(std::string_view(data).substr(at, 7777));
  EXPECT_EQ(stream.finish_hex(), sha256_hex(data));
  // After finishing, the stream starts over.
  stream.update("abc");
  EXPECT_EQ(stream.finish_hex(), sha256_hex("abc"));
}

// The padded reading decodes what the canonical one refuses only for its set unused bits.
TEST(Base64, PaddedReadingIgnoresOnlyTheUnusedBits) {
  // An empty padded optional means that both readings refuse the text.
  struct Case {
    std::string_view text;
    std::optional<std::string> padded;
    bool canonical;
  };
  // In "QR==" the R is 010001: its top two bits complete the byte 0x41, "A", and the low four are
  // unused but not zero, so only the padded reading takes it. In "QUF=" the F is 000101 and its
  // last two bits are the unused ones.
  const Case cases[] = {
      {"", "", true},
      {"QQ==", "A", true},
      {"QR==", "A", false},
      {"QUE=", "AA", true},
      {"QUF=", "AA", false},
      {"QUFB", "AAA", true},
      {"+/+/", "\xfb\xff\xbf", true},
      {"QQ", std::nullopt, false},
      {"QQ=", std::nullopt, false},
      {"Q===", std::nullopt, false},
      {"QQ=A", std::nullopt, false},
      {"=QQQ", std::nullopt, false},
      {"QQ-_", std::nullopt, false},
      {"QQ==\n", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_decode_padded(c.text), c.padded) << c.text;
    EXPECT_EQ(base64_decode_canonical(c.text).has_value(), c.canonical) << c.text;
    if (c.padded) {
      // Encoding leaves the unused bits zero, so encoding the decoded bytes gives the same text
      // back exactly when that text was canonical.
      EXPECT_EQ(base64_encode(*c.padded) == c.text, c.canonical) << c.text;
    }
  }
}

// Every length's last group, and bytes of every value, encoded as libsodium encodes them (alone
// and appended to other text) and decoded back.
TEST(Base64, EncodesAsTheReferenceAndDecodesBack) {
  std::string bytes;
  // Lengths run from 0 to 770, passing through each remainder of division by three and so each
  // form of padding.
  for (int n = 0; n < 3 * 256 + 3; ++n) {
    const std::size_t size =
        sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string reference(size, '\0');
    sodium_bin2base64(reference.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The length macro counts a terminating NUL, which has to go before the strings are compared.
    reference.resize(size - 1);
    const std::string encoded = base64_encode(bytes);
    ASSERT_EQ(encoded, reference) << bytes.size() << " bytes";
    ASSERT_EQ(base64_decode_canonical(encoded), bytes) << bytes.size() << " bytes";
    // Appended, the same text follows what the string held.
    std::string appended = "{\"a\":\"";
    base64_encode_append(bytes, appended);
    ASSERT_EQ(appended, "{\"a\":\"" + reference) << bytes.size() << " bytes";
    // As 167 is odd, 256 successive steps give each byte value once. The sequence then repeats
    // shifted by one place within the groups of three, so after 768 bytes each value has stood in
    // each of the three positions.
    bytes.push_back(static_cast<char>((n * 167 + 13) % 256));
  }
}

TEST(RandomId, IsVersionFourAndFresh) {
  // The fixed 4 is the version digit, and the digit from 8, 9, a or b holds the variant in its top
  // two bits.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_random_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a single repeated id would make the size less than 200.
  EXPECT_EQ(seen.size(), 200u);
}

// Fills each request with one repeated byte, which makes the generated id predictable.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::uint8_t byte) : byte_(byte) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = byte_;
  }

 private:
  std::uint8_t byte_;
};

TEST(RandomId, SetsVersionAndVariantBits) {
  FixedRandom ones(0xff), zeros(0x00);
  // From all ones the version byte ff becomes 4f and the variant byte ff becomes bf; from all
  // zeros they become 40 and 80. The other bits must come through as the source gave them.
  EXPECT_EQ(new_random_id(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(new_random_id(zeros), "00000000-0000-4000-8000-000000000000");
}

// The one decoder: well-formed sequences give their scalar value; anything else gives U+FFFD and
// moves one byte, so each stray byte is marked once. The encoder writes each value back.
TEST(Utf8, DecodesEachSequenceOrOneStrayByte) {
  // The last field counts the bytes marked as stray, so a genuine U+FFFD in a text would not add
  // to it.
  struct Case {
    std::string text;
    std::u32string scalars;
    std::size_t invalid;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600", 0},
      {"\xC0\x80", U"\uFFFD\uFFFD", 2},                      // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", 3},            // surrogate
      {"\xE2\x82x", U"\uFFFD\uFFFDx", 2},                    // cut short
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", 4},  // above U+10FFFF
      {"ab\xFF\xFE"
       "cd\xC3\xA9\x80z",
       U"ab\uFFFD\uFFFDcd\u00E9\uFFFDz", 3},  // runs between
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::u32string got;
    std::size_t invalid = 0;
    std::string again;
    // The loop has no step of its own: decoding moves the position, and must move it by at least
    // one byte for the loop to end. For E2 82 x it stops at 0, 1 and 2, giving two marks and then
    // the x.
    for (std::size_t at = 0; at < c.text.size();) {
      bool valid = true;
      got.push_back(utf8_decode_at(c.text, at, &valid));
      invalid += valid ? 0 : 1;
      utf8_append(again, got.back());
    }
    EXPECT_EQ(got, c.scalars);
    EXPECT_EQ(invalid, c.invalid);
    // Decoding and encoding again, with U+FFFD for each stray byte, must agree with the one-call
    // replacement.
    EXPECT_EQ(again, utf8_lossy(c.text));
  }
}

TEST(Clock, ManualClockMoves) {
  ManualClock clock(100);
  EXPECT_EQ(clock.now_seconds(), 100);
  clock.advance_seconds(5);
  // Both readings come from one time: 100 s and 5 s more are 105000 ms.
  EXPECT_EQ(clock.now_millis(), 105000);
  // This one reads the machine's clock, so it holds only where that clock is past the given
  // second.
  EXPECT_GT(unix_now_seconds(), 1700000000);
}

TEST(Result, ValueAndError) {
  Result<int, std::string> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  Result<int, std::string> bad = unexpected(std::string("no"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "no");
  EXPECT_EQ(bad.value_or(7), 7);
  // A default-made void result is a success; a failure has to be given its error explicitly.
  Result<void, std::string> done;
  EXPECT_TRUE(done);
  Result<void, std::string> failed = Unexpected<std::string>("x");
  EXPECT_EQ(failed.error(), "x");
}

// The digits are contiguous in every C++ character set, so the subtraction gives 0 to 9.
Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return unexpected(std::string("not a digit"));
  return c - '0';
}

// Two steps propagated with the one-line macros; the second runs only after the first succeeds.
Result<int, std::string> sum_of_digits(char a, char b, int* calls) {
  KESTROM_TRY_ASSIGN(int first, parse_digit(a));
  // Reached only when the first digit parsed, which lets the caller see whether the function went
  // past that step.
  ++*calls;
  KESTROM_TRY_ASSIGN(int second, parse_digit(b));
  Result<void, std::string> check = second == 9
                                        ? Result<void, std::string>(unexpected(std::string("nine")))
                                        : Result<void, std::string>();
  KESTROM_TRY(check);
  return first + second;
}

// The first call raises the count to 1 and the second, failing on x, leaves it there. The later
// calls get past the first step and fail on the second digit and on the check for nine.
TEST(Result, PropagationMacrosReturnTheFirstError) {
  int calls = 0;
  EXPECT_EQ(sum_of_digits('2', '3', &calls).value(), 5);
  EXPECT_EQ(sum_of_digits('x', '3', &calls).error(), "not a digit");
  EXPECT_EQ(calls, 1);  // the failed first step stopped the function
  EXPECT_EQ(sum_of_digits('1', 'y', &calls).error(), "not a digit");
  EXPECT_EQ(sum_of_digits('1', '9', &calls).error(), "nine");
}

TEST(Result, CombinatorsFollowExpected) {
  Result<int, std::string> ok = 4, bad = unexpected(std::string("e"));
  auto half = [](int v) -> Result<int, std::string> {
    if (v % 2) return unexpected(std::string("odd"));
    return v / 2;
  };
  EXPECT_EQ(ok.and_then(half).value(), 2);
  // From 4 the steps give 2, then 1, and the third refuses 1 as odd.
  EXPECT_EQ(ok.and_then(half).and_then(half).and_then(half).error(), "odd");
  EXPECT_EQ(bad.and_then(half).error(), "e");

  EXPECT_EQ(ok.transform([](int v) { return std::to_string(v); }).value(), "4");
  // A callback that returns nothing turns the result into a void one that keeps only success.
  Result<void, std::string> as_void = ok.transform([](int) {});
  EXPECT_TRUE(as_void);
  EXPECT_EQ(bad.transform([](int v) { return v + 1; }).error(), "e");

  // Recovery runs only on an error: the failed result becomes 0, while the good one keeps its 4.
  auto recover = [](const std::string&) -> Result<int, std::string> { return 0; };
  EXPECT_EQ(bad.or_else(recover).value(), 0);
  EXPECT_EQ(ok.or_else(recover).value(), 4);

  // The error type changes here from a string to its length, 1 for "e"; a value passes through
  // untouched.
  Result<int, std::size_t> sized =
      bad.transform_error([](const std::string& e) { return e.size(); });
  EXPECT_EQ(sized.error(), 1u);
  EXPECT_EQ(ok.transform_error([](const std::string& e) { return e.size(); }).value(), 4);

  Result<void, std::string> done, failed = unexpected(std::string("f"));
  EXPECT_EQ(done.and_then([]() -> Result<int, std::string> { return 1; }).value(), 1);
  EXPECT_EQ(failed.and_then([]() -> Result<int, std::string> { return 1; }).error(), "f");
  EXPECT_EQ(failed.transform_error([](std::string e) { return e + "!"; }).error(), "f!");
  EXPECT_TRUE(failed.or_else([](const std::string&) -> Result<void, std::string> { return {}; }));

  // A move-only value passes through without a copy.
  Result<std::unique_ptr<int>, std::string> owned = std::make_unique<int>(3);
  // The result must be moved from, because a unique_ptr cannot be copied into the callback; 3
  // doubled gives 6.
  auto moved = std::move(owned).transform([](std::unique_ptr<int> p) { return *p * 2; });
  EXPECT_EQ(moved.value(), 6);
}

}  // namespace
}  // namespace kestrom::contracts
