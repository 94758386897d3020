#include "kestrom/core/state/state_store.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <unordered_map>

#include "kestrom/contracts/text_hash.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/os_cause.hpp"
#include "state/store_internal.hpp"
#include "state/texts.hpp"

namespace kestrom::core {

namespace detail {

// The prepared statements of one connection, by their text. Every program text is a constant or
// built from constants, so the set stays small; the bound keeps a caller that builds many texts
// from holding them all.
struct StatementCache {
  static constexpr std::size_t kMostHeld = 128;
  std::unordered_map<std::string, Statement, contracts::TextHash, std::equal_to<>> by_text;
};

}  // namespace detail

namespace {

// The longest write-ahead log a close leaves for the next open to read: 1,024 pages of 4 KiB,
// about where SQLite's automatic checkpoint starts by default.
constexpr std::uint64_t kLogBytesKeptAtClose = std::uint64_t{4} << 20;

// Resets a cached statement when its run ends, however it ends: a statement left mid-run would
// keep the connection's read snapshot open. Its bindings go with it: a run binds its parameters'
// bytes in place (Statement::bind_with), and those end with the run.
class StatementRun {
 public:
  explicit StatementRun(Statement& statement) : statement_(statement) {}
  StatementRun(const StatementRun&) = delete;
  StatementRun& operator=(const StatementRun&) = delete;
  ~StatementRun() { statement_.run_end(); }
  Statement& operator*() const { return statement_; }
  Statement* operator->() const { return &statement_; }

 private:
  Statement& statement_;
};

}  // namespace

SqlValue SqlValue::blob(std::string bytes) {
  SqlValue value;
  value.type_ = Type::Blob;
  value.bytes_ = std::move(bytes);
  return value;
}

SqlValue SqlValue::blob(std::span<const std::uint8_t> bytes) {
  return blob(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string_view sql_type_name(SqlValue::Type type) {
  switch (type) {
    case SqlValue::Type::Null:
      return "NULL";
    case SqlValue::Type::Integer:
      return "INTEGER";
    case SqlValue::Type::Real:
      return "REAL";
    case SqlValue::Type::Text:
      return "TEXT";
    case SqlValue::Type::Blob:
      return "BLOB";
  }
  return "NULL";
}

namespace detail {

std::optional<LibraryError> state_storage_refusal(sqlite3* db) {
  // A disk that refuses the database's writes is the person's to mend, and names the folder they
  // can free or remount: the database file's own folder, resolved from the descriptor it was
  // opened through. The system's error counts only beside a failure of the file's I/O: it is
  // whatever the last failed call left.
  const int code = sqlite3_errcode(db) & 0xff;
  const bool io = code == SQLITE_IOERR || code == SQLITE_CANTOPEN || code == SQLITE_READONLY;
  const auto refusal =
      io ? platform::storage_refusal_of(platform::Cause::os(sqlite3_system_errno(db)))
         : std::nullopt;
  const bool read_only = refusal == platform::StorageRefusal::ReadOnly;
  if (code != SQLITE_FULL && refusal != platform::StorageRefusal::Full && !read_only) {
    return std::nullopt;
  }
  const char* file = sqlite3_db_filename(db, "main");
  std::string folder = file != nullptr ? std::filesystem::path(file).parent_path().string() : "";
  if (auto resolved = platform::canonical_path_of(folder)) folder = std::move(*resolved);
  if (read_only) {
    return LibraryError::refused_by_disk(platform::StorageRefusal::ReadOnly,
                                         state_texts::state_disk_read_only(folder));
  }
  return LibraryError::refused_by_disk(platform::StorageRefusal::Full,
                                       state_texts::state_disk_full(folder));
}

LibraryError state_error_from_connection(sqlite3* db) {
  if (db == nullptr) return internal_error_from_sql(state_texts::kOutOfMemory);
  if (auto refused = state_storage_refusal(db)) return std::move(*refused);
  return internal_error_from_sql(sqlite3_errmsg(db));
}

}  // namespace detail

std::string_view SqlRow::column_name(std::size_t index) const {
  if (names_ == nullptr || index >= names_->size()) return {};
  return (*names_)[index];
}

LibraryError SqlRow::column_error(std::size_t index, std::string_view wanted) const {
  if (index >= columns_.size()) {
    return internal_error_from_sql(state_texts::column_absent(index, columns_.size()));
  }
  return internal_error_from_sql(state_texts::column_type_mismatch(
      index, column_name(index), sql_type_name(columns_[index].type()), wanted));
}

Result<std::string, LibraryError> SqlRow::text(std::size_t index) const {
  if (index >= columns_.size() || columns_[index].type() != SqlValue::Type::Text) {
    return unexpected(column_error(index, "TEXT"));
  }
  const std::string& bytes = columns_[index].bytes();
  // Text of the database goes on into names, paths and messages: bytes that are not UTF-8 stop
  // here instead of travelling on as if they were text.
  if (!contracts::is_valid_utf8(bytes)) {
    return unexpected(
        internal_error_from_sql(state_texts::column_not_utf8(index, column_name(index))));
  }
  return bytes;
}

Result<std::optional<std::string>, LibraryError> SqlRow::optional_text(std::size_t index) const {
  if (index < columns_.size() && columns_[index].is_null()) return std::optional<std::string>();
  KESTROM_TRY_ASSIGN(std::string value, text(index));
  return std::optional<std::string>(std::move(value));
}

Result<std::int64_t, LibraryError> SqlRow::integer(std::size_t index) const {
  if (index >= columns_.size() || columns_[index].type() != SqlValue::Type::Integer) {
    return unexpected(column_error(index, "INTEGER"));
  }
  return columns_[index].integer();
}

Result<std::optional<std::int64_t>, LibraryError> SqlRow::optional_integer(
    std::size_t index) const {
  if (index < columns_.size() && columns_[index].is_null()) return std::optional<std::int64_t>();
  KESTROM_TRY_ASSIGN(const std::int64_t value, integer(index));
  return std::optional<std::int64_t>(value);
}

Result<std::string, LibraryError> SqlRow::blob(std::size_t index) const {
  if (index >= columns_.size() || (columns_[index].type() != SqlValue::Type::Blob &&
                                   columns_[index].type() != SqlValue::Type::Text)) {
    return unexpected(column_error(index, "BLOB"));
  }
  return columns_[index].bytes();
}

Result<std::string, LibraryError> SqlRow::blob_only(std::size_t index) const {
  if (index >= columns_.size() || columns_[index].type() != SqlValue::Type::Blob) {
    return unexpected(column_error(index, "BLOB"));
  }
  return columns_[index].bytes();
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      names_(std::move(other.names_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    names_ = std::move(other.names_);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void, LibraryError> Statement::bind(std::span<const SqlValue> params) {
  return bind_with(params, BoundBytes::Copied);
}

Result<void, LibraryError> Statement::bind_with(std::span<const SqlValue> params,
                                                BoundBytes bytes) {
  // Lent bytes are read in place: the store's own runs hold their parameters until the run ends,
  // and end it with run_end(). Copying every text and blob cost the sync thread an allocation and
  // a copy of each, beside the copy each value already holds.
  const auto lifetime = bytes == BoundBytes::Copied ? SQLITE_TRANSIENT : SQLITE_STATIC;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  // A kept statement is prepared again by SQLite after a schema change, so the names of its
  // columns are read again at this run's first row.
  names_.reset();
  const int expected = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<int>(params.size()) != expected) {
    return unexpected(
        internal_error_from_sql(state_texts::parameter_count_mismatch(expected, params.size())));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const SqlValue& value = params[i];
    const int slot = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    switch (value.type()) {
      case SqlValue::Type::Null:
        rc = sqlite3_bind_null(stmt_, slot);
        break;
      case SqlValue::Type::Integer:
        rc = sqlite3_bind_int64(stmt_, slot, value.integer());
        break;
      case SqlValue::Type::Real:
        rc = sqlite3_bind_double(stmt_, slot, value.real());
        break;
      case SqlValue::Type::Text:
        rc = sqlite3_bind_text64(stmt_, slot, value.bytes().data(), value.bytes().size(), lifetime,
                                 SQLITE_UTF8);
        break;
      case SqlValue::Type::Blob:
        rc = sqlite3_bind_blob64(stmt_, slot, value.bytes().data(), value.bytes().size(), lifetime);
        break;
    }
    if (rc != SQLITE_OK) return unexpected(detail::state_error_from_connection(db_));
  }
  return {};
}

Result<bool, LibraryError> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return unexpected(detail::state_error_from_connection(db_));
}

SqlRow Statement::row() const {
  const int count = sqlite3_column_count(stmt_);
  if (names_ == nullptr) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      names->emplace_back(name != nullptr ? name : "");
    }
    names_ = std::move(names);
  }
  std::vector<SqlValue> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        columns.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        columns.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        columns.emplace_back(
            std::string(text == nullptr ? "" : text, static_cast<std::size_t>(size)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        const int size = sqlite3_column_bytes(stmt_, i);
        columns.push_back(SqlValue::blob(
            std::string(bytes == nullptr ? "" : bytes, static_cast<std::size_t>(size))));
        break;
      }
      default:
        columns.emplace_back();
        break;
    }
  }
  return SqlRow(std::move(columns), names_);
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::run_end() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// ---- Transaction ----

namespace {

// SQLite applies "PRAGMA synchronous" while it prepares the statement, so these go through
// sqlite3_exec, prepared anew each time, rather than the kept statements, whose later runs would
// rest on SQLite preparing them again. Neither passes through cached(), which may call them.
constexpr const char* kCommitsUnflushed = "PRAGMA synchronous = NORMAL";
constexpr const char* kCommitsFlushed = "PRAGMA synchronous = FULL";

}  // namespace

Transaction::~Transaction() { rollback(); }

Result<void, LibraryError> Transaction::commit() {
  StateStore* store = store_;
  if (store == nullptr) return unexpected(internal_error_from_sql(state_texts::kNoTransaction));
  auto committed = store->execute("COMMIT");
  if (!committed && store->in_transaction()) {
    (void)store->execute("ROLLBACK");
  }
  // A failure to set it back is the next statement's to retry, not this commit's: it is made.
  flush_restore_after_end();
  store_ = nullptr;
  return committed;
}

void Transaction::rollback() {
  StateStore* store = store_;
  if (store != nullptr && store->in_transaction()) {
    (void)store->execute("ROLLBACK");
  }
  if (store != nullptr) flush_restore_after_end();
  store_ = nullptr;
}

void Transaction::flush_restore_after_end() {
  if (std::exchange(flush_, FlushAtEnd::AsBefore) == FlushAtEnd::RestoredAfter) {
    (void)store_->every_commit_flushed_again();
  }
}

CommitLosableInPowerCut::CommitLosableInPowerCut(StateStore& store) : store_(store) {
  store_.next_commit_ = StateStore::NextCommit::LosableInPowerCut;
}

CommitLosableInPowerCut::~CommitLosableInPowerCut() {
  store_.next_commit_ = StateStore::NextCommit::Flushed;
}

// ---- StateStore ----

namespace {

std::uint64_t next_connection_serial() {
  static std::atomic<std::uint64_t> opened{0};
  return opened.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

StateStore::StateStore(sqlite3* db, platform::RootHandle folder, std::filesystem::path path,
                       const StateStoreOptions& options)
    : db_(db),
      connection_serial_(next_connection_serial()),
      folder_(std::move(folder)),
      path_(std::move(path)),
      clock_(options.clock != nullptr ? options.clock : &contracts::system_clock()),
      random_(options.random != nullptr ? options.random : &contracts::system_random()) {}

void StateStore::close() {
  // The statements first: a connection closed with statements still prepared stays open.
  statements_.reset();
  if (db_ == nullptr) return;
  // The log outlives the connection, and the next open reads all of it to rebuild its index: one
  // grown long is copied into the database and emptied here, so no command start pays for more
  // than about one automatic checkpoint's worth. A failure (a reader still on it) keeps the log,
  // which the next open reads as it is.
  if (log_at_close_ == LogAtClose::EmptiedWhenLong && folder_) {
    auto log = platform::entry_details(*folder_, path_.filename().string() + "-wal");
    if (log && *log && (*log)->size > kLogBytesKeptAtClose) {
      (void)sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

StateStore::StateStore(StateStore&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      connection_serial_(std::exchange(other.connection_serial_, 0)),
      log_at_close_(other.log_at_close_),
      next_commit_(std::exchange(other.next_commit_, NextCommit::Flushed)),
      flush_restore_pending_(std::exchange(other.flush_restore_pending_, false)),
      statements_(std::move(other.statements_)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      clock_(other.clock_),
      random_(other.random_) {}

StateStore& StateStore::operator=(StateStore&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    connection_serial_ = std::exchange(other.connection_serial_, 0);
    log_at_close_ = other.log_at_close_;
    next_commit_ = std::exchange(other.next_commit_, NextCommit::Flushed);
    flush_restore_pending_ = std::exchange(other.flush_restore_pending_, false);
    statements_ = std::move(other.statements_);
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    clock_ = other.clock_;
    random_ = other.random_;
  }
  return *this;
}

StateStore::~StateStore() { close(); }

Result<Statement, LibraryError> StateStore::prepare(std::string_view sql) {
  if (flush_restore_pending_ && !in_transaction()) KESTROM_TRY(every_commit_flushed_again());
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return unexpected(detail::state_error_from_connection(db_));
  }
  if (stmt == nullptr) return unexpected(internal_error_from_sql(state_texts::kStatementEmpty));
  Statement statement(db_, stmt);
  // One statement per call: a second one after the first would silently be dropped otherwise.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const int more = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, nullptr);
    const bool another = more != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (another) {
      return unexpected(internal_error_from_sql(state_texts::kStatementsMany));
    }
  }
  return statement;
}

Result<void, LibraryError> StateStore::execute(std::string_view sql) {
  return execute(sql, std::span<const SqlValue>());
}

Result<void, LibraryError> StateStore::execute(std::string_view sql,
                                               std::initializer_list<SqlValue> params) {
  return execute(sql, std::span<const SqlValue>(params.begin(), params.size()));
}

Result<Statement*, LibraryError> StateStore::cached(std::string_view sql) {
  // Inside a transaction the level cannot change; its end sets it back or leaves this pending.
  if (flush_restore_pending_ && !in_transaction()) KESTROM_TRY(every_commit_flushed_again());
  if (statements_ == nullptr) statements_ = std::make_unique<detail::StatementCache>();
  auto& held = statements_->by_text;
  if (auto found = held.find(sql); found != held.end()) return &found->second;
  auto statement = prepare(sql);
  if (!statement) return unexpected(std::move(statement).error());
  if (held.size() >= detail::StatementCache::kMostHeld) held.clear();
  return &held.emplace(std::string(sql), std::move(*statement)).first->second;
}

Result<void, LibraryError> StateStore::execute(std::string_view sql,
                                               std::span<const SqlValue> params) {
  auto prepared = cached(sql);
  if (!prepared) return unexpected(std::move(prepared).error());
  const StatementRun statement(**prepared);
  if (auto bound = statement->bind_with(params, Statement::BoundBytes::LentUntilRunEnds); !bound)
    return bound;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return unexpected(std::move(stepped).error());
    if (!*stepped) return {};
  }
}

Result<std::optional<SqlRow>, LibraryError> StateStore::query_row(std::string_view sql) {
  return query_row(sql, std::span<const SqlValue>());
}

Result<std::optional<SqlRow>, LibraryError> StateStore::query_row(
    std::string_view sql, std::initializer_list<SqlValue> params) {
  return query_row(sql, std::span<const SqlValue>(params.begin(), params.size()));
}

Result<std::optional<SqlRow>, LibraryError> StateStore::query_row(
    std::string_view sql, std::span<const SqlValue> params) {
  auto prepared = cached(sql);
  if (!prepared) return unexpected(std::move(prepared).error());
  const StatementRun statement(**prepared);
  if (auto bound = statement->bind_with(params, Statement::BoundBytes::LentUntilRunEnds); !bound)
    return unexpected(std::move(bound).error());
  auto stepped = statement->step();
  if (!stepped) return unexpected(std::move(stepped).error());
  if (!*stepped) return std::optional<SqlRow>();
  return std::optional<SqlRow>(statement->row());
}

Result<std::vector<SqlRow>, LibraryError> StateStore::query_rows(std::string_view sql) {
  return query_rows(sql, std::span<const SqlValue>());
}

Result<std::vector<SqlRow>, LibraryError> StateStore::query_rows(
    std::string_view sql, std::initializer_list<SqlValue> params) {
  return query_rows(sql, std::span<const SqlValue>(params.begin(), params.size()));
}

Result<std::vector<SqlRow>, LibraryError> StateStore::query_rows(std::string_view sql,
                                                                 std::span<const SqlValue> params) {
  auto prepared = cached(sql);
  if (!prepared) return unexpected(std::move(prepared).error());
  const StatementRun statement(**prepared);
  if (auto bound = statement->bind_with(params, Statement::BoundBytes::LentUntilRunEnds); !bound)
    return unexpected(std::move(bound).error());
  std::vector<SqlRow> rows;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return unexpected(std::move(stepped).error());
    if (!*stepped) return rows;
    rows.push_back(statement->row());
  }
}

Result<void, LibraryError> StateStore::execute_script(std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec wants a terminated string
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string reason = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    if (auto refused = detail::state_storage_refusal(db_)) return unexpected(std::move(*refused));
    return unexpected(internal_error_from_sql(reason));
  }
  return {};
}

Result<Transaction, LibraryError> StateStore::begin(TransactionMode mode) {
  // The scope's one transaction is this one, whether it begins or not.
  const bool losable =
      std::exchange(next_commit_, NextCommit::Flushed) == NextCommit::LosableInPowerCut &&
      !in_transaction() && !flush_restore_pending_;
  // A level that cannot be lowered leaves the commit flushed, as any other.
  const auto flush = losable && execute_script(kCommitsUnflushed)
                         ? Transaction::FlushAtEnd::RestoredAfter
                         : Transaction::FlushAtEnd::AsBefore;
  auto begun = execute(mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) {
    if (flush == Transaction::FlushAtEnd::RestoredAfter) (void)every_commit_flushed_again();
    return unexpected(std::move(begun).error());
  }
  return Transaction(this, flush);
}

Result<void, LibraryError> StateStore::every_commit_flushed_again() {
  flush_restore_pending_ = true;
  KESTROM_TRY(execute_script(kCommitsFlushed));
  flush_restore_pending_ = false;
  return {};
}

bool StateStore::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::int64_t StateStore::changes() const { return sqlite3_changes64(db_); }

void StateStore::cache_release() {
  if (db_ != nullptr) (void)sqlite3_db_release_memory(db_);
}

Result<StateWriteMark, LibraryError> StateStore::write_mark() {
  KESTROM_TRY_ASSIGN(auto row, query_row("PRAGMA data_version"));
  if (!row) {
    return unexpected(LibraryError::internal(std::string(state_texts::kDataVersionUnreadable)));
  }
  KESTROM_TRY_ASSIGN(const std::int64_t data_version, row->integer(0));
  return StateWriteMark{connection_serial_, data_version, sqlite3_total_changes64(db_)};
}

Result<std::optional<StateWriteMark>, LibraryError> StateStore::committed_write_mark() {
  if (in_transaction()) return std::optional<StateWriteMark>();
  KESTROM_TRY_ASSIGN(StateWriteMark mark, write_mark());
  return std::optional<StateWriteMark>(mark);
}

std::optional<StateWriteMark> StateStore::write_mark_unchanged_here_since(
    const StateWriteMark& read) const {
  if (db_ == nullptr || in_transaction() || read.connection != connection_serial_ ||
      read.rows_changed != sqlite3_total_changes64(db_)) {
    return std::nullopt;
  }
  return read;
}

std::int64_t StateStore::now_seconds() const {
  const std::int64_t now = clock_->now_seconds();
  return now < 0 ? 0 : now;
}

}  // namespace kestrom::core
