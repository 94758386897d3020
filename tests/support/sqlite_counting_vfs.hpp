// What SQLite asks of its files, counted by a VFS that wraps the system's and is made the default
// before the first database opens (the state store's own VFS copies the default one when it is
// first needed, so its files are counted too): the flushes (each xSync of a database, its log or
// a folder), the bytes written to database files and to write-ahead logs, and, for a caller that
// asks, each log frame's header as it is written. Install it from a namespace-scope initializer
// of the test or benchmark file, which runs before any database opens.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>

namespace kestrom::test_support {

namespace sqlite_counting_detail {

inline std::atomic<std::uint64_t> flushes{0};
inline std::atomic<std::uint64_t> database_bytes{0};
inline std::atomic<std::uint64_t> wal_bytes{0};
// Called with each 24-byte log frame header written, when set (before the VFS is installed).
inline void (*wal_frame_header_seen)(const unsigned char* header) = nullptr;
inline sqlite3_vfs* base_vfs = nullptr;
inline sqlite3_vfs counting_vfs;

// The system's file follows this header in the same allocation.
struct CountedFile {
  sqlite3_file file;
  std::atomic<std::uint64_t>* written;  // null for files whose bytes are not counted
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

inline sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<CountedFile*>(f)->real(); }
inline const sqlite3_io_methods* methods(sqlite3_file* f) { return real(f)->pMethods; }

inline int close_file(sqlite3_file* f) { return methods(f)->xClose(real(f)); }
inline int read_file(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  return methods(f)->xRead(real(f), out, amount, offset);
}
inline int write_file(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
  std::atomic<std::uint64_t>* written = reinterpret_cast<CountedFile*>(f)->written;
  if (written != nullptr) *written += static_cast<std::uint64_t>(amount);
  if (written == &wal_bytes && amount == 24 && wal_frame_header_seen != nullptr) {
    wal_frame_header_seen(static_cast<const unsigned char*>(in));
  }
  return methods(f)->xWrite(real(f), in, amount, offset);
}
inline int truncate_file(sqlite3_file* f, sqlite3_int64 size) {
  return methods(f)->xTruncate(real(f), size);
}
inline int sync_file(sqlite3_file* f, int flags) {
  ++flushes;
  return methods(f)->xSync(real(f), flags);
}
inline int size_of_file(sqlite3_file* f, sqlite3_int64* size) {
  return methods(f)->xFileSize(real(f), size);
}
inline int lock_file(sqlite3_file* f, int level) { return methods(f)->xLock(real(f), level); }
inline int unlock_file(sqlite3_file* f, int level) { return methods(f)->xUnlock(real(f), level); }
inline int check_reserved(sqlite3_file* f, int* out) {
  return methods(f)->xCheckReservedLock(real(f), out);
}
inline int file_control(sqlite3_file* f, int op, void* arg) {
  return methods(f)->xFileControl(real(f), op, arg);
}
inline int sector_size(sqlite3_file* f) { return methods(f)->xSectorSize(real(f)); }
inline int device_characteristics(sqlite3_file* f) {
  return methods(f)->xDeviceCharacteristics(real(f));
}
inline int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return methods(f)->xShmMap(real(f), region, size, extend, out);
}
inline int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return methods(f)->xShmLock(real(f), offset, n, flags);
}
inline void shm_barrier(sqlite3_file* f) { methods(f)->xShmBarrier(real(f)); }
inline int shm_unmap(sqlite3_file* f, int remove) { return methods(f)->xShmUnmap(real(f), remove); }
inline int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return methods(f)->xFetch(real(f), offset, amount, out);
}
inline int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return methods(f)->xUnfetch(real(f), offset, page);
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
  CountedFile* mine = reinterpret_cast<CountedFile*>(file);
  mine->written = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? &database_bytes
                  : (flags & SQLITE_OPEN_WAL) != 0   ? &wal_bytes
                                                     : nullptr;
  const int rc = base_vfs->xOpen(base_vfs, name, mine->real(), flags, out_flags);
  // Only a file the system's VFS opened has methods for it to close.
  file->pMethods = mine->real()->pMethods != nullptr ? &counted_methods : nullptr;
  return rc;
}

}  // namespace sqlite_counting_detail

// Installs the counting VFS as the default; true once it is.
inline bool sqlite_counting_vfs_install() {
  namespace d = sqlite_counting_detail;
  if (d::base_vfs != nullptr) return true;
  d::base_vfs = sqlite3_vfs_find(nullptr);
  if (d::base_vfs == nullptr || d::base_vfs->iVersion < 3) return false;
  d::counting_vfs = *d::base_vfs;
  d::counting_vfs.pNext = nullptr;
  d::counting_vfs.zName = "kestrom-test-counting";
  d::counting_vfs.szOsFile = static_cast<int>(sizeof(d::CountedFile)) + d::base_vfs->szOsFile;
  d::counting_vfs.xOpen = d::open_file;
  return sqlite3_vfs_register(&d::counting_vfs, 1) == SQLITE_OK;
}

// The flushes asked of any file so far.
inline std::uint64_t sqlite_flushes_so_far() { return sqlite_counting_detail::flushes.load(); }

// The bytes written so far to database files and to write-ahead logs.
struct SqliteWrites {
  std::uint64_t database = 0;
  std::uint64_t wal = 0;
};
inline SqliteWrites sqlite_writes_so_far() {
  return {sqlite_counting_detail::database_bytes.load(), sqlite_counting_detail::wal_bytes.load()};
}

}  // namespace kestrom::test_support
