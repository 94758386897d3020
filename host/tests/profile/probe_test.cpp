// The engine probe against real child processes: identities, refusals, time and size limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "kestrom/contracts/json/record.hpp"
#include "profile_fixture.hpp"

namespace kestrom::host {
namespace {

using contracts::json::Value;
using testing::ProfileFixture;

// Wraps the given text as the one member "compatibility" of an object, the shape the compatibility
// check reads. The text must itself be valid JSON, since the parse result is unwrapped at once.
Value identity_with(const std::string& compatibility_json) {
  return contracts::json::value_from_json("{\"compatibility\":" + compatibility_json + "}").value();
}

// Flattens reasons to "code: message" strings in their given order, so one comparison covers code,
// wording and order. An engine that fits gives an empty list.
std::vector<std::string> codes_and_messages(const std::vector<CompatibilityReason>& reasons) {
  std::vector<std::string> out;
  for (const auto& r : reasons) out.push_back(r.code + ": " + r.message);
  return out;
}

// Runs the check with this build's own record, which writes state schema 23 and reads partition
// schema 1. No state, or a state whose numbers are 0, raises nothing. 22 is below 23 and asks for
// a migration; 24 is newer. In the {23, 24} case the second number alone causes state_newer,
// although the message quotes the first. From partitions {1, 2, 3} the reason names 2, the first
// one above 1.
TEST(Compatibility, ThisProgramAgainstStatesAndFormats) {
  const Value ours = build_info_json();
  const struct {
    std::optional<StateProbe> state;
    std::set<std::string> formats;
    std::vector<std::string> reasons;
  } cases[] = {
      {std::nullopt, {}, {}},
      {StateProbe{0, 0, {}}, {}, {}},
      {StateProbe{23, 23, {1}}, {"profile.1", "journal.1"}, {}},
      {StateProbe{22, 0, {}},
       {},
       {"migration_required: the engine would migrate the state from schema 22 to 23"}},
      {StateProbe{24, 0, {}},
       {},
       {"state_newer: the state has schema 24 and the engine writes 23"}},
      {StateProbe{23, 24, {}},
       {},
       {"state_newer: the state has schema 23 and the engine writes 23"}},
      {StateProbe{23, 0, {1, 2, 3}},
       {},
       {"partition_schema: the sync state has partition schema 2 and the engine reads 1"}},
      {std::nullopt,
       {"vault.2", "journal.1"},
       {"format_missing: an engine that served this profile wrote formats this one cannot read: "
        "vault.2"}},
  };
  // The expected vectors are complete, so an extra reason fails a case just as a lacking one does.
  for (const auto& c : cases) {
    EXPECT_EQ(codes_and_messages(engine_compatibility_check(ours, c.state, c.formats)), c.reasons);
  }
  // The JSON form also carries the unreadable formats as a list, so a caller needn't parse the
  // message. Its keys come out in alphabetical order: code, formats, message.
  auto missing = engine_compatibility_check(ours, std::nullopt, {"vault.2"});
  EXPECT_EQ(contracts::json::to_json(compatibility_reason_to_json(missing.at(0))),
            "{\"code\":\"format_missing\",\"formats\":[\"vault.2\"],\"message\":\"an engine that "
            "served this profile wrote formats this one cannot read: vault.2\"}");
  // Schema 15 is below 23 and would normally give migration_required. KeepMigration::No drops that
  // reason, which leaves the list empty.
  EXPECT_TRUE(
      engine_compatibility_reasons(ours, StateProbe{15, 0, {}}, {}, KeepMigration::No).empty());
}

// A record that can't be understood yields unknown_compatibility alone. The schema number is
// judged as well as the shape: 2 counts as newer, while null or a number among the formats counts
// as not understood.
TEST(Compatibility, MalformedRecordsGiveOneReason) {
  // Leaves out "schema" and "startupFormats" so that a case can vary those two. The last case
  // lists b.1 as a startup format while the readable formats hold just a.1, so startup formats
  // have to be a subset of the readable ones.
  const std::string good_rest =
      "\"rpcProtocol\":1,\"stateSchema\":16,\"partitionSchema\":1,\"formats\":[\"a.1\"]";
  const struct {
    std::string compatibility;
    std::string reason;
  } cases[] = {
      {"null", "the engine does not describe its formats in a way this kestrom understands"},
      {"{\"schema\":1,\"rpcProtocol\":1,\"stateSchema\":16,\"partitionSchema\":1,\"formats\":[1],"
       "\"startupFormats\":[]}",
       "the engine does not describe its formats in a way this kestrom understands"},
      {"{\"schema\":2," + good_rest + ",\"startupFormats\":[]}",
       "the engine describes its formats with a newer schema"},
      {"{\"schema\":1," + good_rest + "}",
       "the engine's startup formats must be readable format tags"},
      {"{\"schema\":1," + good_rest + ",\"startupFormats\":[\"b.1\"]}",
       "the engine's startup formats must be readable format tags"},
  };
  // State 17 is above the record's 16 and x.9 is not among its formats, so a readable record would
  // give two more reasons. Their absence shows that the check stops at the malformed record.
  for (const auto& c : cases) {
    EXPECT_EQ(codes_and_messages(engine_compatibility_check(identity_with(c.compatibility),
                                                            StateProbe{17, 0, {}}, {"x.9"})),
              std::vector<std::string>{"unknown_compatibility: " + c.reason})
        << c.compatibility;
  }
  // This record is well formed, and with no state and no recorded formats the protocol number 2 is
  // the one thing left to object to.
  EXPECT_EQ(codes_and_messages(engine_compatibility_check(
                identity_with("{\"schema\":1,\"rpcProtocol\":2,\"stateSchema\":16,"
                              "\"partitionSchema\":1,\"formats\":[],\"startupFormats\":[]}"),
                std::nullopt, {})),
            std::vector<std::string>{
                "rpc_protocol: the engine speaks local RPC protocol 2, clients use 1"});
  // Compared as a vector, so the order of the tags is part of what is checked.
  EXPECT_EQ(engine_startup_formats(),
            (std::vector<std::string>{"partition.1", "journal.1", "settings.1", "profile.1",
                                      "vault.1", "runtime.1"}));
}

// Gives the tests below a temporary profile environment, executable shell scripts that play the
// engine, and generous default limits that single tests tighten.
class Probes : public ::testing::Test {
 protected:
  // A script that stands for an engine executable.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = f.path(name);
    // The body follows the interpreter line, and the chmod after it adds the execute bit, without
    // which the script could not be started as a program.
    testing::write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0700);
    return path;
  }
  // The answer of a real engine: its identity, with the digest of its own file.
  std::string engine_answer(const std::string& padding = "") {
    // The script hashes its own file at run time, because a digest written into the text would
    // change the very bytes it describes. The cut keeps the 64 hex digits and drops the file name
    // sha256sum prints after them. Padding lands inside "result" after runtimeId, so it must start
    // with a comma, and it must hold no single quote, since it stands in a quoted shell word.
    return "id=sha256:$(sha256sum \"$0\" | cut -c1-64)\n"
           "printf '{\"ok\":true,\"result\":{\"compatibility\":{\"schema\":1},\"runtimeId\":\"%s\""
           "%s}}' \"$id\" '" +
           padding + "'\n";
  }
  ProfileFixture f;
  // Five seconds and 1 MiB, far above what the quick scripts need, so a refusal there comes from
  // the answer and not from a limit.
  ProbeLimits limits{std::chrono::milliseconds(5000), 1048576};
};

TEST_F(Probes, AnEngineDescribesItself) {
  const std::string path = script("engine", engine_answer());
  // The script calls sha256sum and cut by bare name, and the fixture's variables hold no PATH
  // until a test sets one.
  f.set("PATH", "/usr/bin:/bin");
  auto identity = engine_probe(f.context(), path, limits);
  ASSERT_TRUE(identity.has_value()) << identity.error().message;
  // The identity is checked against a digest computed on this side from the same file, not merely
  // for being present.
  EXPECT_EQ(identity->find("runtimeId")->as_string(), engine_file_digest(path).value());
}

// The first four bodies share one message: no output, a failing exit status, ok false, and a null
// compatibility. The last is shaped like an answer but names a digest that isn't the script's own,
// which has its own message.
TEST_F(Probes, WhatIsNotAnEngine) {
  f.set("PATH", "/usr/bin:/bin");
  const struct {
    std::string body;
    std::string suffix;
  } cases[] = {
      {"exit 0\n", " is not an engine that supports runtime selection"},
      {"echo '{\"ok\":true,\"result\":{\"compatibility\":{}}}'; exit 1\n",
       " is not an engine that supports runtime selection"},
      {"echo '{\"ok\":false,\"result\":{\"compatibility\":{}}}'\n",
       " is not an engine that supports runtime selection"},
      {"echo '{\"ok\":true,\"result\":{\"compatibility\":null}}'\n",
       " is not an engine that supports runtime selection"},
      {"echo '{\"ok\":true,\"result\":{\"compatibility\":{},\"runtimeId\":\"sha256:" +
           std::string(64, '0') + "\"}}'\n",
       " described another executable than itself"},
  };
  // Gives every case its own file name, so the path in the expected message belongs to that case.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = script("e" + std::to_string(n++), c.body);
    EXPECT_EQ(engine_probe(f.context(), path, limits).error().message, path + c.suffix) << c.body;
  }
}

TEST_F(Probes, AnAnswerAboveTheCapIsNotRead) {
  f.set("PATH", "/usr/bin:/bin");
  // The 2000 padding characters alone exceed 1024 bytes yet stay far below 1 MiB. The same script
  // therefore passes with the default limits and fails with the small cap, which leaves the size
  // as the only difference.
  const std::string path =
      script("big", engine_answer(",\"pad\":\"" + std::string(2000, 'x') + "\""));
  EXPECT_TRUE(engine_probe(f.context(), path, limits).has_value());
  EXPECT_EQ(engine_probe(f.context(), path, ProbeLimits{limits.time_limit, 1024}).error().message,
            path + " is not an engine that supports runtime selection");
}

TEST_F(Probes, AProbeThatNeverAnswersIsKilled) {
  const std::string marker = f.path("still-running");
  // The script prints nothing and sleeps 5 seconds, well past the 300 ms limit given below.
  const std::string path = script("slow", "sleep 5\ntouch '" + marker + "'\n");
  f.set("PATH", "/usr/bin:/bin");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_probe(f.context(), path, ProbeLimits{std::chrono::milliseconds(300), 1024})
                .error()
                .message,
            path + " did not describe itself in time");
  // Three seconds leaves room for a slow machine but lies below the script's 5 second sleep, so
  // the probe can't have waited for the script to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(Probes, TheChildSeesOnlyTheCopiedVariables) {
  ::setenv("KESTROM_PROBE_LEAK", "secret", 1);
  f.set("PATH", "/usr/bin:/bin");
  f.set("TMPDIR", "/tmp");
  // Two kinds of variable must stay out of the child: one set in this process's real environment,
  // and this one, which the context knows but the probe does not pass on.
  f.set("KESTROM_OTHER", "x");
  const std::string out = f.path("env.txt");
  // The environment comes back through a file, because the script is no engine and the probe's
  // result is thrown away.
  const std::string path = script("env", "/usr/bin/env > '" + out + "'\nexit 1\n");
  (void)engine_probe(f.context(), path, limits);
  ::unsetenv("KESTROM_PROBE_LEAK");
  std::set<std::string> names;
  std::string text = testing::read_text(out);
  // Takes the text before the first '=' of each line. For "HOME=/x\nPATH=/bin\n" the first newline
  // is at 7, the name is HOME and the next line starts at 8. A last line without a newline ends
  // the loop too.
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end - at);
    names.insert(line.substr(0, line.find('=')));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  // The shell adds PWD of its own; nothing of this process leaks.
  names.erase("PWD");
  // HOME and LOCALAPPDATA come from the fixture, PATH and TMPDIR from this test.
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "LOCALAPPDATA", "PATH", "TMPDIR"}));
}

}  // namespace
}  // namespace kestrom::host
