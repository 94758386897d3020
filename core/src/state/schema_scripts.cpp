// The twenty-one schema scripts, one per version, applied in order, and the schema they build in
// one script for a new file. A column that a later version
// adds comes after the table's earlier columns (but in the events' table of version 19, which
// says why). The scripts of versions 9 to 11 and 14 change no
// table: they exist to raise `min_writer_version`, so that an older program refuses to write
// documents whose new fields it would drop.
#include <array>
#include <string_view>

#include "state/schema.hpp"

namespace kestrom::core {
namespace {

constexpr std::string_view kScript1 = R"sql(
CREATE TABLE meta (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
CREATE TABLE snapshots (
  bundle_hash TEXT NOT NULL PRIMARY KEY,
  manifest BLOB NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE TABLE reviews (
  review_id TEXT NOT NULL PRIMARY KEY,
  bundle_hash TEXT NOT NULL REFERENCES snapshots (bundle_hash),
  root_path TEXT NOT NULL,
  root_identity TEXT NOT NULL,
  name TEXT NOT NULL,
  prior_digest TEXT,
  prior_identity TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open', 'applied', 'invalidated'))
) STRICT;
CREATE TABLE operations (
  op_id TEXT NOT NULL PRIMARY KEY,
  review_id TEXT NOT NULL REFERENCES reviews (review_id),
  root_path TEXT NOT NULL,
  root_identity TEXT NOT NULL,
  name TEXT NOT NULL,
  bundle_hash TEXT NOT NULL REFERENCES snapshots (bundle_hash),
  prior_digest TEXT,
  prior_identity TEXT,
  txn TEXT NOT NULL,
  phase TEXT NOT NULL,
  detail TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE TABLE operation_events (
  op_id TEXT NOT NULL REFERENCES operations (op_id),
  seq INTEGER NOT NULL,
  phase TEXT NOT NULL,
  detail TEXT,
  at INTEGER NOT NULL,
  PRIMARY KEY (op_id, seq)
) STRICT;
CREATE TABLE installations (
  root_identity TEXT NOT NULL,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  bundle_hash TEXT NOT NULL REFERENCES snapshots (bundle_hash),
  op_id TEXT REFERENCES operations (op_id),
  installed_at INTEGER NOT NULL,
  PRIMARY KEY (root_identity, name)
) STRICT;
CREATE TABLE retained (
  op_id TEXT NOT NULL PRIMARY KEY REFERENCES operations (op_id),
  location TEXT NOT NULL,
  digest TEXT NOT NULL,
  retained_at INTEGER NOT NULL
) STRICT;
)sql";

constexpr std::string_view kScript2 = R"sql(
CREATE TABLE roots (
  root_id TEXT NOT NULL PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  identity TEXT NOT NULL,
  bound_at INTEGER NOT NULL
) STRICT;
CREATE TABLE skills (
  local_id TEXT NOT NULL PRIMARY KEY,
  root_id TEXT NOT NULL REFERENCES roots (root_id),
  name TEXT NOT NULL,
  identity TEXT NOT NULL,
  bundle_hash TEXT,
  origin TEXT NOT NULL CHECK (origin IN ('installed', 'adopted')),
  cloud_skill_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (root_id, name)
) STRICT;
CREATE TABLE skill_files (
  local_id TEXT NOT NULL REFERENCES skills (local_id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  identity TEXT NOT NULL,
  executable INTEGER NOT NULL CHECK (executable IN (0, 1)),
  PRIMARY KEY (local_id, path)
) STRICT;
CREATE TABLE identity_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  subject TEXT NOT NULL,
  kind TEXT NOT NULL,
  old_value TEXT,
  new_value TEXT,
  at INTEGER NOT NULL
) STRICT;
ALTER TABLE reviews ADD COLUMN root_id TEXT REFERENCES roots (root_id);
ALTER TABLE operations ADD COLUMN strategy TEXT;
)sql";

constexpr std::string_view kScript3 = R"sql(
CREATE TABLE sync_partitions (
  account_id TEXT NOT NULL PRIMARY KEY,
  device_id TEXT NOT NULL,
  issuer TEXT NOT NULL,
  document BLOB NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE TABLE sync_archives (
  archive_id TEXT NOT NULL PRIMARY KEY,
  account_id TEXT NOT NULL,
  document BLOB NOT NULL,
  archived_at INTEGER NOT NULL
) STRICT;
)sql";

constexpr std::string_view kScript4 = R"sql(
CREATE TABLE settings (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
)sql";

constexpr std::string_view kScript5 = R"sql(
ALTER TABLE roots ADD COLUMN kind TEXT NOT NULL DEFAULT 'library'
  CHECK (kind IN ('library', 'managed'));
CREATE TABLE managed_placements (
  path TEXT NOT NULL PRIMARY KEY,
  account_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  collection_id TEXT NOT NULL,
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  updated_at INTEGER NOT NULL
) STRICT;
)sql";

constexpr std::string_view kScript6 = R"sql(
CREATE TABLE file_journals (
  journal_id TEXT NOT NULL PRIMARY KEY,
  title TEXT NOT NULL,
  document TEXT NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE TABLE skill_meta (
  local_id TEXT NOT NULL PRIMARY KEY,
  document TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE TABLE removed_skills (
  removed_id TEXT NOT NULL PRIMARY KEY,
  document TEXT NOT NULL,
  identity TEXT NOT NULL,
  removed_at INTEGER NOT NULL
) STRICT;
)sql";

constexpr std::string_view kScript7 = R"sql(
CREATE TABLE group_agent_connections (
  owner TEXT NOT NULL PRIMARY KEY,
  document TEXT NOT NULL
) STRICT;
)sql";

// Existing placements were all made for collections.
constexpr std::string_view kScript8 = R"sql(
ALTER TABLE managed_placements ADD COLUMN owner TEXT NOT NULL DEFAULT 'collection'
  CHECK (owner IN ('collection', 'follow'));
)sql";

constexpr std::string_view kNoStatement = "";

constexpr std::string_view kScript12 = R"sql(
CREATE TABLE IF NOT EXISTS sync_exclusions (
  issuer TEXT NOT NULL,
  account_id TEXT NOT NULL,
  group_id TEXT NOT NULL DEFAULT '',
  skill_id TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL CHECK (reason IN ('stopped', 'removed')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (issuer, account_id, group_id, skill_id),
  CHECK (group_id <> '' OR skill_id <> ''),
  CHECK (group_id = '' OR reason = 'stopped')
) STRICT;
)sql";

// `extra_agents` is added by the data step of version 14.
constexpr std::string_view kScript13 = R"sql(
CREATE TABLE IF NOT EXISTS group_agent_choices (
  issuer TEXT NOT NULL,
  account_id TEXT NOT NULL,
  group_id TEXT NOT NULL CHECK (group_id <> ''),
  skill_id TEXT NOT NULL DEFAULT '',
  claude INTEGER NOT NULL CHECK (claude IN (0, 1)),
  codex INTEGER NOT NULL CHECK (codex IN (0, 1)),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (issuer, account_id, group_id, skill_id)
) STRICT;
)sql";

constexpr std::string_view kScript14 = "SELECT 1;";

constexpr std::string_view kScript15 = R"sql(
CREATE TABLE IF NOT EXISTS personal_agent_connections (
  local_id TEXT NOT NULL PRIMARY KEY,
  document TEXT NOT NULL
) STRICT;
CREATE TABLE IF NOT EXISTS group_saved_agents (
  issuer TEXT NOT NULL,
  account_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  skill_id TEXT NOT NULL,
  claude INTEGER NOT NULL CHECK (claude IN (0, 1)),
  codex INTEGER NOT NULL CHECK (codex IN (0, 1)),
  extra_agents TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (issuer, account_id, group_id, skill_id)
) STRICT;
)sql";

constexpr std::string_view kScript16 = R"sql(
CREATE TABLE IF NOT EXISTS group_inactive (
  issuer TEXT NOT NULL,
  account_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (issuer, account_id, group_id)
) STRICT;
)sql";

// A partition's `cloud` and `mappings` entries, which a receive changes a few at a time, stored
// apart from the rest of its document: `parts` names the write that stored them (0: the document
// is whole). A write of the document that leaves `parts` as it was is a whole document (an older
// writer's, a journal's replay, an undo), so the trigger drops the entries that no longer belong
// to it in the same statement.
constexpr std::string_view kScript17 = R"sql(
ALTER TABLE sync_partitions ADD COLUMN parts INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS sync_partition_entries (
  account_id TEXT NOT NULL,
  member TEXT NOT NULL CHECK (member IN ('cloud', 'mappings')),
  entry_key TEXT NOT NULL,
  entry BLOB NOT NULL,
  PRIMARY KEY (account_id, member, entry_key)
) STRICT;
CREATE TRIGGER IF NOT EXISTS sync_partition_whole AFTER UPDATE OF document ON sync_partitions
WHEN NEW.parts = OLD.parts AND OLD.parts <> 0
BEGIN
  UPDATE sync_partitions SET parts = 0 WHERE account_id = NEW.account_id;
  DELETE FROM sync_partition_entries WHERE account_id = NEW.account_id;
END;
CREATE TRIGGER IF NOT EXISTS sync_partition_removed AFTER DELETE ON sync_partitions
BEGIN
  DELETE FROM sync_partition_entries WHERE account_id = OLD.account_id;
END;
)sql";

// Version 18, for what a receive writes:
// - The install operations not yet settled, in the order recovery and the settle guard take
//   them: a handful at any time, where the table keeps every operation the library ever ran, so
//   each look for them (every placement batch takes one) read the whole table. The index holds an
//   operation from its "intent" to its "complete" or "rolled_back" only, so it stays a page or
//   two and costs a receive about one page per commit.
// - `skill_files` becomes one b-tree ordered by its key. Its rows are small (about 90 bytes) and
//   every read takes one skill's rows by that key, so the table of rowids beside the key's index
//   held each row a second time, about a tenth of the database after a receive (the log is
//   unchanged: ten rows inserted at a random key split a page either way). The rows are copied
//   over as they are; nothing refers to this table.
constexpr std::string_view kScript18 = R"sql(
CREATE INDEX IF NOT EXISTS operations_unsettled ON operations (created_at, op_id)
WHERE phase NOT IN ('complete', 'rolled_back');
CREATE TABLE skill_files_by_key (
  local_id TEXT NOT NULL REFERENCES skills (local_id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  identity TEXT NOT NULL,
  executable INTEGER NOT NULL CHECK (executable IN (0, 1)),
  PRIMARY KEY (local_id, path)
) STRICT, WITHOUT ROWID;
INSERT INTO skill_files_by_key (local_id, path, identity, executable)
  SELECT local_id, path, identity, executable FROM skill_files;
DROP TABLE skill_files;
ALTER TABLE skill_files_by_key RENAME TO skill_files;
)sql";

// Version 19: an operation's events are kept in the order the operations began. Each install
// writes its events in three commits (its intent; staged and swapping; swapped, retained and
// complete), and keyed by the random `op_id` each of those commits changed a leaf of the events'
// index per operation, plus a page of the table beside it: receiving a thousand skills wrote
// about a quarter of its log there. Every operation now takes the next `ordinal` as its row is
// inserted (the trigger, whoever inserts it), and its events form one b-tree keyed by that ordinal
// and their seq, so a batch's events fall on the few pages at the tree's right edge. `op_id` stays
// in each event, and every event keeps its seq and texts; an event whose operation is gone (the
// foreign key refuses one) has no ordinal, and the copy then fails whole, leaving the database at
// version 18. The key's columns come first: SQLite 3.40's quick_check reports every other NOT NULL
// column of a STRICT table without rowids as NULL when they do not, and every open runs that check.
constexpr std::string_view kScript19 = R"sql(
ALTER TABLE operations ADD COLUMN ordinal INTEGER;
UPDATE operations SET ordinal = numbered.position
  FROM (SELECT op_id, ROW_NUMBER() OVER (ORDER BY created_at, op_id) AS position
          FROM operations) AS numbered
 WHERE numbered.op_id = operations.op_id;
CREATE UNIQUE INDEX IF NOT EXISTS operations_by_ordinal ON operations (ordinal);
CREATE TRIGGER IF NOT EXISTS operations_ordinal_taken AFTER INSERT ON operations
WHEN NEW.ordinal IS NULL
BEGIN
  UPDATE operations SET ordinal = (SELECT COALESCE(MAX(ordinal), 0) + 1 FROM operations)
   WHERE op_id = NEW.op_id;
END;
CREATE TABLE operation_events_in_order (
  op_ordinal INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  op_id TEXT NOT NULL REFERENCES operations (op_id),
  phase TEXT NOT NULL,
  detail TEXT,
  at INTEGER NOT NULL,
  PRIMARY KEY (op_ordinal, seq)
) STRICT, WITHOUT ROWID;
INSERT INTO operation_events_in_order (op_ordinal, seq, op_id, phase, detail, at)
  SELECT o.ordinal, e.seq, e.op_id, e.phase, e.detail, e.at
    FROM operation_events e LEFT JOIN operations o ON o.op_id = e.op_id;
DROP TABLE operation_events;
ALTER TABLE operation_events_in_order RENAME TO operation_events;
)sql";

// Version 20, for what a receive writes:
// - A skill's files are keyed by the skill's `ordinal` rather than its text id. Keyed by the
//   random `local_id`, each skill a receive recorded put its ten rows on a leaf of its own
//   somewhere in the table, split it, and each commit of a batch rewrote a leaf per skill: a
//   quarter of all the log a receive wrote. `skills` is rebuilt with the ordinal as its rowid
//   (the rowid it had, so the rows keep their order and a new skill takes the next number as it
//   is inserted, whoever inserts it), and the files, their rows a third shorter, fall on the
//   pages at the right edge of `skill_file_records`. Stored journals replay SQL text against
//   `skill_files` by name, so that name is now a view of the same columns whose triggers write
//   the table. A file row whose skill is gone (the foreign key refuses one) has no ordinal, and
//   the copy then fails whole, leaving the database at version 19. The old files go before the
//   old skills, which then have nothing referring to them, and the rename makes the new files
//   refer to `skills` again.
// - An operation's events no longer repeat its `op_id`: the ordinal of their key names the
//   operation (the foreign key now holds it to that), and without the id's 37 bytes an event is
//   about a third of its length. Each commit of an install batch inserts its events among those
//   of the commits before, so every commit rewrote the pages of the whole batch's events.
constexpr std::string_view kScript20 = R"sql(
CREATE TABLE skills_by_ordinal (
  local_id TEXT NOT NULL UNIQUE,
  root_id TEXT NOT NULL REFERENCES roots (root_id),
  name TEXT NOT NULL,
  identity TEXT NOT NULL,
  bundle_hash TEXT,
  origin TEXT NOT NULL CHECK (origin IN ('installed', 'adopted')),
  cloud_skill_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  ordinal INTEGER PRIMARY KEY,
  UNIQUE (root_id, name)
) STRICT;
INSERT INTO skills_by_ordinal (local_id, root_id, name, identity, bundle_hash, origin,
                               cloud_skill_id, created_at, updated_at, ordinal)
  SELECT local_id, root_id, name, identity, bundle_hash, origin, cloud_skill_id, created_at,
         updated_at, rowid FROM skills;
CREATE TABLE skill_file_records (
  skill_ordinal INTEGER NOT NULL REFERENCES skills_by_ordinal (ordinal) ON DELETE CASCADE,
  path TEXT NOT NULL,
  identity TEXT NOT NULL,
  executable INTEGER NOT NULL CHECK (executable IN (0, 1)),
  PRIMARY KEY (skill_ordinal, path)
) STRICT, WITHOUT ROWID;
INSERT INTO skill_file_records (skill_ordinal, path, identity, executable)
  SELECT s.ordinal, f.path, f.identity, f.executable
    FROM skill_files f LEFT JOIN skills_by_ordinal s ON s.local_id = f.local_id;
DROP TABLE skill_files;
DROP TABLE skills;
ALTER TABLE skills_by_ordinal RENAME TO skills;
CREATE VIEW skill_files (local_id, path, identity, executable) AS
  SELECT s.local_id, f.path, f.identity, f.executable
    FROM skill_file_records f JOIN skills s ON s.ordinal = f.skill_ordinal;
CREATE TRIGGER skill_files_insert INSTEAD OF INSERT ON skill_files
BEGIN
  INSERT INTO skill_file_records (skill_ordinal, path, identity, executable)
  VALUES ((SELECT ordinal FROM skills WHERE local_id = NEW.local_id), NEW.path, NEW.identity,
          NEW.executable);
END;
CREATE TRIGGER skill_files_update INSTEAD OF UPDATE ON skill_files
BEGIN
  UPDATE skill_file_records
     SET skill_ordinal = (SELECT ordinal FROM skills WHERE local_id = NEW.local_id),
         path = NEW.path, identity = NEW.identity, executable = NEW.executable
   WHERE skill_ordinal = (SELECT ordinal FROM skills WHERE local_id = OLD.local_id)
     AND path = OLD.path;
END;
CREATE TRIGGER skill_files_delete INSTEAD OF DELETE ON skill_files
BEGIN
  DELETE FROM skill_file_records
   WHERE skill_ordinal = (SELECT ordinal FROM skills WHERE local_id = OLD.local_id)
     AND path = OLD.path;
END;
CREATE TABLE operation_events_by_ordinal (
  op_ordinal INTEGER NOT NULL REFERENCES operations (ordinal),
  seq INTEGER NOT NULL,
  phase TEXT NOT NULL,
  detail TEXT,
  at INTEGER NOT NULL,
  PRIMARY KEY (op_ordinal, seq)
) STRICT, WITHOUT ROWID;
INSERT INTO operation_events_by_ordinal (op_ordinal, seq, phase, detail, at)
  SELECT op_ordinal, seq, phase, detail, at FROM operation_events;
DROP TABLE operation_events;
ALTER TABLE operation_events_by_ordinal RENAME TO operation_events;
)sql";

// Version 21, for what a receive writes:
// - A partition entry records how its bytes hold its text (`packing`, read by the sync area's
//   entry packing): the entries written from now on are deflated, about 560 bytes of JSON each
//   to about 150 to 210, so three fit in a page where one did. The rows stored before keep their
//   text as it is, under 0, until they are next written.
// - `operations` is rebuilt with its `ordinal` as the rowid (the number each row had, so the
//   events' keys still name their operations), where it was a column beside the rowid with an
//   index of its own and a trigger that set it by a second write of each new row: a new
//   operation now takes the next number as it is inserted, whoever inserts it. The events and the
//   retained copies refer to operations, so each is copied into a table that refers to the new
//   one before the old goes (a drop would otherwise find them still referring to it), and the
//   renames make them refer to `operations` again. An event or retained row whose operation is
//   gone (the foreign keys refuse one) fails the copy whole, leaving the database at version 20.
//   An operation's `txn` may now be absent: the install engine then takes the transaction folder
//   its id names, the one every operation has had, and leaves out the sixth of each new row that
//   only repeated the id. The rows copied keep theirs.
constexpr std::string_view kScript21 = R"sql(
ALTER TABLE sync_partition_entries ADD COLUMN packing INTEGER NOT NULL DEFAULT 0
  CHECK (packing IN (0, 1));
CREATE TABLE operations_numbered (
  op_id TEXT NOT NULL UNIQUE,
  review_id TEXT NOT NULL REFERENCES reviews (review_id),
  root_path TEXT NOT NULL,
  root_identity TEXT NOT NULL,
  name TEXT NOT NULL,
  bundle_hash TEXT NOT NULL REFERENCES snapshots (bundle_hash),
  prior_digest TEXT,
  prior_identity TEXT,
  txn TEXT,
  phase TEXT NOT NULL,
  detail TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  strategy TEXT,
  ordinal INTEGER PRIMARY KEY
) STRICT;
INSERT INTO operations_numbered (op_id, review_id, root_path, root_identity, name, bundle_hash,
                                   prior_digest, prior_identity, txn, phase, detail, created_at,
                                   updated_at, strategy, ordinal)
  SELECT op_id, review_id, root_path, root_identity, name, bundle_hash, prior_digest,
         prior_identity, txn, phase, detail, created_at, updated_at, strategy, ordinal
    FROM operations ORDER BY ordinal;
CREATE TABLE operation_events_of_ordinal (
  op_ordinal INTEGER NOT NULL REFERENCES operations_numbered (ordinal),
  seq INTEGER NOT NULL,
  phase TEXT NOT NULL,
  detail TEXT,
  at INTEGER NOT NULL,
  PRIMARY KEY (op_ordinal, seq)
) STRICT, WITHOUT ROWID;
INSERT INTO operation_events_of_ordinal (op_ordinal, seq, phase, detail, at)
  SELECT op_ordinal, seq, phase, detail, at FROM operation_events;
DROP TABLE operation_events;
CREATE TABLE retained_of_ordinal (
  op_id TEXT NOT NULL PRIMARY KEY REFERENCES operations_numbered (op_id),
  location TEXT NOT NULL,
  digest TEXT NOT NULL,
  retained_at INTEGER NOT NULL
) STRICT;
INSERT INTO retained_of_ordinal (op_id, location, digest, retained_at)
  SELECT op_id, location, digest, retained_at FROM retained ORDER BY rowid;
DROP TABLE retained;
DROP TABLE operations;
ALTER TABLE operations_numbered RENAME TO operations;
ALTER TABLE operation_events_of_ordinal RENAME TO operation_events;
ALTER TABLE retained_of_ordinal RENAME TO retained;
CREATE INDEX operations_unsettled ON operations (created_at, op_id)
WHERE phase NOT IN ('complete', 'rolled_back');
)sql";

// Version 22, for what a sync commit writes: each queued operation of a partition is an entry of
// its own (member 'queue'), so a queue step writes the operation it changed instead of the whole
// queue in the partition's row. The entries table is rebuilt for the wider CHECK, its rows copied
// as they are. The two triggers that empty it are dropped first and made again after the rename:
// the rename reads the whole schema, and would refuse a trigger naming a table that is gone.
constexpr std::string_view kScript22 = R"sql(
DROP TRIGGER sync_partition_whole;
DROP TRIGGER sync_partition_removed;
CREATE TABLE sync_partition_entries_queued (
  account_id TEXT NOT NULL,
  member TEXT NOT NULL CHECK (member IN ('cloud', 'mappings', 'queue')),
  entry_key TEXT NOT NULL,
  entry BLOB NOT NULL,
  packing INTEGER NOT NULL DEFAULT 0 CHECK (packing IN (0, 1)),
  PRIMARY KEY (account_id, member, entry_key)
) STRICT;
INSERT INTO sync_partition_entries_queued (account_id, member, entry_key, entry, packing)
  SELECT account_id, member, entry_key, entry, packing FROM sync_partition_entries;
DROP TABLE sync_partition_entries;
ALTER TABLE sync_partition_entries_queued RENAME TO sync_partition_entries;
CREATE TRIGGER sync_partition_whole AFTER UPDATE OF document ON sync_partitions
WHEN NEW.parts = OLD.parts AND OLD.parts <> 0
BEGIN
  UPDATE sync_partitions SET parts = 0 WHERE account_id = NEW.account_id;
  DELETE FROM sync_partition_entries WHERE account_id = NEW.account_id;
END;
CREATE TRIGGER sync_partition_removed AFTER DELETE ON sync_partitions
BEGIN
  DELETE FROM sync_partition_entries WHERE account_id = OLD.account_id;
END;
)sql";

// Version 23, for what a sync commit writes: each stored answer of a partition (`receipts`, one
// kept for every change the service took) is an entry of its own (member 'receipts'), so a queue
// step writes the answer it stored instead of every answer in the partition's row. Rebuilt as
// version 22 rebuilt it, for the wider CHECK.
constexpr std::string_view kScript23 = R"sql(
DROP TRIGGER sync_partition_whole;
DROP TRIGGER sync_partition_removed;
CREATE TABLE sync_partition_entries_answered (
  account_id TEXT NOT NULL,
  member TEXT NOT NULL CHECK (member IN ('cloud', 'mappings', 'queue', 'receipts')),
  entry_key TEXT NOT NULL,
  entry BLOB NOT NULL,
  packing INTEGER NOT NULL DEFAULT 0 CHECK (packing IN (0, 1)),
  PRIMARY KEY (account_id, member, entry_key)
) STRICT;
INSERT INTO sync_partition_entries_answered (account_id, member, entry_key, entry, packing)
  SELECT account_id, member, entry_key, entry, packing FROM sync_partition_entries;
DROP TABLE sync_partition_entries;
ALTER TABLE sync_partition_entries_answered RENAME TO sync_partition_entries;
CREATE TRIGGER sync_partition_whole AFTER UPDATE OF document ON sync_partitions
WHEN NEW.parts = OLD.parts AND OLD.parts <> 0
BEGIN
  UPDATE sync_partitions SET parts = 0 WHERE account_id = NEW.account_id;
  DELETE FROM sync_partition_entries WHERE account_id = NEW.account_id;
END;
CREATE TRIGGER sync_partition_removed AFTER DELETE ON sync_partitions
BEGIN
  DELETE FROM sync_partition_entries WHERE account_id = OLD.account_id;
END;
)sql";

// The schema that every script above builds in turn, in one script, for a database with no
// table yet: the statements are the texts SQLite keeps for each table, view, index and trigger of
// such a database (columns added later stay where ALTER TABLE put them), in the order they stand
// there. Replayed version by version on a new file, the table rebuilds and renames of versions 18
// to 23 each re-read the whole schema, which made up most of a new engine's opening (about 40
// ms). The tests compare the two schemas text for text.
constexpr std::string_view kWholeSchema = R"sql(
CREATE TABLE meta (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
CREATE TABLE snapshots (
  bundle_hash TEXT NOT NULL PRIMARY KEY,
  manifest BLOB NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE TABLE reviews (
  review_id TEXT NOT NULL PRIMARY KEY,
  bundle_hash TEXT NOT NULL REFERENCES snapshots (bundle_hash),
  root_path TEXT NOT NULL,
  root_identity TEXT NOT NULL,
  name TEXT NOT NULL,
  prior_digest TEXT,
  prior_identity TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open', 'applied', 'invalidated'))
, root_id TEXT REFERENCES roots (root_id)) STRICT;
CREATE TABLE roots (
  root_id TEXT NOT NULL PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  identity TEXT NOT NULL,
  bound_at INTEGER NOT NULL
, kind TEXT NOT NULL DEFAULT 'library'
  CHECK (kind IN ('library', 'managed'))) STRICT;
CREATE TABLE identity_events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  subject TEXT NOT NULL,
  kind TEXT NOT NULL,
  old_value TEXT,
  new_value TEXT,
  at INTEGER NOT NULL
) STRICT;
CREATE TABLE sync_partitions (
  account_id TEXT NOT NULL PRIMARY KEY,
  device_id TEXT NOT NULL,
  issuer TEXT NOT NULL,
  document BLOB NOT NULL,
  updated_at INTEGER NOT NULL
, parts INTEGER NOT NULL DEFAULT 0) STRICT;
CREATE TABLE sync_archives (
  archive_id TEXT NOT NULL PRIMARY KEY,
  account_id TEXT NOT NULL,
  document BLOB NOT NULL,
  archived_at INTEGER NOT NULL
) STRICT;
CREATE TABLE settings (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE TABLE managed_placements (
  path TEXT NOT NULL PRIMARY KEY,
  account_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  collection_id TEXT NOT NULL,
  active INTEGER NOT NULL CHECK (active IN (0, 1)),
  updated_at INTEGER NOT NULL
, owner TEXT NOT NULL DEFAULT 'collection'
  CHECK (owner IN ('collection', 'follow'))) STRICT;
CREATE TABLE file_journals (
  journal_id TEXT NOT NULL PRIMARY KEY,
  title TEXT NOT NULL,
  document TEXT NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE TABLE skill_meta (
  local_id TEXT NOT NULL PRIMARY KEY,
  document TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE TABLE removed_skills (
  removed_id TEXT NOT NULL PRIMARY KEY,
  document TEXT NOT NULL,
  identity TEXT NOT NULL,
  removed_at INTEGER NOT NULL
) STRICT;
CREATE TABLE group_agent_connections (
  owner TEXT NOT NULL PRIMARY KEY,
  document TEXT NOT NULL
) STRICT;
CREATE TABLE sync_exclusions (
  issuer TEXT NOT NULL,
  account_id TEXT NOT NULL,
  group_id TEXT NOT NULL DEFAULT '',
  skill_id TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL CHECK (reason IN ('stopped', 'removed')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY (issuer, account_id, group_id, skill_id),
  CHECK (group_id <> '' OR skill_id <> ''),
  CHECK (group_id = '' OR reason = 'stopped')
) STRICT;
CREATE TABLE group_agent_choices (
  issuer TEXT NOT NULL,
  account_id TEXT NOT NULL,
  group_id TEXT NOT NULL CHECK (group_id <> ''),
  skill_id TEXT NOT NULL DEFAULT '',
  claude INTEGER NOT NULL CHECK (claude IN (0, 1)),
  codex INTEGER NOT NULL CHECK (codex IN (0, 1)),
  created_at INTEGER NOT NULL, extra_agents TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (issuer, account_id, group_id, skill_id)
) STRICT;
CREATE TABLE personal_agent_connections (
  local_id TEXT NOT NULL PRIMARY KEY,
  document TEXT NOT NULL
) STRICT;
CREATE TABLE group_saved_agents (
  issuer TEXT NOT NULL,
  account_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  skill_id TEXT NOT NULL,
  claude INTEGER NOT NULL CHECK (claude IN (0, 1)),
  codex INTEGER NOT NULL CHECK (codex IN (0, 1)),
  extra_agents TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (issuer, account_id, group_id, skill_id)
) STRICT;
CREATE TABLE group_inactive (
  issuer TEXT NOT NULL,
  account_id TEXT NOT NULL,
  group_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (issuer, account_id, group_id)
) STRICT;
CREATE TABLE "skills" (
  local_id TEXT NOT NULL UNIQUE,
  root_id TEXT NOT NULL REFERENCES roots (root_id),
  name TEXT NOT NULL,
  identity TEXT NOT NULL,
  bundle_hash TEXT,
  origin TEXT NOT NULL CHECK (origin IN ('installed', 'adopted')),
  cloud_skill_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  ordinal INTEGER PRIMARY KEY,
  UNIQUE (root_id, name)
) STRICT;
CREATE TABLE skill_file_records (
  skill_ordinal INTEGER NOT NULL REFERENCES "skills" (ordinal) ON DELETE CASCADE,
  path TEXT NOT NULL,
  identity TEXT NOT NULL,
  executable INTEGER NOT NULL CHECK (executable IN (0, 1)),
  PRIMARY KEY (skill_ordinal, path)
) STRICT, WITHOUT ROWID;
CREATE VIEW skill_files (local_id, path, identity, executable) AS
  SELECT s.local_id, f.path, f.identity, f.executable
    FROM skill_file_records f JOIN skills s ON s.ordinal = f.skill_ordinal;
CREATE TRIGGER skill_files_insert INSTEAD OF INSERT ON skill_files
BEGIN
  INSERT INTO skill_file_records (skill_ordinal, path, identity, executable)
  VALUES ((SELECT ordinal FROM skills WHERE local_id = NEW.local_id), NEW.path, NEW.identity,
          NEW.executable);
END;
CREATE TRIGGER skill_files_update INSTEAD OF UPDATE ON skill_files
BEGIN
  UPDATE skill_file_records
     SET skill_ordinal = (SELECT ordinal FROM skills WHERE local_id = NEW.local_id),
         path = NEW.path, identity = NEW.identity, executable = NEW.executable
   WHERE skill_ordinal = (SELECT ordinal FROM skills WHERE local_id = OLD.local_id)
     AND path = OLD.path;
END;
CREATE TRIGGER skill_files_delete INSTEAD OF DELETE ON skill_files
BEGIN
  DELETE FROM skill_file_records
   WHERE skill_ordinal = (SELECT ordinal FROM skills WHERE local_id = OLD.local_id)
     AND path = OLD.path;
END;
CREATE TABLE "operations" (
  op_id TEXT NOT NULL UNIQUE,
  review_id TEXT NOT NULL REFERENCES reviews (review_id),
  root_path TEXT NOT NULL,
  root_identity TEXT NOT NULL,
  name TEXT NOT NULL,
  bundle_hash TEXT NOT NULL REFERENCES snapshots (bundle_hash),
  prior_digest TEXT,
  prior_identity TEXT,
  txn TEXT,
  phase TEXT NOT NULL,
  detail TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  strategy TEXT,
  ordinal INTEGER PRIMARY KEY
) STRICT;
CREATE TABLE "operation_events" (
  op_ordinal INTEGER NOT NULL REFERENCES "operations" (ordinal),
  seq INTEGER NOT NULL,
  phase TEXT NOT NULL,
  detail TEXT,
  at INTEGER NOT NULL,
  PRIMARY KEY (op_ordinal, seq)
) STRICT, WITHOUT ROWID;
CREATE TABLE "retained" (
  op_id TEXT NOT NULL PRIMARY KEY REFERENCES "operations" (op_id),
  location TEXT NOT NULL,
  digest TEXT NOT NULL,
  retained_at INTEGER NOT NULL
) STRICT;
CREATE INDEX operations_unsettled ON operations (created_at, op_id)
WHERE phase NOT IN ('complete', 'rolled_back');
CREATE TABLE "sync_partition_entries" (
  account_id TEXT NOT NULL,
  member TEXT NOT NULL CHECK (member IN ('cloud', 'mappings', 'queue', 'receipts')),
  entry_key TEXT NOT NULL,
  entry BLOB NOT NULL,
  packing INTEGER NOT NULL DEFAULT 0 CHECK (packing IN (0, 1)),
  PRIMARY KEY (account_id, member, entry_key)
) STRICT;
CREATE TRIGGER sync_partition_whole AFTER UPDATE OF document ON sync_partitions
WHEN NEW.parts = OLD.parts AND OLD.parts <> 0
BEGIN
  UPDATE sync_partitions SET parts = 0 WHERE account_id = NEW.account_id;
  DELETE FROM sync_partition_entries WHERE account_id = NEW.account_id;
END;
CREATE TRIGGER sync_partition_removed AFTER DELETE ON sync_partitions
BEGIN
  DELETE FROM sync_partition_entries WHERE account_id = OLD.account_id;
END;
)sql";

constexpr std::array<std::string_view, 23> kScripts = {
    kScript1,     kScript2,     kScript3,     kScript4,  kScript5,  kScript6,  kScript7,  kScript8,
    kNoStatement, kNoStatement, kNoStatement, kScript12, kScript13, kScript14, kScript15, kScript16,
    kScript17,    kScript18,    kScript19,    kScript20, kScript21, kScript22, kScript23,
};

}  // namespace

std::string_view state_schema_whole_script() { return kWholeSchema; }

std::string_view state_schema_script(std::int64_t version) {
  if (version < 1 || version > kStateSchemaVersion) return {};
  return kScripts[static_cast<std::size_t>(version - 1)];
}

}  // namespace kestrom::core
