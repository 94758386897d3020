// The helper that starts the fake service's program: the CPU lists a benchmark names, and a
// program started on some CPUs runs there and serves. And the program's front as clients
// other than libcurl's usual requests try it, over a plain socket: requests sent together,
// bodies in chunks or after "100 Continue", a connection the client closes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_program.hpp"

namespace kestrom::fake_service {
namespace {

std::string chunk_of(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

int loopback_connect(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void bytes_send(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

struct RawAnswer {
  std::string head;
  std::string body;
};

// The next answer on `fd`: its head (status line and headers) and the body its Content-Length
// gives; none when the connection ends first. Bytes after it stay in `pending`.
std::optional<RawAnswer> answer_read(int fd, std::string& pending) {
  const auto more = [&] {
    char chunk[4096];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) pending.append(chunk, static_cast<std::size_t>(got));
    return got > 0;
  };
  std::size_t end = 0;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return std::nullopt;
  }
  RawAnswer answer{pending.substr(0, end), ""};
  std::size_t length = 0;
  if (const std::size_t at = answer.head.find("Content-Length: "); at != std::string::npos) {
    length = std::stoul(answer.head.substr(at + 16));
  }
  while (pending.size() < end + 4 + length) {
    if (!more()) return std::nullopt;
  }
  answer.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  return answer;
}

constexpr std::string_view kAccountBody = R"({"displayName":"Ada","deviceName":"computer"})";

TEST(FakeProgramFront, AnswersRequestsSentTogetherAndBodiesInChunksOrAfterContinue) {
  FakeServiceProgram program;
  ASSERT_FALSE(program.address().empty());
  const int fd = loopback_connect(program.address());
  ASSERT_GE(fd, 0);
  std::string pending;
  // Two API requests in one write, then a control whose query is percent-encoded: answered in
  // order on the one connection, the control counting both.
  const std::string configuration =
      "GET /api/native/v1/configuration HTTP/1.1\r\nHost: x\r\nX-Kestrom-Protocol: 1\r\n\r\n";
  bytes_send(fd, configuration + configuration);
  for (int i = 0; i < 2; ++i) {
    const std::optional<RawAnswer> answer = answer_read(fd, pending);
    ASSERT_TRUE(answer) << i;
    EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200 ")) << answer->head;
    EXPECT_NE(answer->body.find("\"apiVersion\":1"), std::string::npos) << answer->body;
  }
  bytes_send(fd,
             "GET /__fake/succeeded?method=GET&path=%2Fconfiguration HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<RawAnswer> counted = answer_read(fd, pending);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->body, R"({"count":2})");

  // A chunked body, split between writes.
  bytes_send(fd,
             "POST /__fake/accounts HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Transfer-Encoding: chunked\r\n\r\n5\r\n" +
                 std::string(kAccountBody.substr(0, 5)) + "\r\n");
  bytes_send(fd, chunk_of(kAccountBody.substr(5)) + "0\r\n\r\n");
  std::optional<RawAnswer> chunked = answer_read(fd, pending);
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->head.starts_with("HTTP/1.1 201 ")) << chunked->head;
  EXPECT_NE(chunked->body.find("accountId"), std::string::npos) << chunked->body;

  // A body sent only after "100 Continue", on a connection the request then closes.
  bytes_send(fd,
             "POST /__fake/accounts HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(kAccountBody.size()) + "\r\n\r\n");
  std::optional<RawAnswer> go_on = answer_read(fd, pending);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->head, "HTTP/1.1 100 Continue");
  bytes_send(fd, kAccountBody);
  std::optional<RawAnswer> created = answer_read(fd, pending);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->head.starts_with("HTTP/1.1 201 ")) << created->head;
  EXPECT_FALSE(answer_read(fd, pending)) << "the connection stays open after Connection: close";
  ::close(fd);
}

struct CpusCase {
  const char* text;
  std::vector<int> cpus;
};

TEST(FakeProgramCpus, ParsesListsAndRangesAndRefusesAnythingElse) {
  const CpusCase cases[] = {
      {"8", {8}},    {"8,9", {8, 9}}, {"8-10,13", {8, 9, 10, 13}},
      {"0", {0}},    {"", {}},        {"a", {}},
      {"8,", {}},    {",8", {}},      {"9-8", {}},
      {"8-", {}},    {"-8", {}},      {"8 ", {}},
      {"99999", {}},
  };
  for (const CpusCase& c : cases) {
    EXPECT_EQ(program_cpus_parse(c.text), c.cpus) << "'" << c.text << "'";
  }
}

TEST(FakeProgramCpus, AProgramStartedOnOneCpuRunsThereAndServes) {
  const std::vector<int> ours = program_cpus_allowed(0);
  ASSERT_FALSE(ours.empty());
  // The last of ours: a CPU this process may use is one the child may be moved to.
  const std::vector<int> one = {ours.back()};
  FakeServiceProgram apart({}, one);
  ASSERT_FALSE(apart.address().empty());
  EXPECT_EQ(apart.cpus_allowed(), one);
  EXPECT_EQ(program_request("POST", apart.address() + "/__fake/accounts",
                            R"({"displayName":"Ada","deviceName":"computer"})")
                .status,
            201);
  EXPECT_GE(apart.cpu_seconds(), 0.0);

  FakeServiceProgram beside;
  ASSERT_FALSE(beside.address().empty());
  EXPECT_EQ(beside.cpus_allowed(), ours);
}

}  // namespace
}  // namespace kestrom::fake_service
