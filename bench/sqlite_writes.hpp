// The bytes SQLite writes to database files and to write-ahead logs, counted by a VFS that wraps
// the system's and is made the default before any database opens (the state store's own VFS
// copies the default one when it is first needed, so it counts too); and where the log's bytes
// went, by the table or index each page belongs to.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestrom::bench {

struct SqliteWrites {
  std::uint64_t database = 0;
  std::uint64_t wal = 0;
};

namespace sqlite_writes_detail {

inline std::atomic<std::uint64_t> database_bytes{0};
inline std::atomic<std::uint64_t> wal_bytes{0};
inline sqlite3_vfs* base_vfs = nullptr;
inline sqlite3_vfs counting_vfs;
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

struct CountedFile {
  sqlite3_file file;
  std::atomic<std::uint64_t>* counter;  // null for files not counted
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline CountedFile* counted(sqlite3_file* file) { return reinterpret_cast<CountedFile*>(file); }

inline int close_file(sqlite3_file* f) {
  return counted(f)->real()->pMethods->xClose(counted(f)->real());
}
inline int read_file(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  return counted(f)->real()->pMethods->xRead(counted(f)->real(), out, amount, offset);
}
inline int write_file(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
  if (counted(f)->counter != nullptr) *counted(f)->counter += static_cast<std::uint64_t>(amount);
  if (counted(f)->counter == &wal_bytes && amount == 24) {
    const auto* header = static_cast<const unsigned char*>(in);
    const std::lock_guard lock(frames_mutex);
    ++frames_by_page[big_endian_word(header)];
    if (big_endian_word(header + 4) != 0) ++commit_frames;
  }
  return counted(f)->real()->pMethods->xWrite(counted(f)->real(), in, amount, offset);
}
inline int truncate_file(sqlite3_file* f, sqlite3_int64 size) {
  return counted(f)->real()->pMethods->xTruncate(counted(f)->real(), size);
}
inline int sync_file(sqlite3_file* f, int flags) {
  return counted(f)->real()->pMethods->xSync(counted(f)->real(), flags);
}
inline int size_of_file(sqlite3_file* f, sqlite3_int64* size) {
  return counted(f)->real()->pMethods->xFileSize(counted(f)->real(), size);
}
inline int lock_file(sqlite3_file* f, int level) {
  return counted(f)->real()->pMethods->xLock(counted(f)->real(), level);
}
inline int unlock_file(sqlite3_file* f, int level) {
  return counted(f)->real()->pMethods->xUnlock(counted(f)->real(), level);
}
inline int check_reserved(sqlite3_file* f, int* out) {
  return counted(f)->real()->pMethods->xCheckReservedLock(counted(f)->real(), out);
}
inline int file_control(sqlite3_file* f, int op, void* arg) {
  return counted(f)->real()->pMethods->xFileControl(counted(f)->real(), op, arg);
}
inline int sector_size(sqlite3_file* f) {
  return counted(f)->real()->pMethods->xSectorSize(counted(f)->real());
}
inline int device_characteristics(sqlite3_file* f) {
  return counted(f)->real()->pMethods->xDeviceCharacteristics(counted(f)->real());
}
inline int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return counted(f)->real()->pMethods->xShmMap(counted(f)->real(), region, size, extend, out);
}
inline int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return counted(f)->real()->pMethods->xShmLock(counted(f)->real(), offset, n, flags);
}
inline void shm_barrier(sqlite3_file* f) {
  counted(f)->real()->pMethods->xShmBarrier(counted(f)->real());
}
inline int shm_unmap(sqlite3_file* f, int remove) {
  return counted(f)->real()->pMethods->xShmUnmap(counted(f)->real(), remove);
}
inline int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return counted(f)->real()->pMethods->xFetch(counted(f)->real(), offset, amount, out);
}
inline int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return counted(f)->real()->pMethods->xUnfetch(counted(f)->real(), offset, page);
}

inline const sqlite3_io_methods counted_methods = {3,
                                                   close_file,
                                                   read_file,
                                                   write_file,
                                                   truncate_file,
                                                   sync_file,
                                                   size_of_file,
                                                   lock_file,
                                                   unlock_file,
                                                   check_reserved,
                                                   file_control,
                                                   sector_size,
                                                   device_characteristics,
                                                   shm_map,
                                                   shm_lock,
                                                   shm_barrier,
                                                   shm_unmap,
                                                   fetch,
                                                   unfetch};

inline int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
                     int* out_flags) {
  CountedFile* mine = counted(file);
  mine->counter = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? &database_bytes
                  : (flags & SQLITE_OPEN_WAL) != 0   ? &wal_bytes
                                                     : nullptr;
  const int rc = base_vfs->xOpen(base_vfs, name, mine->real(), flags, out_flags);
  // Only a file the system's VFS opened has methods for it to close.
  file->pMethods = mine->real()->pMethods != nullptr ? &counted_methods : nullptr;
  return rc;
}

}  // namespace sqlite_writes_detail

// Installs the counting VFS as the default; call before the first database opens.
inline bool sqlite_writes_count() {
  namespace d = sqlite_writes_detail;
  if (d::base_vfs != nullptr) return true;
  d::base_vfs = sqlite3_vfs_find(nullptr);
  if (d::base_vfs == nullptr || d::base_vfs->iVersion < 3) return false;
  d::counting_vfs = *d::base_vfs;
  d::counting_vfs.pNext = nullptr;
  d::counting_vfs.zName = "kestrom-bench-counting";
  d::counting_vfs.szOsFile = static_cast<int>(sizeof(d::CountedFile)) + d::base_vfs->szOsFile;
  d::counting_vfs.xOpen = d::open_file;
  return sqlite3_vfs_register(&d::counting_vfs, 1) == SQLITE_OK;
}

inline SqliteWrites sqlite_writes_so_far() {
  return {sqlite_writes_detail::database_bytes.load(), sqlite_writes_detail::wal_bytes.load()};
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
