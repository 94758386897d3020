// The reply records: the compact listing's defaults both ways, text interning, and the one path
// error for paths that are not text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "host_test_support.hpp"
#include "service/records.hpp"

namespace kestrom::host::testing {
namespace {

using contracts::json::Value;

// Writes a listing in compact form, checks the exact bytes, then merges it back and compares it
// with the original. Both directions must agree on the same defaults, since a member left out by
// one and filled in differently by the other would change the entry without any error.
TEST(Records, CompactEntriesLeaveOutOnlyTheirDefaults) {
  // The first entry holds default values wherever it can: one location equal to the folder, empty
  // warnings, and a skillFile that is the folder plus SKILL.md. The second departs from them with
  // a second location, a lowercase skill.md, a localId unlike its id and both flags flipped, so
  // these members have to survive in the output.
  Value listing = json_of(R"({"skills":[
    {"id":"path:/s/a","localId":null,"folder":"/s/a","skillFile":"/s/a/SKILL.md",
     "locations":["/s/a"],"warnings":[],"plugin":null,"cloudSkillId":null,"source":null,
     "active":true,"canToggleActive":false,"statusDetail":"ready",
     "agentAvailability":{"codex":{"detail":"on here"},"claude":{"detail":"ready"}}},
    {"id":"l2","localId":"other","folder":"/s/b","skillFile":"/s/b/skill.md",
     "locations":["/s/b","/c/b"],"warnings":["w"],"active":false,"canToggleActive":true,
     "statusDetail":"ready","plugin":null,"cloudSkillId":null,"source":null}]})");
  // The copy has to be taken first, because skill_list_json rewrites the listing in place.
  const Value full = listing;
  // Repeated detail texts become indexes into "texts". "ready" is used three times but stored
  // once, so claude's detail and both statusDetail values read 0, while "on here" reads 1.
  skill_list_json(listing);
  EXPECT_EQ(json_text(listing),
            R"({"skills":[{"agentAvailability":{"claude":{"detail":0},"codex":{"detail":1}},)"
            R"("folder":"/s/a","id":"path:/s/a","statusDetail":0},)"
            R"({"active":false,"canToggleActive":true,"folder":"/s/b","id":"l2",)"
            R"("localId":"other","locations":["/s/b","/c/b"],"skillFile":"/s/b/skill.md",)"
            R"("statusDetail":0,"warnings":["w"]}],"texts":["ready","on here"]})");
  // As the client reads it: the text the host wrote, its names in byte order.
  listing = json_of(json_text(listing));
  library_list_parts_merge(listing);
  EXPECT_EQ(listing, full);
  // The defaults go in at their places in name order, so an entry's members still ascend.
  for (const Value& entry : listing.find("skills")->as_array()) {
    const auto& members = entry.as_object();
    EXPECT_TRUE(std::is_sorted(members.begin(), members.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
  }

  // An index the table does not hold, or no table at all, reads as the empty text.
  Value stray = json_of(R"({"skills":[{"id":"x","folder":"/f","statusDetail":7}]})");
  // The listing has no "texts" member, so index 7 has nothing to refer to. The merge has to give
  // an empty string and not fail or leave the bare number behind.
  library_list_parts_merge(stray);
  EXPECT_EQ(json_text(*stray.find("skills")->as_array()[0].find("statusDetail")), R"("")");
  // A missing localId is filled from the id, here "x". An id starting with "path:" is the other
  // case: the first entry above had a null localId, which was left out and came back as null.
  EXPECT_EQ(json_text(*stray.find("skills")->as_array()[0].find("localId")), R"("x")");
}

// The entry's fingerprint is the one the switches compare, over agents, locations, availability
// states and details that need escaping, activity and an empty record.
TEST(Records, EntryFingerprintIsTheSkillsAgentAvailabilityFingerprint) {
  core::ManagedSkill plain;
  core::ManagedSkill busy;
  // The quotes, the non-ASCII letter and the line break below change length or form when written
  // as JSON, so a fingerprint taken over differently escaped text would not match.
  busy.folder = "/s/b \"quoted\"";
  busy.locations = {"/s/b \"quoted\"", "/c/b", "/a/\u00e9"};
  // The agents are listed out of alphabetical order, so the two fingerprint functions must treat
  // their order alike.
  busy.agents = {"codex", "claude"};
  busy.active = false;
  busy.agent_availability["claude"] = core::AgentAvailability{"on", "line\nbreak", true};
  busy.agent_availability["pi"] = core::AgentAvailability{"unknown", "", false};
  for (const core::ManagedSkill* skill : {&plain, &busy}) {
    auto entry = skill_entry_with_fingerprint(*skill);
    ASSERT_TRUE(entry.has_value());
    auto expected = agent_availability_fingerprint(*skill);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(entry->find("fingerprint")->as_string(), *expected);
  }
}

// The SKILL.md a compact entry leaves out is the one a path join gives.
TEST(Records, TheDefaultSkillFileIsTheFoldersJoinedAsAPath) {
  // A path join adds a separator only when the folder doesn't already end in one, and none for an
  // empty folder: "" gives "SKILL.md", "/s/a" and "/s/a/" both give "/s/a/SKILL.md", and "/s/a//"
  // keeps its double slash. Plain concatenation with "/" would get several of these wrong.
  for (const std::string_view folder : {"", "/", "/s/a", "/s/a/", "a", "//", "/s/a//"}) {
    std::string joined;
    skill_file_of_folder_append(joined, folder);
    EXPECT_EQ(joined, (std::filesystem::path(folder) / "SKILL.md").string()) << folder;
  }
}

// Entries written straight from their records are the bytes of their trees, whole and compact,
// over a table of records that differ in every member the compact form may leave out, texts
// that need escaping, shared and unshared availability maps and names shared in any case.
TEST(Records, EntriesWrittenFromRecordsAreTheTreesBytes) {
  namespace fs = std::filesystem;
  const fs::path hashed = fs::path(::testing::TempDir()) / "records-entry-text";
  // Clears what an earlier run may have left, since the removal at the end of the test is skipped
  // when an ASSERT fails first.
  fs::remove_all(hashed);
  fs::create_directories(hashed);
  std::ofstream(hashed / "SKILL.md") << "---\nname: twin\n---\n";

  // The size is fixed here because references into the vector are held below, and growing it would
  // leave them dangling. The first record stays untouched as the case with every member at its
  // initial value.
  std::vector<core::ManagedSkill> records(9);
  core::ManagedSkill& by_path = records[1];
  by_path.id = "path:/s/a";
  by_path.folder = "/s/a";
  by_path.skill_file = "/s/a/SKILL.md";
  by_path.locations = {"/s/a"};
  by_path.agents = {"claude", "codex"};
  by_path.agent_availability["codex"] = core::AgentAvailability{"on", "on here", true};
  by_path.agent_availability["claude"] = core::AgentAvailability{"off", "ready", false};
  by_path.status_detail = "ready";
  by_path.scopes.insert(core::ListingScope::User);
  by_path.browsing_sources = {"agents", "claude"};
  by_path.name = "twin";
  core::ManagedSkill& busy = records[2];
  busy.id = "l2";
  busy.local_id = "l2";
  // The trailing slash matters: the joined path is "/s/b/SKILL.md" with no second separator, so
  // this skill_file still counts as the default for its folder.
  busy.folder = "/s/b/";
  busy.skill_file = "/s/b/SKILL.md";
  busy.locations = {"/s/b/", "/c/\"b\"", "/a/\u00e9"};
  busy.warnings = {"line\nbreak", "tab\there"};
  busy.cloud_skill_id = "cloud-1";
  busy.source = json_of(R"({"kind":"github","repository":"o/r","folder":"x","commit":null})");
  // Assigns a default Value explicitly, where other records never touch the member, so both states
  // go through the two writers.
  busy.plugin = Value();
  busy.install_name = "busy-skill";
  busy.content_hash = std::string(64, 'c');
  busy.active = false;
  busy.can_toggle_active = true;
  // Too large for 32 bits, so a writer that narrowed the number would be noticed.
  busy.modified = 1'767'225'600'123u;
  busy.name = "Twin";
  // The space after \x01 ends the hex escape. Without it the "a" of "and" would be read as another
  // hex digit.
  busy.summary = "Says \"hi\" \x01 and \\ back";
  busy.revision = std::string(64, 'r');
  busy.agent_availability["a\"gent"] = core::AgentAvailability{"unknown", "odd \x1f id", false};
  busy.status_detail = "busy";
  core::ManagedSkill& empty_folder = records[3];
  empty_folder.id = "e";
  empty_folder.local_id = "other";
  // With an empty folder the joined path is just "SKILL.md", without a leading slash.
  empty_folder.skill_file = "SKILL.md";
  empty_folder.locations = {"", "/x"};
  // Neighbours share one availability map; the next one has another with the same texts.
  records[4] = by_path;
  records[4].id = "path:/s/d";
  records[4].folder = hashed.string();
  records[4].skill_file = (hashed / "SKILL.md").string();
  records[4].locations = {hashed.string()};
  records[4].name = "TWIN";
  records[5] = records[4];
  // This id has no "path:" prefix and local_id is unset. A missing localId would be read back as
  // the id, so the null is not a default here and can't be dropped.
  records[5].id = "l5";
  records[5].agent_availability = core::AgentAvailabilities(records[4].agent_availability.map());
  records[5].status_detail = "on here";
  records[5].name = "solo";
  core::ManagedSkill& plugin = records[6];
  plugin.id = "plugin:p";
  plugin.managed = "plugin";
  plugin.plugin = json_of(R"({"id":"p@m","agent":"claude","marketplace":"m"})");
  plugin.folder = "/p/s";
  // As long as "/p/s/SKILL.md", starting with the folder and ending in SKILL.md, but with an "x"
  // where the separator belongs. A check of only the length, start and end would take it for the
  // default and lose the real path.
  plugin.skill_file = "/p/sxSKILL.md";
  plugin.locations = {"/p/s"};
  plugin.availability = "enabled";
  records[7] = plugin;
  // Differs from the default only in letter case, so the comparison has to be case-sensitive.
  records[7].skill_file = "/p/s/skill.md";
  records[7].source = Value();
  records[8] = busy;
  records[8].local_id.reset();
  records[8].content_hash.reset();

  for (const bool duplicates : {false, true}) {
    const ListingEntryOptions options{.duplicate_content_hashes = duplicates,
                                      .compact_written = true};
    // Each form builds up its own table of texts across entries, so all of them must be given the
    // same records in the same order for their indexes to agree.
    ListingEntryForm from_trees(options);
    ListingEntryForm from_records(options);
    // The same records with the fingerprints a snapshot keeps, made by a writer of its own.
    ListingEntryForm from_kept(options);
    SkillEntryText fingerprints;
    std::vector<std::string_view> names;
    // The names are views into the records, which therefore must stay alive and unchanged. Every
    // form gets the full list before its first entry, since a name shared with a later record
    // couldn't be known otherwise.
    for (const auto& record : records) names.push_back(record.name);
    from_trees.names_seen(names);
    from_records.names_seen(names);
    from_kept.names_seen(names);
    // One writer serves all the records, so anything it carries over from one record, such as a
    // shared availability map, must not leak into the next one's text.
    SkillEntryText whole_text;
    for (const auto& record : records) {
      SCOPED_TRACE(record.id);
      auto tree = skill_entry_with_fingerprint(record);
      ASSERT_TRUE(tree.has_value());
      std::string whole;
      ASSERT_TRUE(whole_text.whole_append(whole, record).has_value());
      EXPECT_EQ(whole, json_text(*tree));
      EntryDigest digest{};
      auto written = from_records.entry_made(record, &digest);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(digest, entry_digest(*tree));
      const auto kept = fingerprints.fingerprint_of(record);
      ASSERT_TRUE(kept.has_value());
      EntryDigest kept_digest{};
      // Passing the kept fingerprint must change neither the digest nor the entry compared with
      // the call above, which was given none.
      auto written_kept = from_kept.entry_made(record, &kept_digest, &*kept);
      ASSERT_TRUE(written_kept.has_value());
      EXPECT_EQ(kept_digest, digest);
      EXPECT_EQ(written_kept->number(), written->number());
      // Has to come last, because it moves the tree away after its text and digest have been
      // compared.
      EXPECT_EQ(written->number(), from_trees.finish(std::move(*tree)).number());
    }
    Value texts_of_trees = Value::object();
    Value texts_of_records = Value::object();
    // The tables are read only after all entries are made. Equal entries with unequal tables would
    // still decode to different texts.
    from_trees.texts_set(texts_of_trees);
    from_records.texts_set(texts_of_records);
    EXPECT_EQ(json_text(texts_of_records), json_text(texts_of_trees));
  }

  core::ManagedSkill not_text = by_path;
  // The byte 0xff can't occur in valid UTF-8. Only the location is bad here, so checking the
  // folder and skill file alone would miss it.
  not_text.locations = {"/tmp/\xff"};
  EXPECT_FALSE(SkillEntryText().fingerprint_of(not_text).has_value());
  ListingEntryForm form({.compact_written = true});
  const auto refused = form.entry_made(not_text, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "path contains invalid UTF-8 characters");
  fs::remove_all(hashed);
}

TEST(Records, PathsThatAreNotTextCannotBeWritten) {
  const auto error = path_to_json_string(std::filesystem::path("/tmp/\xff\xfe"));
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().code, "internal");
  EXPECT_EQ(error.error().message, "path contains invalid UTF-8 characters");
  core::ManagedSkill skill;
  skill.folder = "/tmp/\xff";
  EXPECT_FALSE(skill_entry_with_fingerprint(skill).has_value());
}

TEST(Records, QueuedOperationSummariesKeepTheirNullsAndTheExpectedBase) {
  contracts::PendingOperation ack;
  ack.id = "op-ack";
  ack.kind = contracts::OperationKind::Ack;
  // An operation without a base still writes expectedBase, with a null revisionId and version 0,
  // and absent values appear as null instead of being left out.
  EXPECT_EQ(json_text(queued_operation_summary_json(ack)),
            R"({"blocked":null,"bundleHash":null,"expectedBase":{"revisionId":null,"version":0},)"
            R"("kind":"ack","metadata":null,"operationId":"op-ack","skillId":null,"step":0,)"
            R"("steps":0,"uncertain":false})");

  contracts::PendingOperation content;
  content.id = "op-1";
  content.skill_id = "skill-1";
  content.kind = contracts::OperationKind::Content;
  content.base = contracts::Base{7, "rev-7"};
  content.metadata = contracts::Metadata{"Name", "Does", {}};
  content.bundle_hash = std::string(64, 'a');
  // "steps" is the number of keys, so three keys give 3, while "step" is copied from its own
  // field.
  content.keys = {"k1", "k2", "k3"};
  content.step = 2;
  content.uncertain = true;
  content.blocked = "stopped_by_user";
  const Value summary = queued_operation_summary_json(content);
  EXPECT_EQ(json_text(*summary.find("expectedBase")), R"({"revisionId":"rev-7","version":7})");
  EXPECT_EQ(summary.find("kind")->as_string(), "content");
  EXPECT_EQ(summary.find("step")->as_u64(), 2u);
  EXPECT_EQ(summary.find("steps")->as_u64(), 3u);
  EXPECT_TRUE(summary.find("uncertain")->as_bool());
  EXPECT_EQ(summary.find("blocked")->as_string(), "stopped_by_user");
  EXPECT_EQ(summary.find("bundleHash")->as_string(), std::string(64, 'a'));
  EXPECT_EQ(json_text(*summary.find("metadata")), json_text(metadata_to_json(*content.metadata)));
  // Indexed by the enum's numeric value, so the names must stay in enum order, and the loop bound
  // has to grow with them.
  const char* kinds[] = {"content", "metadata", "delete", "restore", "resolve", "discard", "ack"};
  for (std::uint8_t kind = 0; kind < 7; ++kind) {
    content.kind = static_cast<contracts::OperationKind>(kind);
    EXPECT_EQ(queued_operation_summary_json(content).find("kind")->as_string(), kinds[kind]);
  }
}

TEST(Records, ReviewRecordsOfAResetWriteEveryKey) {
  core::SetAsideEntry unmapped;
  unmapped.operation_id = "op-1";
  unmapped.kind = "delete";
  EXPECT_EQ(json_text(pending_operation_entry_json(unmapped)),
            R"({"blocked":null,"displayName":null,"hasBytes":false,"kind":"delete",)"
            R"("mapped":false,"name":null,"operationId":"op-1","retained":false,"root":null,)"
            R"("savedAt":null,"skillId":null,"uncertain":false})");
  core::ResetReview review;
  review.fingerprint = "f";
  review.account = contracts::Account{"a-1", "d-1"};
  review.kept_at = "/s/state.sqlite3";
  review.set_aside = {unmapped};
  const Value written = reset_review_json(review);
  EXPECT_EQ(json_text(*written.find("account")), R"({"accountID":"a-1","deviceID":"d-1"})");
  EXPECT_EQ(written.find("keptAt")->as_string(), "/s/state.sqlite3");
  EXPECT_EQ(written.find("setAside")->as_array().size(), 1u);

  core::ResetBlockers nothing;
  nothing.kept_at = "/s/reset-backups";
  EXPECT_EQ(json_text(pending_work_summary_json(nothing)),
            R"({"agentLinks":0,"followedGroups":0,"groupOperations":0,"groupPlacements":0,)"
            R"("groupTransfers":0,"hostedOperations":0,"interruptedChanges":0,)"
            R"("keptAt":"/s/reset-backups","operations":[],"other":null,"pendingShares":0,)"
            R"("removedSkills":0,"setAside":[],"skills":[]})");
}

TEST(Records, MetadataAndOwnersWriteTheirNullsAndOmissions) {
  EXPECT_EQ(
      json_text(metadata_to_json(contracts::Metadata{"Name", "Does", {}})),
      R"({"description":"Does","displayName":"Name","provenance":{"author":null,)"
      R"("copiedFromSkillId":null,"license":null,"sourceUrl":null,"upstreamRevision":null}})");
  // The unset third member is left out altogether, unlike the provenance fields above, which are
  // written as null.
  EXPECT_EQ(json_text(owner_json(contracts::Owner{"account", "a-1", std::nullopt})),
            R"({"accountId":"a-1","kind":"account"})");
}

TEST(Records, BundleFileWindowsNameTheFileExactly) {
  // Runs the tasks one after another on the calling thread, which keeps the bundle's construction
  // deterministic.
  const contracts::EachIndex each = [](std::size_t count,
                                       const std::function<void(std::size_t)>& task) {
    for (std::size_t i = 0; i < count; ++i) task(i);
  };
  auto bundle =
      contracts::bundle_from_files({{"SKILL.md", "---\nname: a\ndescription: b\n---\n", false},
                                    {"bin/run.sh", "#!/bin/sh\n", true}},
                                   each);
  ASSERT_TRUE(bundle.has_value());
  // With no offset or length asked for, the window covers the whole file: 10 bytes from offset 0,
  // so "complete" is true.
  const Value whole = *bundle_file_window(*bundle, "bin/run.sh", json_of("{}"));
  EXPECT_EQ(json_text(whole),
            R"({"complete":true,"executable":true,"length":10,"offset":0,"path":"bin/run.sh",)"
            R"("sha256":")" +
                bundle->manifest().files()[1].sha256 +
                R"(","size":10,)"
                R"("text":"#!/bin/sh\n"})");
  // A zero length is a valid request: it returns empty base64 and no error, and "complete" is
  // false because none of the 10 bytes were delivered.
  const Value empty = *bundle_file_window(*bundle, "bin/run.sh", json_of(R"({"length":0})"));
  EXPECT_EQ(json_text(*empty.find("base64")), R"("")");
  EXPECT_FALSE(empty.find("complete")->as_bool());
  // Paths are matched as exact strings, so the doubled slash is not collapsed to find bin/run.sh.
  EXPECT_EQ(bundle_file_window(*bundle, "bin//run.sh", json_of("{}")).error().message,
            "no file bin//run.sh in this bundle");
  // SKILL.md is 4 + 8 + 15 + 4 = 31 bytes long, so offset 32 is the first one past its end
  // position.
  EXPECT_EQ(bundle_file_window(*bundle, "SKILL.md", json_of(R"({"offset":32})")).error().message,
            "offset is beyond the end of the file");
}

}  // namespace
}  // namespace kestrom::host::testing
