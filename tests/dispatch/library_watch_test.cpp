// The library watcher over a real engine and a real home: the listing that starts it, its
// change payloads, its watch plan, its timing rules under an injected clock, and its fall back to
// periodic listing when the system refuses a watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "dispatch_fixture.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/platform/seams.hpp"
#include "service/library_watch.hpp"
#include "service/records.hpp"

namespace kestrom::host::testing {
namespace {

namespace fs = std::filesystem;
using contracts::json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- payloads ---------------------------------------------------------------------------------

Value synthetic_entry(std::size_t i, std::size_t padding) {
  Value entry = Value::object();
  entry.set("id", Value::string(fmt::format("skill-{:05}", i)));
  entry.set("name", Value::string(fmt::format("skill-{:05}", i)));
  entry.set("summary", Value::string(std::string(padding, 'x')));
  return entry;
}

TEST(LibraryPayloads, LargeChangesAreCutIntoChainedPayloadsOrOneResync) {
  LibrarySnapshot snapshot;
  snapshot.version = 7;
  SnapshotDiff many;
  for (std::size_t i = 0; i < 3000; ++i) many.added.push_back(synthetic_entry(i, 150));
  ASSERT_NEAR(static_cast<double>(contracts::json::to_json(many.added[0]).size()), 200.0, 10.0);
  const auto payloads = snapshot_diff_events(snapshot, many);
  ASSERT_EQ(payloads.size(), 3u);
  std::size_t carried = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(*payloads[i].find("previous")->as_u64(), 7 + i);
    EXPECT_EQ(*payloads[i].find("version")->as_u64(), 8 + i);
    EXPECT_LT(contracts::json::to_json(payloads[i]).size(), kPayloadTextLimit);
    carried += payloads[i].find("added")->as_array().size();
    for (const char* key : {"removed", "updated", "texts"})
      EXPECT_NE(payloads[i].find(key), nullptr);
  }
  EXPECT_EQ(carried, 3000u);
  EXPECT_EQ(snapshot.version, 10u);

  SnapshotDiff huge;
  huge.added.push_back(synthetic_entry(1, 1'047'553));
  huge.removed.push_back("gone");
  const auto resync = snapshot_diff_events(snapshot, huge);
  ASSERT_EQ(resync.size(), 1u);
  EXPECT_EQ(contracts::json::to_json(resync[0]), R"({"previous":10,"resync":true,"version":11})");
  EXPECT_EQ(snapshot.version, 11u);

  EXPECT_TRUE(snapshot_diff_events(snapshot, SnapshotDiff{}).empty());
  EXPECT_EQ(snapshot.version, 11u);
}

// ---- the plan ---------------------------------------------------------------------------------

class WatchPlanTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& relative) { return fs::canonical(home_.path()) / relative; }
  kestrom::testing::FixtureHome home_;
};

TEST_F(WatchPlanTest, OverlapsAreWatchedOnceAndMissingFoldersThroughTheirNearestAncestors) {
  home_.mkdirs("deep/er");
  home_.skill("elsewhere/solo", "solo");
  const std::vector<fs::path> agents{
      home_.path() / ".agents/skills",
      home_.path() / ".agents/skills/alpha",  // inside the one above
      home_.path() / ".cursor/skills",        // missing, and so is its parent: the home watches it
      home_.path() / "deep/er/missing",       // missing; its parent exists
      "/nonexistent-root/far/away",           // outside the home: nothing is watched for it
  };
  const std::vector<fs::path> settings{
      home_.path() / ".claude/settings.json",             // exists
      home_.path() / ".agents/skills/alpha/config.json",  // inside a recursive root
  };
  const std::vector<fs::path> skills{at(".agents/skills/beta"), at("elsewhere/solo")};
  const WatchPlan plan = watch_plan_build(home_.path(), agents, settings, skills);
  EXPECT_EQ(plan.recursive_roots, (WatchPathSet{at(".agents/skills"), at("elsewhere/solo")}));
  EXPECT_EQ(plan.non_recursive_folders,
            (WatchPathSet{fs::canonical(home_.path()), at(".claude"), at("deep/er")}));
  EXPECT_EQ(plan.interest_paths,
            (WatchPathSet{at(".cursor/skills"), at("deep/er/missing"), at(".claude/settings.json"),
                          "/nonexistent-root/far/away"}));
}

TEST_F(WatchPlanTest, CanonicalFormsKeepMissingTails) {
  EXPECT_EQ(watch_path_canonical(home_.path() / ".claude/skills/alpha/new/x"),
            at(".agents/skills/alpha/new/x"));
  EXPECT_EQ(watch_path_canonical("relative/never/there"), fs::path("relative/never/there"));
  EXPECT_TRUE(watch_path_inside("/a/b/c", "/a/b"));
  EXPECT_TRUE(watch_path_inside("/a/b", "/a/b"));
  EXPECT_FALSE(watch_path_inside("/a/bc", "/a/b"));
}

// Each record comes back from the snapshot's compact form member for member, whether it shares
// its agents and states with others or carries parts of its own.
TEST(LibrarySnapshotRecords, ComeBackWholeAndKeepWhatTheyShareOnce) {
  auto plain = [](int i) {
    core::ManagedSkill skill;
    skill.id = fmt::format("skill-{}", i);
    skill.local_id = skill.id;
    skill.folder = fmt::format("/home/a/.agents/skills/skill-{}", i);
    skill.skill_file = (fs::path(skill.folder) / "SKILL.md").native();
    skill.locations.insert(skill.folder);
    skill.revision = std::string(64, 'a');
    skill.content_hash = std::string(64, 'b');
    skill.name = fmt::format("skill-{}", i);
    skill.summary = "Does a task.";
    skill.scopes.insert(core::ListingScope::User);
    skill.agents = {"claude", "codex"};
    skill.agent_availability["claude"] = {"on", "", true};
    skill.agent_availability["codex"] = {"off", "not linked", true};
    skill.browsing_sources = {"Your shared library"};
    skill.availability = "available";
    skill.modified = 1'700'000'000'000u + static_cast<std::uint64_t>(i);
    skill.can_toggle_active = true;
    return skill;
  };
  std::vector<core::ManagedSkill> records;
  for (int i = 0; i < 6; ++i) records.push_back(plain(i));
  records[1].skill_file = "/home/a/elsewhere/SKILL.md";
  records[1].locations.insert("/home/a/.claude/skills/skill-1");
  records[2].local_id = "local-2";
  records[2].cloud_skill_id = "cloud-2";
  records[2].install_name = "two";
  records[2].warnings = {"The front matter has no description."};
  records[2].source = *contracts::json::value_from_json(R"({"kind":"github","ref":"main"})");
  records[2].content_hash.reset();
  records[3].managed = "plugin";
  records[3].plugin = *contracts::json::value_from_json(R"({"name":"tools"})");
  records[3].agent_availability["claude"].state = "off";
  records[4].locations.clear();
  records[4].local_id.reset();
  records[5].folder = "/home/a/.agents/skills/trailing/";
  records[5].skill_file = (fs::path(records[5].folder) / "SKILL.md").native();
  records[5].active = false;

  std::vector<std::string> expected;
  for (const auto& record : records) {
    expected.push_back(contracts::json::to_json(core::managed_skill_json(record)));
  }
  const auto paths = [](const core::ManagedSkill& skill) {
    std::vector<std::string> out{skill.folder, skill.skill_file};
    for (const auto& location : skill.locations) out.push_back(location);
    return out;
  };
  std::vector<std::vector<std::string>> expected_paths;
  for (const auto& record : records) expected_paths.push_back(paths(record));

  LibrarySnapshot snapshot;
  snapshot_records_keep(snapshot, records);
  ASSERT_EQ(snapshot.skills.size(), records.size());
  // Plain records share one part; the plugin and the inactive record each have their own.
  EXPECT_EQ(snapshot.shared.size(), 3u);
  EXPECT_EQ(snapshot.skills[0].rare, nullptr);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const core::ManagedSkill back = snapshot_record(snapshot, i);
    EXPECT_EQ(contracts::json::to_json(core::managed_skill_json(back)), expected[i]) << i;
    EXPECT_EQ(paths(back), expected_paths[i]) << i;
  }
}

// ---- the listing ------------------------------------------------------------------------------

class LibraryWatchTest : public DispatchFixture {
 protected:
  std::shared_ptr<LibraryWatch> watch_with(LibraryWatchOptions options) {
    options.log = [this](const std::string& line) {
      const std::lock_guard guard(log_lock_);
      log_.push_back(line);
    };
    state_->library_watch = std::make_shared<LibraryWatch>(std::move(options));
    return state_->library_watch;
  }
  std::vector<Value> changed_events() {
    std::vector<Value> out;
    const std::lock_guard guard(subscription_.subscriber->lock);
    for (auto& frame : subscription_.subscriber->frames) {
      if (frame.find("event")->as_string() == "library.changed") out.push_back(*frame.find("data"));
    }
    subscription_.subscriber->frames.clear();
    return out;
  }
  void file_changed(LibraryWatch& watch, const fs::path& path) {
    platform::FileWatchEvent event;
    event.kind = platform::FileWatchKind::Modify;
    event.paths.push_back(path.string());
    watch_event_handle(watch.weak_from_this(), event);
  }
};

TEST_F(LibraryWatchTest, FirstListingStartsTheWatcherAtVersionZeroAndLaterOnesReportChanges) {
  auto watch = library_watch_of(*state_);
  EXPECT_EQ(contracts::json::to_json(library_watcher_state_json(*watch)),
            R"({"detail":null,"state":"off","version":null})");
  library_watch_request_rescan(*watch);  // ignored before the first listing
  EXPECT_FALSE(watch->state.full_rescan_needed);

  EXPECT_EQ(*ok("library.list").find("version")->as_u64(), 0u);
  EXPECT_TRUE(changed_events().empty());
  EXPECT_EQ(contracts::json::to_json(library_watcher_state_json(*watch)),
            R"({"detail":null,"state":"watching","version":0})");
  EXPECT_FALSE(watch->state.recursive_roots.empty());
  EXPECT_EQ(*ok("library.list").find("version")->as_u64(), 0u);
  EXPECT_TRUE(changed_events().empty());

  // A SKILL.md edit that no scan took up yet: the watched listing re-reads that one skill.
  home_.write(".agents/skills/alpha/SKILL.md",
              "---\nname: alpha\ndescription: alpha does other things\n---\n# alpha\n", 0644);
  file_changed(*watch, home_.path() / ".agents/skills/alpha/SKILL.md");
  EXPECT_EQ(*ok("library.list", R"({"watched":true})").find("version")->as_u64(), 1u);
  auto events = changed_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("updated")->as_array().size(), 1u);
  EXPECT_TRUE(events[0].find("added")->as_array().empty());
  EXPECT_EQ(*events[0].find("previous")->as_u64(), 0u);

  // A new skill folder: the watched listing rescans in full and reports it added.
  home_.skill(".agents/skills/omega", "omega");
  file_changed(*watch, home_.path() / ".agents/skills/omega");
  EXPECT_EQ(*ok("library.list", R"({"watched":true})").find("version")->as_u64(), 2u);
  events = changed_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].find("added")->as_array().size(), 1u);

  EXPECT_EQ(refusal("library.list", R"({"watched":"yes"})").message, "watched must be a boolean");
}

// A full read compares each record it finishes with the snapshot's by id, as it keeps it: what
// changed, came and went is announced in one payload, each once, and a read that finds nothing new
// announces nothing and lists what the snapshot then keeps.
TEST_F(LibraryWatchTest, FullReadAnnouncesWhatChangedCameAndWentOnce) {
  const Value first = ok("library.list");
  EXPECT_TRUE(changed_events().empty());
  const auto id_of = [](const Value& listing, std::string_view name) {
    for (const auto& skill : listing.find("skills")->as_array()) {
      if (skill.find("name")->as_string() == name)
        return std::string(skill.find("id")->as_string());
    }
    ADD_FAILURE() << "no skill " << name;
    return std::string();
  };
  const std::string alpha = id_of(first, "alpha");
  const std::string beta = id_of(first, "beta");

  home_.write(".agents/skills/alpha/SKILL.md",
              "---\nname: alpha\ndescription: alpha does other things\n---\n# alpha\n", 0644);
  fs::remove_all(home_.shared() / "beta");
  home_.skill(".agents/skills/omega", "omega");
  const Value second = ok("library.list");
  auto events = changed_events();
  ASSERT_EQ(events.size(), 1u);
  const auto ids = [](const Value& items) {
    std::vector<std::string> out;
    for (const auto& item : items.as_array()) {
      const Value* id = item.is_string() ? &item : item.find("id");
      out.emplace_back(id->as_string());
    }
    return out;
  };
  EXPECT_EQ(ids(*events[0].find("added")), std::vector<std::string>{id_of(second, "omega")});
  EXPECT_EQ(ids(*events[0].find("updated")), std::vector<std::string>{alpha});
  EXPECT_EQ(ids(*events[0].find("removed")), std::vector<std::string>{beta});
  EXPECT_EQ(*second.find("version")->as_u64(), 1u);

  const Value third = ok("library.list");
  EXPECT_TRUE(changed_events().empty());
  EXPECT_EQ(contracts::json::to_json(*third.find("skills")),
            contracts::json::to_json(*second.find("skills")));
  const Value kept = ok("library.list", R"({"watched":true})");
  EXPECT_EQ(contracts::json::to_json(*kept.find("skills")),
            contracts::json::to_json(*third.find("skills")));
}

// The watched listing with nothing pending answers from the snapshot's kept records alone: its
// skills are those the full read gave (plugins, links, agents' folders and all), and so is the
// discovery built from them.
TEST_F(LibraryWatchTest, KeptRecordsListAsTheReadGaveThem) {
  const Value full = ok("library.list", R"({"summary":true})");
  const Value kept = ok("library.list", R"({"summary":true,"watched":true})");
  ASSERT_GE(full.find("skills")->as_array().size(), 5u);
  EXPECT_EQ(contracts::json::to_json(*kept.find("skills")),
            contracts::json::to_json(*full.find("skills")));
  EXPECT_EQ(contracts::json::to_json(*kept.find("discovery")),
            contracts::json::to_json(*full.find("discovery")));
  EXPECT_EQ(*kept.find("version")->as_u64(), *full.find("version")->as_u64());
}

TEST_F(LibraryWatchTest, PayloadsAreStillPublishedWhenTheAgentFoldersCannotBeRead) {
  int calls = 0;
  LibraryWatchOptions options;
  auto real = watch_sources_of_agents();
  options.sources = real;
  options.sources.agent_watch_paths =
      [&calls, real](core::EngineState& engine,
                     const fs::path& home) -> Result<std::vector<fs::path>, core::LibraryError> {
    if (++calls > 2) return unexpected(core::LibraryError::input("placements unreadable"));
    return real.agent_watch_paths(engine, home);
  };
  auto watch = watch_with(std::move(options));
  ASSERT_EQ(*ok("library.list").find("version")->as_u64(), 0u);
  home_.skill(".agents/skills/omega", "omega");
  const HostError refused = refusal("library.list");
  EXPECT_EQ(refused.message, "placements unreadable");
  // The snapshot counted the change: its payload went out all the same, and the next listing
  // follows on from it.
  const auto events = changed_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].find("version")->as_u64(), 1u);
  EXPECT_EQ(events[0].find("added")->as_array().size(), 1u);
  EXPECT_TRUE(watch->state.plan_refresh_needed);
}

TEST_F(LibraryWatchTest, RefusedWatchGivesPeriodicModeWithPathAndError) {
  platform::PlatformSeams faulty;
  faulty.watch_fault = [](std::string_view) -> std::optional<int> { return ENOSPC; };
  const platform::ScopedPlatformSeams seams(std::move(faulty));
  auto watch = watch_with({});
  EXPECT_EQ(*ok("library.list").find("version")->as_u64(), 0u);
  const Value status = library_watcher_state_json(*watch);
  EXPECT_EQ(status.find("state")->as_string(), "periodic");
  const std::string detail(status.find("detail")->as_string());
  EXPECT_TRUE(detail.ends_with(": No space left on device (os error 28)")) << detail;
  EXPECT_TRUE(detail.starts_with(fs::canonical(home_.path()).string())) << detail;
  EXPECT_TRUE(watch->state.recursive_roots.empty());
  EXPECT_EQ(watch->watcher, nullptr);
  const std::lock_guard guard(log_lock_);
  bool logged = false;
  for (const auto& line : log_) logged |= line.find("listing periodically: ") != std::string::npos;
  EXPECT_TRUE(logged);
}

// The real file-system watcher over the fixture home: folders that come into existence are seen
// through their nearest existing ancestor, the home included, and other writes there are not.
Value entry_named(const Value& listing, std::string_view name);

class LiveWatchTest : public LibraryWatchTest {
 protected:
  template <typename Check>
  bool eventually(Check check) {
    for (int i = 0; i < 500; ++i) {
      {
        const std::lock_guard guard(watch_->state_lock);
        if (check(watch_->state)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Listings until nothing is pending: a folder that appeared asks for one more full read.
  std::vector<Value> settle() {
    std::vector<Value> events;
    for (int i = 0; i < 3; ++i) {
      (void)ok("library.list", R"({"watched":true})");
      for (auto& event : changed_events()) events.push_back(std::move(event));
      const std::lock_guard guard(watch_->state_lock);
      if (!watch_->state.full_rescan_needed) break;
    }
    return events;
  }
  // Switches "alpha" for `agent` as a client does and checks that the switch's own change kept
  // the snapshot current: one change announced (none when it changed nothing), the watcher's record
  // is the reply, and a full listing then gives the same entry and announces nothing. `after` is
  // the reply.
  void alpha_switch_keeping_snapshot(const std::string& agent, bool enabled, Value& after) {
    const Value listed = entry_named(ok("library.list"), "alpha");
    (void)settle();
    (void)changed_events();
    const std::string id(listed.find("id")->as_string());
    after = ok("library.agent.set", R"({"id":")" + id + R"(","expectedFingerprint":")" +
                                        std::string(listed.find("fingerprint")->as_string()) +
                                        R"(","agent":")" + agent + R"(","enabled":)" +
                                        (enabled ? "true" : "false") + "}");
    // A switch to the state the skill is in already changes no entry and announces nothing.
    const bool unchanged = contracts::json::to_json(after) == contracts::json::to_json(listed);
    EXPECT_EQ(changed_events().size(), unchanged ? 0u : 1u);
    const auto record = library_watch_current_record(*watch_, id);
    ASSERT_TRUE(record) << "the switch's own change left the snapshot stale";
    auto entry = skill_entry_with_fingerprint(*record);
    ASSERT_TRUE(entry);
    EXPECT_EQ(contracts::json::to_json(*entry), contracts::json::to_json(after));
    const Value relisted = entry_named(ok("library.list"), "alpha");
    EXPECT_EQ(contracts::json::to_json(relisted), contracts::json::to_json(after));
    EXPECT_TRUE(changed_events().empty()) << "the full read found nothing the snapshot lacked";
  }
  // The same switch, whose answer gives the agent the state it was switched to.
  void alpha_switch_answered(const std::string& agent, bool enabled) {
    Value after;
    alpha_switch_keeping_snapshot(agent, enabled, after);
    const Value* availability = after.find("agentAvailability");
    ASSERT_NE(availability, nullptr);
    EXPECT_EQ(availability->find(agent)->find("state")->as_string(), enabled ? "on" : "off");
  }
  bool full_rescan_asked() {
    return eventually([](const LibraryWatch::State& state) { return state.full_rescan_needed; });
  }
  bool watched_recursively(const fs::path& folder) {
    const std::lock_guard guard(watch_->state_lock);
    return watch_->state.recursive_roots.contains(folder);
  }
  std::shared_ptr<LibraryWatch> watch_;
};

TEST_F(LiveWatchTest, FoldersAppearingUnderTheHomeAreSeenAndOtherWritesThereAreNot) {
  for (const char* marker : {".claude", ".codex", ".pi"}) fs::remove_all(home_.path() / marker);
  watch_ = watch_with({});
  ASSERT_EQ(*ok("library.list").find("version")->as_u64(), 0u);
  const fs::path home = fs::canonical(home_.path());
  {
    const std::lock_guard guard(watch_->state_lock);
    ASSERT_TRUE(watch_->state.non_recursive_folders.contains(home));
  }

  // Unrelated writes in the home, then one inside a skill: once that one is in, the others were
  // handled before it and asked for nothing.
  home_.write("notes.txt", "shopping\n");
  home_.mkdirs("projects/app");
  home_.write(".agents/skills/alpha/notes.md", "more notes\n");
  ASSERT_TRUE(eventually([&](const LibraryWatch::State& state) {
    return state.changed_paths.contains(home / ".agents/skills/alpha/notes.md");
  }));
  {
    const std::lock_guard guard(watch_->state_lock);
    EXPECT_FALSE(watch_->state.full_rescan_needed);
    EXPECT_EQ(watch_->state.changed_paths.size(), 1u);
  }
  EXPECT_TRUE(settle().empty());

  // An agent's skill folder whose parents are missing: the home sees the first of them, the
  // listing reports the skill, and from then on the skill folder itself is watched.
  home_.skill(".cursor/skills/fresh", "fresh");
  ASSERT_TRUE(full_rescan_asked());
  const auto events = settle();
  std::size_t added = 0;
  for (const auto& event : events) {
    for (const auto& entry : event.find("added")->as_array()) {
      added += entry.find("name")->as_string() == "fresh";
    }
  }
  EXPECT_EQ(added, 1u);
  EXPECT_TRUE(watched_recursively(home / ".cursor/skills"));
  home_.skill(".cursor/skills/second", "second");
  ASSERT_TRUE(eventually([&](const LibraryWatch::State& state) {
    return !state.changed_paths.empty() || state.full_rescan_needed;
  }));
  (void)settle();

  // Agent markers; Pi's lies two levels down and is seen once the plan watches its parent.
  for (const char* marker : {".claude", ".codex", ".pi", ".pi/agent"}) {
    SCOPED_TRACE(marker);
    home_.mkdirs(marker);
    EXPECT_TRUE(full_rescan_asked());
    (void)settle();
  }
}

// An agent's folder that is a link: re-pointing the link (as `ln -sfn` does, by renaming a new
// link over it) is seen by its name in its parent folder, and the new target is listed and watched.
TEST_F(LiveWatchTest, RepointedAgentFolderLinkIsSeenAndItsNewTargetWatched) {
  home_.skill("elsewhere/claude-skills/zeta", "zeta");
  watch_ = watch_with({});
  ASSERT_EQ(*ok("library.list").find("version")->as_u64(), 0u);
  (void)settle();
  const fs::path home = fs::canonical(home_.path());
  ASSERT_TRUE(watched_recursively(home / ".agents/skills"));

  fs::create_directory_symlink(home / "elsewhere/claude-skills", home / ".claude/skills.new");
  fs::rename(home / ".claude/skills.new", home / ".claude/skills");
  ASSERT_TRUE(full_rescan_asked());
  std::size_t added = 0;
  for (const auto& event : settle()) {
    for (const auto& entry : event.find("added")->as_array()) {
      added += entry.find("name")->as_string() == "zeta";
    }
  }
  EXPECT_EQ(added, 1u);
  EXPECT_TRUE(watched_recursively(home / "elsewhere/claude-skills"));

  // And back again: the link, not its old target, is what the plan names.
  fs::remove(home / ".claude/skills");
  fs::create_directory_symlink(home / ".agents/skills", home / ".claude/skills");
  ASSERT_TRUE(full_rescan_asked());
  std::size_t removed = 0;
  for (const auto& event : settle()) removed += event.find("removed")->as_array().size();
  EXPECT_GE(removed, 1u);
}

// The entry of the listing whose name is `name`; an empty object when none is.
Value entry_named(const Value& listing, std::string_view name) {
  for (const auto& skill : listing.find("skills")->as_array()) {
    if (skill.find("name")->as_string() == name) return skill;
  }
  ADD_FAILURE() << "no skill " << name;
  return Value::object();
}

// The watcher's record of a skill is given only while its snapshot is proven current: right after
// the listings that leave nothing pending it is the listing's own entry; a change made just before
// the lookup, which the watcher's thread may not have taken in yet, is waited for and withholds
// the record until a listing reads it, and so does a rescan asked for by library work, and rows
// changed behind the files until a full read (which a watched listing then makes).
// A listing of what the watcher proves unchanged, whole or of one name, is answered while engine
// work holds the engine, and is the listing a full read gives; a full read asked for waits.
TEST_F(LiveWatchTest, AListingOfAnUnchangedLibraryDoesNotWaitForEngineWork) {
  watch_ = watch_with({});
  (void)ok("library.list");
  (void)settle();
  const Value full = ok("library.list");
  const Value full_named = ok("library.list", R"({"name":"alpha","parts":true})");
  (void)settle();
  ASSERT_TRUE(changed_events().empty());

  std::atomic<bool> held{false};
  std::atomic<bool> answered{false};
  std::atomic<bool> gave_up{false};
  std::thread engine_work([&] {
    const std::lock_guard engine(state_->engine_lock);
    held.store(true);
    // Bounded, so that a listing that does wait is told, not hung.
    for (int i = 0; i < 1000 && !answered.load(); ++i) std::this_thread::sleep_for(10ms);
    gave_up.store(!answered.load());
  });
  while (!held.load()) std::this_thread::sleep_for(1ms);
  const Value watched = ok("library.list", R"({"watched":true})");
  const Value named = ok("library.list", R"({"name":"alpha","parts":true})");
  answered.store(true);
  engine_work.join();
  EXPECT_FALSE(gave_up.load()) << "the listing waited for the engine";
  EXPECT_EQ(contracts::json::to_json(watched), contracts::json::to_json(full));
  EXPECT_EQ(contracts::json::to_json(named), contracts::json::to_json(full_named));
  EXPECT_TRUE(changed_events().empty());
}

// A rescan asked for after work that wrote no row reads nothing again (what the work changed on
// disk the watcher heard, and a listing reads that); after work that wrote rows, a full read
// follows. A full read is told by the plan it refreshes, which asks for the agents' paths.
TEST_F(LiveWatchTest, ARescanAskedReadsInFullOnlyWhenRowsChanged) {
  LibraryWatchOptions options;
  const auto plans = std::make_shared<std::atomic<int>>(0);
  const auto real = options.sources.agent_watch_paths;
  options.sources.agent_watch_paths = [real, plans](core::EngineState& engine,
                                                    const fs::path& home) {
    ++*plans;
    return real(engine, home);
  };
  watch_ = watch_with(std::move(options));
  (void)ok("library.list");
  (void)settle();
  const std::string id(entry_named(ok("library.list"), "alpha").find("id")->as_string());
  (void)settle();
  const int before = plans->load();

  library_watch_request_rescan(*watch_);
  EXPECT_FALSE(library_watch_current_record(*watch_, id)) << "asked, and not yet answered";
  (void)ok("library.list", R"({"watched":true})");
  EXPECT_EQ(plans->load(), before) << "read in full although no row changed";
  EXPECT_TRUE(library_watch_current_record(*watch_, id));

  home_.skill(".agents/skills/zeta", "zeta");
  library_watch_request_rescan(*watch_);
  (void)settle();
  EXPECT_NE(
      ok("library.list", R"({"watched":true,"name":"zeta"})").find("skills")->as_array().size(), 0u)
      << "a folder the work made was heard and read";

  const int heard = plans->load();
  ASSERT_TRUE(core::setting_put(*engine_, "test.marker", Value::boolean(true)));
  library_watch_request_rescan(*watch_);
  (void)ok("library.list", R"({"watched":true})");
  EXPECT_GT(plans->load(), heard) << "rows changed and were not read";
}

TEST_F(LiveWatchTest, ARecordIsGivenOnlyWhileTheSnapshotIsProvenCurrent) {
  watch_ = watch_with({});
  (void)ok("library.list");
  (void)settle();
  const Value listed = entry_named(ok("library.list", R"({"watched":true})"), "alpha");
  const std::string id(listed.find("id")->as_string());
  const auto record = library_watch_current_record(*watch_, id);
  ASSERT_TRUE(record);
  auto entry = skill_entry_with_fingerprint(*record);
  ASSERT_TRUE(entry);
  EXPECT_EQ(contracts::json::to_json(*entry), contracts::json::to_json(listed));
  EXPECT_FALSE(library_watch_current_record(*watch_, "no-such-id"));

  const std::function<void()> changes[] = {
      [&] { home_.write(".agents/skills/alpha/notes.md", "changed at once\n"); },
      [&] { home_.write(".codex/config.toml", "model = \"o3\"\n"); },
      [&] { home_.skill(".agents/skills/epsilon", "epsilon"); },
      [&] { library_watch_request_rescan(*watch_); },
      // Rows written with no file changed (a sync run's mappings): only a full read clears it.
      [&] { library_watch_rows_changed(*watch_); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    changes[i]();
    // Written and looked up at once: the lookup itself waits for the watcher's thread.
    EXPECT_FALSE(library_watch_current_record(*watch_, id)) << "a change went unseen";
    // The watched listings read in full what the watcher cannot tell, the rows among them.
    (void)settle();
    EXPECT_TRUE(library_watch_current_record(*watch_, id));
  }
}

// A listing of the current snapshot is made with the state lock free: the watcher's events reach
// the state meanwhile (a switch's own checks take the same lock), while a change of the snapshot
// waits for the listing to end and is then listed.
TEST_F(LiveWatchTest, AListingOfTheCurrentSnapshotLeavesTheStateLockFreeAndHoldsOffItsChanges) {
  watch_ = watch_with({});
  (void)ok("library.list");
  (void)settle();
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> listing_current{false};
  std::thread listing([&] {
    const bool current =
        with_current_snapshot(*watch_, [&](const LibrarySnapshot& snapshot, std::uint64_t) {
          EXPECT_FALSE(snapshot.skills.empty());
          listing_current = true;
          inside.set_value();
          released.wait();
        });
    if (!current) inside.set_value();
  });
  inside.get_future().wait();
  if (!listing_current.load()) {
    // Not proven current: nothing below would be shown.
    listing.join();
    FAIL() << "the settled snapshot was not current";
  }

  {
    std::unique_lock state_free(watch_->state_lock, std::try_to_lock);
    EXPECT_TRUE(state_free.owns_lock()) << "the listing holds the state lock";
  }
  home_.write(".agents/skills/alpha/SKILL.md",
              "---\nname: alpha\ndescription: alpha does other things\n---\n# alpha\n", 0644);
  EXPECT_TRUE(eventually([](const LibraryWatch::State& state) {
    return !state.changed_paths.empty();
  })) << "the edit was not heard during the listing";
  auto relisting = std::async(std::launch::async, [&] {
    return entry_named(ok("library.list", R"({"watched":true})"), "alpha");
  });
  EXPECT_EQ(relisting.wait_for(300ms), std::future_status::timeout)
      << "the snapshot changed under a listing of it";
  release.set_value();
  listing.join();
  const Value alpha = relisting.get();
  ASSERT_NE(alpha.find("summary"), nullptr);
  EXPECT_EQ(alpha.find("summary")->as_string(), "alpha does other things");
}

// A change the caller made itself to a file of interest is kept in the snapshot only when it is
// all that was heard since the snapshot was current and the file holds what the change left.
TEST_F(LiveWatchTest, AnOwnChangeIsKeptOnlyWhenNothingElseHappened) {
  watch_ = watch_with({});
  (void)ok("library.list");
  (void)settle();
  const std::string id(entry_named(ok("library.list"), "alpha").find("id")->as_string());
  const fs::path config = home_.path() / ".codex/config.toml";
  const WatchPathSet written{watch_path_canonical(config)};
  const struct {
    const char* name;
    std::function<void()> also;
    bool verified;
    bool kept;
  } cases[] = {
      {"alone", [] {}, true, true},
      {"not what it left", [] {}, false, false},
      {"with a skill's file", [&] { home_.write(".agents/skills/alpha/notes.md", "edit\n"); }, true,
       false},
      {"with Claude's settings", [&] { home_.write(".claude/settings.json", "{ }\n"); }, true,
       false},
      {"with a rescan asked", [&] { library_watch_request_rescan(*watch_); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)ok("library.list");
    (void)settle();
    auto current = library_watch_current_record_counted(*watch_, id);
    ASSERT_TRUE(current);
    core::ManagedSkill changed = current->record;
    changed.summary = std::string("after ") + c.name;
    home_.write(".codex/config.toml", std::string("model = \"") + c.name + "\"\n");
    c.also();
    (void)changed_events();
    const auto kept = library_watch_keep_own_change(
        *watch_, current->other_changes_heard, written, [&] { return c.verified; }, changed);
    EXPECT_EQ(kept.has_value(), c.kept);
    const auto now = library_watch_current_record(*watch_, id);
    EXPECT_EQ(now.has_value(), c.kept) << "the snapshot is current exactly when it was kept";
    if (kept && now) {
      EXPECT_EQ(now->summary, changed.summary);
      ASSERT_EQ(kept->size(), 1u);
      EXPECT_EQ(kept->front().find("updated")->as_array().size(), 1u);
    }
  }
}

// A Codex or a Claude switch keeps the snapshot current: right after it the watcher's record is
// the entry a listing then gives, and the change was announced. Claude's folder is a real one
// here, so its switches make and take away the skill's link.
TEST_F(LiveWatchTest, ACodexOrClaudeSwitchLeavesTheSnapshotCurrent) {
  fs::remove(home_.path() / ".claude/skills");
  home_.mkdirs(".claude/skills");
  watch_ = watch_with({});
  (void)ok("library.list");
  (void)settle();
  // The first finds no entry of the skill in Codex's config, which leaves it on already; each
  // switch made twice in a row changes nothing the second time.
  for (const auto& [agent, enabled] : std::vector<std::pair<std::string, bool>>{{"codex", true},
                                                                                {"codex", false},
                                                                                {"codex", false},
                                                                                {"codex", true},
                                                                                {"codex", true},
                                                                                {"claude", true},
                                                                                {"claude", true},
                                                                                {"claude", false},
                                                                                {"claude", false},
                                                                                {"claude", true},
                                                                                {"codex", false}}) {
    SCOPED_TRACE(agent + (enabled ? " on" : " off"));
    Value after;
    alpha_switch_keeping_snapshot(agent, enabled, after);
  }
}

// People keep config.toml in a dotfiles folder and link it in: a Codex switch writes the file the
// link leads to, leaves the link as it was, and keeps the snapshot current all the same.
TEST_F(LiveWatchTest, ACodexSwitchOverALinkedConfigWritesWhereItLeads) {
  home_.write("dotfiles/codex.toml", "model = \"o3\"\n");
  home_.mkdirs(".codex");
  fs::remove(home_.path() / ".codex/config.toml");
  fs::create_symlink("../dotfiles/codex.toml", home_.path() / ".codex/config.toml");
  watch_ = watch_with({});
  (void)ok("library.list");
  (void)settle();
  for (const bool enabled : {false, true, false}) {
    SCOPED_TRACE(enabled ? "on" : "off");
    alpha_switch_answered("codex", enabled);
    EXPECT_TRUE(fs::is_symlink(home_.path() / ".codex/config.toml"));
    const std::string text = home_.read("dotfiles/codex.toml");
    EXPECT_TRUE(text.starts_with("model = \"o3\"\n")) << text;
    EXPECT_EQ(text.find("enabled = false") != std::string::npos, !enabled) << text;
  }
}

// A Pi switch keeps the snapshot current too: it writes the skill's own signed entries in Pi's
// settings, keeping the person's other keys and sources, and the entry after it is the one a full
// listing (a whole discovery by Pi's rules) then gives.
TEST_F(LiveWatchTest, APiSwitchLeavesTheSnapshotCurrent) {
  home_.write(".pi/agent/settings.json",
              R"({"theme": "dark", "skills": ["./not-yet-made", "+./skills/elsewhere/SKILL.md"]})");
  watch_ = watch_with({});
  (void)ok("library.list");
  (void)settle();
  for (const bool enabled : {false, true, false}) {
    SCOPED_TRACE(enabled ? "on" : "off");
    alpha_switch_answered("pi", enabled);
    const std::string settings = home_.read(".pi/agent/settings.json");
    for (const char* kept : {"\"theme\"", "\"./not-yet-made\"", "+./skills/elsewhere/SKILL.md"}) {
      EXPECT_NE(settings.find(kept), std::string::npos) << kept;
    }
  }
}

// The watcher's loop of a running host, on a thread of its own, under the real clock.
class RunningLoop final : public HostEngineHooks {
 public:
  RunningLoop(HostState& state, LibraryWatch& watch) : state_(state), watch_(watch) {
    thread_ = std::thread([this] { library_watcher_loop(watch_, *this); });
    while (!watch_.loop_places_plans.load()) std::this_thread::sleep_for(1ms);
  }
  ~RunningLoop() override {
    {
      const std::lock_guard guard(watch_.state_lock);
      ending_.store(true);
    }
    watch_.wakeup.notify_all();
    thread_.join();
  }
  bool admit_work(const Work& work) override {
    const std::lock_guard engine(state_.engine_lock);
    work(state_.engine, state_.library_home);
    return true;
  }
  void library_changed(std::vector<Value> changes) override {
    const std::lock_guard guard(lock_);
    for (auto& change : changes) {
      for (const auto& entry : change.find("added")->as_array()) {
        added_.push_back(std::string(entry.find("name")->as_string()));
      }
    }
  }
  std::size_t event_subscriber_count() override { return 1; }
  bool stop_requested() const override { return ending_.load(); }
  bool eventually_added(std::string_view name) {
    for (int i = 0; i < 500; ++i) {
      {
        const std::lock_guard guard(lock_);
        if (std::find(added_.begin(), added_.end(), name) != added_.end()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  HostState& state_;
  LibraryWatch& watch_;
  std::atomic<bool> ending_{false};
  std::mutex lock_;
  std::vector<std::string> added_;
  std::thread thread_;
};

// One-skill Codex switches that wait for the engine together, lined up behind a holder in a known
// order, are made in the turn of the first: each answered with its own entry (a refused one with
// its own error, spoiling none), config.toml rewritten once for all of them, the watcher's records
// kept and equal to a fresh listing, a change announced for each; a second switch of a skill
// already in the turn waits for the next one.
TEST_F(LiveWatchTest, CodexSwitchesWaitingTogetherAreMadeInOneTurn) {
  watch_ = watch_with({});
  (void)ok("library.list");
  (void)settle();
  const fs::path backups = engine_->path() / "library/config-backups";
  const auto backups_made = [&] {
    std::size_t count = 0;
    if (fs::exists(backups)) {
      for (auto it = fs::directory_iterator(backups); it != fs::directory_iterator(); ++it) ++count;
    }
    return count;
  };
  struct Switch {
    std::string name;
    bool enabled;
    bool stale = false;
    std::string other_method = {};  // a request of another kind in the line instead
  };
  const auto lined_up = [&](const std::vector<Switch>& switches) {
    const Value listing = ok("library.list");
    (void)settle();
    (void)changed_events();
    (void)events();
    std::vector<Result<Value, HostError>> answers(switches.size(), unexpected(HostError{}));
    std::vector<std::thread> threads;
    state_->engine_lock.lock();
    for (std::size_t i = 0; i < switches.size(); ++i) {
      if (!switches[i].other_method.empty()) {
        threads.emplace_back([&, i] { answers[i] = call(switches[i].other_method); });
        while (state_->engine_lock.waiting() < i + 1) std::this_thread::sleep_for(1ms);
        continue;
      }
      const Value entry = entry_named(listing, switches[i].name);
      const std::string params =
          R"({"id":")" + std::string(entry.find("id")->as_string()) +
          R"(","expectedFingerprint":")" +
          (switches[i].stale ? std::string("stale")
                             : std::string(entry.find("fingerprint")->as_string())) +
          R"(","agent":"codex","enabled":)" + (switches[i].enabled ? "true" : "false") + "}";
      threads.emplace_back([&, i, params] { answers[i] = call("library.agent.set", params); });
      while (state_->engine_lock.waiting() < i + 1) std::this_thread::sleep_for(1ms);
    }
    state_->engine_lock.unlock();
    for (auto& thread : threads) thread.join();
    return answers;
  };
  const auto codex_state = [](const Value& entry) {
    return std::string(entry.find("agentAvailability")->find("codex")->find("state")->as_string());
  };

  // Three skills of the shared library and the personal store, switched off in one turn.
  const auto first = lined_up({{"alpha", false}, {"beta", false}, {"gamma", false}});
  for (const auto& answer : first) {
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(codex_state(*answer), "off");
    const auto record = library_watch_current_record(*watch_, answer->find("id")->as_string());
    ASSERT_TRUE(record) << "the turn's own change left the snapshot stale";
    EXPECT_EQ(contracts::json::to_json(*skill_entry_with_fingerprint(*record)),
              contracts::json::to_json(*answer));
  }
  EXPECT_EQ(backups_made(), 1u);
  std::size_t announced = 0;
  std::size_t updated = 0;
  for (const std::string& event : events()) {
    if (event.starts_with("library.changed ")) {
      updated += json_of(event.substr(16)).find("updated")->as_array().size();
    } else {
      EXPECT_EQ(event, R"(status.changed {"domains":["library"],"reason":"library.agent.set"})");
      ++announced;
    }
  }
  EXPECT_EQ(updated, 3u) << "one change of the three records";
  EXPECT_EQ(announced, 3u) << "a change announced for each switch";
  const Value relisted = ok("library.list");
  for (const char* name : {"alpha", "beta", "gamma"}) {
    EXPECT_EQ(codex_state(entry_named(relisted, name)), "off") << name;
  }
  EXPECT_TRUE(changed_events().empty()) << "the full read found nothing the snapshot lacked";
  const std::string config = home_.read(".codex/config.toml");
  EXPECT_TRUE(config.starts_with("model = \"gpt\"\n")) << config;

  // A stale view and a plugin's skill are refused on their own; the switch of a skill the turn
  // holds already waits for the next turn, which makes it after the first (here one that changes
  // nothing, so the view the second was sent from is still current).
  const auto second = lined_up(
      {{"alpha", false}, {"beta", true, true}, {"lint", false}, {"gamma", true}, {"alpha", true}});
  ASSERT_TRUE(second[0]);
  EXPECT_EQ(codex_state(*second[0]), "off");
  ASSERT_FALSE(second[1]);
  EXPECT_EQ(second[1].error().code, "review_stale");
  EXPECT_EQ(second[1].error().message, "agent availability changed; refresh and try again");
  ASSERT_FALSE(second[2]);
  EXPECT_TRUE(second[2].error().message.starts_with("lint is managed ("))
      << second[2].error().message;
  ASSERT_TRUE(second[3]);
  EXPECT_EQ(codex_state(*second[3]), "on");
  ASSERT_TRUE(second[4]) << second[4].error().message;
  EXPECT_EQ(codex_state(*second[4]), "on");
  EXPECT_EQ(backups_made(), 3u) << "one rewrite for gamma's turn, one for alpha's";
  (void)settle();
  const Value full = ok("library.list");
  const Value watched = ok("library.list", R"({"watched":true})");
  EXPECT_EQ(contracts::json::to_json(*watched.find("skills")),
            contracts::json::to_json(*full.find("skills")));
  EXPECT_EQ(codex_state(entry_named(full, "alpha")), "on");
  EXPECT_EQ(codex_state(entry_named(full, "beta")), "off");
  EXPECT_EQ(codex_state(entry_named(full, "gamma")), "on");

  // Waiters are served in the order they came: a turn takes no switch from behind a request of
  // another kind, so each switch here has a turn (and a rewrite) of its own.
  const auto third =
      lined_up({{"alpha", false}, {"", false, false, "library.removed"}, {"beta", true}});
  for (const auto& answer : third) ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(codex_state(*third[0]), "off");
  EXPECT_EQ(codex_state(*third[2]), "on");
  EXPECT_EQ(backups_made(), 5u);

  // Switchers racing as commands do (the skill looked up by name, then switched), each over and
  // over: every answer is the state its own switch asked for, and so is the library after.
  std::vector<std::thread> racing;
  std::atomic<int> wrong{0};
  for (const std::string name : {"alpha", "beta", "gamma"}) {
    racing.emplace_back([&, name] {
      for (int i = 0; i < 8; ++i) {
        const bool enabled = i % 2 == 0;
        auto named = call("library.list", R"({"name":")" + name + R"("})");
        if (!named || named->find("skills")->as_array().size() != 1) {
          wrong.fetch_add(1);
          continue;
        }
        const Value& entry = named->find("skills")->as_array()[0];
        auto switched =
            call("library.agent.set", R"({"id":")" + std::string(entry.find("id")->as_string()) +
                                          R"(","expectedFingerprint":")" +
                                          std::string(entry.find("fingerprint")->as_string()) +
                                          R"(","agent":"codex","enabled":)" +
                                          (enabled ? "true" : "false") + "}");
        if (!switched || codex_state(*switched) != (enabled ? "on" : "off")) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : racing) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  (void)settle();
  const Value last = ok("library.list");
  for (const char* name : {"alpha", "beta", "gamma"}) {
    EXPECT_EQ(codex_state(entry_named(last, name)), "off") << name;
  }
  EXPECT_EQ(contracts::json::to_json(*ok("library.list", R"({"watched":true})").find("skills")),
            contracts::json::to_json(*last.find("skills")));
}

// With the loop running, the first listing answers before any watch is placed (here the
// placement is held until the test lets it go), and a skill made after the listing's read but
// before its folder's watch existed is still reported once the watches are in place.
TEST_F(LiveWatchTest, ListingAnswersBeforeItsWatchesAndWhatCameBetweenIsStillRead) {
  std::promise<void> placement_allowed;
  std::shared_future<void> allowed = placement_allowed.get_future().share();
  LibraryWatchOptions options;
  options.watcher_factory = [allowed](platform::FileWatchCallback callback) {
    allowed.wait();
    return platform::file_watcher_create(std::move(callback));
  };
  watch_ = watch_with(std::move(options));
  struct Allow {
    std::promise<void>& gate;
    bool given = false;
    void now() {
      if (!std::exchange(given, true)) gate.set_value();
    }
    ~Allow() { now(); }
  } allow{placement_allowed};
  RunningLoop loop(*state_, *watch_);

  ASSERT_EQ(*ok("library.list").find("version")->as_u64(), 0u);
  {
    // The loop holds the watcher's lock while the placement waits: the plan's folders, which it
    // records once the watches exist, say what is placed.
    const std::lock_guard guard(watch_->state_lock);
    EXPECT_TRUE(watch_->state.recursive_roots.empty());
  }
  home_.skill(".agents/skills/between", "between");
  allow.now();
  EXPECT_TRUE(loop.eventually_added("between"));
  EXPECT_TRUE(watched_recursively(fs::canonical(home_.path() / ".agents/skills")));

  home_.skill(".agents/skills/after", "after");
  EXPECT_TRUE(loop.eventually_added("after"));
}

// ---- timing -----------------------------------------------------------------------------------

// Virtual time: a wait moves the clock on to its end or to the next scripted change, which it
// then delivers as the file-system watcher would.
class ScriptedClock final : public WatchClock {
 public:
  Clock::time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override {
    return wall_start_ + (now_ - start_);
  }
  void wait_for(std::condition_variable&, std::unique_lock<std::mutex>& lock,
                Clock::duration timeout) const override {
    waits.push_back(timeout);
    const auto end = now_ + timeout;
    if (!script_.empty() && script_.front().first <= end) {
      now_ = script_.front().first;
      auto deliver = std::move(script_.front().second);
      script_.pop_front();
      lock.unlock();
      deliver();
      lock.lock();
      return;
    }
    now_ = end;
  }
  void at(Clock::duration offset, std::function<void()> change) {
    script_.emplace_back(start_ + offset, std::move(change));
  }
  Clock::duration elapsed() const { return now_ - start_; }
  mutable std::vector<Clock::duration> waits;

 private:
  const Clock::time_point start_ = Clock::time_point() + 1000h;
  const std::chrono::system_clock::time_point wall_start_ = std::chrono::system_clock::now();
  mutable Clock::time_point now_ = start_;
  mutable std::deque<std::pair<Clock::time_point, std::function<void()>>> script_;
};

class ScriptedHooks final : public HostEngineHooks {
 public:
  ScriptedHooks(DispatchFixture& fixture, HostState& state, const ScriptedClock& clock,
                Clock::duration end)
      : state_(state), clock_(clock), end_(end) {
    (void)fixture;
  }
  bool admit_work(const Work& work) override {
    scans.push_back(clock_.elapsed());
    const std::lock_guard engine(state_.engine_lock);
    work(state_.engine, state_.library_home);
    return true;
  }
  void library_changed(std::vector<Value> changes) override {
    for (auto& change : changes) published.push_back(std::move(change));
  }
  std::size_t event_subscriber_count() override { return subscribers; }
  bool stop_requested() const override { return clock_.elapsed() >= end_; }

  std::vector<Clock::duration> scans;
  std::vector<Value> published;
  std::size_t subscribers = 1;

 private:
  HostState& state_;
  const ScriptedClock& clock_;
  Clock::duration end_;
};

class WatchTimingTest : public LibraryWatchTest {
 protected:
  WatchTimingTest() {
    LibraryWatchOptions options;
    options.clock = &clock_;
    watch_ = watch_with(std::move(options));
    EXPECT_EQ(*ok("library.list").find("version")->as_u64(), 0u);
    skill_md_ = fs::canonical(home_.path() / ".agents/skills/alpha/SKILL.md");
  }
  void edit_at(Clock::duration offset) {
    clock_.at(offset, [this] { file_changed(*watch_, skill_md_); });
  }
  ScriptedHooks run_until(Clock::duration end, std::size_t subscribers = 1) {
    ScriptedHooks hooks(*this, *state_, clock_, end);
    hooks.subscribers = subscribers;
    library_watcher_loop(*watch_, hooks);
    return hooks;
  }
  static double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  }

  ScriptedClock clock_;
  std::shared_ptr<LibraryWatch> watch_;
  fs::path skill_md_;
};

TEST_F(WatchTimingTest, TwoWritesApartGiveOneScanAQuietPeriodAfterTheSecond) {
  edit_at(1s);
  edit_at(1s + 200ms);
  const auto hooks = run_until(5s);
  ASSERT_EQ(hooks.scans.size(), 1u);
  EXPECT_NEAR(ms(hooks.scans[0]), 1500.0, 15.0);
}

TEST_F(WatchTimingTest, SteadyWritesGiveAScanEveryTwoSeconds) {
  for (int i = 0; i < 25; ++i) edit_at(1s + i * 200ms);  // 5 s of writes
  const auto hooks = run_until(8s);
  ASSERT_EQ(hooks.scans.size(), 3u);
  EXPECT_NEAR(ms(hooks.scans[0]), 3000.0, 15.0);
  EXPECT_NEAR(ms(hooks.scans[1] - hooks.scans[0]), 2000.0, 215.0);
  // The last batch ends a quiet period after the last write.
  EXPECT_NEAR(ms(hooks.scans[2]), 5800.0 + 300.0, 15.0);
}

TEST_F(WatchTimingTest, NobodySubscribedMeansNoScanAndAFullOneLater) {
  edit_at(1s);
  const auto idle = run_until(4s, 0);
  EXPECT_TRUE(idle.scans.empty());
  EXPECT_TRUE(watch_->state.full_rescan_needed);
  EXPECT_TRUE(watch_->state.changed_paths.empty());
}

TEST_F(WatchTimingTest, IdleWatcherWakesAtMostEveryThirtySeconds) {
  // No change at all: the waits are the 30 s steps, and no scan comes before the 300 s period.
  const auto hooks = run_until(299s);
  EXPECT_TRUE(hooks.scans.empty());
  ASSERT_FALSE(clock_.waits.empty());
  for (const auto wait : clock_.waits) EXPECT_GE(wait, 1s);
}

}  // namespace
}  // namespace kestrom::host::testing
