// The bytes SQLite writes to database files and to write-ahead logs, counted by the tests'
// counting VFS (made the default before any database opens); and where the log's bytes went, by
// the table or index each page belongs to.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "sqlite_counting_vfs.hpp"

namespace kestrom::bench {

using test_support::sqlite_writes_so_far;
using test_support::SqliteWrites;

namespace sqlite_writes_detail {

// The log's frames by the page each carries, and its commit frames. A frame is written as its
// 24-byte header (the page number, then the database's size in pages on a commit frame, both
// big-endian) and then the page.
inline std::mutex frames_mutex;
inline std::unordered_map<std::uint32_t, std::uint64_t> frames_by_page;
inline std::uint64_t commit_frames = 0;
inline std::uint32_t big_endian_word(const unsigned char* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

inline void frame_header_count(const unsigned char* header) {
  const std::lock_guard lock(frames_mutex);
  ++frames_by_page[big_endian_word(header)];
  if (big_endian_word(header + 4) != 0) ++commit_frames;
}

}  // namespace sqlite_writes_detail

// Installs the counting VFS, with the log's frames counted by page; call before the first
// database opens.
inline bool sqlite_writes_count() {
  test_support::sqlite_counting_detail::wal_frame_header_seen =
      sqlite_writes_detail::frame_header_count;
  return test_support::sqlite_counting_vfs_install();
}

// The log's bytes (frame headers included) since the last call, by the table or index that holds
// each page when this is called ("(free)" for a page no longer used), and its commits; the
// counts then start again.
struct WalBreakdown {
  std::map<std::string, std::uint64_t> bytes_by_table;
  std::uint64_t commits = 0;
};

inline WalBreakdown wal_breakdown_take(const std::string& database_path) {
  namespace d = sqlite_writes_detail;
  std::unordered_map<std::uint32_t, std::uint64_t> frames;
  WalBreakdown out;
  {
    const std::lock_guard lock(d::frames_mutex);
    frames.swap(d::frames_by_page);
    out.commits = std::exchange(d::commit_frames, 0);
  }
  std::unordered_map<std::uint32_t, std::string> owner;
  std::uint64_t page_size = 4096;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* pages = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT pageno, name FROM dbstat", -1, &pages, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(pages) == SQLITE_ROW) {
        owner[static_cast<std::uint32_t>(sqlite3_column_int64(pages, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(pages, 1));
      }
    }
    sqlite3_finalize(pages);
    sqlite3_stmt* size = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &size, nullptr) == SQLITE_OK &&
        sqlite3_step(size) == SQLITE_ROW) {
      page_size = static_cast<std::uint64_t>(sqlite3_column_int64(size, 0));
    }
    sqlite3_finalize(size);
  }
  sqlite3_close(db);
  for (const auto& [page, count] : frames) {
    const auto found = owner.find(page);
    out.bytes_by_table[found == owner.end() ? "(free)" : found->second] += count * (page_size + 24);
  }
  return out;
}

}  // namespace kestrom::bench
