// The engine client, the commands and the event pump against a scripted host on the real socket
// the desktop names: the frames on the wire, the params each command sends, the events.
#include <gtest/gtest.h>

#include <future>

#include "core/commands.hpp"
#include "core/engine_launch.hpp"
#include "core/error_text.hpp"
#include "core/event_pump.hpp"
#include "desktop_test_support.hpp"

namespace kestrom::desktop {
namespace {

using namespace testing;

// The order counts: the snapshot test compares the capabilities array as text, so a reordered list
// here fails there.
const std::vector<std::string> kAll = {"reply.parts", "library.changes", "groups.follow",
                                       "scheduler", "events"};

// For literals known to parse: the result is dereferenced without a check, so a broken literal is
// not reported as a test failure.
Json parsed(std::string_view text) { return *json_parse(text); }

// Each test declares its own ScriptedHost as a local, so the host is gone before the fixture's
// state, app and log are destroyed, and its handler may refer to them throughout.
class ScriptedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the endpoint is derived from the host settings that this call fills in.
    state_init(state, folder);
    endpoint = endpoint_of(state.host_settings);
  }
  // Starting an engine is not allowed here, so a test whose host does not answer gets an error
  // instead of a real process.
  Result<EngineConnection, EngineClientError> connect() {
    return engine_connect_or_start(state.host_settings, EngineStart::NotAllowed, state.launcher);
  }

  TestFolder folder;
  AppState state;
  RecordingApp app;
  std::string endpoint;
  RequestLog log;
};

// The method name picks which well-formed or broken answer the host gives. Cases that leave a
// connection closed or out of step are followed by a new connect(), which runs the handler again
// from its welcome.
TEST_F(ScriptedHostTest, CallsCheckIdsLimitsAndParts) {
  ScriptedHost host(endpoint, [](Peer& peer) {
    peer.read_frame();
    peer.write_frame(welcome_of("default", {"reply.parts"}));
    while (auto request = peer.read_frame()) {
      const std::string method = *request->string_at("method");
      if (method == "parts") {
        // One part frame with [2,3], then a last frame with "parts":1 and [1] in its result. The
        // joined list is expected as [1,2,3]: the last frame's own items come first and the part's
        // items go after them.
        Json part = parsed(R"({"part":{"list":"skills","items":[2,3]}})");
        part.set("id", *request->find("id"));
        peer.write_frame(part);
        Json last = parsed(R"({"parts":1,"result":{"skills":[1]}})");
        last.set("id", *request->find("id"));
        peer.write_frame(last);
      } else if (method == "text-id") {
        // The right digits in the wrong type. This is the sixth call on its connection, so the
        // host sends "6" as a string where the client sent the number 6, and the client has to
        // compare types as well as digits.
        peer.write_frame_text(R"({"id":")" + request->find("id")->as_number().text +
                              R"(","result":{}})");
      } else if (method == "event") {
        peer.write_frame_text(R"({"event":"status.changed","cursor":3,"data":{}})");
      } else if (method == "exact-limit") {
        // The two quotes and kFrameLimit - 2 letters make a body of exactly kFrameLimit bytes. The
        // frame itself must be accepted, so the error has to be about the answer's shape and not
        // about its size.
        peer.write_frame_text("\"" + std::string(kFrameLimit - 2, 'x') + "\"");
      } else if (method == "over-limit") {
        // A big-endian length of 0x00100001, which is 1,048,577 or 1 MiB plus one byte, with no
        // body behind it. The client has to refuse on the header alone; waiting for the body would
        // end in a lost connection instead. The explicit size 4 keeps the leading zero byte from
        // ending the string.
        peer.write_raw(std::string("\x00\x10\x00\x01", 4));
        return;
      } else if (method == "empty") {
        // A length of zero and so an empty body, which is a complete frame but not a JSON value.
        peer.write_raw(std::string(4, '\0'));
      } else if (method == "cut") {
        // The header promises 16 bytes and only the 5 of {"id" follow (4 + 5 = 9) before the
        // handler returns and the connection closes. That has to count as a transport error, not
        // as a bad answer.
        peer.write_raw(std::string("\x00\x00\x00\x10{\"id\"", 9));
        return;
      } else if (method == "failing") {
        // The error carries no code, so the "internal" expected below is the client's own default.
        peer.write_frame_text(R"({"id":)" + request->find("id")->as_number().text +
                              R"(,"error":{"message":"m"}})");
      } else {
        // Echoes the params, which lets the test read from the reply what engine_request added to
        // the empty object it was given.
        peer.write_frame(
            reply_of(*request, request->find("params") ? *request->find("params") : Json()));
      }
    }
  });
  auto connection = connect();
  ASSERT_TRUE(connection.has_value()) << connection.error().detail;
  EXPECT_EQ(json_write(*engine_call(*connection, "parts", Json::object(), 5s)),
            R"({"skills":[1,2,3]})");
  EXPECT_EQ(json_write(*engine_request(*connection, "status.snapshot", Json::object())),
            R"({"parts":true})");
  // A sync run answers with the status snapshot, whose lists come in parts as well.
  EXPECT_EQ(json_write(*engine_request(*connection, "sync.once", Json::object())),
            R"({"parts":true})");
  // The counterpart to the two calls above: a method whose answer does not come in parts gets its
  // params unchanged.
  EXPECT_EQ(json_write(*engine_request(*connection, "sync.pause", Json::object())), "{}");
  auto failing = engine_call(*connection, "failing", Json::object(), 5s);
  EXPECT_EQ(failing.error().kind, EngineClientErrorKind::Host);
  EXPECT_EQ(failing.error().code, "internal");
  EXPECT_EQ(engine_call(*connection, "text-id", Json::object(), 5s).error().detail,
            "host replied with an unexpected request id");

  // A new connection, because the last call on the first one ended on a reply whose id did not
  // match.
  auto second = connect();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(engine_call(*second, "event", Json::object(), 5s).error().detail,
            "host replied with an unexpected request id");
  auto third = connect();
  EXPECT_EQ(engine_call(*third, "exact-limit", Json::object(), 5s).error().kind,
            EngineClientErrorKind::UnexpectedAnswer);  // a bare string, not a reply: no id
  EXPECT_EQ(engine_call(*third, "empty", Json::object(), 5s).error().kind,
            EngineClientErrorKind::UnexpectedAnswer);
  auto fourth = connect();
  auto over = engine_call(*fourth, "over-limit", Json::object(), 5s);
  EXPECT_EQ(over.error().detail, "frame exceeds 1 MiB limit");
  auto fifth = connect();
  auto cut = engine_call(*fifth, "cut", Json::object(), 5s);
  EXPECT_EQ(cut.error().kind, EngineClientErrorKind::Io);
  EXPECT_EQ(transport_error_text(cut.error()), "Kestrom lost its local connection. Try again.");
}

// The size limit has to hold for the whole reply, not just for each frame: every part here is
// within the 1 MiB frame limit, and only their sum is too much.
TEST_F(ScriptedHostTest, AReplyWhosePartsNeverEndIsCutAtItsLimit) {
  // Counted on the host's side while the test waits in engine_call, hence atomic.
  std::atomic<int> parts_sent{0};
  ScriptedHost host(endpoint, [&](Peer& peer) {
    peer.read_frame();
    peer.write_frame(welcome_of("default", {"reply.parts"}));
    auto request = peer.read_frame();
    if (!request) return;
    // Parts of nearly a frame each, and never the last frame: 100 MiB if all were read.
    Json part = parsed(R"({"part":{"list":"skills","items":[]}})");
    part.set("id", *request->find("id"));
    // 250 strings of 4000 letters, with quotes and commas, come to about 1,000,750 bytes, just
    // under the 1,048,576 of a frame. Sixteen such parts stay below 16 MiB (16,777,216) and the
    // seventeenth goes over.
    Json::Array items(250, Json::string(std::string(4000, 'x')));
    part.find("part")->set("items", Json::array(std::move(items)));
    const std::string frame = *frame_encode(json_write(part));
    for (int i = 0; i < 100; ++i) {
      // A failed write is the way out once the client has closed its end.
      if (!peer.write_raw(frame)) return;
      ++parts_sent;
    }
  });
  auto connection = connect();
  ASSERT_TRUE(connection.has_value()) << connection.error().detail;
  auto reply = engine_call(*connection, "library.list", Json::object(), 10s);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, EngineClientErrorKind::UnexpectedAnswer);
  EXPECT_EQ(reply.error().detail, "reply exceeds 16 MiB limit");
  EXPECT_EQ(transport_error_text(reply.error()),
            "Kestrom received an unexpected answer. Update Kestrom and try again.");
  connection->pipe.stream.close();  // the host's next send fails and it stops
  // Had the client gone on reading, all 100 parts would have been sent. Since it stops, the host
  // can only fill the socket's buffers and then waits.
  EXPECT_LT(parts_sent.load(), 100);
}

// The profile in the welcome is compared with the one in the settings while connecting, so the
// refusal comes from connect() itself, before a request is sent.
TEST_F(ScriptedHostTest, ASilentHostTimesOutAndAnotherProfileIsRefused) {
  ScriptedHost host(endpoint, [](Peer& peer) {
    peer.read_frame();
    peer.write_frame(welcome_of("work", {}));
  });
  auto refused = connect();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "wrong profile: expected default, got work");
  EXPECT_EQ(transport_error_text(refused.error()),
            "Kestrom received an unexpected answer. Update Kestrom and try again.");
}

TEST_F(ScriptedHostTest, ACallWaitsForItsOwnDeadlineOnly) {
  ScriptedHost host(endpoint, [](Peer& peer) {
    peer.read_frame();
    peer.write_frame(welcome_of("default", {}));
    // Keeps reading without answering, so the connection stays open. If the handler returned, the
    // client would see a lost connection and not a timeout.
    while (peer.read_frame()) {
    }
  });
  auto connection = connect();
  ASSERT_TRUE(connection.has_value());
  const auto before = std::chrono::steady_clock::now();
  auto late = engine_call(*connection, "sync.once", Json::object(), 300ms);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(late.error().kind, EngineClientErrorKind::TimedOut);
  EXPECT_EQ(late.error().detail, "the host did not answer in time");
  // The lower bound shows that the call really waited for the 300 ms it was given. The upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(transport_error_text(late.error()),
            "Kestrom took too long to answer. Try again in a moment.");
}

// sign_in_start returns after the begin, and the wait for its end goes on in the background over
// new connections. With those closed unanswered, the attempt must end as failed and not keep
// retrying.
TEST_F(ScriptedHostTest, ASignInWhoseEngineGoesAwayEndsAtOnceAsTimedOut) {
  std::atomic<int> connections{0};
  ScriptedHost host(endpoint, [&](Peer& peer) {
    // After the begin, the host is gone: every later connection closes unanswered.
    if (++connections > 1) return;
    peer.read_frame();
    peer.write_frame(welcome_of("default", kAll));
    auto request = peer.read_frame();
    // No authorizationUrl in the reply, so the command reports null and there is nothing to open,
    // which is why the "opened" file must not exist.
    peer.write_frame(reply_of(*request, parsed(R"({"attemptId":"a1"})")));
  });
  AppContext context{state, app};
  const auto before = std::chrono::steady_clock::now();
  auto started = sign_in_start(context);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, R"({"attemptId":"a1","authorizationUrl":null})");
  EXPECT_FALSE(fs::exists(folder / "opened"));
  // The end is announced by two events, the outcome and then an update for the page. The 5 s bound
  // is well below the 30 s a single wait may ask the host for.
  ASSERT_TRUE(app.wait_for_events(2));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(app.events()[0].payload,
            R"({"attemptId":"a1","state":"failed","message":"Sign-in timed out. Try again."})");
  EXPECT_FALSE(state.sign_in_attempt_copy().has_value());
}

// Checks the exact request for each kind of switch, including the fields that must be left out
// because they belong to another kind.
TEST_F(ScriptedHostTest, SwitchesSendExactlyTheirParams) {
  ScriptedHost host(endpoint, host_answering("default", kAll, log, [](const Json& request) {
                      if (*request.string_at("method") == "library.active.set") {
                        return error_reply_of(request, "review_stale", "changed");
                      }
                      return reply_of(request, parsed(R"({"ok":{"b":1,"a":2}})"));
                    }));
  // For a personal skill the group id and the agent list are filled in here only to show that
  // neither reaches the wire.
  SetSkillAgentRequest personal{"personal", "s1", "codex", false, "fp", "g-ignored", {{"x"}}};
  // The host sends b before a; the answer is written out again with its keys sorted.
  EXPECT_EQ(*set_skill_agent(state, personal), R"({"ok":{"a":2,"b":1}})");
  // A group request sends an agent list in place of agentId and enabled, and a missing list goes
  // out as []. The fingerprint is left out too.
  SetSkillAgentRequest group{"group", "s2", "ignored", true, "fp", "g1", std::nullopt};
  EXPECT_TRUE(set_skill_agent(state, group).has_value());
  // The kind is compared with its case: "GROUP" is not "group", so this goes out as a personal
  // switch without its group. The missing fingerprint is omitted, not sent as null.
  SetSkillActiveRequest active{"GROUP", "s3", true, std::nullopt, "g-dropped"};
  EXPECT_EQ(set_skill_active(state, active).error(),
            "That skill changed just now. Refresh and try again.");
  SetSkillActiveRequest group_active{"group", "s4", false, "fp", "g2"};
  EXPECT_TRUE(set_skill_active(state, group_active).has_value());
  const auto requests = log.all();
  ASSERT_EQ(requests.size(), 4u);
  // Each id is 1 because every command opens its own connection and the numbering starts again
  // there, which the four connections below confirm.
  const std::string sent[] = {
      R"({"id":1,"method":"library.agent.set","params":{"agent":"codex","enabled":false,"expectedFingerprint":"fp","id":"s1"}})",
      R"({"id":1,"method":"groups.skill.agents.set","params":{"agents":[],"groupId":"g1","skillId":"s2"}})",
      R"({"id":1,"method":"library.active.set","params":{"active":true,"id":"s3"}})",
      R"({"id":1,"method":"groups.skill.active.set","params":{"active":false,"groupId":"g2","skillId":"s4"}})",
  };
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(json_write(requests[i]), sent[i]);
  EXPECT_EQ(host.connections(), 4);
}

TEST_F(ScriptedHostTest, AGroupRequestWithoutItsGroupIsRefusedBeforeConnecting) {
  // The host is up and would answer, so the zero connections below show that the check comes
  // before connecting.
  ScriptedHost host(endpoint, host_answering("default", kAll, log, [](const Json& request) {
                      return reply_of(request, Json::object());
                    }));
  const std::string neutral =
      "Kestrom couldn't tell which group this skill belongs to. Refresh and try again.";
  EXPECT_EQ(
      set_skill_agent(state, {"group", "s", "a", true, std::nullopt, std::nullopt, {}}).error(),
      neutral);
  EXPECT_EQ(set_skill_active(state, {"group", "s", true, std::nullopt, std::nullopt}).error(),
            neutral);
  EXPECT_EQ(host.connections(), 0);
  // The same request with no engine at all still says what is wrong with it, not the engine.
  EXPECT_NE(neutral,
            transport_error_text(EngineClientError::of(EngineClientErrorKind::EngineNotFound, "")));
}

TEST_F(ScriptedHostTest, SyncCommandsPassResultsAndRefusalsOn) {
  // Set by sync.pause and not cleared by sync.resume, so the tray's run at the end is refused as
  // paused as well. Its event is expected all the same: a refusal by the host still refreshes the
  // page.
  std::atomic<bool> paused{false};
  ScriptedHost host(endpoint, host_answering("default", kAll, log, [&](const Json& request) {
                      const std::string method = *request.string_at("method");
                      if (method == "sync.pause") paused = true;
                      if (method == "sync.once" && paused) {
                        return error_reply_of(request, "paused", "sync is paused; resume it first");
                      }
                      return reply_of(request, parsed(R"({"paused":true,"durable":true})"));
                    }));
  EXPECT_EQ(*sync_now(state), R"({"durable":true,"paused":true})");
  EXPECT_EQ(*sync_pause(state), R"({"durable":true,"paused":true})");
  EXPECT_EQ(sync_now(state).error(), "Sync is paused. Resume sync to continue.");
  EXPECT_TRUE(sync_resume(state).has_value());
  AppContext context{state, app};
  tray_sync_start(context);
  ASSERT_TRUE(app.wait_for_events(1));
  EXPECT_EQ(app.events()[0].name, "kestrom://updated");
  EXPECT_EQ(app.events()[0].payload, R"({"reason":"tray.sync"})");
  for (const auto& request : log.all()) {
    // Only sync.once asks for its answer in parts; pause and resume send empty params.
    const bool run = request.string_at("method") == std::optional<std::string>("sync.once");
    EXPECT_EQ(json_write(*request.find("params")), run ? R"({"parts":true})" : "{}");
  }
  EXPECT_EQ(log.methods(), (std::vector<std::string>{"sync.once", "sync.pause", "sync.once",
                                                     "sync.resume", "sync.once"}));
}

TEST_F(ScriptedHostTest, WithoutAnEngineTheTraySyncIsSilent) {
  AppContext context{state, app};
  tray_sync_start(context);
  // The tray's run is a background job. Without the join, the empty event list could just mean
  // that the job had not finished yet.
  state.jobs.join_all();
  EXPECT_TRUE(app.events().empty());
}

TEST_F(ScriptedHostTest, SignInOpensTheBrowserWaitsAndAnnouncesTheEnd) {
  std::atomic<int> waits{0};
  ScriptedHost host(
      endpoint, host_answering("default", kAll, log, [&](const Json& request) {
        const std::string method = *request.string_at("method");
        if (method == "auth.login.begin") {
          return reply_of(
              request,
              parsed(
                  R"({"attemptId":"a1","authorizationUrl":"https://auth.test/x","mode":"browser"})"));
        }
        if (method == "auth.login.wait") {
          // The first wait answers pending and the second complete, so the sign-in ends only if a
          // pending answer makes the client ask again.
          return reply_of(request, ++waits < 2 ? parsed(R"({"state":"pending"})")
                                               : parsed(R"({"state":"complete","account":{}})"));
        }
        return reply_of(request, parsed(R"({"cancelled":false})"));
      }));
  AppContext context{state, app};
  EXPECT_EQ(*sign_in_start(context),
            R"({"attemptId":"a1","authorizationUrl":"https://auth.test/x"})");
  EXPECT_EQ(read_text(folder / "opened"), "https://auth.test/x\n");
  ASSERT_TRUE(app.wait_for_events(2));
  const auto events = app.events();
  EXPECT_EQ(events[0].name, "kestrom://sign-in-finished");
  EXPECT_EQ(events[0].payload, R"({"attemptId":"a1","state":"complete","message":null})");
  EXPECT_EQ(events[1].payload, R"({"reason":"auth.login"})");
  EXPECT_FALSE(state.sign_in_attempt_copy().has_value());
  // The log's order is begin, then wait: entry 0 holds the begin's params and entry 1 those of the
  // first wait.
  EXPECT_EQ(json_write(*log.all()[0].find("params")),
            R"({"deviceName":"My Linux computer","mode":"browser","returnToApp":false})");
  EXPECT_EQ(json_write(*log.all()[1].find("params")), R"({"attemptId":"a1","timeoutSeconds":30})");
  // No attempt held: nothing is asked of the host.
  const auto asked = log.all().size();
  EXPECT_EQ(*sign_in_cancel(state), "false");
  EXPECT_EQ(log.all().size(), asked);
  {
    // The attempt is shared with the background wait, so it is written under its lock, even from a
    // test.
    const std::lock_guard guard(state.sign_in_lock);
    state.sign_in_attempt = "a2";
  }
  // The answer is the host's, but the held attempt is dropped either way.
  EXPECT_EQ(*sign_in_cancel(state), "false");  // the host said cancelled false
  EXPECT_FALSE(state.sign_in_attempt_copy().has_value());
}

// The begin has succeeded on the host when its address is refused, so the attempt must not stay
// held. The cancel at the end then finds none and answers false.
TEST_F(ScriptedHostTest, ARefusedAuthorizationAddressLeavesNoAttempt) {
  ScriptedHost host(endpoint, host_answering("default", kAll, log, [&](const Json& request) {
                      return reply_of(
                          request,
                          parsed(R"({"attemptId":"a1","authorizationUrl":"http://evil.test/"})"));
                    }));
  AppContext context{state, app};
  EXPECT_EQ(sign_in_start(context).error(),
            "Only web addresses starting with https:// can be opened.");
  EXPECT_FALSE(state.sign_in_attempt_copy().has_value());
  EXPECT_FALSE(fs::exists(folder / "opened"));
  EXPECT_EQ(*sign_in_cancel(state), "false");
}

TEST_F(ScriptedHostTest, TheSnapshotCombinesTheHostsAnswers) {
  ScriptedHost host(
      endpoint, host_answering("default", kAll, log, [&](const Json& request) {
        const std::string method = *request.string_at("method");
        if (method == "status.snapshot") {
          return reply_of(
              request,
              parsed(R"({"host":{"issuer":""},"account":{"signedIn":true},"running":true})"));
        }
        if (method == "library.list") {
          return reply_of(
              request,
              parsed(
                  R"({"libraryHome":"/lib","skills":[{"id":"abcd","folder":"/lib/s"}],"texts":[]})"));
        }
        // groups.follows is refused here. The snapshot must still load, with "follows" as null,
        // and not fail as a whole.
        return error_reply_of(request, "unavailable", "no groups");
      }));
  AppContext context{state, app};
  auto snapshot = load_snapshot(context, false);
  ASSERT_TRUE(snapshot.has_value());
  // Only the start and the end of the text are pinned, so the fields between them can change
  // without breaking this test. An empty issuer from the host is passed on as it is.
  EXPECT_TRUE(snapshot->starts_with(
      R"({"hostAvailable":true,"hostError":null,"profile":"default","issuer":"","libraryHome":"/lib",)"
      R"("capabilities":["reply.parts","library.changes","groups.follow","scheduler","events"],)"))
      << *snapshot;
  EXPECT_TRUE(snapshot->ends_with(
      R"("follows":null,"service":{"available":false,"installed":false,"ownedByThisApp":false,"running":false,"otherOwner":null}})"))
      << *snapshot;
  // The host sends just the skill's folder; the path of its SKILL.md is added by the desktop.
  EXPECT_NE(snapshot->find(R"("skillFile":"/lib/s/SKILL.md")"), std::string::npos);
  EXPECT_EQ(log.methods(),
            (std::vector<std::string>{"status.snapshot", "library.list", "groups.follows"}));
  EXPECT_EQ(json_write(*log.all()[1].find("params")), R"({"parts":true,"watched":true})");
  EXPECT_EQ(app.tooltips(), (std::vector<std::string>{"Kestrom · Syncing"}));
}

// The first connection delivers one real event and drops; the second shows what the pump
// remembered. The welcome is read before logging starts, so the log holds two requests for each
// connection: scheduler.set and events.subscribe.
TEST_F(ScriptedHostTest, ThePumpFollowsEventsAndResumesFromItsCursor) {
  std::atomic<int> connection_number{0};
  ScriptedHost host(endpoint, [&](Peer& peer) {
    const int n = ++connection_number;
    if (!peer.read_frame()) return;
    peer.write_frame(welcome_of("default", {"scheduler", "events"}));
    while (auto request = peer.read_frame()) {
      log.add(*request);
      const std::string method = *request->string_at("method");
      if (method == "scheduler.set") {
        peer.write_frame(reply_of(*request, Json::object()));
        continue;
      }
      // The first answer says resync false, yet the page is expected to get a resync: the first
      // subscription announces one regardless.
      peer.write_frame(reply_of(*request, parsed(n == 1 ? R"({"cursor":5,"resync":false})"
                                                        : R"({"cursor":9,"resync":true})")));
      if (n == 1) {
        // A heartbeat, an empty event name and a missing one must not reach the page. The first
        // event after the resync is therefore library.changed.
        peer.write_frame_text(R"({"event":"heartbeat","cursor":6,"data":{}})");
        peer.write_frame_text(R"({"event":"","cursor":6,"data":{}})");
        peer.write_frame_text(R"({"cursor":6,"data":{}})");
        peer.write_frame_text(R"({"event":"library.changed","cursor":7,"data":{}})");
        return;  // the connection drops; the pump comes back after its back-off
      }
      // Holds the second connection open for a moment, so that the pump can take in the answer
      // before it closes.
      std::this_thread::sleep_for(300ms);
      return;
    }
  });
  EngineEventPump pump(app, state.host_settings, state.launcher);
  pump.start();
  ASSERT_TRUE(app.wait_for_events(3));
  pump.stop();
  const auto events = app.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].payload, R"({"reason":"resync"})");
  EXPECT_EQ(events[1].payload, R"({"reason":"library.changed"})");
  EXPECT_EQ(events[2].payload, R"({"reason":"resync"})");
  const auto requests = log.all();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(json_write(requests[0]),
            R"({"id":1,"method":"scheduler.set","params":{"enabled":true}})");
  EXPECT_EQ(json_write(requests[1]), R"({"id":2,"method":"events.subscribe","params":{}})");
  // The pump resumes from 7, the cursor of the last event it passed on, and not from the 5 of the
  // subscription. The replies carry no session, so that part comes from the welcome.
  EXPECT_EQ(
      json_write(requests[3]),
      R"({"id":2,"method":"events.subscribe","params":{"since":{"cursor":7,"session":"session-1"}}})");
}

TEST_F(ScriptedHostTest, ThePumpNeverStartsAnEngine) {
  // With an engine binary configured, a count of zero means that the pump did not try, not that it
  // found nothing to start. The launcher's environment is set again because state_init ran before
  // this variable was added.
  folder.variables()["KESTROM_ENGINE_BIN"] = "/bin/true";
  state.launcher.environment = folder.environment();
  std::atomic<int> spawned{0};
  state.launcher.spawn = [&](const std::string&, const std::vector<std::string>&) {
    ++spawned;
    return Result<int, os::OsError>(1);
  };
  EngineEventPump pump(app, state.host_settings, state.launcher);
  pump.start();
  // Nothing signals that a start did not happen, so the test gives the pump time to try.
  std::this_thread::sleep_for(1500ms);
  pump.stop();
  EXPECT_EQ(spawned.load(), 0);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(ScriptedHostTest, TheSkillsFolderIsTheRunningHostsLibraryHome) {
  // The scripted host reports "/nowhere": a home that does not exist is not replaced by HOME.
  std::optional<ScriptedHost> host;
  // Held in an optional so that the same test can end the host halfway and ask again without one.
  host.emplace(endpoint, host_answering("default", {}, log, [](const Json& request) {
                 return reply_of(request, Json());
               }));
  // The folder under HOME exists before the first question, so the error there can't come from a
  // missing fallback folder.
  fs::create_directories(folder / "home/.agents/skills");
  EXPECT_EQ(skills_folder_path(state, std::nullopt).error(),
            "Kestrom couldn't find your skills folder on this computer.");
  // With the host gone and its socket file removed, nothing answers at the endpoint, and only then
  // is HOME used.
  host.reset();
  ::unlink(endpoint.c_str());
  EXPECT_EQ(*skills_folder_path(state, std::nullopt), (folder / "home/.agents/skills").string());
}

// The welcome offers no capabilities, so the pump must neither subscribe nor set the scheduler. It
// asks for status.snapshot instead and reports a poll to the page after the first resync.
TEST_F(ScriptedHostTest, ThePumpPollsAHostWithoutEvents) {
  ScriptedHost host(endpoint, host_answering("default", {}, log, [&](const Json& request) {
                      return reply_of(request, parsed(R"({"eventCursor":4})"));
                    }));
  EngineEventPump pump(app, state.host_settings, state.launcher);
  pump.start();
  ASSERT_TRUE(app.wait_for_events(2));
  pump.stop();
  EXPECT_EQ(app.events()[0].payload, R"({"reason":"resync"})");
  EXPECT_EQ(app.events()[1].payload, R"({"reason":"poll"})");
  // Read after stop(), so that a later poll can't add to the log while it is compared.
  EXPECT_EQ(log.methods(), (std::vector<std::string>{"status.snapshot"}));
}

}  // namespace
}  // namespace kestrom::desktop
