/*
 * Exercises the client side of the conversation with the kestrom host: connecting or starting one,
 * numbering calls, turning errors into exit statuses, following events, signing in and showing
 * status. Most tests create a temporary profile, let a scripted host listen on that profile's
 * endpoint with prepared replies, connect, and then compare both the outcome and the lines the
 * host received. The first received line belongs to the opening exchange, so calls start at index
 * 1. Tests of waiting and starting replace the clock and the process launch with recorders, so
 * they finish at once and launch nothing.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "account/sign_in.hpp"
#include "front/cli_error.hpp"
#include "host/host_client.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/endpoint.hpp"
#include "scripted_host.hpp"
#include "sync/status_view.hpp"

namespace kestrom::cli {
namespace {

using namespace std::chrono_literals;
using contracts::json::Value;

// A throwaway set of profile folders with its own fixed variables, so lookups through the context
// don't see the user's real ones. It is declared first in a test so that it is destroyed last,
// after a scripted host that uses its endpoint.
class TempProfiles {
 public:
  TempProfiles() {
    // `mkdtemp` replaces the six X characters in place, so it needs a writable buffer rather than
    // a literal.
    std::string pattern = std::filesystem::temp_directory_path().string() + "/kestrom-cli-XXXXXX";
    root_ = ::mkdtemp(pattern.data());
    // The temporary directory may be reached through a symbolic link. Resolving it once means the
    // paths that tests compare as text are built from the real location.
    root_ = std::filesystem::canonical(root_).string();
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/run");
    variables_ = {{"LOCALAPPDATA", root_ + "/local"},
                  {"HOME", root_ + "/home"},
                  {"XDG_RUNTIME_DIR", root_ + "/run"}};
    // The map is captured by value, so the function holds no reference to this object. Names
    // outside the map come back as unset instead of falling through to the process environment.
    context_.environment.variable = [v = variables_](std::string_view name) {
      auto it = v.find(std::string(name));
      return it == v.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
  ~TempProfiles() { std::filesystem::remove_all(root_); }
  const host::ProfileContext& context() const { return context_; }
  // Follows from the LOCALAPPDATA value above and the profile name "default". It has to agree with
  // `options()`, or the expected log path and endpoint would belong to another profile.
  std::string folder() const { return root_ + "/local/kestrom/default"; }
  std::string home() const { return root_ + "/home"; }
  // Derived from the same context and folder that the client is given, so a scripted host
  // listening here is the one the client finds.
  std::string endpoint() const {
    return *host::pipe_name_for_profile(context_, host::profile_location_new("default", folder()));
  }
  HostOptions options() const { return HostOptions{"default", {}, {}, "https://example.test"}; }

 private:
  std::string root_;
  std::map<std::string, std::string> variables_;
  host::ProfileContext context_;
};

// Virtual time: every pause passes at once and is recorded, as is every host start.
class RecordingSeams final : public HostStartSeams {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  // The clock has to advance by the pause: a caller that loops until a deadline read from `now()`
  // would otherwise never finish. The start signal is left untouched.
  void wait_for(std::chrono::milliseconds pause, platform::StartSignal&) const override {
    pauses.push_back(pause.count());
    now_ += pause;
  }
  // Records the request and hands back an empty signal. Since no process is created, nothing
  // begins to answer after a "start", and callers run on to their time limit.
  platform::StartSignal host_spawn(const std::string&, const std::vector<std::string>& arguments,
                                   const std::string& log) const override {
    starts.push_back(arguments);
    logs.push_back(log);
    return platform::StartSignal();
  }
  // Mutable because the interface declares its methods const, while recording has to change these
  // lists.
  mutable std::vector<long> pauses;
  mutable std::vector<std::vector<std::string>> starts;
  mutable std::vector<std::string> logs;

 private:
  mutable std::chrono::steady_clock::time_point now_{};
};

TEST(ConnectOrStart, WaitsTenSecondsWithGrowingPausesWhileAnotherHoldsTheLock) {
  TempProfiles profiles;
  ASSERT_TRUE(host::host_lock_is_held(profiles.folder()).has_value());
  // Kept in a variable for the whole test, so the client finds the lock taken by someone else
  // throughout its attempt.
  auto held = host::host_lock_acquire(profiles.folder());
  // The call can succeed without yielding a lock, so the test checks which alternative came back
  // before relying on it.
  ASSERT_TRUE(std::holds_alternative<host::HostLock>(*held));
  RecordingSeams seams;
  auto client = connect_or_start_host(profiles.context(), profiles.options(), seams);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(cli_exit_status(client.error().kind()), 5);
  EXPECT_EQ(client.error().message(),
            "could not reach the kestrom host for profile default (no host became available); "
            "see " +
                profiles.folder() + "/host.log");
  EXPECT_TRUE(seams.starts.empty()) << "a lock holder is starting a host; nobody else does";
  ASSERT_GE(seams.pauses.size(), 7u);
  // The pause doubles from 10 to 160 milliseconds and then stays at 200, where doubling again
  // would have given 320.
  EXPECT_EQ(std::vector<long>(seams.pauses.begin(), seams.pauses.begin() + 7),
            (std::vector<long>{10, 20, 40, 80, 160, 200, 200}));
  long total = 0;
  for (long p : seams.pauses) total += p;
  // The first five pauses add up to 310. With 200 each after that, 48 more reach 9910, still
  // inside ten seconds, and the 49th ends at 10110. The upper bound allows for one last full pause
  // past the limit.
  EXPECT_GT(total, 10000);
  EXPECT_LE(total, 10200);
}

// The attempt still fails because the recorded start launches nothing. What counts is that the
// client goes on waiting for the host it started and doesn't start another at each retry.
TEST(ConnectOrStart, StartsExactlyOneHostWhenNoneAnswers) {
  TempProfiles profiles;
  RecordingSeams seams;
  auto client = connect_or_start_host(profiles.context(), profiles.options(), seams);
  ASSERT_FALSE(client.has_value());
  ASSERT_EQ(seams.starts.size(), 1u);
  EXPECT_EQ(seams.starts[0],
            (std::vector<std::string>{"serve", "--temporary", "--profile", "default"}));
  EXPECT_EQ(seams.logs[0], profiles.folder() + "/host.log");
}

TEST(ConnectOrStart, TheWelcomeMustNameThisProfileAndLibraryHome) {
  TempProfiles profiles;
  RecordingSeams seams;
  {
    // Each scripted host lives in its own block, so it is gone before the next one takes the same
    // endpoint. It has no replies prepared, as the client should give up at the welcome.
    kestrom::testing::ScriptedHost other(
        profiles.endpoint(), kestrom::testing::scripted_welcome("work", profiles.home()), {});
    auto client = connect_or_start_host(profiles.context(), profiles.options(), seams);
    ASSERT_FALSE(client.has_value());
    // A host that answers but serves something else gives status 7, unlike an unreachable one,
    // which gives 5.
    EXPECT_EQ(cli_exit_status(client.error().kind()), 7);
    EXPECT_EQ(client.error().message(), "the host at this endpoint serves another profile");
  }
  {
    // The profile name matches this time and only the library home differs, so the second check is
    // the one that refuses.
    kestrom::testing::ScriptedHost elsewhere(
        profiles.endpoint(), kestrom::testing::scripted_welcome("default", "/elsewhere"), {});
    auto client = connect_or_start_host(profiles.context(), profiles.options(), seams);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(cli_exit_status(client.error().kind()), 7);
    EXPECT_EQ(client.error().message(),
              "the running kestrom host (version 0.2.36) manages /elsewhere, not " +
                  profiles.home() +
                  "; restart it (`kestrom service restart`, or quit the app) and try again");
  }
  {
    // This host answers the opening with an error instead of a welcome. The client reports it as
    // not reachable, with status 5, and quotes the reply unchanged in the message.
    kestrom::testing::ScriptedHost refusing(profiles.endpoint(),
                                            R"({"error":{"code":"wrong_profile"}})", {});
    auto client = connect_or_start_host(profiles.context(), profiles.options(), seams);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(cli_exit_status(client.error().kind()), 5);
    EXPECT_NE(client.error().message().find(
                  R"((host refused: {"error":{"code":"wrong_profile"}}); see )"),
              std::string::npos)
        << client.error().message();
  }
  // A host that answers wrongly is still a running host, so none of the three cases may lead to a
  // start.
  EXPECT_TRUE(seams.starts.empty()) << "a host answered each time";
}

TEST(HostCalls, IdsCountUpAndAForeignIdIsOutOfOrder) {
  TempProfiles profiles;
  // Each inner list holds the lines sent for one request, and `{id}` stands for that request's
  // number. The last reply has a fixed 99 while the third call has number 3, which makes it the
  // stray one.
  kestrom::testing::ScriptedHost host(
      profiles.endpoint(), kestrom::testing::scripted_welcome("default", profiles.home()),
      {{{R"({"id":{id},"result":{"n":1}})"}},
       {{R"({"id":{id},"part":{"list":"sync.skills","items":[1,2]}})",
         R"({"id":{id},"parts":1,"result":{"sync":{"skills":[]}}})"}},
       {{R"({"id":99,"result":null})"}}});
  auto client = connect_or_start_host(profiles.context(), profiles.options());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(contracts::json::to_json(*host_call(*client, "a.b", Value::object())), R"({"n":1})");
  // The reply comes in two lines: a part with the items 1 and 2 for "sync.skills", then a result
  // whose list is empty and which announces one part. The client puts the items into the named
  // list before returning.
  EXPECT_EQ(contracts::json::to_json(*host_call(*client, "status.snapshot", Value::object())),
            R"({"sync":{"skills":[1,2]}})");
  auto stray = host_call(*client, "c.d", Value::object());
  ASSERT_FALSE(stray.has_value());
  EXPECT_EQ(stray.error().message(), "the host replied out of order");
  const auto sent = host.received();
  // One line from the opening exchange plus three calls; the refused reply doesn't undo the
  // sending of its request.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], R"({"id":1,"method":"a.b","params":{}})");
  // The client adds `"parts":true` to the snapshot request by itself, as the caller passed an
  // empty object. The call before it goes out with its parameters unchanged.
  EXPECT_EQ(sent[2], R"({"id":2,"method":"status.snapshot","params":{"parts":true}})");
}

TEST(HostCalls, ErrorCodesGiveTheirExitStatuses) {
  auto pair = platform::SocketStream::connected_pair();
  // Built by hand over one end of a socket pair, because the translation needs only the client's
  // version and welcome. No request is sent in this test.
  HostClient same{std::string(product::kVersion),
                  contracts::json::value_from_json(R"({"welcome":{}})").value(),
                  host::PipeConnection(std::move(pair->first)), 1, nullptr};
  struct Case {
    std::string error;
    int exit;
    std::string message;
  };
  // A known code decides the status even when the error is marked retryable: `name_taken` stays at
  // 2. For an unknown code, a boolean true gives 5, while the string "true" doesn't count and
  // gives 1 with the code added to the message. An empty error falls back to "internal" for both
  // code and message.
  const Case cases[] = {
      {R"({"code":"name_taken","message":"taken","retryable":true})", 2, "taken"},
      {R"({"code":"review_stale","message":"m"})", 3, "m"},
      {R"({"code":"unsafe_filesystem","message":"m"})", 4, "m"},
      {R"({"code":"paused","message":"m"})", 5, "m"},
      {R"({"code":"something_new","message":"later","retryable":true})", 5, "later"},
      {R"({"code":"something_new","message":"m","retryable":"true"})", 1, "m (something_new)"},
      {R"({"code":"incompatible_state","message":"m"})", 7, "m"},
      {R"({"code":"secure_storage","message":"m"})", 8, "m"},
      {R"({})", 1, "internal (internal)"},
      {R"({"code":"unknown_method","message":"unknown method x.y"})", 2,
       "Unknown RPC method \"x.y\". Run `kestrom rpc --list` to see available methods."},
  };
  for (const auto& c : cases) {
    const auto error =
        host_error_to_cli(same, contracts::json::value_from_json(c.error).value(), "x.y");
    EXPECT_EQ(cli_exit_status(error.kind()), c.exit) << c.error;
    EXPECT_EQ(error.message(), c.message) << c.error;
  }
  // A method this version announces but does not serve yet is not sent to the list that names it.
  const auto unknown = contracts::json::value_from_json(R"({"code":"unknown_method"})").value();
  auto announcing_pair = platform::SocketStream::connected_pair();
  // The welcome lists `devices.list`, so an "unknown method" reply for it is worded as not
  // available yet. A name outside that list, such as `nope.method`, gets the usual advice to look
  // at the list.
  HostClient announcing{
      std::string(product::kVersion),
      contracts::json::value_from_json(R"({"welcome":{"methods":["devices.list","x.y"]}})").value(),
      host::PipeConnection(std::move(announcing_pair->first)), 1, nullptr};
  const auto waiting = host_error_to_cli(announcing, unknown, "devices.list");
  EXPECT_EQ(cli_exit_status(waiting.kind()), 2);
  EXPECT_EQ(waiting.message(),
            "The method \"devices.list\" is not available in this version of kestrom.");
  EXPECT_EQ(host_error_to_cli(announcing, unknown, "nope.method").message(),
            "Unknown RPC method \"nope.method\". Run `kestrom rpc --list` to see available "
            "methods.");
  // Uses the other end of the first pair. With a host version different from the CLI's, the same
  // error is explained by the mismatch, whatever the method. The expected text spells out the CLI
  // version, so it has to follow `product::kVersion`.
  HostClient older{"0.1.0", contracts::json::value_from_json(R"({"welcome":{}})").value(),
                   host::PipeConnection(std::move(pair->second)), 1, nullptr};
  EXPECT_EQ(
      host_error_to_cli(
          older, contracts::json::value_from_json(R"({"code":"unknown_method"})").value(), "x.y")
          .message(),
      "The running kestrom 0.1.0 does not support this command. This CLI is 0.2.36. Run "
      "`kestrom runtime ensure --use-installed` to hand over to this installation.");
}

TEST(Events, SilenceEndsTheStreamWithBusy) {
  TempProfiles profiles;
  // One call is answered with two lines, the subscription result and one event, and then the host
  // stays quiet so that the time limit is reached.
  kestrom::testing::ScriptedHost host(
      profiles.endpoint(), kestrom::testing::scripted_welcome("default", profiles.home()),
      {{{R"({"id":{id},"result":{"cursor":0,"resync":false,"session":"s"}})",
         R"({"cursor":1,"data":{},"event":"status.changed"})"}}});
  auto client = connect_or_start_host(profiles.context(), profiles.options());
  ASSERT_TRUE(client.has_value());
  // The value splits at the colon into session "abc" and cursor 42, and the request below carries
  // the cursor as a number.
  auto line = parse_command_line({"events", "--since", "abc:42"});
  ASSERT_TRUE(line.has_value());
  ::testing::internal::CaptureStdout();
  // The limit is real time, not the virtual clock, so it is kept short.
  auto outcome = run_events_on(*client, *line, 200ms);
  // Output capture ends before the first assertion, since a failed ASSERT leaves the test and
  // would leave standard output redirected.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(cli_exit_status(outcome.error().kind()), 5);
  EXPECT_EQ(outcome.error().message(), "host connection: the host did not answer in time");
  // What arrived before the silence stays printed, one JSON object per line. The subscription
  // result is wrapped in "subscribed", while the event is passed on as received.
  EXPECT_EQ(out,
            "{\"subscribed\":{\"cursor\":0,\"resync\":false,\"session\":\"s\"}}\n"
            "{\"cursor\":1,\"data\":{},\"event\":\"status.changed\"}\n");
  EXPECT_EQ(
      host.received()[1],
      R"({"id":1,"method":"events.subscribe","params":{"since":{"cursor":42,"session":"abc"}}})");
}

// A runner that opens nothing: the browser is never started from a test.
class NoBrowser final : public lifecycle::CommandRunner {
 public:
  Result<lifecycle::ProgramOutput, platform::ProcessRunError> run(
      std::string_view, const std::vector<std::string>&) override {
    return lifecycle::ProgramOutput{"", "", 1};
  }
  // Reports success with no process behind it, so a caller that spawns the browser carries on with
  // the sign-in.
  Result<std::uint32_t, platform::ProcessRunError> spawn(std::string_view,
                                                         const std::vector<std::string>&) override {
    return 0u;
  }
};

TEST(SignIn, CtrlCEndsTheProcessAgainOnceTheSignInIsOver) {
  TempProfiles profiles;
  // The replies cover a begin, one wait that is still pending and one that completes, so the
  // client has to ask again after "pending" instead of giving up.
  kestrom::testing::ScriptedHost host(
      profiles.endpoint(), kestrom::testing::scripted_welcome("default", profiles.home()),
      {{{R"({"id":{id},"result":{"attemptId":"a1","authorizationUrl":"https://x.test/a"}})"}},
       {{R"({"id":{id},"result":{"state":"pending"}})"}},
       {{R"({"id":{id},"result":{"state":"complete","account":{"displayName":"Ann"}}})"}}});
  auto client = connect_or_start_host(profiles.context(), profiles.options());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  NoBrowser runner;
  SignInRequest request;
  request.device_name = "box";
  auto signed_in = run_sign_in(*client, request, runner);
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().message();
  EXPECT_EQ(signed_in->text, "Signed in as Ann on this device.\n");
  // After the sign-in, the three signals have to be back at their default action. If a handler
  // stayed installed, Ctrl-C would no longer end the process in whatever runs next.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    // With a null new action, `sigaction` only reads the current setting, so the check doesn't
    // change what it looks at.
    ASSERT_EQ(::sigaction(signal_number, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signal_number;
  }
  const auto sent = host.received();
  // The opening line, the begin and two waits. The attempt id "a1" in the wait below is the one
  // handed out by the reply to the begin.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(
      sent[1],
      R"({"id":1,"method":"auth.login.begin","params":{"deviceName":"box","grant":"standard","mode":"browser"}})");
  EXPECT_EQ(
      sent[2],
      R"({"id":2,"method":"auth.login.wait","params":{"attemptId":"a1","timeoutSeconds":2}})");
}

TEST(StatusRun, AFailedFollowsRequestCountsAsNoGroups) {
  TempProfiles profiles;
  // No group information is included, so `run_status` has to ask the host for it, using up one of
  // the three scripted replies at each call.
  const Value snapshot = contracts::json::value_from_json(
                             R"({"account":{"signedIn":true},"scheduler":{"enabled":true}})")
                             .value();
  kestrom::testing::ScriptedHost host(
      profiles.endpoint(), kestrom::testing::scripted_welcome("default", profiles.home()),
      {{{R"({"id":{id},"error":{"code":"unknown_method","message":"no","retryable":false}})"}},
       {{R"({"id":{id},"result":{"groups":[]}})"}},
       {{R"({"id":{id},"result":{"groups":[{"following":true,"failureCode":null,"skills":[{"status":"installed","failureCode":null}]}]}})"}}});
  auto client = connect_or_start_host(profiles.context(), profiles.options());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  const std::string failed =
      run_status(*client, snapshot, StatusDetail::Plain, StatusRows::NeedingAttention);
  // This second call gets an empty list of groups. Equal text shows that the error before it was
  // absorbed without a message or a failed status.
  EXPECT_EQ(failed,
            run_status(*client, snapshot, StatusDetail::Plain, StatusRows::NeedingAttention));
  EXPECT_EQ(failed,
            "Signed in as your account.\nNo skills are syncing on this computer. Run `kestrom "
            "onboard` to choose skills.\nSync is running in the current app or terminal.\n");
  // The third reply has a followed group with an installed skill, and now the sentence appears.
  // This proves that the answers are really used and that the two equal texts above aren't just
  // the result of ignoring them.
  EXPECT_NE(run_status(*client, snapshot, StatusDetail::Plain, StatusRows::NeedingAttention)
                .find("Your group skills stay in sync."),
            std::string::npos);
}

TEST(StatusRun, FollowedGroupsTheSnapshotCarriesAreCountedWithoutAsking) {
  TempProfiles profiles;
  // Asked, the host would answer with no groups: each row's count comes from the snapshot alone,
  // and a count the snapshot carries itself gives way to it.
  kestrom::testing::ScriptedHost host(
      profiles.endpoint(), kestrom::testing::scripted_welcome("default", profiles.home()),
      {{{R"({"id":{id},"result":{"groups":[]}})"}}});
  auto client = connect_or_start_host(profiles.context(), profiles.options());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The first snapshot carries a followed group with one installed skill, so the sentence is
  // expected. The second has a null in that place and a count of 3 beside it; the count is
  // disregarded and the sentence stays away.
  const struct {
    std::string_view snapshot;
    bool groups_syncing;
  } cases[] = {
      {R"({"account":{"signedIn":true},"groupFollows":{"groups":[{"following":true,)"
       R"("failureCode":null,"skills":[{"status":"installed","failureCode":null}]}]}})",
       true},
      {R"({"account":{"signedIn":true},"groupFollows":null,"groupSkillsSyncing":3})", false},
  };
  for (const auto& row : cases) {
    const Value snapshot = contracts::json::value_from_json(row.snapshot).value();
    const std::string text =
        run_status(*client, snapshot, StatusDetail::Plain, StatusRows::NeedingAttention);
    EXPECT_EQ(text.find("Your group skills stay in sync.") != std::string::npos, row.groups_syncing)
        << row.snapshot << "\n"
        << text;
    // The snapshot is read, never changed.
    EXPECT_EQ(snapshot.find("groupSkillsSyncing") != nullptr,
              row.snapshot.find("groupSkillsSyncing") != std::string_view::npos);
  }
  // Only the line from the opening exchange arrived, so neither snapshot led to a request, not
  // even the one whose group information is null.
  EXPECT_EQ(host.received().size(), 1u);
}

}  // namespace
}  // namespace kestrom::cli
