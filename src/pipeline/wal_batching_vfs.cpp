#include "pipeline/wal_batching_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace tolvane {
namespace {

constexpr int kWalHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;

// What the held bytes end with: it decides whether the next write joins them.
enum class HeldTail { nothing, wal_header, frame_header, commit_frame_header, frame_page };

// The tail after `bytes` written at `offset` onto held bytes ending in `tail`; `nothing` when
// everything, this write included, is to be written now. A WAL file is written as its 32-byte
// header at 0, then frames of a 24-byte header and a page; a frame header whose second word
// (the database size after the commit) is not zero is a transaction's last.
HeldTail tail_after(HeldTail tail, const unsigned char* bytes, int amount, sqlite3_int64 offset) {
  if (tail == HeldTail::nothing && amount == kWalHeaderBytes && offset == 0) {
    return HeldTail::wal_header;
  }
  if (amount == kFrameHeaderBytes &&
      (tail == HeldTail::nothing || tail == HeldTail::wal_header || tail == HeldTail::frame_page)) {
    const bool commits = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    if (!commits) return HeldTail::frame_header;
    // A commit frame's header is held only behind the frames it closes, where its page comes
    // next. Alone it may be a checksum rewritten after the commit frame (a transaction that
    // wrote a page twice), with no write after it: it must be in the file before the commit is
    // published, or a crash would lose the transaction.
    return tail == HeldTail::nothing ? HeldTail::nothing : HeldTail::commit_frame_header;
  }
  if (tail == HeldTail::frame_header) return HeldTail::frame_page;
  return HeldTail::nothing;
}

// Lives in the file object SQLite allocates (`szOsFile`), the default VFS's file right after.
// A connection uses its files from one thread at a time; the links between a database file and
// its WAL file change under `links_mutex()`.
struct BatchingFile {
  sqlite3_file base;  // first, so that SQLite's pointer is this object's
  sqlite3_file* below = nullptr;
  const char* name = nullptr;  // as SQLite opened it: a WAL file finds its database by it
  // A WAL file holds bytes only while it is linked to its database's file: the database's
  // calls (the end of a write transaction among them) write them first.
  BatchingFile* wal = nullptr;       // database file: its open WAL file
  BatchingFile* database = nullptr;  // WAL file: its database's file
  std::vector<unsigned char> held;
  sqlite3_int64 held_offset = 0;
  HeldTail tail = HeldTail::nothing;
};

std::mutex& links_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The open main database files, found by the name pointer SQLite gave them.
std::vector<BatchingFile*>& open_databases() {
  static std::vector<BatchingFile*> files;
  return files;
}

constexpr std::size_t kBelowOffset =
    (sizeof(BatchingFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

BatchingFile& as_batching(sqlite3_file* file) { return *reinterpret_cast<BatchingFile*>(file); }

const sqlite3_io_methods& below_methods(BatchingFile& f) { return *f.below->pMethods; }

// Writes what is held, if anything; SQLite sees a failure as the write's own.
int write_held(BatchingFile& f) {
  if (f.held.empty()) return SQLITE_OK;
  const int rc = below_methods(f).xWrite(f.below, f.held.data(), static_cast<int>(f.held.size()),
                                         f.held_offset);
  f.held.clear();
  f.tail = HeldTail::nothing;
  return rc;
}

// Writes what the file holds, or for a database file what its WAL holds, so that every call
// sees the files as the default VFS would have left them. Before a write transaction ends
// (its WAL lock released through the database file) nothing stays held, so no other writer
// can write where held bytes would land later.
int write_held_before_call(BatchingFile& f) {
  if (f.wal != nullptr) return write_held(*f.wal);
  return write_held(f);
}

int batching_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  BatchingFile& f = as_batching(file);
  if (f.database == nullptr) {
    if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
    return below_methods(f).xWrite(f.below, data, amount, offset);
  }
  const auto held_end = f.held_offset + static_cast<sqlite3_int64>(f.held.size());
  if (!f.held.empty() &&
      (offset != held_end || f.held.size() + static_cast<std::size_t>(amount) > kWalBatchMaxBytes)) {
    if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  const HeldTail next = tail_after(f.tail, bytes, amount, offset);
  if (next == HeldTail::nothing && f.held.empty()) {
    return below_methods(f).xWrite(f.below, data, amount, offset);
  }
  if (f.held.empty()) f.held_offset = offset;
  f.held.insert(f.held.end(), bytes, bytes + amount);
  f.tail = next;
  if (next == HeldTail::nothing) return write_held(f);
  return SQLITE_OK;
}

// Every other call on a file writes what is held first, so that reads, sizes, syncs, locks and
// truncation see the file as the default VFS would have left it.
int batching_close(sqlite3_file* file) {
  BatchingFile& f = as_batching(file);
  const int held_rc = write_held_before_call(f);
  const int rc = below_methods(f).xClose(f.below);
  {
    std::lock_guard lock(links_mutex());
    if (f.database != nullptr) f.database->wal = nullptr;
    if (f.wal != nullptr) f.wal->database = nullptr;
    std::erase(open_databases(), &f);
  }
  f.~BatchingFile();
  return held_rc != SQLITE_OK ? held_rc : rc;
}

int batching_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  BatchingFile& f = as_batching(file);
  if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  return below_methods(f).xRead(f.below, out, amount, offset);
}

int batching_truncate(sqlite3_file* file, sqlite3_int64 size) {
  BatchingFile& f = as_batching(file);
  if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  return below_methods(f).xTruncate(f.below, size);
}

int batching_sync(sqlite3_file* file, int flags) {
  BatchingFile& f = as_batching(file);
  if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  return below_methods(f).xSync(f.below, flags);
}

int batching_file_size(sqlite3_file* file, sqlite3_int64* size) {
  BatchingFile& f = as_batching(file);
  if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  return below_methods(f).xFileSize(f.below, size);
}

int batching_lock(sqlite3_file* file, int level) {
  BatchingFile& f = as_batching(file);
  if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  return below_methods(f).xLock(f.below, level);
}

int batching_unlock(sqlite3_file* file, int level) {
  BatchingFile& f = as_batching(file);
  if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  return below_methods(f).xUnlock(f.below, level);
}

int batching_check_reserved_lock(sqlite3_file* file, int* out) {
  BatchingFile& f = as_batching(file);
  return below_methods(f).xCheckReservedLock(f.below, out);
}

int batching_file_control(sqlite3_file* file, int op, void* arg) {
  BatchingFile& f = as_batching(file);
  if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  return below_methods(f).xFileControl(f.below, op, arg);
}

int batching_sector_size(sqlite3_file* file) {
  BatchingFile& f = as_batching(file);
  return below_methods(f).xSectorSize(f.below);
}

int batching_device_characteristics(sqlite3_file* file) {
  BatchingFile& f = as_batching(file);
  return below_methods(f).xDeviceCharacteristics(f.below);
}

// Shared memory and memory-mapped pages belong to the database file. Its WAL locks are taken
// and released through it: what its WAL holds is written first.
int batching_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  BatchingFile& f = as_batching(file);
  return below_methods(f).xShmMap(f.below, page, size, extend, out);
}

int batching_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  BatchingFile& f = as_batching(file);
  if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  return below_methods(f).xShmLock(f.below, offset, n, flags);
}

void batching_shm_barrier(sqlite3_file* file) {
  BatchingFile& f = as_batching(file);
  below_methods(f).xShmBarrier(f.below);
}

int batching_shm_unmap(sqlite3_file* file, int delete_flag) {
  BatchingFile& f = as_batching(file);
  return below_methods(f).xShmUnmap(f.below, delete_flag);
}

int batching_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  BatchingFile& f = as_batching(file);
  if (const int rc = write_held_before_call(f); rc != SQLITE_OK) return rc;
  return below_methods(f).xFetch(f.below, offset, amount, out);
}

int batching_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  BatchingFile& f = as_batching(file);
  return below_methods(f).xUnfetch(f.below, offset, page);
}

constexpr sqlite3_io_methods kBatchingMethods = {
    3,
    batching_close,
    batching_read,
    batching_write,
    batching_truncate,
    batching_sync,
    batching_file_size,
    batching_lock,
    batching_unlock,
    batching_check_reserved_lock,
    batching_file_control,
    batching_sector_size,
    batching_device_characteristics,
    batching_shm_map,
    batching_shm_lock,
    batching_shm_barrier,
    batching_shm_unmap,
    batching_fetch,
    batching_unfetch,
};

// A registered VFS: the default VFS's entries, but for opening, over `below`.
struct BatchingVfs {
  sqlite3_vfs vfs;  // first, so that SQLite's pointer is this object's
  sqlite3_vfs* below;
};

int batching_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* out_flags) {
  sqlite3_vfs* below_vfs = reinterpret_cast<BatchingVfs*>(vfs)->below;
  auto* f = new (file) BatchingFile{};
  f->below = reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kBelowOffset);
  f->name = name;
  const int rc = below_vfs->xOpen(below_vfs, name, f->below, flags, out_flags);
  // The methods below must have the shared-memory and fetch entries this object forwards.
  if (f->below->pMethods == nullptr || f->below->pMethods->iVersion < 3) {
    if (f->below->pMethods != nullptr) f->below->pMethods->xClose(f->below);
    f->~BatchingFile();
    file->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  // Set even when the open failed: SQLite then closes the file through it.
  file->pMethods = &kBatchingMethods;
  if (rc != SQLITE_OK || name == nullptr) return rc;
  std::lock_guard lock(links_mutex());
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    open_databases().push_back(f);
  } else if ((flags & SQLITE_OPEN_WAL) != 0) {
    // SQLite hands a WAL file a name from the same block as its database's name.
    const char* database_name = sqlite3_filename_database(name);
    for (BatchingFile* database : open_databases()) {
      if (database->name == database_name && database->wal == nullptr) {
        database->wal = f;
        f->database = database;
        break;
      }
    }
  }
  return rc;
}

}  // namespace

bool register_wal_batching_vfs(const char* name, sqlite3_vfs* below) {
  if (below == nullptr) return false;
  // Lives as long as the process: a registered VFS may be used until then. Its entries other
  // than opening are those of the VFS below, called with this copy, which carries the same
  // settings and data pointer.
  auto* batching = new BatchingVfs{*below, below};
  batching->vfs.zName = name;
  batching->vfs.pNext = nullptr;
  batching->vfs.szOsFile = static_cast<int>(kBelowOffset) + below->szOsFile;
  batching->vfs.xOpen = batching_open;
  if (sqlite3_vfs_register(&batching->vfs, 0) != SQLITE_OK) {
    delete batching;
    return false;
  }
  return true;
}

const char* wal_batching_vfs_name() {
  static constexpr const char* kName = "tolvane-wal-batching";
  static const bool registered = register_wal_batching_vfs(kName, sqlite3_vfs_find(nullptr));
  return registered ? kName : nullptr;
}

}  // namespace tolvane
