// The WAL-batching VFS over real database files: the database it leaves is byte for byte the
// one the default VFS leaves, a transaction's frames go out in one write and another
// connection sees each commit at once, and a process that ends in the middle of a transaction
// leaves every committed one readable from its WAL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pipeline/state_test_support.hpp"
#include "pipeline/wal_batching_vfs.hpp"

namespace tolvane {
namespace {

using state_test::TempDir;

class Connection {
 public:
  Connection(const std::filesystem::path& file, const char* vfs) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of `sql`; the first error's text, or "" when all succeeded.
  std::string exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
    std::string text = error ? error : "error";
    sqlite3_free(error);
    return text;
  }
  std::string text(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    std::string value = "(none)";
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      value = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Write system calls of this process so far.
long long writes_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

constexpr const char* kSetUp =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS t_v ON t(v);";

// `n` rows of 500 characters from `first` on, in one statement.
std::string insert_rows(int first, int n) {
  return "WITH RECURSIVE c(x) AS (SELECT " + std::to_string(first) +
         " UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(first + n - 1) +
         ") INSERT INTO t (v) SELECT printf('%0500d', x) FROM c;";
}

std::string small_transactions(int first, int count, int rows = 20) {
  std::string sql;
  for (int i = 0; i < count; ++i) sql += "BEGIN;" + insert_rows(first + i * rows, rows) + "COMMIT;";
  return sql;
}

TEST(WalBatchingVfs, LeavesTheDatabaseTheDefaultVfsLeaves) {
  struct Case {
    const char* name;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"small transactions", small_transactions(0, 40)},
      // A two-page cache spills frames into the WAL before the commit and reads them back.
      {"spilled before the commit",
       "PRAGMA cache_size=2; BEGIN;" + insert_rows(0, 2000) + "UPDATE t SET v = v || 'x';COMMIT;"},
      {"rolled back after a spill",
       "PRAGMA cache_size=2; BEGIN;" + insert_rows(0, 2000) + "ROLLBACK;" +
           small_transactions(5000, 3)},
      // Many times what is held at most: the frames go out in parts.
      {"larger than what is held", "BEGIN;" + insert_rows(0, 4000) + "COMMIT;"},
      // After a checkpoint the WAL starts over with a new header.
      {"checkpoints and restarts",
       small_transactions(0, 5) + "PRAGMA wal_checkpoint(TRUNCATE);" + small_transactions(100, 5) +
           "PRAGMA wal_checkpoint(RESTART);" + small_transactions(200, 5) + "DELETE FROM t WHERE id % 3 = 0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto batched_file = dir.path() / "batched.db";
    const auto plain_file = dir.path() / "plain.db";
    {
      Connection batched(batched_file, wal_batching_vfs_name());
      Connection plain(plain_file, nullptr);
      ASSERT_EQ(batched.exec(kSetUp + c.script), "");
      ASSERT_EQ(plain.exec(kSetUp + c.script), "");
      EXPECT_EQ(batched.text("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(batched.text("SELECT count(*) || '/' || sum(length(v)) FROM t"),
                plain.text("SELECT count(*) || '/' || sum(length(v)) FROM t"));
    }
    // Closing checkpoints every frame into the database file and removes the WAL.
    const std::string batched_bytes = file_bytes(batched_file);
    EXPECT_GT(batched_bytes.size(), 4096u);
    EXPECT_TRUE(batched_bytes == file_bytes(plain_file));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "batched.db-wal"));
  }
}

TEST(WalBatchingVfs, ATransactionIsOneWriteAndSeenAtOnce) {
  struct Case {
    const char* name;
    const char* vfs;
  };
  const std::vector<Case> cases = {{"batching", wal_batching_vfs_name()}, {"default", nullptr}};
  constexpr int kTransactions = 30;
  std::vector<long long> writes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Connection writer(dir.path() / "t.db", c.vfs);
    ASSERT_EQ(writer.exec(kSetUp), "");
    ASSERT_EQ(writer.exec("PRAGMA wal_autocheckpoint=0;"), "");
    Connection reader(dir.path() / "t.db", nullptr);
    const long long before = writes_so_far();
    for (int i = 0; i < kTransactions; ++i) {
      ASSERT_EQ(writer.exec(small_transactions(i * 4, 1, 4)), "");
      EXPECT_EQ(reader.text("SELECT count(*) FROM t"), std::to_string((i + 1) * 4));
    }
    writes.push_back(writes_so_far() - before);
  }
  // Each transaction writes a few pages (table, index, sequence): two writes each by default.
  // (The second figure shows that the first one means something.)
  EXPECT_LE(writes[0], kTransactions + 2);
  EXPECT_GE(writes[1], 4 * kTransactions);
}

// A transaction that spilled frames and was rolled back holds none of them once it ends:
// another connection then writes where they were, and the first writes again.
TEST(WalBatchingVfs, AnotherWriterAfterARolledBackSpillKeepsItsTransaction) {
  TempDir dir;
  const auto file = dir.path() / "t.db";
  Connection first(file, wal_batching_vfs_name());
  ASSERT_EQ(first.exec(kSetUp + small_transactions(0, 2)), "");
  ASSERT_EQ(first.exec("PRAGMA cache_size=2; BEGIN;" + insert_rows(1000, 2000) + "ROLLBACK;"), "");
  {
    Connection other(file, nullptr);
    ASSERT_EQ(other.exec(small_transactions(5000, 3)), "");
  }
  ASSERT_EQ(first.exec(small_transactions(6000, 1) + "PRAGMA cache_size=-2000;"), "");
  EXPECT_EQ(first.text("PRAGMA integrity_check"), "ok");
  Connection reader(file, nullptr);
  EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reader.text("SELECT count(*) || '/' || min(v) FROM t WHERE id > 40"),
            "80/" + std::string(496, '0') + "5000");
}

// A process that ends without closing leaves its committed transactions in the WAL, where the
// next opening finds them (the frames' checksums must be right for that): after an unfinished
// transaction that spilled frames, and after a commit whose checksums were rewritten because
// it wrote a page twice (its last write is the commit frame's header alone).
TEST(WalBatchingVfs, CommittedTransactionsSurviveTheProcessEnding) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::string script;
    const char* rows;  // count and highest id found afterwards
  };
  const std::vector<Case> cases = {
      {"ended mid-transaction",
       small_transactions(0, 5) + "PRAGMA cache_size=2; BEGIN;" + insert_rows(1000, 2000),
       "100/100"},
      {"ended after a rewritten commit",
       small_transactions(0, 1) + "PRAGMA cache_size=2; BEGIN;" + insert_rows(1000, 2000) +
           "UPDATE t SET v = v || 'x' WHERE id > 10; COMMIT;",
       "2020/2020"},
  };
  // The child of a thread-safe death test runs this test again from its start: it finds the
  // parent's folder in the environment.
  const char* inherited = std::getenv("TOLVANE_WAL_TEST_DIR");
  TempDir own;
  const std::filesystem::path folder = inherited != nullptr ? inherited : own.path();
  setenv("TOLVANE_WAL_TEST_DIR", folder.c_str(), 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto file = folder / ("t" + std::to_string(i) + ".db");
    EXPECT_EXIT(
        {
          auto* writer = new Connection(file, wal_batching_vfs_name());  // never closed
          const std::string failure = writer->exec(kSetUp + c.script);
          if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
          std::_Exit(failure.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (inherited != nullptr) continue;  // the child: the parent checks
    ASSERT_TRUE(std::filesystem::exists(folder / ("t" + std::to_string(i) + ".db-wal")));
    Connection reader(file, nullptr);
    EXPECT_EQ(reader.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.text("SELECT count(*) || '/' || max(id) FROM t"), c.rows);
  }
  unsetenv("TOLVANE_WAL_TEST_DIR");
}

}  // namespace
}  // namespace tolvane
