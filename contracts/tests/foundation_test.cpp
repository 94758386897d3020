#include <gtest/gtest.h>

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
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  Sha256 stream;
  for (std::size_t at = 0; at < data.size(); at += 7777)
    stream.update(std::string_view(data).substr(at, 7777));
  EXPECT_EQ(stream.finish_hex(), sha256_hex(data));
  // After finishing, the stream starts over.
  stream.update("abc");
  EXPECT_EQ(stream.finish_hex(), sha256_hex("abc"));
}

TEST(RandomId, IsVersionFourAndFresh) {
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_random_id();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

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
  EXPECT_EQ(new_random_id(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(new_random_id(zeros), "00000000-0000-4000-8000-000000000000");
}

TEST(Clock, ManualClockMoves) {
  ManualClock clock(100);
  EXPECT_EQ(clock.now_seconds(), 100);
  clock.advance_seconds(5);
  EXPECT_EQ(clock.now_millis(), 105000);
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
  Result<void, std::string> done;
  EXPECT_TRUE(done);
  Result<void, std::string> failed = Unexpected<std::string>("x");
  EXPECT_EQ(failed.error(), "x");
}

}  // namespace
}  // namespace kestrom::contracts
