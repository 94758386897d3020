#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_test_support.hpp"
#include "kestrom/host/envelopes.hpp"
#include "kestrom/host/frames.hpp"

namespace kestrom::host {
namespace {
using namespace testing;
namespace json = contracts::json;

// Every buffer the frame code releases, as it was at release.
std::mutex g_released_lock;
std::vector<std::string> g_released;
void record_release(std::string_view bytes) {
  const std::lock_guard guard(g_released_lock);
  g_released.emplace_back(bytes);
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_released.clear();
    detail::frame_release_probe = &record_release;
  }
  void TearDown() override { detail::frame_release_probe = nullptr; }
  static bool all_released_zeroed() {
    for (const auto& bytes : g_released) {
      if (bytes.find_first_not_of('\0') != std::string::npos) return false;
    }
    return !g_released.empty();
  }
  // No byte comes to the client's end within a moment.
  void nothing_reached_the_client() {
    ASSERT_TRUE(pipes.client.set_read_timeout(std::chrono::milliseconds(50)).has_value());
    char byte = 0;
    auto probe = pipes.client.stream().read_exact(&byte, 1);
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().kind, StreamErrorKind::TimedOut);
  }
  PipePair pipes = pipe_pair();
};

TEST_F(FrameTest, OversizeHeaderIsRefusedWithoutReadingTheBody) {
  raw_write(pipes.client, std::string("\x00\x10\x00\x01", 4) + "XYZ");
  auto read = frame_read(pipes.host);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, StreamErrorKind::InvalidData);
  EXPECT_EQ(read.error().message, "frame exceeds limit");
  // The refused frame's body is still in the pipe: nothing of it was consumed.
  std::string rest(3, '\0');
  ASSERT_TRUE(pipes.host.stream().read_exact(rest.data(), 3).has_value());
  EXPECT_EQ(rest, "XYZ");
  // The host's answer to it.
  ASSERT_TRUE(frame_write_json(pipes.host, bad_frame_error(read.error().message)).has_value());
  EXPECT_EQ(raw_frame_read(pipes.client),
            R"({"error":{"code":"bad_frame","message":"frame exceeds limit"}})");
}

TEST_F(FrameTest, BodyOfExactlyTheLimitIsAcceptedAndZeroedAfterUse) {
  const std::string body = "\"" + std::string(kFrameLimit - 2, 'a') + "\"";
  ASSERT_EQ(body.size(), 1'048'576u);
  std::thread writer([&] { raw_frame_write(pipes.client, body); });
  auto read = frame_read(pipes.host);
  writer.join();
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->as_string().size(), kFrameLimit - 2);
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].size(), kFrameLimit);
  EXPECT_TRUE(all_released_zeroed());
}

TEST_F(FrameTest, BodiesThatAreNotExactlyOneValueAreInvalidDataAndStillZeroed) {
  struct Case {
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {"{\"a\":1}  \n", true}, {"{\"a\":1} x", false}, {"{} {}", false},
      {"{\"a\":", false},      {"[1,2]", true},
  };
  for (const auto& c : cases) {
    g_released.clear();
    raw_frame_write(pipes.client, c.body);
    auto read = frame_read(pipes.host);
    EXPECT_EQ(read.has_value(), c.accepted) << c.body;
    if (!read) {
      EXPECT_EQ(read.error().kind, StreamErrorKind::InvalidData) << c.body;
    }
    EXPECT_TRUE(all_released_zeroed()) << c.body;
  }
}

// The connection keeps its body buffer between frames: nothing of a frame stays in it after the
// frame was read, a later shorter or failed frame included, and a shorter frame is read alone.
TEST_F(FrameTest, TheKeptBodyBufferHoldsOnlyZerosBetweenFrames) {
  const auto only_zeros = [this] {
    const auto& buffer = pipes.host.read_buffer();
    return std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == '\0'; });
  };
  const std::string bodies[] = {"[\"" + std::string(70'000, 'x') + "\"]", "[1]",
                                "{\"a\":", "\"" + std::string(200, 'y') + "\"", "[2] "};
  for (const auto& body : bodies) {
    std::thread writer([&] { raw_frame_write(pipes.client, body); });
    auto read = frame_read(pipes.host);
    writer.join();
    EXPECT_EQ(read.has_value(), body != "{\"a\":") << body.substr(0, 20);
    if (read) {
      EXPECT_EQ(json::to_json(*read), body.substr(0, body.find_last_not_of(' ') + 1));
    }
    EXPECT_EQ(pipes.host.read_buffer().size(), 70'004u);
    EXPECT_TRUE(only_zeros()) << body.substr(0, 20);
  }
}

// A body cut short by its writer's end leaves the buffer it grew as zeros too, though the bytes
// it grew by were never written by the read: memory freed just before, and holding other bytes,
// is what it likely grows into.
TEST_F(FrameTest, ABodyCutShortLeavesItsGrownBufferAllZeros) {
  constexpr std::size_t kLength = 100'004;
  {
    const std::string earlier(kLength, 'S');
    ASSERT_EQ(earlier.find_first_not_of('S'), std::string::npos);
  }
  raw_write(pipes.client, frame_header(kLength) + std::string(5'000, 'x'));
  { const PipeConnection gone = std::move(pipes.client); }
  auto read = frame_read(pipes.host);
  ASSERT_FALSE(read.has_value());
  const auto& buffer = pipes.host.read_buffer();
  ASSERT_EQ(buffer.size(), kLength);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](char c) { return c == '\0'; }));
  EXPECT_TRUE(all_released_zeroed());
}

TEST_F(FrameTest, EmptyFrameIsInvalidDataWithoutAllocation) {
  raw_write(pipes.client, frame_header(0));
  auto read = frame_read(pipes.host);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, StreamErrorKind::InvalidData);
  EXPECT_TRUE(g_released.empty());
}

TEST_F(FrameTest, PeerClosingGivesEndOfInputBeforeAndInsideAFrame) {
  auto header_only = pipe_pair();
  raw_write(header_only.client, frame_header(10) + "{\"a\"");
  header_only.client.stream().close();
  auto inside = frame_read(header_only.host);
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().kind, StreamErrorKind::UnexpectedEof);
  EXPECT_TRUE(all_released_zeroed());

  pipes.client.stream().close();
  auto before = frame_read(pipes.host);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().kind, StreamErrorKind::UnexpectedEof);
}

TEST_F(FrameTest, WriterRefusesOneByteOverTheLimitAndWritesNothing) {
  const json::Value fits = json::Value::string(std::string(kFrameLimit - 2, 'b'));
  std::thread reader([&] { EXPECT_EQ(raw_frame_read(pipes.client).size(), kFrameLimit); });
  ASSERT_TRUE(frame_write_json(pipes.host, fits).has_value());
  reader.join();

  const json::Value over = json::Value::string(std::string(kFrameLimit - 1, 'b'));
  auto written = frame_write_json(pipes.host, over);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, StreamErrorKind::InvalidInput);
  EXPECT_EQ(written.error().message, "frame too large");
  // Not even the header reached the pipe.
  nothing_reached_the_client();
}

// A frame written from pieces where they stand carries their bytes in order, whatever their
// number (more than one system call takes), sizes (empty ones, one longer than the socket takes
// at once, so the writes stop inside it) and the reader's pace; one byte over the limit is
// refused before anything is written.
TEST_F(FrameTest, AFrameOfPiecesCarriesTheirBytesInOrderAndOneOverTheLimitWritesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 3'000; ++i) many.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
  std::vector<std::string> uneven{"{\"id\":1", "", std::string(700'000, 'x'), "", "}"};
  for (int i = 0; i < 2'500; ++i)
    uneven.insert(uneven.begin() + 2, std::string(i % 50, 'a' + i % 26));
  const std::vector<Case> cases{
      {"one piece", {"{}"}},
      {"empty pieces around one", {"", "", "[1]", ""}},
      {"more pieces than one call takes", many},
      {"a piece longer than the socket takes at once among short ones", uneven},
      {"exactly the limit", {std::string(kFrameLimit - 1, 'b'), "c"}},
  };
  for (const Case& c : cases) {
    std::string wanted;
    std::vector<std::string_view> views;
    for (const std::string& piece : c.pieces) {
      wanted += piece;
      views.emplace_back(piece);
    }
    std::string got;
    std::thread reader([&] {
      // Slowly at first, so the writer meets a full socket.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = raw_frame_read(pipes.client);
    });
    ASSERT_TRUE(frame_write_pieces(pipes.host, views).has_value()) << c.name;
    reader.join();
    EXPECT_TRUE(got == wanted) << c.name << ": " << got.size() << " bytes of " << wanted.size();
  }
  const std::string over(kFrameLimit, 'b');
  const std::vector<std::string_view> views{"a", over};
  auto written = frame_write_pieces(pipes.host, views);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "frame too large");
  nothing_reached_the_client();
}

TEST_F(FrameTest, SecretCarryingWritesClearTheirSerialisedBytes) {
  const json::Value request =
      json_of(R"({"id":1,"method":"vault.unlock","params":{"passphrase":"correct horse"}})");
  ASSERT_TRUE(method_carries_secret("vault.unlock"));
  ASSERT_FALSE(method_carries_secret("library.list"));
  ASSERT_TRUE(frame_write_json_clearing(pipes.host, request).has_value());
  EXPECT_EQ(raw_frame_read(pipes.client), json_text(request));
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].size(), json_text(request).size());
  EXPECT_TRUE(all_released_zeroed());
}

TEST_F(FrameTest, SecretCarryingRepliesClearTheirSerialisedBytes) {
  const json::Value reply =
      rpc_reply(json::Value::integer(4), json_of(R"({"token":"ghp_secret"})"));
  ASSERT_TRUE(reply_send_clearing(pipes.host, reply).has_value());
  EXPECT_EQ(raw_frame_read(pipes.client), json_text(reply));
  ASSERT_EQ(g_released.size(), 1u);
  EXPECT_EQ(g_released[0].size(), json_text(reply).size());
  EXPECT_TRUE(all_released_zeroed());
}

TEST_F(FrameTest, PeerCredentialsNameThisUser) {
  auto peer = pipes.host.stream().peer_credentials();
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->uid, platform::current_user_id());
  EXPECT_EQ(peer->pid, platform::current_process_id());
}

}  // namespace
}  // namespace kestrom::host
