// The desktop core's decisions that need no process: the exact frames it writes, the welcome
// check, the sentences, the checks of web addresses, the snapshot's expansion and tooltip, the
// settings, the engine's command line, the request records and the pump's back-off.
#include <gtest/gtest.h>

#include <future>

#include "core/commands.hpp"
#include "core/engine_client.hpp"
#include "core/engine_launch.hpp"
#include "core/error_text.hpp"
#include "core/event_pump.hpp"
#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/snapshot.hpp"
#include "desktop_test_support.hpp"
#include "utf8_cases.hpp"

namespace kestrom::desktop {
namespace {

using namespace std::chrono_literals;

Json parsed(std::string_view text) {
  auto value = json_parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

os::Environment environment_of(std::map<std::string, std::string> variables) {
  return [variables](std::string_view name) -> std::optional<std::string> {
    auto it = variables.find(std::string(name));
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Frames, TheHelloIsExactlyTheseBytes) {
  const std::string text =
      R"({"hello":{"client":"desktop-tray","clientVersion":"0.1.4","profile":"default","protocol":1,)"
      R"("supports":["reply.parts","library.changes","library.active","sync.receive","groups.follow",)"
      R"("groups.follow.active","groups.skill.agents"]}})";
  auto frame = frame_encode(json_write(hello_frame("default")));
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, std::string("\x00\x00\x00\xe6", 4) + text);
  EXPECT_EQ(frame_encode(std::string(kFrameLimit + 1, ' ')).error().detail, "frame too large");
  EXPECT_TRUE(frame_encode(std::string(kFrameLimit, ' ')).has_value());
}

TEST(Frames, TheWelcomeIsCheckedInOrder) {
  struct Case {
    std::string answer;
    EngineClientErrorKind kind;
    std::string detail;
  };
  const std::string good =
      R"("hostPid":7,"capabilities":["events"],"session":"s","profile":"default")";
  const Case cases[] = {
      {R"({"welcome":{"protocol":1,"hostPid":7,"capabilities":[],"session":"s","profile":"work"}})",
       EngineClientErrorKind::UnexpectedAnswer, "wrong profile: expected default, got work"},
      {R"({"welcome":{"protocol":2,)" + good + "}}", EngineClientErrorKind::UnexpectedAnswer,
       "unsupported protocol version 2"},
      {R"({"welcome":{"protocol":"1",)" + good + "}}", EngineClientErrorKind::UnexpectedAnswer,
       "welcome missing protocol"},
      {R"({"welcome":{"protocol":1,"hostPid":7,"capabilities":[1],"session":"s","profile":"default"}})",
       EngineClientErrorKind::UnexpectedAnswer, "welcome capabilities must be strings"},
      {R"({"nothing":1})", EngineClientErrorKind::UnexpectedAnswer, "welcome frame is missing"},
      {R"({"error":{"message":"x"}})", EngineClientErrorKind::Host, ""},
  };
  for (const auto& c : cases) {
    auto checked = engine_welcome_check(parsed(c.answer), "default");
    ASSERT_FALSE(checked.has_value()) << c.answer;
    EXPECT_EQ(checked.error().kind, c.kind) << c.answer;
    EXPECT_EQ(checked.error().detail, c.detail) << c.answer;
  }
  // An error object without a code after the hello is a protocol violation.
  EXPECT_EQ(engine_welcome_check(parsed(R"({"error":{}})"), "default").error().code,
            "protocol_violation");
  EXPECT_EQ(transport_error_text(engine_welcome_check(parsed(cases[0].answer), "default").error()),
            "Kestrom received an unexpected answer. Update Kestrom and try again.");
  auto welcome =
      engine_welcome_check(parsed(R"({"welcome":{"protocol":1,)" + good + "}}"), "default");
  ASSERT_TRUE(welcome.has_value());
  EXPECT_EQ(welcome->host_version, "unknown");
  EXPECT_FALSE(welcome->library_home.has_value());
  EXPECT_FALSE(welcome->temporary);
  EXPECT_EQ(welcome->event_cursor, 0u);
  EXPECT_TRUE(welcome->has_capability("events"));
  EXPECT_FALSE(welcome->has_capability("Events"));
}

TEST(Frames, RepliesInPartsAreGathered) {
  const std::vector<Json> two = {parsed(R"({"list":"sync.skills","items":[1,2]})"),
                                 parsed(R"({"list":"sync.cloud","items":[3]})")};
  auto gathered = reply_parts_gather(
      two, parsed(R"({"id":1,"parts":2,"result":{"sync":{"skills":[0],"cloud":[]}}})"));
  ASSERT_TRUE(gathered.has_value());
  EXPECT_EQ(json_write(*gathered), R"({"sync":{"cloud":[3],"skills":[0,1,2]}})");
  const struct {
    std::vector<Json> parts;
    std::string final_frame;
    std::string detail;
  } refusals[] = {
      {{two[0]},
       R"({"id":1,"parts":2,"result":{"sync":{"skills":[]}}})",
       "reply part count mismatch: expected 2, received 1"},
      {{two[0]},
       R"({"id":1,"result":{"sync":{"skills":[]}}})",
       "reply part count mismatch: expected 0, received 1"},
      {{parsed(R"({"list":"sync.nope","items":[]})")},
       R"({"id":1,"parts":1,"result":{"sync":{}}})",
       "reply part targets unknown list sync.nope"},
      {{parsed(R"({"list":"","items":[]})")},
       R"({"id":1,"parts":1,"result":{}})",
       "malformed reply part: missing list"},
      {{parsed(R"({"list":"skills","items":{}})")},
       R"({"id":1,"parts":1,"result":{"skills":[]}})",
       "malformed reply part: items not an array"},
  };
  for (const auto& r : refusals) {
    auto refused = reply_parts_gather(r.parts, parsed(r.final_frame));
    ASSERT_FALSE(refused.has_value()) << r.final_frame;
    EXPECT_EQ(refused.error().kind, EngineClientErrorKind::UnexpectedAnswer);
    EXPECT_EQ(refused.error().detail, r.detail);
  }
}

TEST(Json, ReadsStrictlyAndWritesCompactSortedMembers) {
  EXPECT_EQ(json_write(parsed(R"( {"b":1.50,"a":[true,null,"\u00e9\n"],"c":{}} )")),
            "{\"a\":[true,null,\"\xc3\xa9\\n\"],\"b\":1.50,\"c\":{}}");
  for (const char* bad :
       {"", "{", "[1,]", "{\"a\":1,\"a\":2}", "01", "\"\\ud800\"", "1 2", "nul"}) {
    EXPECT_FALSE(json_parse(bad).has_value()) << bad;
  }
  EXPECT_EQ(parsed("18446744073709551615").as_u64(), 18446744073709551615ull);
  EXPECT_FALSE(parsed("1.0").as_u64().has_value());
  EXPECT_FALSE(parsed("-1").as_u64().has_value());
  EXPECT_FALSE(json_parse(std::string(200, '[')).has_value());
}

TEST(Json, TakesExactlyTheUtf8TheEnginesReaderTakes) {
  for (const auto& c : kestrom::testing::kUtf8Cases) {
    const auto read = json_parse("[\"" + std::string(c.bytes) + "\"]");
    ASSERT_EQ(read.has_value(), c.well_formed) << c.what;
    if (read) {
      EXPECT_EQ(read->as_array().front().as_string(), c.bytes) << c.what;
    } else {
      EXPECT_TRUE(read.error().starts_with("invalid UTF-8 in string at byte ")) << read.error();
    }
  }
}

TEST(Sentences, HostCodesAndMessagesBecomeSentences) {
  const struct {
    std::string code;
    std::string message;
    std::string sentence;
  } cases[] = {
      {"busy", "anything", "Kestrom is finishing another step. Try again in a moment."},
      {"Busy", "engine busy", "engine busy."},
      {"internal",
       "a\xe2\x80\x94"
       "b",
       "a, b."},
      {"internal", "a \xe2\x80\x94 b", "a ,  b."},
      {"internal", "the hosted copy is gone",
       "Kestrom couldn't complete that action right now. Try again."},
      {"internal", "Stop right there!", "Stop right there!"},
      {"wrong_profile", "", "Something went wrong. Try again."},
      {"internal", " \xc2\xa0 ", "Something went wrong. Try again."},
      {"unavailable", "",
       "Kestrom can't reach api.kestrom.dev right now. Check your connection and try again."},
      {"rate_limited", "", "api.kestrom.dev asked Kestrom to slow down. Try again shortly."},
      {"review_stale", "", "That skill changed just now. Refresh and try again."},
      {"account_required", "", "Sign in to keep syncing on this computer."},
      {"paused", "", "Sync is paused. Resume sync to continue."},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_error_text(c.code, c.message), c.sentence) << c.code;
  const struct {
    EngineClientErrorKind kind;
    std::string sentence;
  } transports[] = {
      {EngineClientErrorKind::EngineNotFound,
       "Kestrom couldn't find the sync engine on this computer. Reinstall Kestrom to fix it."},
      {EngineClientErrorKind::NotResponding,
       "Kestrom isn't responding right now. Try again in a moment."},
      {EngineClientErrorKind::OtherUser,
       "Kestrom couldn't connect because another user owns the local connection."},
      {EngineClientErrorKind::TimedOut, "Kestrom took too long to answer. Try again in a moment."},
      {EngineClientErrorKind::Io, "Kestrom lost its local connection. Try again."},
  };
  for (const auto& t : transports) {
    EXPECT_EQ(transport_error_text(EngineClientError::of(t.kind, "detail")), t.sentence);
  }
  EXPECT_EQ(transport_error_text(EngineClientError::host("busy", "x", true)),
            "Kestrom is finishing another step. Try again in a moment.");
}

TEST(Addresses, OnlyHttpsAndThisComputersAddressesPass) {
  const std::string invalid = "That web address isn't valid.";
  const std::string not_https = "Only web addresses starting with https:// can be opened.";
  const struct {
    std::string url;
    std::string outcome;  // the trimmed address, or the sentence
  } cases[] = {
      {"https://", "https://"},
      {"https:/", not_https},
      {"  https://a.test/x y \n", "https://a.test/x y"},
      {"http://localhost:8080/x", "http://localhost:8080/x"},
      {"http://localhost", "http://localhost"},
      {"http://127.0.0.1?q=1", "http://127.0.0.1?q=1"},
      {"http://localhostx", not_https},
      {"http://127.0.0.12", not_https},
      {"http://localhost#x", not_https},
      {"HTTPS://a.test", not_https},
      {"http://example.test", not_https},
      {"file:///etc/passwd", not_https},
      // The authority names another host: userinfo before "@".
      {"http://localhost:@attacker.invalid/", not_https},
      {"http://127.0.0.1:80@attacker.invalid", not_https},
      {"http://localhost:80\\@attacker.invalid", not_https},
      {"http://localhost:8o/", not_https},
      {"https://a.test/\nx", invalid},
      {"https://a.test/\xc2\x85x", invalid},
      {"\xc2\x85https://a.test\xc2\x85", "https://a.test"},
      {"", invalid},
      {"https://" + std::string(2049 - 8, 'a'), invalid},
      {"https://" + std::string(2048 - 8, 'a'), "https://" + std::string(2048 - 8, 'a')},
  };
  for (const auto& c : cases) {
    auto checked = external_url_check(c.url);
    EXPECT_EQ(checked ? *checked : checked.error(), c.outcome) << c.url;
  }
}

TEST(Popover, HeightsAreClampedAndTheWidthStays) {
  testing::RecordingApp app;
  for (auto [asked, given] : {std::pair{0u, 160u}, {100000u, 640u}, {400u, 400u}}) {
    ASSERT_TRUE(resize_popover(app, asked).has_value());
    EXPECT_EQ(app.window.sizes.back(), std::make_pair(344u, given));
  }
  EXPECT_EQ(app.window.repositions, 3);
  app.window.refuse = true;
  EXPECT_EQ(resize_popover(app, 300).error(), "Kestrom couldn't resize the window.");
  EXPECT_EQ(app.window.repositions, 3);
}

TEST(Snapshot, SkillRecordsAreExpandedAndTextsResolved) {
  const Json::Array texts = {Json::string("zero"), Json::string("one")};
  const struct {
    std::string skill;
    std::string expanded;
  } cases[] = {
      {R"({"id":"abcd","folder":"/s/demo","statusDetail":1,"agentAvailability":{"claude":{"detail":2},"codex":{}}})",
       R"({"active":true,"agentAvailability":{"claude":{"detail":""},"codex":{}},"canToggleActive":false,)"
       R"("cloudSkillId":null,"folder":"/s/demo","id":"abcd","localId":"abcd","locations":["/s/demo"],)"
       R"("plugin":null,"skillFile":"/s/demo/SKILL.md","source":null,"statusDetail":"one","warnings":[]})"},
      {R"({"id":"path:/x","folder":"D:\\skills\\demo","localId":null,"statusDetail":"kept"})",
       R"({"active":true,"canToggleActive":false,"cloudSkillId":null,"folder":"D:\\skills\\demo",)"
       R"("id":"path:/x","localId":null,"locations":["D:\\skills\\demo"],"plugin":null,)"
       R"("skillFile":"D:\\skills\\demo\\SKILL.md","source":null,"statusDetail":"kept","warnings":[]})"},
      {R"({"statusDetail":0})", R"({"statusDetail":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_write(skill_record_expand(parsed(c.skill), texts)), c.expanded);
  }
  const Json both = skill_record_expand(parsed(R"({"folder":"C:\\a/b"})"), texts);
  EXPECT_EQ(*both.string_at("skillFile"), "C:\\a/b/SKILL.md");
  const Json reply = library_reply_expand(
      parsed(R"({"texts":["t"],"skills":[{"folder":"/f","statusDetail":0}]})"));
  EXPECT_EQ(*reply.find("skills")->as_array()[0].string_at("statusDetail"), "t");
  EXPECT_EQ(json_write(*reply.find("texts")), R"(["t"])");
}

TEST(Snapshot, TheTooltipSaysTheFirstStateThatApplies) {
  const struct {
    bool available;
    std::string status;
    std::string follows;
    std::string tooltip;
  } cases[] = {
      {false, "null", "null", "Kestrom · Unavailable"},
      {true, R"({"account":{"signedIn":false},"offline":true})", "null", "Kestrom · Signed out"},
      {true, R"({"account":{"signedIn":true},"offline":true})", "null", "Kestrom · Offline"},
      {true, R"({"account":{"signedIn":true},"sync":{"paused":true}})", "null", "Kestrom · Paused"},
      {true,
       R"({"account":{"signedIn":true},"running":true,"sync":{"skills":[{"status":"failed"}]}})",
       "null", "Kestrom · 1 item needs attention"},
      {true,
       R"({"account":{"signedIn":true,"signInRequired":true},"deviceRecoveryRequired":true,"sync":{"skills":[{"status":"conflict"}]}})",
       "null", "Kestrom · 3 items need attention"},
      {true, R"({"account":{"signedIn":true}})",
       R"({"groups":[{"following":true,"skills":[{"status":"needsAttention"},{"status":"needsAttention","stopped":true}]},{"following":false,"skills":[{"status":"needsAttention"}]}]})",
       "Kestrom · 1 item needs attention"},
      {true, R"({"account":{"signedIn":true},"running":true})", "null", "Kestrom · Syncing"},
      {true, R"({"account":{"signedIn":true},"running":"yes"})", "null", "Kestrom · Up to date"},
  };
  for (const auto& c : cases) {
    DesktopSnapshot snapshot;
    snapshot.host_available = c.available;
    snapshot.status = parsed(c.status);
    snapshot.follows = parsed(c.follows);
    EXPECT_EQ(tray_tooltip_text(snapshot), c.tooltip) << c.status;
  }
  EXPECT_EQ(issuer_fallback("staging"), "https://staging.api.kestrom.dev");
  EXPECT_EQ(issuer_fallback("Staging"), "https://api.kestrom.dev");
}

TEST(Settings, TheEnvironmentIsReadOnceByTheseRules) {
  const std::map<std::string, std::string> base = {
      {"LOCALAPPDATA", "/l"}, {"XDG_RUNTIME_DIR", "/r"}, {"HOME", "/h"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    auto all = base;
    for (auto& [k, v] : extra) all[k] = v;
    return environment_of(all);
  };
  auto s = host_connection_settings_from_env(with({{"KESTROM_PROFILE", "  "}}));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->profile, "default");
  EXPECT_EQ(s->profile_dir, "/l/kestrom/default");
  EXPECT_EQ(s->runtime_dir, "/r/kestrom");
  EXPECT_FALSE(s->profile_dir_explicit);
  for (const std::string& bad :
       std::vector<std::string>{" work", "Work", std::string(33, 'a'), "a b"}) {
    auto refused = host_connection_settings_from_env(with({{"KESTROM_PROFILE", bad}}));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().detail,
              "profile names must use lowercase letters, digits, and hyphens");
  }
  EXPECT_TRUE(host_connection_settings_from_env(with({{"KESTROM_PROFILE", std::string(32, 'a')}})));
  auto explicit_dir =
      host_connection_settings_from_env(with({{"KESTROM_PROFILE", "Any Name"},
                                              {"KESTROM_PROFILE_DIR", "/p"},
                                              {"KESTROM_LIBRARY_HOME", ""},
                                              {"KESTROM_ISSUER", "https://i.test"}}));
  ASSERT_TRUE(explicit_dir.has_value());
  EXPECT_EQ(explicit_dir->profile, "Any Name");
  EXPECT_TRUE(explicit_dir->profile_dir_explicit);
  EXPECT_FALSE(explicit_dir->library_home.has_value());
  EXPECT_EQ(explicit_dir->issuer, "https://i.test");
  // No LOCALAPPDATA: the XDG state folder, as the engine takes it.
  auto xdg = host_connection_settings_from_env(environment_of({{"HOME", "/h"}}));
  ASSERT_TRUE(xdg.has_value());
  EXPECT_EQ(xdg->profile_dir, "/h/.local/state/kestrom/default");
  EXPECT_EQ(xdg->runtime_dir, "/tmp/kestrom-" + std::to_string(os::current_user_id()));
  // The fallback: "default" in the temporary folder, with the runtime folder of every party.
  const auto fallback = host_connection_settings_at_start(with({{"KESTROM_PROFILE", "Bad"}}));
  EXPECT_EQ(fallback.profile, "default");
  EXPECT_EQ(fallback.profile_dir, "/tmp/kestrom-default");
  EXPECT_EQ(fallback.runtime_dir, "/r/kestrom");
}

TEST(Launch, TheEngineGetsExactlyTheArgumentsItNeeds) {
  auto env = environment_of({{"LOCALAPPDATA", "/l"}, {"XDG_RUNTIME_DIR", "/r"}});
  auto settings = host_connection_settings_from_env(env);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(engine_serve_arguments(*settings),
            (std::vector<std::string>{"serve", "--temporary", "--profile", "default"}));
  // The fallback's folder is not the engine's own: without --profile-dir the started host would
  // listen on another socket and never be reached.
  const auto fallback = host_connection_settings_fallback(env);
  EXPECT_EQ(engine_serve_arguments(fallback),
            (std::vector<std::string>{"serve", "--temporary", "--profile", "default",
                                      "--profile-dir", "/tmp/kestrom-default"}));
  auto full = host_connection_settings_from_env(
      environment_of({{"LOCALAPPDATA", "/l"},
                      {"KESTROM_PROFILE_DIR", "/l/kestrom/default"},
                      {"KESTROM_LIBRARY_HOME", "/home/x"},
                      {"KESTROM_ISSUER", "https://i.test"}}));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(engine_serve_arguments(*full),
            (std::vector<std::string>{"serve", "--temporary", "--profile", "default",
                                      "--profile-dir", "/l/kestrom/default", "--library-home",
                                      "/home/x", "--issuer", "https://i.test"}));
}

TEST(SignIn, TheDeviceNameComesFromTheEnvironment) {
  EXPECT_EQ(desktop_device_name(environment_of({{"COMPUTERNAME", "  "}, {"HOSTNAME", " box \n"}})),
            "box");
  EXPECT_EQ(desktop_device_name(environment_of({})), "My Linux computer");
  EXPECT_EQ(desktop_device_name(environment_of({{"HOSTNAME", std::string(150, 'n')}})),
            std::string(100, 'n'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(desktop_device_name(environment_of({{"HOSTNAME", wide}})), wide);
}

TEST(Switches, RequestRecordsAreReadByKeyOrByPosition) {
  const struct {
    std::string value;
    std::string outcome;  // "ok" or the reading message
  } cases[] = {
      {R"({"kind":"personal","skillId":"s","agentId":"claude","enabled":true,"extra":1})", "ok"},
      {R"({"kind":"personal","skillId":"s","agentId":"claude"})", "missing field `enabled`"},
      {R"({"kind":"personal","SkillId":"s","agentId":"claude","enabled":true})",
       "missing field `skillId`"},
      {R"({"kind":"personal","skillId":"s","agentId":"claude","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      // Keys in ascending order: agentId before enabled.
      {R"({"kind":"p","skillId":"s","agentId":1,"enabled":"x"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"group","skillId":"s","agentId":"a","enabled":true,"groupAgents":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"(["group","s","a",true,null,"g",["claude"]])", "ok"},
      {R"(["group","s","a"])",
       "invalid length 3, expected struct SetSkillAgentRequest with 7 elements"},
      {R"(["group","s","a",true,null,"g",null,8])",
       "invalid length 8, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected struct SetSkillAgentRequest"},
  };
  for (const auto& c : cases) {
    auto read = set_skill_agent_request_read(parsed(c.value));
    EXPECT_EQ(read ? std::string("ok") : read.error(), c.outcome) << c.value;
  }
  auto positional =
      set_skill_agent_request_read(parsed(R"(["group","s","a",true,null,"g",["claude"]])"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->group_id, "g");
  EXPECT_EQ(positional->group_agents, (std::vector<std::string>{"claude"}));
  EXPECT_FALSE(positional->expected_fingerprint.has_value());
  EXPECT_EQ(set_skill_active_request_read(parsed(R"([1])")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(set_skill_active_request_read(parsed(R"(["p","s"])")).error(),
            "invalid length 2, expected struct SetSkillActiveRequest with 5 elements");
}

TEST(EventPump, TheBackOffDoublesToFifteenAndALongPassResetsIt) {
  std::vector<long> waits;
  std::chrono::seconds b = 1s;
  for (int i = 0; i < 7; ++i) {
    const auto next = pump_backoff_after_failure(b);
    waits.push_back(next.wait.count());
    b = next.next;
  }
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 15, 15, 15}));
  EXPECT_EQ(pump_backoff_after_pass(8s, 5s).wait, 0s);
  EXPECT_EQ(pump_backoff_after_pass(8s, 5s).next, 1s);
  EXPECT_EQ(pump_backoff_after_pass(8s, 4999ms).wait, 8s);
  EXPECT_EQ(pump_backoff_after_pass(8s, 4999ms).next, 15s);
}

TEST(Commands, TheTableHoldsSixteenNamesAndRefusesOthers) {
  testing::TestFolder folder;
  testing::RecordingApp app;
  AppState state;
  testing::state_init(state, folder);
  AppContext context{state, app};
  std::vector<CommandResult> answers;
  auto invoke = [&](std::string name, std::string arguments) {
    return desktop_invoke_handler(
        context, Invocation{std::move(name), parsed(arguments),
                            [&](CommandResult r) { answers.push_back(std::move(r)); }});
  };
  EXPECT_FALSE(invoke("Quit_app", "{}"));
  EXPECT_EQ(command_not_found_text("Quit_app"), "Command Quit_app not found");
  EXPECT_TRUE(invoke("update_tray_tooltip", R"({"tooltip":""})"));
  EXPECT_TRUE(invoke("resize_popover", R"({"height":250.5})"));
  EXPECT_TRUE(invoke("resize_popover", R"({"height":-1})"));
  EXPECT_TRUE(invoke("update_tray_tooltip", R"({"tooltip":3})"));
  EXPECT_TRUE(invoke("quit_app", "{}"));
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(*answers[0], "null");
  EXPECT_EQ(app.tooltips(), (std::vector<std::string>{""}));
  EXPECT_EQ(answers[1].error(),
            "invalid args `height` for command `resize_popover`: invalid type: floating point "
            "`250.5`, expected u32");
  EXPECT_EQ(answers[2].error(),
            "invalid args `height` for command `resize_popover`: invalid type: integer `-1`, "
            "expected u32");
  EXPECT_TRUE(app.window.sizes.empty());
  EXPECT_FALSE(answers[3].has_value());
  EXPECT_EQ(app.exit_status, 0);
  // An async command answers from its job; one that is refused runs none of its body.
  std::promise<CommandResult> later;
  EXPECT_TRUE(desktop_invoke_handler(
      context, Invocation{"load_snapshot", parsed("{}"),
                          [&](CommandResult r) { later.set_value(std::move(r)); }}));
  EXPECT_EQ(later.get_future().get().error(),
            "command load_snapshot missing required key includeService");
}

TEST(Commands, EachRowDeclaresItsKeyAndAMissingRequiredKeyIsRefusedByName) {
  struct Expected {
    std::string_view name;
    CommandRuns runs;
    std::string_view key;
    KeyNeed need = KeyNeed::Required;
  };
  const Expected expected[] = {
      {"load_snapshot", CommandRuns::Async, "includeService"},
      {"sync_now", CommandRuns::Async, ""},
      {"sync_pause", CommandRuns::Async, ""},
      {"sync_resume", CommandRuns::Async, ""},
      {"set_skill_agent", CommandRuns::Async, "request"},
      {"set_skill_active", CommandRuns::Async, "request"},
      {"sign_in_start", CommandRuns::Async, ""},
      {"sign_in_cancel", CommandRuns::Async, ""},
      {"set_launch_at_signin", CommandRuns::Async, "enabled"},
      {"open_skills_folder", CommandRuns::Async, "path", KeyNeed::Optional},
      {"open_external_url", CommandRuns::MainThread, "url"},
      {"check_for_update", CommandRuns::Async, ""},
      {"install_update", CommandRuns::Async, ""},
      {"update_tray_tooltip", CommandRuns::MainThread, "tooltip"},
      {"resize_popover", CommandRuns::MainThread, "height"},
      {"quit_app", CommandRuns::MainThread, ""},
  };
  const auto table = desktop_command_table();
  ASSERT_EQ(table.size(), std::size(expected));
  testing::TestFolder folder;
  testing::RecordingApp app;
  AppState state;
  testing::state_init(state, folder);
  AppContext context{state, app};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CommandRow& row = table[i];
    EXPECT_EQ(row.name, expected[i].name);
    EXPECT_EQ(row.runs, expected[i].runs) << row.name;
    EXPECT_EQ(row.key ? row.key->name : "", expected[i].key) << row.name;
    if (row.key) {
      EXPECT_EQ(row.key->need, expected[i].need) << row.name;
    }
    if (!row.key || row.key->need != KeyNeed::Required) continue;
    // Refused by the Part's own text, naming the command and the key, before any body runs.
    std::promise<CommandResult> answer;
    ASSERT_TRUE(desktop_invoke_handler(
        context, Invocation{std::string(row.name), parsed(R"({"other":1})"),
                            [&](CommandResult r) { answer.set_value(std::move(r)); }}));
    const CommandResult refused = answer.get_future().get();
    ASSERT_FALSE(refused.has_value()) << row.name;
    EXPECT_EQ(refused.error(), "command " + std::string(row.name) + " missing required key " +
                                   std::string(row.key->name));
  }
  // None of the refused calls reached a body: no window change, no tooltip, no exit.
  EXPECT_TRUE(app.window.sizes.empty());
  EXPECT_TRUE(app.tooltips().empty());
  EXPECT_FALSE(app.exit_status.has_value());
  EXPECT_FALSE(std::filesystem::exists(folder / "opened"));
}

}  // namespace
}  // namespace kestrom::desktop
