// The commit of a document it already stored, over a real state database: it may leave the row
// alone only while no row changed since, so whatever else wrote the row in between (the same
// connection, another connection, a rolled-back transaction) is always written over again.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kestrom/core/journal.hpp"
#include "sync/entry_packing.hpp"
#include "sync/partition_notes.hpp"
#include "sync/sync_internal.hpp"
#include "sync_fixture.hpp"

namespace kestrom::core::commit_test {
namespace {

using sync_test::SyncHome;

std::string stored_document(StateStore& store) {
  auto rows = partition_rows_by_account(store);
  if (!rows || rows->size() != 1) std::abort();
  return rows->front().document;
}

TEST(SyncCommit, AnUnchangedDocumentIsWrittenAgainWheneverTheRowMayHaveMovedSince) {
  struct Row {
    const char* label;
    // Changes the stored row (or not) behind the in-memory copy's back.
    std::function<void(SyncHome&)> meddle;
  };
  const Row rows[] = {
      {"nothing in between", [](SyncHome&) {}},
      {"the same connection writes the row",
       [](SyncHome& home) {
         contracts::Partition other = *home.context.partition;
         other.cursor = "elsewhere";
         ASSERT_TRUE(partition_upsert(home.engine.store(), other));
       }},
      {"another connection writes the row",
       [](SyncHome& home) {
         auto other = state_store_open(home.engine.store().path());
         ASSERT_TRUE(other) << other.error().message();
         ASSERT_TRUE(other->execute("UPDATE sync_partitions SET document = CAST('{}' AS BLOB)"));
       }},
      {"the last write is rolled back",
       [](SyncHome& home) {
         contracts::Partition& partition = *home.context.partition;
         auto tx = home.engine.store().begin();
         ASSERT_TRUE(tx);
         partition.cursor = "rolled back";
         ASSERT_TRUE(sync_commit(home.context));
         tx->rollback();
       }},
      {"the row is changed and put back",
       [](SyncHome& home) {
         const std::string before = stored_document(home.engine.store());
         ASSERT_TRUE(home.engine.store().execute(
             "UPDATE sync_partitions SET document = CAST('{}' AS BLOB)"));
         ASSERT_TRUE(home.engine.store().execute("UPDATE sync_partitions SET document = ?1",
                                                 {SqlValue::blob(before)}));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SyncHome home;
    ASSERT_TRUE(sync_begin(home.context));
    home.context.partition->last_sequence = "7";
    ASSERT_TRUE(sync_commit(home.context));
    row.meddle(home);
    ASSERT_TRUE(sync_commit(home.context));
    const contracts::Partition in_memory = *home.context.partition;
    EXPECT_TRUE(home.stored() == in_memory);
    auto text = contracts::partition_document_write(in_memory);
    ASSERT_TRUE(text);
    EXPECT_EQ(stored_document(home.engine.store()), *text);
    // And once more with nothing in between: still the same bytes.
    ASSERT_TRUE(sync_commit(home.context));
    EXPECT_EQ(stored_document(home.engine.store()), *text);
  }
}

std::int64_t count_of(StateStore& store, const std::string& sql) {
  auto row = store.query_row(sql);
  if (!row || !*row) std::abort();
  return (**row).integer(0).value();
}

// Records in the temporary table `written` the key of each stored entry written again or added,
// and "-" before the key of each one deleted.
void entry_writes_recorded(StateStore& store) {
  for (const char* sql :
       {"CREATE TEMP TABLE written (entry_key TEXT)",
        "CREATE TEMP TRIGGER entry_updated AFTER UPDATE ON main.sync_partition_entries BEGIN "
        "INSERT INTO written VALUES (NEW.entry_key); END",
        "CREATE TEMP TRIGGER entry_inserted AFTER INSERT ON main.sync_partition_entries BEGIN "
        "INSERT INTO written VALUES (NEW.entry_key); END",
        "CREATE TEMP TRIGGER entry_deleted AFTER DELETE ON main.sync_partition_entries BEGIN "
        "INSERT INTO written VALUES ('-' || OLD.entry_key); END"}) {
    if (!store.execute(sql)) std::abort();
  }
}

// A receive changes a few mappings of a thousand per commit: the commit writes the rest of the
// document and only the entries that changed, and every reader still gets the document's bytes.
TEST(SyncCommit, TheDocumentIsStoredInPartsThatJoinToItsExactText) {
  SyncHome home;
  StateStore& store = home.engine.store();
  ASSERT_TRUE(sync_begin(home.context));
  contracts::Partition& partition = *home.context.partition;
  for (const char* key : {"s1", "s2", "s3", "s4"}) {
    contracts::CloudSkill cloud;
    cloud.skill_id = key;
    cloud.state = "active";
    partition.cloud.emplace(key, cloud);
    contracts::SkillState mapping;
    mapping.cloud_id = key;
    partition.mappings.emplace(key, mapping);
  }
  const auto expect_stored = [&] {
    auto text = contracts::partition_document_write(*home.context.partition);
    ASSERT_TRUE(text);
    EXPECT_EQ(stored_document(store), *text);
    auto read = partition_document_read(store, home.context.identity->account_id);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, *text);
    EXPECT_TRUE(home.stored() == *home.context.partition);
  };
  ASSERT_TRUE(sync_commit(home.context));
  expect_stored();
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partition_entries"), 8);
  EXPECT_EQ(count_of(store,
                     "SELECT count(*) FROM sync_partitions WHERE instr(CAST(document AS "
                     "TEXT), '\"cloud\":{},\"mappings\":{}') > 0 AND parts <> 0"),
            1);

  // Only the changed and the new entries are written again; a gone one is deleted.
  entry_writes_recorded(store);
  partition.mappings["s2"].enabled = true;
  partition.cloud.erase("s4");
  partition.mappings["s5"].cloud_id = "s5";
  partition.cursor = "c1";
  ASSERT_TRUE(sync_commit(home.context));
  expect_stored();
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM written"), 3);
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM written WHERE entry_key IN ('s2', 's5', '-s4')"),
            3);
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partition_entries"), 8);

  // A whole document written over the parts (another connection, an older program) drops them,
  // and the next commit stores its own parts again in full.
  {
    auto other = state_store_open(store.path());
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(other->execute("UPDATE sync_partitions SET document = CAST('{}' AS BLOB)"));
  }
  EXPECT_EQ(stored_document(store), "{}");
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partition_entries"), 0);
  EXPECT_EQ(count_of(store, "SELECT parts FROM sync_partitions"), 0);
  ASSERT_TRUE(sync_commit(home.context));
  expect_stored();

  // A commit whose transaction is rolled back leaves the parts of the commit before, and the
  // next one finds that out from the row.
  {
    auto tx = store.begin();
    ASSERT_TRUE(tx);
    partition.mappings["s1"].enabled = true;
    partition.cloud.erase("s1");
    ASSERT_TRUE(sync_commit(home.context));
    tx->rollback();
  }
  ASSERT_TRUE(sync_commit(home.context));
  expect_stored();

  // A journaled save writes the whole document over the parts, and its undo puts back the
  // document that the parts held, whole.
  {
    const std::string before = stored_document(store);
    contracts::Partition saved = partition;
    saved.cursor = "saved";
    auto step = partition_save(store, saved);
    ASSERT_TRUE(step);
    auto journal = journal_begin(home.engine, "save");
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_TRUE(journal_db_step(home.engine, *journal, {step->forward}, step->undo));
    EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partition_entries"), 0);
    auto text = contracts::partition_document_write(saved);
    ASSERT_TRUE(text);
    EXPECT_EQ(stored_document(store), *text);
    (void)journal_abort(home.engine, std::move(*journal), LibraryError::input("failed"));
    EXPECT_EQ(stored_document(store), before);
    expect_stored();
  }

  // The archive compares the joined document with the one it is given, keeps those bytes, and
  // removing the row removes its parts.
  ASSERT_TRUE(sync_commit(home.context));
  const std::string joined = stored_document(store);
  const std::string& account_id = home.context.identity->account_id;
  auto stale = partition_archive_and_remove(store, account_id, joined + " ");
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  auto archived = partition_archive_and_remove(store, account_id, joined);
  ASSERT_TRUE(archived);
  EXPECT_TRUE(*archived);
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partitions"), 0);
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partition_entries"), 0);
  auto kept = store.query_row("SELECT CAST(document AS TEXT) FROM sync_archives");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((**kept)[0].bytes(), joined);
}

// The service's answer to a step, as the drain keeps it under the step's key.
contracts::StoredResponse stored_answer(std::string body) {
  contracts::StoredResponse answer;
  answer.status = 200;
  answer.body.bytes = std::move(body);
  return answer;
}

// A queued content operation of three steps, as a drain sends it.
contracts::PendingOperation queued_operation(const std::string& id) {
  contracts::PendingOperation op;
  op.id = id;
  op.kind = contracts::OperationKind::Content;
  op.skill_id = "k10";
  op.keys = {id + "-a", id + "-b", id + "-c"};
  return op;
}

// Parts written before the stored answers had rows hold the answers in the row itself: they join
// as they stand, and the next commit moves them into rows of their own.
TEST(SyncCommit, PartsHoldingTheirAnswersInTheRowJoinAndTheNextCommitMovesThemIntoRows) {
  SyncHome home;
  StateStore& store = home.engine.store();
  ASSERT_TRUE(sync_begin(home.context));
  contracts::Partition& partition = *home.context.partition;
  partition.cloud["s1"].skill_id = "s1";
  partition.mappings["s1"].cloud_id = "s1";
  partition.queue.push_back(queued_operation("o1"));
  partition.receipts["o0-c"] = stored_answer("{\"revisionId\":\"r0\"}");
  ASSERT_TRUE(sync_commit(home.context));
  EXPECT_EQ(count_of(store,
                     "SELECT count(*) FROM sync_partition_entries WHERE member = "
                     "'receipts'"),
            1);
  auto text = contracts::partition_document_write(partition);
  ASSERT_TRUE(text);
  const std::size_t begin = text->find("\"receipts\":");
  const std::size_t end = text->find(",\"retained\":");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::string answers = text->substr(begin, end - begin);
  {
    // As the older writer left it: the answers in the row, no rows of theirs, its own tag.
    auto other = state_store_open(store.path());
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(other->execute("DELETE FROM sync_partition_entries WHERE member = 'receipts'"));
    ASSERT_TRUE(
        other->execute("UPDATE sync_partitions SET document = CAST(replace(CAST(document AS TEXT), "
                       "'\"receipts\":{},\"retained\":', ?1) AS BLOB), parts = parts + 2",
                       {SqlValue(answers + ",\"retained\":")}));
  }
  EXPECT_EQ(stored_document(store), *text);
  EXPECT_TRUE(home.stored() == partition);

  partition.receipts["o1-a"] = stored_answer("{\"uploadId\":\"u1\"}");
  ASSERT_TRUE(sync_commit(home.context));
  text = contracts::partition_document_write(partition);
  ASSERT_TRUE(text);
  EXPECT_EQ(stored_document(store), *text);
  EXPECT_TRUE(home.stored() == partition);
  EXPECT_EQ(count_of(store,
                     "SELECT count(*) FROM sync_partition_entries WHERE member = "
                     "'receipts'"),
            2);
  EXPECT_EQ(count_of(store,
                     "SELECT count(*) FROM sync_partitions WHERE instr(CAST(document AS TEXT), "
                     "'\"receipts\":{},\"retained\":') > 0"),
            1);
}

// A queue step's commit compares only the operation and the answer it noted, each checked where
// it stood: it writes their rows alone, a change it did not note fails the check of every entry,
// and a queue whose operations moved is compared whole.
TEST(SyncCommit, AQueueStepsCommitComparesOnlyTheOperationAndTheAnswerItNoted) {
  SyncHome home;
  StateStore& store = home.engine.store();
  ASSERT_TRUE(sync_begin(home.context));
  for (const char* id : {"o1", "o2", "o3"}) {
    home.context.partition->queue.push_back(queued_operation(id));
  }
  home.context.partition->receipts["o0-c"] = stored_answer("{\"revisionId\":\"r0\"}");
  ASSERT_TRUE(sync_commit(home.context));
  entry_writes_recorded(store);
  struct Row {
    const char* label;
    std::function<void(SyncContext&)> step;
    std::optional<std::vector<std::string>> entries;  // nothing: the commit is refused
  };
  using Keys = std::vector<std::string>;
  const Row rows[] = {
      {"the mark before a request",
       [](SyncContext& c) {
         c.partition->queue[1].uncertain = true;
         partition_entry_noted(c, PartitionEntryMap::Queue, "o2");
       },
       Keys{"0000000000000002"}},
      {"the answer of a file step",
       [](SyncContext& c) {
         c.partition->queue[1].uncertain = false;
         c.partition->queue[1].step = 1;
         c.partition->receipts["o2-a"] = stored_answer("{\"uploadId\":\"u2\"}");
         partition_entry_noted(c, PartitionEntryMap::Queue, "o2");
         partition_entry_noted(c, PartitionEntryMap::Receipts, "o2-a");
       },
       Keys{"0000000000000002", "o2-a"}},
      {"another operation changed but not noted",
       [](SyncContext& c) {
         c.partition->queue[0].step = 2;
         c.partition->queue[1].uncertain = true;
         partition_entry_noted(c, PartitionEntryMap::Queue, "o2");
       },
       std::nullopt},
      {"the noted operation gone: the queue compared whole",
       [](SyncContext& c) {
         c.partition->queue.erase(c.partition->queue.begin() + 1);
         partition_entry_noted(c, PartitionEntryMap::Queue, "o2");
       },
       Keys{"-0000000000000002"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(store.execute("DELETE FROM written"));
    partition_entries_noting_begin_of_queue_step(home.context);
    // Only where the document is the one last stored does the record open.
    EXPECT_TRUE(home.context.partition_entries_noted.has_value());
    row.step(home.context);
    auto committed = sync_commit_of_noted_entries(home.context);
    if (!row.entries) {
      EXPECT_FALSE(committed);
      // The plain commit after it compares every entry and stores the change.
      ASSERT_TRUE(sync_commit(home.context));
    } else {
      ASSERT_TRUE(committed) << committed.error();
    }
    // Read through the const door, which leaves the document as the commit stored it.
    const contracts::Partition& now = *std::as_const(home.context.partition);
    auto text = contracts::partition_document_write(now);
    ASSERT_TRUE(text);
    EXPECT_EQ(stored_document(store), *text);
    EXPECT_TRUE(home.stored() == now);
    if (!row.entries) continue;
    auto written = store.query_rows("SELECT entry_key FROM written ORDER BY entry_key");
    ASSERT_TRUE(written);
    std::vector<std::string> keys;
    for (const SqlRow& key : *written) keys.push_back(key.text(0).value());
    std::vector<std::string> expected = *row.entries;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  }
}

// One context's commits in a row, each after one mutation of the document or of the row behind
// it: after every commit the joined parts are the whole writer's bytes and a fresh read gives the
// document, and only the entries the mutation changed were written (none where the row was
// written behind the context's back: then every entry is compared with the stored ones).
TEST(SyncCommit, EachCommitOfARowOfMutationsStoresTheWholeWritersBytes) {
  SyncHome home;
  StateStore& store = home.engine.store();
  ASSERT_TRUE(sync_begin(home.context));
  entry_writes_recorded(store);
  const auto cloud_of = [](const std::string& key) {
    contracts::CloudSkill cloud;
    cloud.skill_id = key;
    cloud.state = "active";
    return cloud;
  };
  for (int i = 0; i < 12; ++i) {
    const std::string key = "k" + std::to_string(10 + i);
    home.context.partition->cloud.emplace(key, cloud_of(key));
    home.context.partition->mappings[key].cloud_id = key;
  }
  ASSERT_TRUE(sync_commit(home.context));
  struct Row {
    const char* label;
    std::function<void(SyncHome&, contracts::Partition&)> mutate;
    // The entries written (a key), or deleted ("-" and the key), in any order; none when every
    // entry was compared, which any number may show.
    std::optional<std::vector<std::string>> entries;
  };
  using Keys = std::vector<std::string>;
  const Row rows[] = {
      {"nothing changed", [](SyncHome&, contracts::Partition&) {}, Keys{}},
      {"a field beside the maps", [](SyncHome&, contracts::Partition& p) { p.cursor = "c1"; },
       Keys{}},
      {"one mapping changed",
       [](SyncHome&, contracts::Partition& p) { p.mappings["k13"].enabled = true; }, Keys{"k13"}},
      {"the same mapping changed again",
       [](SyncHome&, contracts::Partition& p) { p.mappings["k13"].local_hash = "h"; }, Keys{"k13"}},
      {"mappings added first, between two and last",
       [](SyncHome&, contracts::Partition& p) {
         p.mappings["a0"].cloud_id = "a0";
         p.mappings["k15b"].cloud_id = "k15b";
         p.mappings["z9"].cloud_id = "z9";
       },
       Keys{"a0", "k15b", "z9"}},
      {"the first and the last dropped, one of each map",
       [](SyncHome&, contracts::Partition& p) {
         p.mappings.erase("a0");
         p.mappings.erase("z9");
         p.cloud.erase("k10");
       },
       Keys{"-a0", "-z9", "-k10"}},
      {"a cloud record changed beside a mapping added",
       [&](SyncHome&, contracts::Partition& p) {
         p.cloud["k11"].version = 4;
         p.mappings["k30"].cloud_id = "k30";
       },
       Keys{"k11", "k30"}},
      {"a cloud record set to the value it had",
       [&](SyncHome&, contracts::Partition& p) {
         p.cloud["k12"] = contracts::CloudSkill(p.cloud["k12"]);
       },
       Keys{}},
      {"every mapping dropped", [](SyncHome&, contracts::Partition& p) { p.mappings.clear(); },
       std::nullopt},
      {"every mapping back",
       [&](SyncHome&, contracts::Partition& p) {
         for (int i = 0; i < 12; ++i) {
           const std::string key = "k" + std::to_string(10 + i);
           p.mappings[key].cloud_id = key;
         }
       },
       std::nullopt},
      {"the commit before rolled back by the caller's transaction",
       [](SyncHome& home, contracts::Partition& p) {
         auto tx = home.engine.store().begin();
         ASSERT_TRUE(tx);
         p.mappings["k14"].enabled = true;
         ASSERT_TRUE(sync_commit(home.context));
         tx->rollback();
         p.mappings["k16"].enabled = true;
       },
       std::nullopt},
      {"a commit in the caller's transaction that stands",
       [](SyncHome& home, contracts::Partition& p) {
         auto tx = home.engine.store().begin();
         ASSERT_TRUE(tx);
         p.mappings["k17"].enabled = true;
         ASSERT_TRUE(sync_commit(home.context));
         ASSERT_TRUE(tx->commit());
         p.mappings["k18"].enabled = true;
       },
       std::nullopt},
      {"a commit refused past the queue's bound, then the queue cut back",
       [](SyncHome& home, contracts::Partition& p) {
         p.mappings["k19"].enabled = true;
         p.queue.resize(1001);
         EXPECT_FALSE(sync_commit(home.context));
         p.queue.clear();
         p.mappings["k20"].enabled = true;
       },
       std::nullopt},
      {"after a refused commit, one mapping",
       [](SyncHome&, contracts::Partition& p) { p.mappings["k21"].enabled = true; }, Keys{"k21"}},
      {"the row written whole by another connection",
       [](SyncHome& home, contracts::Partition& p) {
         auto other = state_store_open(home.engine.store().path());
         ASSERT_TRUE(other) << other.error().message();
         ASSERT_TRUE(other->execute("UPDATE sync_partitions SET document = CAST('{}' AS BLOB)"));
         p.mappings["k12"].enabled = true;
       },
       std::nullopt},
      {"a path that is not UTF-8 refused, then put right",
       [](SyncHome& home, contracts::Partition& p) {
         p.mappings["k11"].local = contracts::LocalBinding{"l", "/h/\xff", "k11"};
         EXPECT_FALSE(sync_commit(home.context));
         p.mappings["k11"].local.reset();
         p.mappings["k15"].enabled = true;
       },
       std::nullopt},
      {"and one mapping after it",
       [](SyncHome&, contracts::Partition& p) { p.mappings["k15"].local_hash = "h2"; },
       Keys{"k15"}},
      // Each queued operation is a row of its own, under a key that sorts as the queue does.
      {"three operations queued",
       [](SyncHome&, contracts::Partition& p) {
         for (const char* id : {"o1", "o2", "o3"}) p.queue.push_back(queued_operation(id));
       },
       Keys{"0000000000000001", "0000000000000002", "0000000000000003"}},
      {"a step of the middle operation",
       [](SyncHome&, contracts::Partition& p) { p.queue[1].step = 1; }, Keys{"0000000000000002"}},
      {"the first operation done and one queued behind the others",
       [](SyncHome&, contracts::Partition& p) {
         p.queue.erase(p.queue.begin());
         p.queue.push_back(queued_operation("o4"));
       },
       Keys{"-0000000000000001", "0000000000000004"}},
      {"an operation put before the others: every row keyed again",
       [](SyncHome&, contracts::Partition& p) {
         p.queue.insert(p.queue.begin(), queued_operation("o0"));
       },
       std::nullopt},
      {"and a step after it", [](SyncHome&, contracts::Partition& p) { p.queue[0].step = 1; },
       Keys{"0000000000000001"}},
      // Each stored answer is a row of its own too, keyed by its request's key.
      {"a step answered: the operation moved on and its answer kept",
       [](SyncHome&, contracts::Partition& p) {
         p.queue[0].step = 2;
         p.receipts["o0-b"] = stored_answer("{\"uploadId\":\"u1\"}");
       },
       Keys{"0000000000000001", "o0-b"}},
      {"the operation done: its last answer kept, the one before dropped",
       [](SyncHome&, contracts::Partition& p) {
         p.queue.erase(p.queue.begin());
         p.receipts.erase("o0-b");
         p.receipts["o0-c"] = stored_answer("{\"revisionId\":\"r1\"}");
       },
       Keys{"-0000000000000001", "-o0-b", "o0-c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    contracts::Partition& partition = *home.context.partition;
    row.mutate(home, partition);
    ASSERT_TRUE(store.execute("DELETE FROM written"));
    auto committed = sync_commit(home.context);
    ASSERT_TRUE(committed) << committed.error();
    auto text = contracts::partition_document_write(*home.context.partition);
    ASSERT_TRUE(text);
    EXPECT_EQ(stored_document(store), *text);
    EXPECT_TRUE(home.stored() == *home.context.partition);
    // The row itself holds no queued operation and no stored answer.
    EXPECT_EQ(count_of(store,
                       "SELECT count(*) FROM sync_partitions WHERE instr(CAST(document AS TEXT), "
                       "'\"queue\":[],\"receipts\":{}') > 0"),
              1);
    if (!row.entries) continue;
    auto written = store.query_rows("SELECT entry_key FROM written ORDER BY entry_key");
    ASSERT_TRUE(written);
    std::vector<std::string> keys;
    for (const SqlRow& key : *written) keys.push_back(key.text(0).value());
    std::vector<std::string> expected = *row.entries;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  }
}

// Two sync contexts of one account store the document in parts in turn (as two runs that each
// keep their own record of what they wrote): each commit finds the row under the other's tag, so
// it reads the entries the other left and writes its own document over them, entries and all.
TEST(SyncCommit, PartsAnotherWriterLeftAreWrittenOverWithThisDocumentsOwn) {
  SyncHome home;
  SyncContext& first = home.context;
  SyncContext second{SyncContextParts{home.engine, std::string(kIssuer), home.transport,
                                      home.credentials, home.clock}};
  second.identity = first.identity;
  second.paused = false;
  StateStore& store = home.engine.store();
  const auto expect_stored = [&](SyncContext& context, const char* step) {
    auto text = contracts::partition_document_write(*context.partition);
    ASSERT_TRUE(text);
    EXPECT_EQ(stored_document(store), *text) << step;
    EXPECT_TRUE(home.stored() == *context.partition) << step;
  };
  ASSERT_TRUE(sync_begin(first));
  for (const char* key : {"s1", "s2", "s3"}) {
    first.partition->cloud[key].skill_id = key;
    first.partition->mappings[key].cloud_id = key;
  }
  ASSERT_TRUE(sync_commit(first));
  // As loaded: the document the first one stored, with nothing written yet of its own.
  second.partition = home.stored();
  contracts::Partition& other = *second.partition;
  other.mappings["s1"].enabled = true;
  other.cloud.erase("s2");
  other.mappings["s4"].cloud_id = "s4";
  ASSERT_TRUE(sync_commit(second));
  expect_stored(second, "the second context's commit");
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partition_entries"), 6);
  first.partition->cursor = "first";
  ASSERT_TRUE(sync_commit(first));
  expect_stored(first, "the first context's commit over the second's parts");
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partition_entries"), 6);
  // Twice in a row: the row still holds the first context's own tag.
  first.partition->cursor = "first again";
  first.partition->mappings["s3"].enabled = true;
  ASSERT_TRUE(sync_commit(first));
  expect_stored(first, "the first context's next commit");
  other.cursor = "second";
  ASSERT_TRUE(sync_commit(second));
  expect_stored(second, "the second context's commit over the first's parts");
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partition_entries"), 6);
}

// A commit of the summary time alone stores the whole document's bytes, and the commit after it
// with nothing changed writes nothing.
TEST(SyncCommit, TheSummaryTimeAloneIsStoredAsTheWholeDocument) {
  SyncHome home;
  StateStore& store = home.engine.store();
  ASSERT_TRUE(sync_begin(home.context));
  contracts::Partition& partition = *home.context.partition;
  partition.mappings["s1"].cloud_id = "s1";
  ASSERT_TRUE(sync_commit(home.context));
  for (const std::int64_t time : {1700000000000, 1700000000001, 1700000009999}) {
    partition.follows.summarized_at = time;
    ASSERT_TRUE(sync_commit_summary_time_alone(home.context));
    auto text = contracts::partition_document_write(partition);
    ASSERT_TRUE(text);
    EXPECT_EQ(stored_document(store), *text) << time;
    EXPECT_TRUE(home.stored() == partition) << time;
    auto mark = store.committed_write_mark();
    ASSERT_TRUE(mark && *mark);
    ASSERT_TRUE(sync_commit(home.context));
    auto after = store.committed_write_mark();
    ASSERT_TRUE(after && *after);
    EXPECT_TRUE(**after == **mark) << "an unchanged document was written again";
  }
}

// A database that schema 16 left, with a real partition stored whole, opens at schema 17 with
// its document unchanged, and the next commit stores it in parts that join to the same bytes.
TEST(SyncCommit, AWholeDocumentOfSchema16IsReadAsItWasAndStoredInPartsByTheNextCommit) {
  journal_test::Workspace ws;
  contracts::Account identity;
  std::string whole;
  {
    SyncHome home(&ws);
    ASSERT_TRUE(sync_begin(home.context));
    contracts::Partition& partition = *home.context.partition;
    for (const char* key : {"a1", "a2", "a3"}) {
      contracts::CloudSkill cloud;
      cloud.skill_id = key;
      partition.cloud.emplace(key, cloud);
      partition.mappings[key].cloud_id = key;
    }
    partition.cursor = "c9";
    ASSERT_TRUE(partition_upsert(home.engine.store(), partition));
    auto text = contracts::partition_document_write(partition);
    ASSERT_TRUE(text);
    whole = *text;
    identity = *home.context.identity;
    ASSERT_TRUE(home.engine.store().execute_script(
        "DROP TRIGGER sync_partition_whole; DROP TRIGGER sync_partition_removed; "
        "DROP TABLE sync_partition_entries; ALTER TABLE sync_partitions DROP COLUMN parts; "
        "DROP TABLE operation_events; CREATE TABLE operation_events (op_id TEXT NOT NULL "
        "REFERENCES operations (op_id), seq INTEGER NOT NULL, phase TEXT NOT NULL, detail TEXT, "
        "at INTEGER NOT NULL, PRIMARY KEY (op_id, seq)) STRICT; "
        "DROP TABLE retained; DROP TABLE operations; CREATE TABLE operations (op_id TEXT NOT NULL "
        "PRIMARY KEY, review_id TEXT NOT NULL REFERENCES reviews (review_id), root_path TEXT NOT "
        "NULL, root_identity TEXT NOT NULL, name TEXT NOT NULL, bundle_hash TEXT NOT NULL "
        "REFERENCES snapshots (bundle_hash), prior_digest TEXT, prior_identity TEXT, txn TEXT NOT "
        "NULL, phase TEXT NOT NULL, detail TEXT, created_at INTEGER NOT NULL, updated_at INTEGER "
        "NOT NULL, strategy TEXT) STRICT; CREATE TABLE retained (op_id TEXT NOT NULL PRIMARY KEY "
        "REFERENCES operations (op_id), location TEXT NOT NULL, digest TEXT NOT NULL, retained_at "
        "INTEGER NOT NULL) STRICT; "
        "DROP VIEW skill_files; DROP TABLE skill_file_records; "
        "CREATE TABLE skill_files (local_id TEXT NOT NULL REFERENCES skills (local_id) ON DELETE "
        "CASCADE, path TEXT NOT NULL, identity TEXT NOT NULL, executable INTEGER NOT NULL, "
        "PRIMARY KEY (local_id, path)) STRICT, WITHOUT ROWID; "
        "UPDATE meta SET value = '16' WHERE key IN ('schema_version', 'min_writer_version');"));
  }
  SyncHome home(&ws);
  StateStore& store = home.engine.store();
  EXPECT_TRUE(std::filesystem::exists(ws.state() / "migration-backups"));
  EXPECT_EQ(count_of(store,
                     "SELECT CAST(value AS INTEGER) FROM meta WHERE key = "
                     "'schema_version'"),
            kStateSchemaVersion);
  EXPECT_EQ(stored_document(store), whole);
  auto parsed = contracts::partition_document_parse(whole);
  ASSERT_TRUE(parsed);
  home.context.identity = identity;
  home.context.partition = std::move(*parsed);
  ASSERT_TRUE(sync_commit(home.context));
  EXPECT_EQ(count_of(store, "SELECT count(*) FROM sync_partition_entries"), 6);
  EXPECT_NE(count_of(store, "SELECT parts FROM sync_partitions"), 0);
  EXPECT_EQ(stored_document(store), whole);
}

// Entries are stored deflated. A row kept as plain text (as written before entries were packed)
// still joins into the document and is taken as the stored entry by the next commit; a packed
// row whose bytes are damaged stops every read with RecoveryRequired and is left as it is.
TEST(SyncCommit, StoredEntriesArePackedAndAPlainOrDamagedOneReadsAsItIs) {
  const std::string unreadable =
      "recovery required: sync state is unreadable: a stored entry does not unpack";
  struct Case {
    const char* label;
    // The stored bytes and packing of the cloud entry "s1", from its packed bytes and its text.
    std::function<std::pair<std::string, int>(const std::string&, const std::string&)> stored;
    bool reads;
  };
  const Case cases[] = {
      {"plain text", [](const std::string&, const std::string& text) { return std::pair(text, 0); },
       true},
      {"cut short",
       [](const std::string& packed, const std::string&) {
         return std::pair(packed.substr(0, packed.size() / 2), 1);
       },
       false},
      {"bytes after the stream",
       [](const std::string& packed, const std::string&) { return std::pair(packed + "x", 1); },
       false},
      {"no stream at all",
       [](const std::string&, const std::string& text) { return std::pair(text, 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SyncHome home;
    StateStore& store = home.engine.store();
    ASSERT_TRUE(sync_begin(home.context));
    for (const char* key : {"s1", "s2"}) {
      contracts::CloudSkill cloud;
      cloud.skill_id = key;
      cloud.state = "active";
      home.context.partition->cloud.emplace(key, cloud);
    }
    ASSERT_TRUE(sync_commit(home.context));
    auto text = contracts::partition_document_write(*home.context.partition);
    ASSERT_TRUE(text);
    auto rows = store.query_rows(
        "SELECT entry, packing FROM sync_partition_entries ORDER BY member, entry_key");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    std::string packed = (*rows)[0].blob(0).value();
    for (const SqlRow& row : *rows) EXPECT_EQ(row.integer(1).value(), 1);
    auto entry = detail::entry_text_unpacked(packed, 1);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->rfind("\"s1\":{", 0), 0u) << *entry;
    EXPECT_LT(packed.size(), entry->size());

    const auto [bytes, packing] = c.stored(packed, *entry);
    ASSERT_TRUE(store.execute(
        "UPDATE sync_partition_entries SET entry = ?1, packing = ?2 WHERE entry_key = 's1'",
        {SqlValue::blob(bytes), SqlValue(std::int64_t{packing})}));
    auto read = partition_document_read(store, home.context.identity->account_id);
    if (c.reads) {
      ASSERT_TRUE(read && *read) << read.error();
      EXPECT_EQ(**read, *text);
      // A commit that does not know the stored entries reads them, and leaves an equal one be.
      home.context.partition_parts_written = {};
      home.context.partition->cursor = "c1";
      ASSERT_TRUE(sync_commit(home.context));
      EXPECT_EQ(count_of(store,
                         "SELECT packing FROM sync_partition_entries WHERE entry_key = "
                         "'s1'"),
                0);
      auto again = contracts::partition_document_write(*home.context.partition);
      EXPECT_EQ(stored_document(store), *again);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), unreadable);
      auto kept =
          store.query_row("SELECT entry FROM sync_partition_entries WHERE entry_key = 's1'");
      ASSERT_TRUE(kept && *kept);
      EXPECT_EQ((**kept).blob(0).value(), bytes);
    }
  }
}

// A step that reaches the document for change and changes nothing gives it back as the one its
// last commit stored, but only when it was that one as the step began and nothing replaced it:
// a document changed before the step, or read again during it, is never taken for the stored one.
TEST(SyncCommit, AStepThatChangedNothingLeavesTheDocumentStoredOnlyWhereItWasStoredAsItBegan) {
  struct Row {
    const char* label;
    std::function<void(SyncHome&)> before_step;
    std::function<void(SyncHome&)> during_step;
    bool stored_after;
  };
  const Row rows[] = {
      {"stored as it began", [](SyncHome&) {}, [](SyncHome&) {}, true},
      {"changed before it began", [](SyncHome& home) { home.context.partition->cursor = "moved"; },
       [](SyncHome&) {}, false},
      {"read again during the step", [](SyncHome&) {},
       [](SyncHome& home) { ASSERT_TRUE(sync_reload(home.context)); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SyncHome home;
    ASSERT_TRUE(sync_begin(home.context));
    ASSERT_TRUE(sync_commit(home.context));
    ASSERT_TRUE(partition_unchanged_since_commit(home.context));
    row.before_step(home);
    const std::optional<std::uint64_t> began = partition_stored_as_step_begins(home.context);
    // Reached for change, as a step does before it knows whether anything changes.
    contracts::Partition& reached = *home.context.partition;
    (void)reached;
    row.during_step(home);
    EXPECT_FALSE(partition_unchanged_since_commit(home.context));
    ASSERT_TRUE(partition_unchanged_by_step(home.context, began));
    EXPECT_EQ(partition_unchanged_since_commit(home.context), row.stored_after);
  }
}

// Where the notes are checked, a step that claims it changed nothing but did is refused, and the
// document stays counted as changed: its next commit compares every entry.
TEST(SyncCommit, AStepThatChangedSomethingIsRefusedWhereItClaimsItChangedNothing) {
  SyncHome home;
  ASSERT_TRUE(home.context.partition_entries_noted_checked);
  ASSERT_TRUE(sync_begin(home.context));
  ASSERT_TRUE(sync_commit(home.context));
  const std::optional<std::uint64_t> began = partition_stored_as_step_begins(home.context);
  home.context.partition->cursor = "moved";
  const auto claimed = partition_unchanged_by_step(home.context, began);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().message(),
            "internal error: A sync state entry changed without being noted for its commit.");
  EXPECT_FALSE(partition_unchanged_since_commit(home.context));
}

}  // namespace
}  // namespace kestrom::core::commit_test
