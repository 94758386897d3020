#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kestrom/contracts/stored/partition.hpp"
#include "stored_cases.hpp"

namespace kestrom::contracts {
namespace {

using stored_test::kHashA;
using stored_test::kUuidA;
using stored_test::kUuidB;
using stored_test::kUuidC;
using stored_test::kUuidD;

const std::string kIssuer = "https://svc.test";
const std::string kAccount =
    R"({"accountID":")" + std::string(kUuidA) + R"(","deviceID":")" + std::string(kUuidD) + R"("})";

// The 14 required keys, each holding nothing.
std::string minimal_with(const std::string& before_end = "") {
  return R"({"schema":1,"issuer":"https://svc.test","account":)" + kAccount +
         R"(,"needsSnapshot":true,"cloud":{},"mappings":{},"queue":[],"receipts":{},)"
         R"("retained":[],"deferred":[],"memberships":[],"subscriptions":[],)"
         R"("authorizationStopped":false,"retryCount":0)" +
         before_end + "}";
}

// What the minimal document writes: the absent optional keys as null, the three nested states
// as empty records, and nothing that is left out when empty.
const std::string kMinimalWritten =
    R"({"schema":1,"issuer":"https://svc.test","account":)" + kAccount +
    R"(,"cursor":null,"lastSequence":null,"needsSnapshot":true,"snapshot":null,"cloud":{},)"
    R"("mappings":{},"queue":[],"receipts":{},"retained":[],"deferred":[],"memberships":[],)"
    R"("subscriptions":[],"authorizationStopped":false,"retryNotBefore":null,"retryCount":0,)"
    R"("lastCompletedAt":null,"groups":{"continuityLost":false,"collections":{},"queue":[],)"
    R"("retained":[],"pendingShares":[]},"hosted":{"operations":[]},"follows":{"groups":{},)"
    R"("queue":[],"retained":[],"settled":[],"receipts":{},"failureCode":null,)"
    R"("summarizedAt":null,"transferAfter":null,"transferFailure":null,"transfers":{}},)"
    R"("conflictCountsStale":false})";

// The written text of a document that holds no path.
std::string written(const Partition& partition) {
  auto text = partition_document_write(partition);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

Account account_ad() { return Account{std::string(kUuidA), std::string(kUuidD)}; }

TEST(StoredPartition, MinimalDocumentAndNewDocumentWriteTheSameBytes) {
  auto read = partition_document_parse(minimal_with());
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(written(*read), kMinimalWritten);
  const Partition fresh = partition_document_new(kIssuer, account_ad());
  EXPECT_EQ(written(fresh), kMinimalWritten);
  EXPECT_TRUE(*read == fresh);
  auto again = partition_document_parse(kMinimalWritten);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(written(*again), kMinimalWritten);
}

// Every one of the 35 keys holding something: written in the declared order, read back equal.
TEST(StoredPartition, EveryKeyWrittenInOrderAndReadBack) {
  Partition p = partition_document_new(kIssuer, account_ad());
  p.cursor = "c";
  p.last_sequence = "7";
  p.highest_acknowledged_sequence = "6";
  p.hub_history_fenced = true;
  p.hub_restore_approval =
      HubRestoreApproval{std::string(kUuidB), std::string(kUuidC), "3", kHashA};
  p.snapshot.emplace();
  p.snapshot->id = "s";
  p.snapshot->expires_at = "e";
  p.cloud["k"].skill_id = "k";
  p.cloud["k"].state = "active";
  p.mappings["k"].cloud_id = "k";
  p.mappings["k"].status = SkillStatus::Installed;
  p.queue.emplace_back().id = "q";
  p.queue.back().keys = {"x"};
  p.receipts["x"] = StoredResponse{.status = 201, .body = {"ok"}};
  p.retained.emplace_back().id = "r";
  p.retained.back().kind = OperationKind::Delete;
  p.deferred.push_back(json::Value::string("conflict.changed"));
  p.memberships.push_back(json::Value::integer(1));
  p.subscriptions.push_back(json::Value());
  p.authorization_stopped = true;
  p.retry_not_before = -5;
  p.retry_count = 4294967295u;
  p.last_completed_at = 9;
  p.groups.continuity_lost = true;
  p.hosted.operations.emplace_back().id = "h";
  p.follows.failure_code = "f";
  p.device_revocations["d1"] = "k1";
  p.device_deletions["d2"] = "k2";
  p.refused_grants["o"] = "";
  p.upload_renewals["u"] = StoredUploadRenewals{{2, 3}};
  p.quota_refusals["o"] = 11;
  p.removals.pending.insert(kHashA);
  p.receive_issues["k"] = ReceiveIssue{"c", "d", std::nullopt};
  p.receive_blocked = ReceiveIssue{"b", "e", "r"};
  p.reported = Reported{"ok", std::nullopt};
  p.conflict_counts_stale = true;

  const std::string text = written(p);
  auto back = partition_document_parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(*back == p);
  EXPECT_EQ(written(*back), text);

  auto value = json::value_from_json(text);
  ASSERT_TRUE(value.has_value());
  std::vector<std::string> keys;
  for (const json::Member& m : value->as_object()) keys.push_back(m.name);
  const std::vector<std::string> expected = {"schema",
                                             "issuer",
                                             "account",
                                             "cursor",
                                             "lastSequence",
                                             "highestAcknowledgedSequence",
                                             "hubHistoryFenced",
                                             "hubRestoreApproval",
                                             "needsSnapshot",
                                             "snapshot",
                                             "cloud",
                                             "mappings",
                                             "queue",
                                             "receipts",
                                             "retained",
                                             "deferred",
                                             "memberships",
                                             "subscriptions",
                                             "authorizationStopped",
                                             "retryNotBefore",
                                             "retryCount",
                                             "lastCompletedAt",
                                             "groups",
                                             "hosted",
                                             "follows",
                                             "deviceRevocations",
                                             "deviceDeletions",
                                             "refusedGrants",
                                             "uploadRenewals",
                                             "quotaRefusals",
                                             "removals",
                                             "receiveIssues",
                                             "receiveBlocked",
                                             "reported",
                                             "conflictCountsStale"};
  EXPECT_EQ(keys, expected);
  EXPECT_NE(text.find(R"("hubHistoryFenced":true,)"), std::string::npos);
}

TEST(StoredPartition, ReadingRules) {
  CloudSkill skill;
  skill.skill_id = "first";
  const std::string cloud_skill = json::to_json(skill);
  skill.skill_id = "second";
  const std::string cloud_second = json::to_json(skill);
  struct Row {
    const char* label;
    std::string text;
    // The error's display text; empty when the document reads and writes `kMinimalWritten`
    // (or `written` when that is given).
    std::string error = {};
    std::string written = {};
  };
  const std::vector<Row> rows = {
      {"null cursor reads as none", minimal_with(R"(,"cursor":null)")},
      {"unknown keys of any shape are dropped",
       minimal_with(R"(,"later":{"a":[1,{"b":null}]},"later2":"x","later":7)")},
      {"empty collections left out are read as empty",
       minimal_with(R"(,"hubHistoryFenced":false,"refusedGrants":{},)"
                    R"("removals":{"seen":{},"groups":{},"pending":[]})")},
      {"whitespace after the document", minimal_with() + " \t\r\n "},
      {"no needsSnapshot",
       R"({"schema":1,"issuer":"i","account":)" + kAccount +
           R"(,"cloud":{},"mappings":{},"queue":[],"receipts":{},"retained":[],)"
           R"("deferred":[],"memberships":[],"subscriptions":[],"authorizationStopped":false,)"
           R"("retryCount":0})",
       "missing field `needsSnapshot` at line 1 column 296"},
      {"first missing required key in table order", R"({"retryCount":0,"issuer":"i"})",
       "missing field `schema` at line 1 column 29"},
      {"null groups", minimal_with(R"(,"groups":null)"),
       "invalid type: null, expected struct GroupState at line 1 column 345"},
      {"retryCount above u32",
       minimal_with().replace(minimal_with().find("\"retryCount\":0"), 14,
                              R"("retryCount":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 340"},
      {"negative retryCount",
       minimal_with().replace(minimal_with().find("\"retryCount\":0"), 14, R"("retryCount":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 332"},
      {"fractional retryCount",
       minimal_with().replace(minimal_with().find("\"retryCount\":0"), 14, R"("retryCount":1.0)"),
       "invalid type: floating point `1.0`, expected u32 at line 1 column 333"},
      {"two queue keys", minimal_with(R"(,"queue":[])"),
       "duplicate field `queue` at line 1 column 339"},
      {"text after the document", minimal_with() + " x",
       "trailing characters at line 1 column 334"},
      {"an array", "[1,\"i\"]",
       "invalid type: sequence, expected struct Partition at line 1 column 1"},
      {"a string", "\"p\"",
       "invalid type: string \"p\", expected struct Partition at line 1 column 3"},
      {"a repeated cloud key keeps the later value",
       minimal_with().replace(minimal_with().find(R"("cloud":{})"), 10,
                              R"("cloud":{"k":)" + cloud_skill + R"(,"k":)" + cloud_second + "}"),
       "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = partition_document_parse(row.text);
    // A read reusing the members of another document gives the same document or error.
    PartitionReadCache cache;
    ASSERT_TRUE(partition_document_parse_reusing(kMinimalWritten, cache).has_value());
    auto reused = partition_document_parse_reusing(row.text, cache);
    ASSERT_EQ(reused.has_value(), got.has_value());
    if (!row.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), row.error);
      EXPECT_EQ(reused.error().display(), row.error);
      EXPECT_TRUE(cache.member_texts.empty());
      continue;
    }
    EXPECT_TRUE(*reused == *got);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    if (std::string(row.label) == "a repeated cloud key keeps the later value") {
      ASSERT_EQ(got->cloud.size(), 1u);
      EXPECT_EQ(got->cloud.at("k").skill_id, "second");
      continue;
    }
    EXPECT_EQ(written(*got), row.written.empty() ? kMinimalWritten : row.written);
  }
}

// Stored bytes are read back as UTF-8: a path that is not would make the whole document
// unreadable, so it is refused before anything is stored.
TEST(StoredPartition, PathThatIsNotUtf8IsNeverWritten) {
  Partition p = partition_document_new(kIssuer, account_ad());
  FollowedGroup& group = p.follows.groups["g"];
  group.connection.links.push_back(AgentLink{"/h/.claude/skills/\xff", "/t", std::nullopt});
  EXPECT_EQ(partition_document_write(p).error(), "path contains invalid UTF-8 characters");
  // What a reader meets in such bytes.
  const std::string bad = minimal_with(R"(,"cursor":")" + std::string("\xff") + R"(")");
  ASSERT_FALSE(partition_document_parse(bad).has_value());
  EXPECT_EQ(stored_test::without_place(partition_document_parse(bad).error().display()),
            "invalid unicode code point");
}

// The entries of one map that differ between two documents, as a rewrite lists them.
template <typename V>
void expect_changes_listed(const std::map<std::string, V>& before,
                           const std::map<std::string, V>& after, const PartitionTextCache& cache,
                           std::string_view member_key, const char* step) {
  const std::size_t member = json::detail::find_key<Partition>(member_key);
  const PartitionTextCache::EntryChanges& listed = cache.entry_changes[member];
  std::vector<std::string> written_keys;
  std::vector<std::string> dropped_keys;
  if (listed.rewrite == cache.rewrites) {
    ASSERT_TRUE(listed.listed) << step << " " << member_key;
    for (const auto& entry : listed.written) {
      written_keys.push_back(entry.key);
      ASSERT_LT(entry.text, cache.entry_texts[member].size()) << step;
      // The text at the listed position is that entry's.
      const std::string& text = cache.entry_texts[member][entry.text];
      EXPECT_EQ(text.substr(0, entry.key.size() + 3), "\"" + entry.key + "\":") << step;
    }
    dropped_keys = listed.dropped;
  }
  std::vector<std::string> differing;
  std::vector<std::string> gone;
  for (const auto& [key, value] : after) {
    const auto found = before.find(key);
    if (found == before.end() || !(found->second == value)) differing.push_back(key);
  }
  for (const auto& [key, value] : before) {
    if (!after.contains(key)) gone.push_back(key);
  }
  EXPECT_EQ(written_keys, differing) << step << " " << member_key;
  EXPECT_EQ(dropped_keys, gone) << step << " " << member_key;
}

// A write that reuses the members of the last one gives the whole writer's bytes after each
// change: a small field, one mapping among many, a left-out member appearing and going again,
// the follows record's members, the first member, and a path that is not UTF-8 (refused each time,
// not only the first).
TEST(StoredPartition, WriteReusingUnchangedMembersGivesTheWholeWritersBytes) {
  Partition p = partition_document_new(kIssuer, account_ad());
  for (int i = 0; i < 50; ++i) {
    SkillState& state = p.mappings["skill-" + std::to_string(i)];
    state.cloud_id = "cloud-" + std::to_string(i);
    state.local_hash = std::string(kHashA);
  }
  PartitionTextCache cache;
  // Each write also lists the cloud records and mappings it changed, exactly those that differ
  // from the document it last wrote, unless it had none to compare with.
  const auto check = [&](const char* step) {
    const bool had_document = !cache.member_texts.empty();
    const Partition before = cache.written;
    const std::uint64_t rewrites = cache.rewrites;
    auto change = partition_document_write_reusing(p, cache);
    ASSERT_TRUE(change.has_value()) << step;
    // The size is known before the text is joined: the commit's bounds are checked on it.
    EXPECT_EQ(cache.text_size, written(p).size()) << step;
    EXPECT_EQ(partition_cache_text(cache), written(p)) << step;
    EXPECT_TRUE(cache.written == p) << step;
    EXPECT_EQ(cache.rewrites, rewrites + (*change == PartitionTextChange::Rewritten ? 1 : 0))
        << step;
    if (*change == PartitionTextChange::Unchanged) return;
    EXPECT_EQ(cache.entry_changes_known, had_document) << step;
    if (!had_document) return;
    expect_changes_listed(before.cloud, p.cloud, cache, "cloud", step);
    expect_changes_listed(before.mappings, p.mappings, cache, "mappings", step);
  };
  check("first write");
  check("nothing changed");
  p.last_completed_at = 1000;
  check("completion time");
  p.mappings["skill-7"].local_hash = "changed";
  p.mappings.erase("skill-9");
  check("mappings");
  // Entries added before the first, between two and after the last, one changed beside them.
  p.mappings["a-first"].cloud_id = "cloud-a";
  p.mappings["skill-30-b"].cloud_id = "cloud-b";
  p.mappings["z-last"].cloud_id = "cloud-z";
  p.mappings["skill-31"].enabled = !p.mappings["skill-31"].enabled;
  check("mappings added");
  p.mappings.erase("a-first");
  p.mappings.erase("z-last");
  p.mappings.erase("skill-0");
  check("first and last mappings removed");
  const auto all_mappings = p.mappings;
  p.mappings.clear();
  check("every mapping removed");
  p.mappings = all_mappings;
  check("every mapping back");
  // The other maps are written entry by entry too.
  for (int i = 0; i < 20; ++i) {
    CloudSkill& skill = p.cloud["skill-" + std::to_string(i)];
    skill.skill_id = "skill-" + std::to_string(i);
    skill.state = "active";
  }
  check("cloud records");
  p.cloud["skill-4"].version = 9;
  p.cloud.erase("skill-5");
  p.cloud["skill-40"].metadata.display_name = "Forty";
  check("cloud record changed, gone and added");
  p.receive_issues["skill-3"] = ReceiveIssue{"code", "detail", std::nullopt};
  check("left-out map written");
  p.receive_issues["skill-3"].detail = "other detail";
  check("left-out map entry changed");
  p.receive_issues.clear();
  check("left-out map left out again");
  p.quota_refusals["op"] = 5;
  check("left-out member written");
  p.quota_refusals.clear();
  check("member left out again");
  // The follows record is written member by member too.
  for (int i = 0; i < 5; ++i) p.follows.groups["group-" + std::to_string(i)].name = "Team";
  check("followed groups");
  p.follows.summarized_at = 1000;
  check("follow summary time");
  p.follows.groups["group-2"].name = "Other";
  p.follows.adoption_failures["transfer"] = 1;
  check("followed group changed and a left-out follow member written");
  p.follows.adoption_failures.clear();
  p.follows.summarized_at.reset();
  check("follow members left out again");
  p.schema = 2;
  check("first member");
  p.follows.groups["g"].connection.links.push_back(
      AgentLink{"/h/.claude/skills/\xff", "/t", std::nullopt});
  for (const char* attempt : {"first", "again"}) {
    auto result = partition_document_write_reusing(p, cache);
    ASSERT_FALSE(result.has_value()) << attempt;
    EXPECT_EQ(result.error(), "path contains invalid UTF-8 characters") << attempt;
  }
  p.follows.groups.clear();
  check("after a refusal");
  p.mappings["skill-12"].local = LocalBinding{"local-12", "/h/\xff", "skill-12"};
  EXPECT_EQ(partition_document_write_reusing(p, cache).error(),
            "path contains invalid UTF-8 characters");
  p.mappings["skill-12"].local.reset();
  check("after a mapping that is not UTF-8");
}

// A cloud record and its mapping under `key`.
void skill_put(Partition& p, const std::string& key) {
  p.cloud[key].skill_id = key;
  p.mappings[key].cloud_id = key;
}

// Whether the last writes of the two caches changed the two maps alike: the same entries written
// again, at the same places and with the same texts, and the same dropped.
void entry_changes_expect_same(const PartitionTextCache& noted, const PartitionTextCache& compared,
                               const std::string& label) {
  for (const std::string_view member : {"cloud", "mappings"}) {
    const std::size_t index = json::detail::find_key<Partition>(member);
    const auto& a = noted.entry_changes[index];
    const auto& b = compared.entry_changes[index];
    EXPECT_EQ(a.rewrite == noted.rewrites, b.rewrite == compared.rewrites) << label;
    if (b.rewrite != compared.rewrites) continue;
    ASSERT_EQ(a.written.size(), b.written.size()) << label << " " << member;
    for (std::size_t n = 0; n < a.written.size(); ++n) {
      EXPECT_EQ(a.written[n].key, b.written[n].key) << label;
      EXPECT_EQ(a.written[n].text, b.written[n].text) << label;
      EXPECT_EQ(noted.entry_texts[index][a.written[n].text],
                compared.entry_texts[index][b.written[n].text])
          << label;
    }
    EXPECT_EQ(a.dropped, b.dropped) << label << " " << member;
  }
}

// A write told which cloud records and mappings may have changed compares only those, and gives
// the whole writer's bytes and the same listed changes as a write that compares every entry, for
// each kind of change: changed, added before the first, between two and after the last, dropped,
// a noted key that did not change, one noted but absent from both, a member beside the maps.
TEST(StoredPartition, WriteAtNotedKeysGivesTheWholeWritersBytes) {
  Partition p = partition_document_new(kIssuer, account_ad());
  for (int i = 10; i < 40; ++i) skill_put(p, "skill-" + std::to_string(i));
  PartitionTextCache noted;
  PartitionTextCache compared;
  ASSERT_TRUE(partition_document_write_reusing(p, noted).has_value());
  ASSERT_TRUE(partition_document_write_reusing(p, compared).has_value());
  struct Step {
    const char* label;
    std::function<void(Partition&)> change;
    std::set<std::string> cloud;
    std::set<std::string> mappings;
  };
  const Step steps[] = {
      {"one mapping changed",
       [](Partition& d) { d.mappings["skill-12"].enabled = true; },
       {},
       {"skill-12"}},
      {"a cloud record and its mapping",
       [](Partition& d) {
         d.cloud["skill-20"].version = 3;
         d.mappings["skill-20"].local_hash = "h";
       },
       {"skill-20"},
       {"skill-20"}},
      {"added first, between two and last",
       [](Partition& d) {
         d.mappings["a"].cloud_id = "a";
         d.mappings["skill-25x"].cloud_id = "x";
         d.cloud["z"].skill_id = "z";
       },
       {"z"},
       {"a", "skill-25x"}},
      {"dropped, first and last",
       [](Partition& d) {
         d.mappings.erase("a");
         d.cloud.erase("z");
         d.cloud.erase("skill-10");
       },
       {"skill-10", "z"},
       {"a"}},
      {"noted but unchanged, and noted but in neither",
       [](Partition& d) { d.cursor = "c"; },
       {"skill-11", "nowhere"},
       {"skill-30"}},
      {"nothing noted, a member beside the maps", [](Partition& d) { d.retry_count = 2; }, {}, {}},
  };
  for (const Step& step : steps) {
    step.change(p);
    auto at_keys = partition_document_write_reusing_at_keys(
        p, noted, {step.cloud, step.mappings, std::nullopt, std::nullopt});
    ASSERT_TRUE(at_keys.has_value()) << step.label;
    auto whole = partition_document_write_reusing(p, compared);
    ASSERT_TRUE(whole.has_value()) << step.label;
    EXPECT_EQ(*at_keys, *whole) << step.label;
    EXPECT_EQ(noted.text_size, written(p).size()) << step.label;
    EXPECT_EQ(partition_cache_text(noted), written(p)) << step.label;
    EXPECT_TRUE(noted.written == p) << step.label;
    EXPECT_EQ(noted.rewrites, compared.rewrites) << step.label;
    entry_changes_expect_same(noted, compared, step.label);
  }
  // An entry changed and not noted is not compared: the notes are the caller's to keep whole.
  p.mappings["skill-33"].enabled = true;
  ASSERT_TRUE(partition_document_write_reusing_at_keys(p, noted, {}).has_value());
  EXPECT_FALSE(noted.written == p);
}

// Noted writes among a few hundred entries, changed, added and dropped anywhere, with whole-map
// writes of the same cache and copies of it between them: each write gives the whole writer's
// bytes and the changes a write that compares every entry lists.
TEST(StoredPartition, NotedWritesAmongOtherWritesAndCopiesKeepTheWholeWritersBytes) {
  Partition p = partition_document_new(kIssuer, account_ad());
  std::mt19937 random(7);
  const auto some_key = [&] { return "skill-" + std::to_string(random() % 400); };
  for (int i = 0; i < 200; ++i) skill_put(p, some_key());
  PartitionTextCache noted;
  PartitionTextCache compared;
  ASSERT_TRUE(partition_document_write_reusing(p, noted).has_value());
  ASSERT_TRUE(partition_document_write_reusing(p, compared).has_value());
  for (int step = 0; step < 300; ++step) {
    std::set<std::string> cloud;
    std::set<std::string> mappings;
    for (int change = 0; change < 1 + step % 3; ++change) {
      const std::string key = some_key();
      switch (random() % 4) {
        case 0:
          p.mappings.erase(key);
          mappings.insert(key);
          break;
        case 1:
          p.cloud.erase(key);
          cloud.insert(key);
          break;
        case 2:
          p.cloud[key].version = step;
          cloud.insert(key);
          break;
        default:
          p.mappings[key].local_hash = std::to_string(step);
          mappings.insert(key);
      }
    }
    if (step % 11 == 0) {
      const PartitionTextCache copy = noted;
      noted = copy;
    }
    const auto change = step % 7 == 0
                            ? partition_document_write_reusing(p, noted)
                            : partition_document_write_reusing_at_keys(
                                  p, noted, {cloud, mappings, std::nullopt, std::nullopt});
    ASSERT_TRUE(change.has_value()) << step;
    auto whole = partition_document_write_reusing(p, compared);
    ASSERT_TRUE(whole.has_value()) << step;
    EXPECT_EQ(*change, *whole) << step;
    ASSERT_EQ(partition_cache_text(noted), written(p)) << step;
    ASSERT_TRUE(noted.written == p) << step;
    EXPECT_EQ(noted.rewrites, compared.rewrites) << step;
    entry_changes_expect_same(noted, compared, std::to_string(step));
  }
}

// A follows run that proved its document equal to the last written but for the summary time
// writes only that again, and gets the whole writer's bytes; a cache that holds no document yet
// is written whole.
TEST(StoredPartition, WriteOfTheSummaryTimeAloneGivesTheWholeWritersBytes) {
  Partition p = partition_document_new(kIssuer, account_ad());
  for (int i = 0; i < 5; ++i) p.follows.groups["group-" + std::to_string(i)].name = "Team";
  p.mappings["skill"].cloud_id = "cloud";
  PartitionTextCache cache;
  const auto check = [&](const char* step, PartitionTextChange expected) {
    auto change = partition_document_write_summary_time(p, cache);
    ASSERT_TRUE(change.has_value()) << step;
    EXPECT_EQ(*change, expected) << step;
    EXPECT_EQ(cache.text_size, written(p).size()) << step;
    EXPECT_EQ(partition_cache_text(cache), written(p)) << step;
    EXPECT_TRUE(cache.written == p) << step;
  };
  p.follows.summarized_at = 1000;
  check("empty cache", PartitionTextChange::Rewritten);
  check("same time", PartitionTextChange::Unchanged);
  p.follows.summarized_at = 1700000000001;
  check("a later time", PartitionTextChange::Rewritten);
  p.follows.summarized_at = 1700000000002;
  check("a later time of as many digits", PartitionTextChange::Rewritten);
  p.follows.summarized_at = 1700000000009;
  check("and once more", PartitionTextChange::Rewritten);
  p.follows.summarized_at.reset();
  check("no time", PartitionTextChange::Rewritten);
  p.follows.summarized_at = 5;
  check("a time again", PartitionTextChange::Rewritten);
  // Then the reusing write goes on from the cache it left.
  p.follows.groups["group-1"].name = "Other";
  ASSERT_TRUE(partition_document_write_reusing(p, cache).has_value());
  EXPECT_EQ(partition_cache_text(cache), written(p));
}

// A read that reuses the members of the last one gives the whole reader's document after each
// change, whatever the spacing and order of the members; a member whose text is unchanged is
// taken from the cache (a cache whose mappings were altered shows it), and a member that
// changed into one that does not read fails the whole document.
TEST(StoredPartition, ReadReusingUnchangedMembersGivesTheWholeReadersDocument) {
  Partition p = partition_document_new(kIssuer, account_ad());
  for (int i = 0; i < 50; ++i) {
    SkillState& state = p.mappings["skill-" + std::to_string(i)];
    state.cloud_id = "cloud-" + std::to_string(i);
    state.local_hash = std::string(kHashA);
  }
  PartitionReadCache cache;
  const auto check = [&](const std::string& text, const char* step) {
    auto whole = partition_document_parse(text);
    ASSERT_TRUE(whole.has_value()) << step << ": " << whole.error().display();
    auto reused = partition_document_parse_reusing(text, cache);
    ASSERT_TRUE(reused.has_value()) << step << ": " << reused.error().display();
    EXPECT_TRUE(*reused == *whole) << step;
    EXPECT_TRUE(cache.read == *whole) << step;
  };
  check(written(p), "first read");
  check(written(p), "nothing changed");
  p.last_completed_at = 1000;
  check(written(p), "completion time");
  p.mappings["skill-7"].local_hash = "changed";
  p.mappings.erase("skill-9");
  check(written(p), "mappings");
  p.quota_refusals["op"] = 5;
  check(written(p), "left-out member present");
  p.quota_refusals.clear();
  check(written(p), "member left out again");
  std::string spaced = written(p);
  spaced.replace(spaced.find(R"("mappings":)"), 11, "\n \"mappings\" :  ");
  check(spaced, "spacing around a member");
  const std::string text = written(p);
  const std::size_t schema_end = text.find(',');
  check("{" + text.substr(schema_end + 1, text.size() - schema_end - 2) + "," +
            text.substr(1, schema_end - 1) + "}",
        "first member moved last");

  // The start a text shares with the last one read byte for byte is not read over again; what
  // follows it is, even where it reaches back into the shared bytes: a number that gains a digit
  // right where the texts part, a member repeated after the shared start, a text cut short.
  p.last_completed_at = 1000;
  check(written(p), "before the shared start");
  p.last_completed_at = 10007;
  check(written(p), "a number longer where the texts part");
  const std::string last = written(p);
  for (const std::string& bad :
       {last.substr(0, last.size() - 1) + R"(,"cloud":{}})", last.substr(0, last.size() - 1),
        last.substr(0, last.size() - 1) + ",}"}) {
    check(last, "before a bad end");
    auto refused = partition_document_parse_reusing(bad, cache);
    ASSERT_FALSE(refused.has_value()) << bad.substr(bad.size() - 20);
    EXPECT_EQ(refused.error().display(), partition_document_parse(bad).error().display());
    EXPECT_TRUE(cache.member_texts.empty());
  }

  check(written(p), "before the altered cache");
  cache.read.mappings.clear();
  auto from_cache = partition_document_parse_reusing(written(p), cache);
  ASSERT_TRUE(from_cache.has_value());
  EXPECT_TRUE(from_cache->mappings.empty());

  std::string broken = written(p);
  broken.replace(broken.find(R"("skill-7":{)"), 11, R"("skill-7":7,"x":{)");
  auto failed = partition_document_parse_reusing(broken, cache);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), partition_document_parse(broken).error().display());
  EXPECT_TRUE(cache.member_texts.empty());
  check(written(p), "after a failure");
}

// A read that takes from the partition read before takes only members it still holds
// unchanged: an uncommitted change is dropped as by any read, a failed text takes nothing, and
// what was taken can be put back.
TEST(StoredPartition, ReadTakingFromTheHeldPartitionGivesTheWholeReadersDocument) {
  Partition p = partition_document_new(kIssuer, account_ad());
  for (int i = 0; i < 20; ++i) p.mappings["skill-" + std::to_string(i)].cloud_id = "c";
  PartitionReadCache cache;
  ASSERT_TRUE(partition_document_parse_reusing(written(p), cache).has_value());
  p.last_completed_at = 1000;
  const std::string text = written(p);
  const Partition whole = *partition_document_parse(text);

  Partition held = cache.read;
  const Partition before = held;
  std::vector<std::size_t> taken;
  auto read = partition_document_parse_reusing(text, cache, held, taken);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(*read == whole);
  EXPECT_TRUE(held.mappings.empty()) << "the unchanged mappings are taken, not copied";
  EXPECT_FALSE(taken.empty());
  partition_members_put_back(cache, taken, held);
  EXPECT_TRUE(held == before);

  held.mappings["skill-3"].cloud_id = "changed in memory";
  const Partition changed = held;
  taken.clear();
  auto dropped = partition_document_parse_reusing(text, cache, held, taken);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_TRUE(*dropped == whole);
  EXPECT_TRUE(held.mappings == changed.mappings) << "a changed member is copied from the cache";

  std::string broken = text;
  broken.replace(broken.find(R"("skill-7":{)"), 11, R"("skill-7":7,"x":{)");
  taken.clear();
  Partition kept = changed;
  ASSERT_FALSE(partition_document_parse_reusing(broken, cache, kept, taken).has_value());
  EXPECT_TRUE(taken.empty());
  EXPECT_TRUE(kept == changed);
}

// A nested record that does not read fails the whole document.
TEST(StoredPartition, FaultInANestedConnectionFailsTheDocument) {
  const std::string group = R"({"g":{"groupId":"g","name":"n","visibility":"v","grant":null,)"
                            R"("recordVersion":0,"role":null,"membershipVersion":null,)"
                            R"("headSequence":null,"connection":{"codexOff":[["/f"]]}}})";
  auto read = partition_document_parse(minimal_with(R"(,"follows":{"groups":)" + group + "}"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(stored_test::without_place(read.error().display()),
            "invalid length 1, expected struct CodexOff with 2 elements");
}

TEST(StoredPartition, MapsWrittenInByteOrderOfTheirKeys) {
  Partition p = partition_document_new(kIssuer, account_ad());
  for (const char* key : {"b", "a", "B"}) p.refused_grants[key] = key;
  const std::string text = written(p);
  EXPECT_NE(text.find(R"("refusedGrants":{"B":"B","a":"a","b":"b"})"), std::string::npos) << text;
}

// The document's nesting budget: 127 levels read, counting the document's own object, and the
// 128th refused; a skipped unknown value may nest deeper.
TEST(StoredPartition, NestingLimit) {
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // The document is level 1 and `deferred` level 2, so its element starts at level 3.
  const std::string deepest_read = minimal_with().replace(
      minimal_with().find(R"("deferred":[])"), 13, R"("deferred":[)" + nested(125) + "]");
  auto read = partition_document_parse(deepest_read);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_NE(written(*read).find(R"("deferred":[)" + nested(125) + "],"), std::string::npos);

  const std::string one_deeper = minimal_with().replace(minimal_with().find(R"("deferred":[])"), 13,
                                                        R"("deferred":[)" + nested(126) + "]");
  auto refused = partition_document_parse(one_deeper);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(stored_test::without_place(refused.error().display()), "recursion limit exceeded");

  auto skipped = partition_document_parse(minimal_with(R"(,"later":)" + nested(300)));
  ASSERT_TRUE(skipped.has_value()) << skipped.error().display();
}

TEST(StoredPartition, IdentityOfTheLoadCheck) {
  const Partition good = partition_document_new(kIssuer, account_ad());
  EXPECT_TRUE(partition_identity_matches(good, kIssuer, std::nullopt));
  EXPECT_TRUE(partition_identity_matches(good, kIssuer, account_ad()));
  struct Row {
    const char* label;
    void (*spoil)(Partition&);
    std::optional<Account> expected = std::nullopt;
  };
  const Row rows[] = {
      {"schema 2", [](Partition& p) { p.schema = 2; }},
      {"another issuer", [](Partition& p) { p.issuer = "https://svc.test/"; }},
      {"upper-case account id",
       [](Partition& p) { p.account.account_id = "6F1C2D3E-4A5B-4C6D-8E7F-00112233AAAA"; }},
      {"device id not a uuid", [](Partition& p) { p.account.device_id = "d"; }},
      {"another expected device", [](Partition&) {},
       Account{std::string(kUuidA), std::string(kUuidB)}},
  };
  for (const Row& row : rows) {
    Partition p = good;
    row.spoil(p);
    EXPECT_FALSE(partition_identity_matches(p, kIssuer, row.expected)) << row.label;
  }
  // A document of another schema is still read: only the load check refuses it.
  auto read = partition_document_parse(minimal_with().replace(1, 10, R"("schema":2)"));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_FALSE(partition_identity_matches(*read, kIssuer, std::nullopt));
}

}  // namespace
}  // namespace kestrom::contracts
