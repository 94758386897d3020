/*
 * Exercises both ends of the exchange that opens a connection: connection_hello for the host and
 * host_client_handshake for the client, each against hand-written JSON and once against each
 * other. A hello that passes the host's checks gets a welcome and goes on to the intake; a refused
 * one gets an error frame and never reaches it. The two ends block on each other's frames, so
 * HelloRun puts the host on its own thread. What that thread records lies in plain members and may
 * be read only after it was joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "host_state_fixture.hpp"
#include "host_test_support.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/handshake.hpp"

namespace kestrom::host {
namespace {
using namespace testing;
namespace json = contracts::json;

// The exact JSON text of the host's capability list. Its order is part of what is checked, both in
// the welcome and in the refusal of an unsupported capability, so a change to the host's list has
// to be repeated here at the same place.
constexpr std::string_view kAllCapabilities =
    R"(["status","auth","auth.device_code","auth.browser","sync","review","library",)"
    R"("service.stop","events","scheduler","pause.durable","runtime","runtime.handover",)"
    R"("groups.follow","groups.transfer","reply.parts","library.changes","revisions.remove",)"
    R"("sync.receive","groups.follow.stop","groups.skill.agents","library.active",)"
    R"("groups.follow.active","skills.link","settings","library.agent.bulk"])";

// Runs the host side of one connection; the intake records that it was reached.
struct HelloRun {
  // The thread starts in the constructor's body, when the pipes and flags declared below are
  // already initialised. It keeps this object's address, so a HelloRun must stay where it was
  // made.
  explicit HelloRun(HostState& state) : state(state) {
    host_thread = std::thread([this] {
      // The parameter hides the member of the same name and is not captured, hence the explicit
      // this.
      outcome = connection_hello(this->state, pipes.host,
                                 [this](HostState&, PipeConnection&, const ConnectionOptions& o) {
                                   // Runs on the host's thread and returns success at once, so the
                                   // connection ends after the welcome instead of being served.
                                   intake_reached = true;
                                   supports_runtime = o.supports_runtime;
                                   return Result<void, StreamError>{};
                                 });
    });
  }
  ~HelloRun() {
    // Covers a test that leaves before joining: destroying a thread that is still joinable ends
    // the process.
    if (host_thread.joinable()) host_thread.join();
  }
  // Good for one call per run, as a second join on the same thread throws. The join comes before
  // the return, so the caller may read the flags and the outcome right away.
  std::string answer_to(std::string_view hello) {
    raw_frame_write(pipes.client, hello);
    std::string answer = raw_frame_read(pipes.client);
    host_thread.join();
    return answer;
  }

  HostState& state;
  PipePair pipes = pipe_pair();
  std::thread host_thread;
  Result<void, StreamError> outcome;
  bool intake_reached = false;
  bool supports_runtime = false;
};

TEST(Handshake, RefusedHellosGetTheirExactErrorFrame) {
  // The refusal repeats what is missing just as it was asked for: "nope" stands twice, and
  // "events", which the host has, is left out.
  const std::string unsupported = std::string(R"({"error":{"capabilities":)") +
                                  std::string(kAllCapabilities) +
                                  R"(,"code":"unsupported_capability","missing":["nope","nope"]}})";
  struct Case {
    std::string_view hello;
    std::string answer;
  };
  // The protocol must be the integer 1. A 1.0, a "1", a hello without the key and a frame that is
  // no hello at all get this same answer.
  const std::string incompatible = R"({"error":{"code":"incompatible_protocol","supported":[1]}})";
  // For a hello whose protocol fits but whose other fields do not: an empty or absent client, a
  // supports that is not an array of strings, or a requires that is an object.
  const std::string malformed =
      R"({"error":{"code":"protocol_violation","message":"malformed hello"}})";
  // The profile is compared with case, so "Default" does not match, and the refusal names the
  // profile the host does serve.
  const Case cases[] = {
      {R"({"hello":{"client":"t","protocol":1.0}})", incompatible},
      {R"({"hello":{"client":"t","protocol":"1"}})", incompatible},
      {R"({"hello":{"client":"t"}})", incompatible},
      {R"({"welcome":{}})", incompatible},
      {R"({"hello":{"client":"","protocol":1}})", malformed},
      {R"({"hello":{"protocol":1}})", malformed},
      {R"({"hello":{"client":"t","protocol":1,"supports":"runtime"}})", malformed},
      {R"({"hello":{"client":"t","protocol":1,"supports":["runtime",2]}})", malformed},
      {R"({"hello":{"client":"t","protocol":1,"requires":{}}})", malformed},
      {R"({"hello":{"client":"t","profile":"Default","protocol":1}})",
       R"({"error":{"code":"wrong_profile","profile":"default"}})"},
      {R"({"hello":{"client":"t","protocol":1,"requires":["events","nope","nope"]}})", unsupported},
  };
  for (const auto& c : cases) {
    // A new state for each hello, so nothing one connection left behind can affect the next.
    auto state = host_state_new();
    HelloRun run(*state);
    EXPECT_EQ(run.answer_to(c.hello), c.answer) << c.hello;
    EXPECT_FALSE(run.intake_reached) << c.hello;
  }
}

TEST(Handshake, AcceptedHellosReachTheIntake) {
  // A null supports, requires or profile counts as absent. A profile that is not a string, such as
  // 7, is passed over rather than refused, unlike a supports of the wrong type.
  const std::string_view hellos[] = {
      R"({"hello":{"client":"t","protocol":1}})",
      R"({"hello":{"client":"t","protocol":1,"supports":null,"requires":null}})",
      R"({"hello":{"client":"t","profile":null,"protocol":1}})",
      R"({"hello":{"client":"t","profile":7,"protocol":1,"requires":["events"]}})",
      R"({"hello":{"client":"t","profile":"default","protocol":1}})",
  };
  for (const auto hello : hellos) {
    auto state = host_state_new();
    HelloRun run(*state);
    const auto answer = json_of(run.answer_to(hello));
    EXPECT_NE(answer.find("welcome"), nullptr) << hello;
    EXPECT_TRUE(run.intake_reached) << hello;
  }
}

TEST(Handshake, WelcomeListsCapabilitiesInTableOrderAndMethodsInByteOrder) {
  ServeOptions options;
  options.app_build = "build-7";
  auto state = host_state_new(options);
  HelloRun run(*state);
  // The raw text is kept beside the parsed frame, because the checks on key order and on the place
  // of names need the bytes as they were sent.
  const auto text =
      run.answer_to(R"({"hello":{"client":"t","protocol":1,"supports":["runtime"]}})");
  const auto frame = json_of(text);
  const auto& welcome = *frame.find("welcome");
  EXPECT_EQ(json_text(*welcome.find("capabilities")), kAllCapabilities);
  const auto& methods = welcome.find("methods")->as_array();
  // An exact count, so adding or removing a method on the host means changing it here.
  ASSERT_EQ(methods.size(), 142u);
  EXPECT_TRUE(std::is_sorted(
      methods.begin(), methods.end(),
      [](const json::Value& a, const json::Value& b) { return a.as_string() < b.as_string(); }));
  // The names part at "l" against "s", and those in the next check at "R" against "S".
  EXPECT_LT(text.find("\"auth.login.begin\""), text.find("\"auth.status\""));
  EXPECT_LT(text.find("\"installation.freshReview\""), text.find("\"installation.freshStart\""));
  // A new state has emitted no event, so a client that subscribes from here starts at 0.
  EXPECT_EQ(json_text(*welcome.find("eventCursor")), "0");
  EXPECT_EQ(welcome.find("session")->as_string(), kTestSession);
  EXPECT_EQ(welcome.find("appBuild")->as_string(), "build-7");
  // The generation is null because the options set none; the next test gives one.
  EXPECT_EQ(json_text(*welcome.find("runtime")),
            R"({"admission":"open","generation":null,"managedBy":"foreground"})");
  EXPECT_TRUE(run.supports_runtime);
  // Generic objects reach the wire in ascending key order.
  EXPECT_EQ(text.rfind(R"({"welcome":{"appBuild":)", 0), 0u);
}

TEST(Handshake, AppBuildIsHiddenFromAClientWithoutRuntimeUnderASelection) {
  ServeOptions options;
  options.app_build = "build-7";
  // With a generation set, the build is shown just to clients that announce "runtime".
  options.generation = 4;
  for (const bool announces_runtime : {false, true}) {
    auto state = host_state_new(options);
    HelloRun run(*state);
    const auto frame = json_of(run.answer_to(
        announces_runtime ? R"({"hello":{"client":"t","protocol":1,"supports":["runtime"]}})"
                          : R"({"hello":{"client":"t","protocol":1}})"));
    const auto& app_build = *frame.find("welcome")->find("appBuild");
    // The key is there in both cases and holds null when hidden; leaving it out would make the
    // lookup above return a null pointer.
    EXPECT_EQ(app_build.is_null(), !announces_runtime);
  }
}

TEST(Handshake, ClientHandshakeAgainstTheHost) {
  auto state = host_state_new();
  auto pipes = pipe_pair();
  // Both sides wait for a frame from the other, so they cannot share one thread.
  std::thread host([&] {
    (void)connection_hello(*state, pipes.host,
                           [](HostState&, PipeConnection&, const ConnectionOptions&) {
                             return Result<void, StreamError>{};
                           });
  });
  auto welcome = host_client_handshake(pipes.client, "cli");
  // Joined before the first ASSERT, which returns from the test on failure and would otherwise
  // destroy a running thread.
  host.join();
  ASSERT_TRUE(welcome.has_value()) << welcome.error().message;
  EXPECT_TRUE(welcome_has_capability(*welcome, "reply.parts"));
  // Names are compared with case.
  EXPECT_FALSE(welcome_has_capability(*welcome, "Reply.parts"));
  // A capabilities value that is a string gives false, even when its text equals the name asked
  // for.
  EXPECT_FALSE(
      welcome_has_capability(json_of(R"({"welcome":{"capabilities":"events"}})"), "events"));
}

TEST(Handshake, ClientTurnsRefusalsAndBadWelcomesIntoErrors) {
  struct Case {
    std::string_view answer;
    StreamErrorKind kind;
    std::string message;
  };
  // An answer whose welcome is absent or null is a refusal, and its whole text goes into the
  // message. A welcome that is an object but lacks hostPid or capabilities, lists something other
  // than strings, or gives the protocol as 1.0 is InvalidData with a fixed message.
  const Case cases[] = {
      {R"({"error":{"code":"wrong_profile","profile":"default"}})", StreamErrorKind::Other,
       R"(host refused: {"error":{"code":"wrong_profile","profile":"default"}})"},
      {R"({"welcome":null})", StreamErrorKind::Other, R"(host refused: {"welcome":null})"},
      {R"({"welcome":{"capabilities":[],"protocol":1}})", StreamErrorKind::InvalidData,
       "the host sent a malformed welcome"},
      {R"({"welcome":{"capabilities":[1],"hostPid":5,"protocol":1}})", StreamErrorKind::InvalidData,
       "the host sent a malformed welcome"},
      {R"({"welcome":{"hostPid":5,"protocol":1}})", StreamErrorKind::InvalidData,
       "the host sent a malformed welcome"},
      {R"({"welcome":{"capabilities":[],"hostPid":5,"protocol":1.0}})",
       StreamErrorKind::InvalidData, "the host sent a malformed welcome"},
  };
  for (const auto& c : cases) {
    auto pipes = pipe_pair();
    // Takes the hello before answering, so the client's write succeeds and the answer alone
    // decides the outcome.
    std::thread fake_host([&] {
      (void)raw_frame_read(pipes.host);
      raw_frame_write(pipes.host, c.answer);
    });
    auto outcome = host_client_handshake(pipes.client, "cli");
    fake_host.join();
    ASSERT_FALSE(outcome.has_value()) << c.answer;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.answer;
    EXPECT_EQ(outcome.error().message, c.message);
  }
}

// A host past its limits writes its refusal and closes without reading the hello: the client
// reports that refusal, not the broken pipe its hello met.
TEST(Handshake, ClientReportsARefusalSentBeforeItsHelloCouldBeWritten) {
  auto pipes = pipe_pair();
  {
    // Moving the end into this block closes it when the block ends, with the refusal already in
    // the pipe. The client's write then fails, but the frame can still be read.
    PipeConnection host = std::move(pipes.host);
    raw_frame_write(host, R"({"error":{"code":"busy","message":"too many"}})");
  }
  auto outcome = host_client_handshake(pipes.client, "cli");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message,
            R"(host refused: {"error":{"code":"busy","message":"too many"}})");

  // A host that closes without a word leaves the write's own error.
  auto silent = pipe_pair();
  { PipeConnection host = std::move(silent.host); }
  auto broken = host_client_handshake(silent.client, "cli");
  ASSERT_FALSE(broken.has_value());
  // With no frame to read, the client must keep the failure of its write and not replace it with
  // the end of input met by the read that follows.
  EXPECT_EQ(broken.error().kind, StreamErrorKind::Os) << broken.error().message;
}

TEST(Handshake, ClientSendsItsHelloWithKeysInByteOrder) {
  auto pipes = pipe_pair();
  std::string hello;
  std::thread fake_host([&] {
    hello = raw_frame_read(pipes.host);
    // The least the client takes as a welcome here: an array of capabilities, a hostPid and the
    // integer protocol 1.
    raw_frame_write(pipes.host, R"({"welcome":{"capabilities":[],"hostPid":5,"protocol":1}})");
  });
  ASSERT_TRUE(host_client_handshake(pipes.client, "cli").has_value());
  fake_host.join();
  // Compares the whole text, so a new key in the hello, or a changed order, has to be entered
  // here.
  EXPECT_EQ(hello, std::string(R"({"hello":{"client":"cli","clientVersion":")") +
                       std::string(product::kVersion) +
                       R"(","protocol":1,"supports":["runtime"]}})");
}

TEST(Handshake, UnreadableHelloEndsTheConnectionSilently) {
  auto state = host_state_new();
  HelloRun run(*state);
  // Ends the input before any hello was sent, so the host's first read fails.
  run.pipes.client.stream().shutdown_both();
  // Joined by hand, since answer_to was not used; the outcome and the flag are settled from here
  // on, and the destructor finds nothing left to join.
  run.host_thread.join();
  EXPECT_FALSE(run.outcome.has_value());
  EXPECT_FALSE(run.intake_reached);
}

}  // namespace
}  // namespace kestrom::host
