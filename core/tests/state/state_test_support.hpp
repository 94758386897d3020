// Helpers of the state tests: temporary folders, a raw SQLite handle for building fixtures, and
// opens killed at random moments.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kestrom/core/state.hpp"

namespace kestrom::core::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrom-state-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // Make every folder writable again so a test that narrowed permissions still cleans up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A plain SQLite connection that knows nothing of the engine: fixtures are written through it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file, bool read_only = false) {
    const int flags =
        read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    }
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << "SQL failed: " << (message ? message : "?") << "\n" << sql;
    }
    sqlite3_free(message);
  }

  // Every row of a query, each column as text ("NULL" for a null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> result;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
      return result;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        row.push_back(text == nullptr ? "NULL" : text);
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return result;
  }

  std::string one(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty() || all[0].empty()) return "<none>";
    return all[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

inline int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// A child process that opens the engine's state folder, reports whether it got the lease, and
// lets go when release() closes its pipe (or the holder is destroyed).
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::filesystem::path& dir) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto state = engine_state_open(dir);
      const char verdict = state ? 'y' : 'n';
      (void)!::write(ready[1], &verdict, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char verdict = 0;
    (void)!::read(ready[0], &verdict, 1);
    ::close(ready[0]);
    held_ = verdict == 'y';
  }
  ~LeaseHolder() { release(); }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  bool held() const { return held_; }
  // For a process forked after this one: it must not keep the holder's release pipe open.
  void forget_in_child() { ::close(release_); }
  void release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// The kill tests of opening a store: one open of a copy of `seed` in `dir`, not killed, gives the
// span the kills are spread over.
inline std::chrono::microseconds store_open_span(const std::filesystem::path& seed,
                                                 const std::filesystem::path& dir) {
  const auto started = std::chrono::steady_clock::now();
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(seed, dir / "state.sqlite3");
  EXPECT_TRUE(state_store_open(dir / "state.sqlite3"));
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               started);
}

// A copy of `seed` in `dir` opened by a child that is killed at a random moment of `span`.
inline void store_open_killed_at_random(const std::filesystem::path& seed,
                                        const std::filesystem::path& dir,
                                        std::chrono::microseconds span, std::mt19937& rng) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(seed, dir / "state.sqlite3");
  const pid_t child = ::fork();
  if (child == 0) {
    (void)state_store_open(dir / "state.sqlite3");
    ::_exit(0);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % (span.count() + 1)));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace kestrom::core::testing
