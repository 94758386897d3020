// The hosted request builder over real HTTP: what reaches the fake service, and how each kind of
// answer and failure comes back.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "account/curl_library.hpp"
#include "account_support.hpp"

namespace kestrom::account_test {
namespace {

using core::HostedRequest;
using host::hosted_request;

// Builds a GET with no query, body or idempotency key; a test that needs a query sets it on the
// result. The path is given without its prefix: "/account" goes out as "/api/native/v1/account".
HostedRequest get(std::string path) {
  HostedRequest request;
  request.method = "GET";
  request.path = std::move(path);
  return request;
}

// A write the fake answers: the sync preferences, with an idempotency key of its own.
HostedRequest preferences_put() {
  HostedRequest change;
  change.method = "PUT";
  change.path = "/sync/preferences";
  change.body = R"({"removeDeletedFromComputers":true})";
  change.idempotency_key = contracts::new_random_id();
  return change;
}

// Quotes and escapes the text so that it can be spliced into a fault's JSON as a value. The bodies
// passed here begin and end with quotes of their own, which would otherwise end the value early.
std::string as_json_string(const std::string& text) {
  return contracts::json::to_json(contracts::json::Value::string(text));
}

// GoogleTest builds a new fixture for each test, so request counts, queued faults and the last
// request seen start afresh with a new fake program. The client is declared after the fake and is
// therefore released before the fake goes away.
class HostedHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies use the client
    // without checking it again.
    ASSERT_FALSE(fake_.address().empty());
    device_ = fake_.account_add("Ada", "computer A");
    client_ = loopback_client(fake_.address());
    ASSERT_TRUE(client_);
  }
  FakeProgram fake_;
  FakeProgram::Device device_;
  std::shared_ptr<host::HostedHttpClient> client_;
};

TEST_F(HostedHttp, SendsTheUrlAndHeadersTheServiceExpectsAndIgnoresProxySettings) {
  // A proxy named by the environment is never used: the request still reaches the fake.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // The pairs are given as b, a and are expected on the wire as a, b, with the space in "x y" sent
  // as %20 and not as a plus sign.
  HostedRequest request = get("/x");
  request.query = {{"b", "2"}, {"a", "x y"}};
  auto answer = hosted_request(*client_, request, device_.access_token);
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(answer) << answer.error().error.message();
  EXPECT_EQ(answer->status, 404);  // the fake knows no "/x"; the envelope comes back as an answer
  // Read before the PUT below, which replaces what the fake holds as its last request.
  const auto seen = fake_.last_request();
  EXPECT_EQ(seen.find("target")->as_string(), "/api/native/v1/x?a=x%20y&b=2");
  const auto& headers = *seen.find("headers");
  EXPECT_EQ(headers.find("x-kestrom-protocol")->as_string(), "1");
  EXPECT_EQ(headers.find("accept")->as_string(), "application/json");
  EXPECT_EQ(headers.find("user-agent")->as_string(), "kestrom/0.2.36");
  EXPECT_EQ(headers.find("authorization")->as_string(), "Bearer " + device_.access_token);
  // A GET has no body, so no content type may be sent; the PUT below has one and must name it.
  EXPECT_EQ(headers.find("content-type"), nullptr);

  const HostedRequest change = preferences_put();
  auto put = hosted_request(*client_, change, device_.access_token);
  ASSERT_TRUE(put) << put.error().error.message();
  EXPECT_EQ(put->status, 200) << put->body;
  // Header names are looked up in lower case. Only the first 16 characters, the length of
  // "application/json", are compared, so a charset parameter after them makes no difference.
  EXPECT_EQ(put->headers.at("content-type").substr(0, 16), "application/json");
  const auto sent = fake_.last_request();
  EXPECT_EQ(sent.find("headers")->find("idempotency-key")->as_string(), *change.idempotency_key);
  EXPECT_EQ(sent.find("headers")->find("content-type")->as_string(),
            "application/json; charset=utf-8");
}

// A request's easy handle is kept for a later one with its options reset, and the download
// threads share one client: a GET after a PUT on a kept handle is a plain GET (a PUT's method
// or body would make the fake refuse it), and requests from many threads at once each get their
// own whole answer while the client keeps at most three idle handles.
TEST_F(HostedHttp, AKeptHandleCarriesNothingOfItsLastRequestAndThreadsShareOneClient) {
  const HostedRequest change = preferences_put();
  auto put = hosted_request(*client_, change, device_.access_token);
  ASSERT_TRUE(put) << put.error().error.message();
  ASSERT_EQ(put->status, 200) << put->body;
  auto read = hosted_request(*client_, get("/sync/preferences"), device_.access_token);
  ASSERT_TRUE(read) << read.error().error.message();
  EXPECT_EQ(read->status, 200) << read->body;
  EXPECT_NE(read->body.find("\"removeDeletedFromComputers\":true"), std::string::npos)
      << read->body;
  // Taken before the threads start, while the plain GET is still the last request the fake has
  // seen.
  const auto seen = fake_.last_request();
  EXPECT_EQ(seen.find("headers")->find("idempotency-key"), nullptr);
  EXPECT_EQ(seen.find("headers")->find("content-type"), nullptr);

  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  // The threads only count their whole answers, and the check is made once on the test's own
  // thread. The count is atomic because eight threads raise it.
  std::atomic<int> whole{0};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all the threads.
    // Without the block the count and the idle handles would be read while requests were still
    // running.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto answer = hosted_request(*client_, get("/sync/preferences"), device_.access_token);
          if (answer && answer->status == 200 &&
              answer->body.find("removeDeletedFromComputers") != std::string::npos) {
            ++whole;
          }
        }
      });
    }
  }
  EXPECT_EQ(whole.load(), kThreads * kEach);
  // Up to eight requests can be in flight at once, so more than three handles may be in use. The
  // lower bound shows that handles are kept at all, the upper one that the surplus is let go.
  const std::size_t idle = client_->idle_handles();
  EXPECT_GE(idle, 1u);
  EXPECT_LE(idle, 3u);
}

TEST_F(HostedHttp, EncodesEveryByteOutsideTheUnreservedSet) {
  HostedRequest request = get("/skills");
  // The é is two bytes in UTF-8 and becomes %C3%A9; the characters & = / become %26%3D%2F, while
  // ~._- stay as they are. A pair with an empty value keeps its equals sign, and a request without
  // pairs gets no question mark.
  request.query = {{"q", "é&=/~._-"}, {"empty", ""}};
  EXPECT_EQ(host::hosted_url("https://s.example", request),
            "https://s.example/api/native/v1/skills?empty=&q=%C3%A9%26%3D%2F~._-");
  EXPECT_EQ(host::hosted_url("https://s.example", get("/account")),
            "https://s.example/api/native/v1/account");
}

TEST_F(HostedHttp, RefusesRedirectsNonJsonAnswersAndOverlongBodiesAsTheFakeScriptsThem) {
  // The two quotes count towards the limit: limit - 2 letters make a body of exactly the limit,
  // which is accepted, and limit - 1 letters make one a single byte too long, which is refused.
  const std::string six_mib_json = "\"" + std::string(host::kHostedResponseLimit - 2, 'a') + "\"";
  const std::string one_more = "\"" + std::string(host::kHostedResponseLimit - 1, 'a') + "\"";
  // The status is compared only where no refusal is expected. The same non-JSON page is refused
  // under 200 and 404 but comes back as an answer under 503, so the caller still sees that status.
  struct Case {
    std::string fault;
    std::optional<std::string> refusal;  // none: the answer comes back
    int status = 0;
  };
  const Case cases[] = {
      {R"({"kind":"redirect","path":"/c","location":"http://127.0.0.1:9/elsewhere"})",
       "the service redirected; redirects are refused"},
      {R"({"kind":"non_json_page","path":"/c","status":200})", "non-JSON response (HTTP 200)"},
      {R"({"kind":"non_json_page","path":"/c","status":404})", "non-JSON response (HTTP 404)"},
      {R"({"kind":"non_json_page","path":"/c","status":503})", std::nullopt, 503},
      {R"({"kind":"answer","path":"/c","status":429})", std::nullopt, 429},
      {R"({"kind":"body","path":"/c","status":200,"body":)" + as_json_string(one_more) + "}",
       "response exceeds 6 MiB"},
      {R"({"kind":"body","path":"/c","status":200,"body":)" + as_json_string(six_mib_json) + "}",
       std::nullopt, 200},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 characters because two of the faults carry a body of about the size
    // limit.
    SCOPED_TRACE(c.fault.substr(0, 80));
    // Each fault is queued just before the one request meant to meet it, and the 201 confirms that
    // the fake took it.
    ASSERT_EQ(fake_.fault_queue(c.fault), 201);
    auto answer = hosted_request(*client_, get("/c"), device_.access_token);
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().error.kind(), core::SyncError::Kind::Protocol);
      EXPECT_EQ(answer.error().error.message(), *c.refusal);
      EXPECT_FALSE(answer.error().retryable);
    } else {
      ASSERT_TRUE(answer) << answer.error().error.message();
      EXPECT_EQ(answer->status, c.status);
      // The one case that comes back with 200 is the body of exactly the limit, so its length
      // shows that nothing was cut off.
      if (c.status == 200) {
        EXPECT_EQ(answer->body.size(), host::kHostedResponseLimit);
      }
    }
  }
}

TEST_F(HostedHttp, RefusesBeforeAnythingIsSent) {
  // The fake's own count is compared before and after, which shows that both refusals happen in
  // the client and not in an answer from the service.
  const auto before = fake_.count("requests");
  auto dotted = hosted_request(*client_, get("/a/../b"), device_.access_token);
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().error.message(), "refusing to send GET /a/../b");
  // Sent as it stands, the newline would end the authorization line and start a second header
  // named Injected.
  auto bearer = hosted_request(*client_, get("/account"), std::string("token\nInjected: 1"));
  ASSERT_FALSE(bearer);
  EXPECT_EQ(bearer.error().error.message(), "invalid bearer");
  EXPECT_EQ(fake_.count("requests"), before);
}

TEST(HostedHttpClient, RefusesALoopbackIssuerWithoutThePermission) {
  EXPECT_FALSE(host::http_agent_new("http://127.0.0.1:8080", host::LoopbackOrigin::Refused));
  EXPECT_TRUE(host::http_agent_new("http://127.0.0.1:8080", host::LoopbackOrigin::Accepted));
  // The permission covers loopback only: plain HTTP to another host is refused even with it, while
  // HTTPS needs no permission. The trailing slash of the issuer is dropped from the base.
  EXPECT_FALSE(host::http_agent_new("http://example.com", host::LoopbackOrigin::Accepted));
  auto https = host::http_agent_new("https://api.example.com/", host::LoopbackOrigin::Refused);
  ASSERT_TRUE(https);
  EXPECT_EQ((*https)->base(), "https://api.example.com");
  EXPECT_FALSE((*https)->plain_http());
}

// A server of exact answers the fake does not script: header bytes, repeated headers, media
// type spellings.
TEST(HostedHttpClient, ReadsHeadersAndMediaTypesByTheirRules) {
  httplib::Server server;
  server.Get(".*", [](const httplib::Request& request, httplib::Response& response) {
    // The client puts its API prefix before the path, so only the end of the path is matched.
    if (request.path.ends_with("/headers")) {
      // Both Retry-After lines are sent, and the later one, 20, is expected to win. A header with
      // bytes outside ASCII is left out of the answer, while a tab inside a value is kept.
      response.set_header("Retry-After", "10");
      response.set_header("Retry-After", "20");
      response.set_header("X-Odd", "caf\xC3\xA9");
      response.set_header("X-Tab", "a\tb");
      // The media type is matched without regard to case or to the space before the semicolon. It
      // must match as a whole: "application/jsonx" below is refused although it begins the same
      // way.
      response.set_content("{}", "Application/JSON ; charset=utf-8");
    } else {
      response.set_content("{}", "application/jsonx");
    }
  });
  // Binding comes first so that the port is known here; listen_after_bind then blocks its thread
  // until stop is called.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto client = loopback_client("http://127.0.0.1:" + std::to_string(port));
  auto answer = hosted_request(*client, get("/headers"), std::nullopt);
  auto other = hosted_request(*client, get("/other"), std::nullopt);
  // The server is stopped and its thread joined before any ASSERT, since a failed ASSERT returns
  // at once and destroying a joinable std::thread ends the whole program.
  server.stop();
  serving.join();
  ASSERT_TRUE(answer) << answer.error().error.message();
  EXPECT_EQ(answer->headers.at("retry-after"), "20");
  EXPECT_EQ(answer->headers.count("x-odd"), 0u);
  EXPECT_EQ(answer->headers.at("x-tab"), "a\tb");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().error.message(), "non-JSON response (HTTP 200)");
}

// Port 0 was left in the address, so the kernel picks a free one and getsockname reads it back
// into `port`. The caller owns the returned descriptor and closes it.
int listening_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 4);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(HostedHttpClient, RetryableOnlyWhileNoRequestByteCanHaveLeft) {
  // Refused: nothing listens on the port any more.
  int port = 0;
  ::close(listening_socket(port));
  auto refused_client = loopback_client("http://127.0.0.1:" + std::to_string(port));
  auto refused = hosted_request(*refused_client, get("/account"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind(), core::SyncError::Kind::Transport);
  EXPECT_EQ(refused.error().error.message(), "connection failed (ConnectionRefused)");
  EXPECT_TRUE(refused.error().retryable);

  // Reset after the request was read: the service may have acted on it.
  const int listener = listening_socket(port);
  std::thread resetter([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    (void)::read(connection, buffer, sizeof buffer);
    // Lingering with a timeout of zero makes close send a reset instead of an orderly end, so the
    // client sees its connection break after the request was read.
    linger hard{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(connection);
  });
  auto reset_client = loopback_client("http://127.0.0.1:" + std::to_string(port));
  auto reset = hosted_request(*reset_client, get("/account"), std::nullopt);
  // Joined before the listener is closed, because the thread accepts on it, and before the ASSERT,
  // which could return with the thread still joinable.
  resetter.join();
  ::close(listener);
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().error.kind(), core::SyncError::Kind::Transport);
  // Both failures are of kind Transport, so the retryable flag alone tells a caller whether
  // sending again could repeat an action.
  EXPECT_FALSE(reset.error().retryable) << reset.error().error.message();
}

TEST(HostedHttpClient, AMissingHttpLibraryFailsEachRequestWithOneLineAndConnectsNowhere) {
  int port = 0;
  // The kernel completes connections to a listening socket without an accept, so even a brief one
  // would wait in the queue. Non-blocking mode lets the accept at the end fail at once when that
  // queue is empty.
  const int listener = listening_socket(port);
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  {
    const host::ScopedCurlSoname missing("libkestrom-absent.so.0");
    // Building a client opens nothing; each request meets the missing library.
    auto client = loopback_client("http://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(client);
    // The second attempt shows that a failed opening gives the same full message again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto answer = hosted_request(*client, get("/account"), std::nullopt);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().error.kind(), core::SyncError::Kind::Transport);
      EXPECT_FALSE(answer.error().retryable);
      const std::string& message = answer.error().error.message();
      EXPECT_TRUE(message.starts_with(
          "the HTTP library could not be opened (libkestrom-absent.so.0: cannot open shared "
          "object file"))
          << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection reached the listener";
  ::close(listener);
}

TEST_F(HostedHttp, TheRealHttpLibraryOpensForAClientBuiltUnderTheMissingLibrarySeam) {
  std::shared_ptr<host::HostedHttpClient> client;
  {
    // The library name is replaced only until this block ends. The client outlives it, so the
    // request after the block shows that neither building the client nor its failed request ties
    // it to the missing library.
    const host::ScopedCurlSoname missing("libkestrom-absent.so.0");
    client = loopback_client(fake_.address());
    ASSERT_TRUE(client);
    ASSERT_FALSE(hosted_request(*client, get("/account"), device_.access_token));
  }
  auto answer = hosted_request(*client, get("/account"), device_.access_token);
  ASSERT_TRUE(answer) << answer.error().error.message();
  EXPECT_EQ(answer->status, 200) << answer->body;
}

}  // namespace
}  // namespace kestrom::account_test
