// StateStore: the engine's one connection to its SQLite state database `state.sqlite3`.
//
// Every statement takes its values as bound parameters; no call builds SQL text from data. The
// connection has no internal mutex: one thread at a time uses a store.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrom/contracts/clock.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/platform/root.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrom::core {

namespace detail {
struct StateStoreAccess;
struct StatementCache;
}  // namespace detail

// A value bound to a statement parameter or read from a result column. Owns its bytes.
class SqlValue {
 public:
  enum class Type : std::uint8_t { Null, Integer, Real, Text, Blob };

  SqlValue() = default;
  SqlValue(std::nullptr_t) {}
  SqlValue(std::nullopt_t) {}
  SqlValue(bool flag) : type_(Type::Integer), integer_(flag ? 1 : 0) {}
  template <std::integral T>
  requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>) SqlValue(T number)
      : type_(Type::Integer), integer_(static_cast<std::int64_t>(number)) {}
  SqlValue(double number) : type_(Type::Real), real_(number) {}
  SqlValue(std::string text) : type_(Type::Text), bytes_(std::move(text)) {}
  SqlValue(std::string_view text) : type_(Type::Text), bytes_(text) {}
  SqlValue(const char* text) : type_(Type::Text), bytes_(text) {}
  SqlValue(const std::optional<std::string>& text) {
    if (text) *this = SqlValue(*text);
  }
  SqlValue(const std::optional<std::string_view>& text) {
    if (text) *this = SqlValue(*text);
  }
  SqlValue(const std::optional<std::int64_t>& number) {
    if (number) *this = SqlValue(*number);
  }

  static SqlValue blob(std::string bytes);
  static SqlValue blob(std::span<const std::uint8_t> bytes);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  std::int64_t integer() const { return integer_; }    // meaningful for Integer
  double real() const { return real_; }                // meaningful for Real
  const std::string& bytes() const { return bytes_; }  // Text or Blob

  friend bool operator==(const SqlValue&, const SqlValue&) = default;

 private:
  Type type_ = Type::Null;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::string bytes_;
};

std::string_view sql_type_name(SqlValue::Type type);

// The column names of a statement's result, shared by every row it returns.
using SqlColumnNames = std::shared_ptr<const std::vector<std::string>>;

// One result row, copied out of the statement. The typed readers fail with Internal
// "state database: ..." when the column is absent or holds another type (naming the column's
// index, its name and the type found), and the text readers also when the text is not UTF-8.
class SqlRow {
 public:
  SqlRow() = default;
  explicit SqlRow(std::vector<SqlValue> columns, SqlColumnNames names = nullptr)
      : columns_(std::move(columns)), names_(std::move(names)) {}

  std::size_t size() const { return columns_.size(); }
  const SqlValue& operator[](std::size_t index) const { return columns_.at(index); }
  // The column's name in the statement ("" when unknown).
  std::string_view column_name(std::size_t index) const;

  // TEXT that is valid UTF-8.
  Result<std::string, LibraryError> text(std::size_t index) const;
  Result<std::optional<std::string>, LibraryError> optional_text(std::size_t index) const;
  Result<std::int64_t, LibraryError> integer(std::size_t index) const;
  Result<std::optional<std::int64_t>, LibraryError> optional_integer(std::size_t index) const;
  // Blob bytes; a Text column is accepted too, since SQLite hands both out as bytes.
  Result<std::string, LibraryError> blob(std::size_t index) const;
  // Blob bytes; any other type, TEXT too, is refused.
  Result<std::string, LibraryError> blob_only(std::size_t index) const;

 private:
  LibraryError column_error(std::size_t index, std::string_view wanted) const;

  std::vector<SqlValue> columns_;
  SqlColumnNames names_;
};

// A prepared statement of a StateStore. It must not outlive its store.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1, ?2, ... in order; clears earlier bindings first.
  Result<void, LibraryError> bind(std::span<const SqlValue> params);
  Result<void, LibraryError> bind(std::initializer_list<SqlValue> params) {
    return bind(std::span<const SqlValue>(params.begin(), params.size()));
  }
  // Runs one step: true when a row is ready (read it with row()), false when done.
  Result<bool, LibraryError> step();
  SqlRow row() const;
  // Makes the statement ready to run again with new bindings.
  void reset();
  // reset(), and every binding dropped, so that no lent bytes stay bound past their run.
  void run_end();

 private:
  friend class StateStore;
  // Whether SQLite takes its own copy of each text and blob bound, or reads the caller's bytes.
  enum class BoundBytes : std::uint8_t { Copied, LentUntilRunEnds };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Result<void, LibraryError> bind_with(std::span<const SqlValue> params, BoundBytes bytes);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  mutable SqlColumnNames names_;  // read once, at the first row
};

enum class TransactionMode : std::uint8_t {
  Deferred,   // "BEGIN": the connection's default
  Immediate,  // "BEGIN IMMEDIATE": owns the write lock from the first statement
};

class StateStore;

// Where a database stood at one moment, as one connection saw it: two equal marks taken on that
// connection mean no row of any table changed in between. The data version moves with every
// commit of any other connection; the count of rows changed moves with every row that this
// connection's INSERT, UPDATE or DELETE statements change (the schema has no triggers that could
// change rows beside them); the serial tells connections apart, since both counts start afresh on
// each one.
struct StateWriteMark {
  std::uint64_t connection = 0;
  std::int64_t data_version = 0;
  std::int64_t rows_changed = 0;

  friend bool operator==(const StateWriteMark&, const StateWriteMark&) = default;
};

// An open transaction. Dropping it without commit() rolls it back.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)),
        flush_(std::exchange(other.flush_, FlushAtEnd::AsBefore)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT"; when the connection still reports an open transaction after a failed commit,
  // "ROLLBACK" follows and the commit's error is returned.
  Result<void, LibraryError> commit();
  // "ROLLBACK" when a transaction is open; a failure of the rollback itself is ignored.
  void rollback();

 private:
  friend class StateStore;
  // Whether the transaction's end sets the connection back to flushing every commit: only one
  // begun under a CommitLosableInPowerCut.
  enum class FlushAtEnd : std::uint8_t { AsBefore, RestoredAfter };
  Transaction(StateStore* store, FlushAtEnd flush) : store_(store), flush_(flush) {}
  // Once the transaction has ended, the connection flushes every commit again.
  void flush_restore_after_end();
  StateStore* store_;
  FlushAtEnd flush_ = FlushAtEnd::AsBefore;
};

// Which formats a state database holds: read before any migration, by the read-only probe
// (state.hpp) or by the opening connection itself (StateStoreOptions::admit).
struct StateProbe {
  // The `meta` markers; absent for a database without tables.
  std::optional<std::int64_t> schema_version;
  std::optional<std::int64_t> min_writer_version;
  // The top-level `schema` of every stored partition document, ascending, each once.
  std::vector<std::int64_t> partition_schemas;

  friend bool operator==(const StateProbe&, const StateProbe&) = default;
};

// Whether the caller lets the open go on, given the probe of the database as it was found (or
// the probe's failure).
using StateAdmission =
    std::function<Result<void, LibraryError>(const Result<StateProbe, LibraryError>& probe)>;

struct StateStoreOptions {
  // The clock and random source of every row the store's users write; the system's when null.
  const contracts::Clock* clock = nullptr;
  contracts::RandomSource* random = nullptr;
  // Asked on the opened connection before anything is written to the database (journal mode,
  // backup, migration): its refusal closes the database as it was found and is returned. One
  // connection then serves the compatibility check and the engine.
  StateAdmission admit = nullptr;
};

// While it lives, the one transaction next begun on its store, outside any other, commits without
// waiting for the write-ahead log to reach the disk: the connection runs that transaction at
// synchronous NORMAL and is set back to FULL as soon as it ends. The commit is as atomic and
// ordered as any: a killed program loses nothing of it, the database stays consistent, and the
// next flushed commit or checkpoint, on any connection, flushes it with its own log. Only a power
// cut or a system crash before then can lose it (rule 1 of state_store_open.cpp). So it serves
// only a commit whose loss the next run mends by storing the same again (a follows run that
// stores nothing but its new summary time), or one whose loss leaves nothing to mend (a journal's
// row before it names any step, which the first step's flushed commit carries; a journal's last
// database steps, which its completion's flushed commit carries). A transaction begun
// inside another is not affected, and a scope that no transaction took leaves the store as it was.
class CommitLosableInPowerCut {
 public:
  explicit CommitLosableInPowerCut(StateStore& store);
  ~CommitLosableInPowerCut();
  CommitLosableInPowerCut(const CommitLosableInPowerCut&) = delete;
  CommitLosableInPowerCut& operator=(const CommitLosableInPowerCut&) = delete;

 private:
  StateStore& store_;
};

class StateStore {
 public:
  StateStore(StateStore&& other) noexcept;
  StateStore& operator=(StateStore&& other) noexcept;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;
  ~StateStore();

  // Runs one statement to its end; rows it returns are passed over.
  Result<void, LibraryError> execute(std::string_view sql);
  Result<void, LibraryError> execute(std::string_view sql, std::initializer_list<SqlValue> params);
  Result<void, LibraryError> execute(std::string_view sql, std::span<const SqlValue> params);

  // The first row, or nothing when the statement returns none.
  Result<std::optional<SqlRow>, LibraryError> query_row(std::string_view sql);
  Result<std::optional<SqlRow>, LibraryError> query_row(std::string_view sql,
                                                        std::initializer_list<SqlValue> params);
  Result<std::optional<SqlRow>, LibraryError> query_row(std::string_view sql,
                                                        std::span<const SqlValue> params);

  // Every row, in the order the statement returns them.
  Result<std::vector<SqlRow>, LibraryError> query_rows(std::string_view sql);
  Result<std::vector<SqlRow>, LibraryError> query_rows(std::string_view sql,
                                                       std::initializer_list<SqlValue> params);
  Result<std::vector<SqlRow>, LibraryError> query_rows(std::string_view sql,
                                                       std::span<const SqlValue> params);

  // Runs a batch of constant statements that take no parameters (schema scripts).
  Result<void, LibraryError> execute_script(std::string_view sql);

  Result<Statement, LibraryError> prepare(std::string_view sql);

  Result<Transaction, LibraryError> begin(TransactionMode mode = TransactionMode::Deferred);

  // Runs `body` (returning a Result<T, LibraryError>) in one transaction: committed when the
  // body succeeds, rolled back when it fails or the commit fails.
  template <typename F>
  auto with_transaction(TransactionMode mode, F&& body) -> decltype(body()) {
    auto tx = begin(mode);
    if (!tx) return unexpected(std::move(tx).error());
    auto result = body();
    if (!result) {
      tx->rollback();
      return result;
    }
    if (auto committed = tx->commit(); !committed) return unexpected(std::move(committed).error());
    return result;
  }

  // True while a transaction is open on the connection.
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Frees the pages this connection keeps cached; later reads take them from the system's file
  // cache again. A read of every row fills the cache with the whole database, which a host that
  // then waits would hold for nothing.
  void cache_release();
  // Where the database stands as this connection sees it, outside any transaction; nothing when a
  // transaction is open, whose changes a rollback could still take back.
  Result<std::optional<StateWriteMark>, LibraryError> committed_write_mark();
  // The same taken inside a transaction too: equal to a mark taken before, it proves that no row
  // changed since that mark was taken.
  Result<StateWriteMark, LibraryError> write_mark();
  // `read`, a mark this connection read outside a transaction, while this connection has changed
  // no row since and no transaction is open; nothing otherwise. It reads nothing, so a commit of
  // another connection since `read` is not seen, as it is not when that commit comes just after a
  // mark is read: it serves a caller that read the mark a moment before and would read it again.
  std::optional<StateWriteMark> write_mark_unchanged_here_since(const StateWriteMark& read) const;

  // The database file's path as it was given (made absolute), for messages and backups.
  const std::filesystem::path& path() const { return path_; }
  // The folder that holds the database file, held open: the connection's files are reached
  // through it, and backups are made inside it.
  const platform::RootHandle& folder() const { return *folder_; }
  const contracts::Clock& clock() const { return *clock_; }
  contracts::RandomSource& random() const { return *random_; }
  // Whole Unix seconds of the store's clock, 0 before the epoch.
  std::int64_t now_seconds() const;

 private:
  friend class Transaction;
  friend class CommitLosableInPowerCut;
  friend struct detail::StateStoreAccess;
  StateStore(sqlite3* db, platform::RootHandle folder, std::filesystem::path path,
             const StateStoreOptions& options);
  // The statement of `sql`, prepared at its first use on this connection and reset by the caller
  // after each run: the everyday reads run the same few texts once per skill.
  Result<Statement*, LibraryError> cached(std::string_view sql);
  void close();
  // Whether close() empties a long write-ahead log: only for a database the open admitted.
  enum class LogAtClose : std::uint8_t { Kept, EmptiedWhenLong };
  // How the next transaction begun outside any other commits: set by a CommitLosableInPowerCut.
  enum class NextCommit : std::uint8_t { Flushed, LosableInPowerCut };
  // "PRAGMA synchronous = FULL" again. Until it succeeds, every statement outside a transaction
  // tries it first, so no later commit is left unflushed by a failure to set it back.
  Result<void, LibraryError> every_commit_flushed_again();

  sqlite3* db_ = nullptr;
  // Tells this connection from any other one opened in the process, for write marks.
  std::uint64_t connection_serial_ = 0;
  LogAtClose log_at_close_ = LogAtClose::Kept;
  NextCommit next_commit_ = NextCommit::Flushed;
  bool flush_restore_pending_ = false;
  std::unique_ptr<detail::StatementCache> statements_;
  std::optional<platform::RootHandle> folder_;
  std::filesystem::path path_;
  const contracts::Clock* clock_ = nullptr;
  contracts::RandomSource* random_ = nullptr;
};

// Every connection knows the SQL function kestrom_refuse(message), which fails the statement with
// the message as the database's error: a stored database step that must not act on a row that
// moved on ends with "SELECT kestrom_refuse(?1) WHERE changes() = 0".
inline constexpr std::string_view kSqlRefuseFunction = "kestrom_refuse";

// Opens the database file (created when absent), sets WAL, synchronous FULL, foreign keys and a
// 5 s busy timeout, requires "PRAGMA quick_check" to answer "ok", copies a database of schema 1
// to 15 into `migration-backups` and migrates it to the current schema in one transaction.
// The folder is opened first and the database reached through it; a link or anything but a
// regular file as the database or its "-wal" or "-shm" file is refused with RecoveryRequired.
Result<StateStore, LibraryError> state_store_open(const std::filesystem::path& database,
                                                  const StateStoreOptions& options = {});
// The same for the database `name` inside a folder the caller holds open (the engine's state
// directory), so that the database is provably the file inside that folder.
Result<StateStore, LibraryError> state_store_open_in(const platform::RootHandle& folder,
                                                     std::string_view name,
                                                     const StateStoreOptions& options = {});

// Takes a verified copy of the database: `<folder beside the
// database>/<stem>-<uuid>/state.sqlite3`, written with "VACUUM main INTO", checked on a read-only
// connection and flushed to disk.
Result<std::filesystem::path, LibraryError> state_store_backup(
    StateStore& store, const std::filesystem::path& database, std::string_view folder,
    std::string_view stem);

// The state database's file name, also the name of a backup's copy.
inline constexpr std::string_view kStateDatabaseFile = "state.sqlite3";

// The guided setup's markers in a profile folder: setup is unfinished, or a kept setup waits for
// the program's return. Only kestrom makes them, so a folder that holds one is a profile folder.
inline constexpr std::string_view kOnboardingPendingFile = "onboarding.pending";
inline constexpr std::string_view kInstallationUninstalledFile = "installation.uninstalled";

// Backup folders beside the database and the stem of the copy before a connection reset.
inline constexpr std::string_view kMigrationBackupsFolder = "migration-backups";
inline constexpr std::string_view kResetBackupsFolder = "reset-backups";
inline constexpr std::string_view kResetBackupStem = "local-setup";

}  // namespace kestrom::core
