#pragma once
// An SQLite VFS over the process's default one that writes each transaction's WAL frames with
// one system call. SQLite writes a frame as two writes (its 24-byte header, then the page), so a
// small transaction of seven pages costs fourteen writes, each also dirtying the file's inode.
// Here a WAL file keeps the frames of a transaction in memory until the page of its commit
// frame arrives and writes them together; any other call on the file writes what is held first.
// The bytes that reach the file, their order and every other operation are those of the
// default VFS: only the number of writes changes.
#include <cstddef>

struct sqlite3_vfs;

namespace tolvane {

// The VFS's name for `sqlite3_open_v2`, registered (not as the default) on the first call;
// null when it cannot be registered, and the caller then opens with the default VFS.
const char* wal_batching_vfs_name();

// Registers such a VFS named `name` over `below` (not as the default); false when SQLite
// refuses it. `name` must live as long as the process (tests put it over a VFS of their own).
bool register_wal_batching_vfs(const char* name, sqlite3_vfs* below);

// At most this many bytes are held for one WAL file (29 frames of 4 KiB): a larger
// transaction's frames go out in parts. The unix VFS writes less than 128 KiB in one call.
inline constexpr std::size_t kWalBatchMaxBytes = std::size_t{120} << 10;

}  // namespace tolvane
