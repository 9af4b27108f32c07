// store_floor: the least an embedded store must do to run SET over every
// application object of a store file, as the yardstick for quorbix itself.
//
//   store_floor PATH [set|read|set-unsynced]
//
// Same file, same SQLite settings as the store backend (WAL, synchronous
// FULL, foreign keys, busy timeout, 1 MiB page cache, statements prepared
// once). The objects come from paged reads of the entries in tree-key order
// (1,000 a page); then, per object, in a transaction of its own: read the
// App:Inventory blob, append the MEM record of "SET MEM GT 100" and write the
// blob back ("set"), or only read it ("read"). "set-unsynced" is "set" with
// synchronous NORMAL, whose commits do not wait for the disk: the floor of
// the work alone. Prints the number of objects.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_records.h"

namespace quorbix::bench {
namespace {

constexpr int kPage = 1000;
constexpr int kBusyTimeoutMs = 30000;

class Floor {
 public:
  ~Floor() {
    for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
    if (db_ != nullptr) {
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      sqlite3_close(db_);
    }
  }

  bool Open(const std::string& path, bool synced) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      return Failed();
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    return Exec(synced ? "PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;"
                       : "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;") &&
           Exec("PRAGMA journal_mode = WAL;") && Exec("PRAGMA cache_size = -1024;") &&
           Prepare("SELECT id, tree_key FROM entries WHERE class_key = 'app:application' "
                   "AND tree_key > ?1 ORDER BY tree_key LIMIT ?2", &page_) &&
           Prepare("SELECT id, value FROM attributes WHERE entry = ?1 "
                   "AND name_key = 'app:inventory'", &read_) &&
           Prepare("UPDATE attributes SET value = ?2 WHERE id = ?1", &write_) &&
           Prepare("BEGIN IMMEDIATE", &begin_) && Prepare("COMMIT", &commit_);
  }

  // Runs over all application objects; -1 on failure.
  long Run(bool write) {
    const Bytes mem = MemRecord(100);
    std::string lastKey;
    std::vector<sqlite3_int64> ids;
    long done = 0;
    while (true) {
      ids.clear();
      sqlite3_bind_text(page_, 1, lastKey.c_str(), static_cast<int>(lastKey.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int(page_, 2, kPage);
      while (sqlite3_step(page_) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(page_, 0));
        lastKey.assign(reinterpret_cast<const char*>(sqlite3_column_text(page_, 1)),
                       static_cast<size_t>(sqlite3_column_bytes(page_, 1)));
      }
      if (sqlite3_reset(page_) != SQLITE_OK) {
        Failed();
        return -1;
      }
      if (ids.empty()) return done;
      for (sqlite3_int64 id : ids) {
        if (!Step(begin_)) return -1;
        sqlite3_bind_int64(read_, 1, id);
        if (sqlite3_step(read_) == SQLITE_ROW) {
          const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(read_, 1));
          stream_.assign(data, data + sqlite3_column_bytes(read_, 1));
          const sqlite3_int64 row = sqlite3_column_int64(read_, 0);
          sqlite3_reset(read_);
          if (write) {
            stream_.insert(stream_.end(), mem.begin(), mem.end());
            sqlite3_bind_int64(write_, 1, row);
            sqlite3_bind_blob(write_, 2, stream_.data(), static_cast<int>(stream_.size()),
                              SQLITE_STATIC);
            if (!Step(write_)) return -1;
          }
        } else {
          sqlite3_reset(read_);
        }
        if (!Step(commit_)) return -1;
        ++done;
      }
    }
  }

 private:
  bool Failed() {
    std::fprintf(stderr, "store_floor: %s\n", db_ != nullptr ? sqlite3_errmsg(db_) : "no memory");
    return false;
  }
  bool Exec(const char* sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK || Failed();
  }
  bool Prepare(const char* sql, sqlite3_stmt** statement) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr) !=
        SQLITE_OK) {
      return Failed();
    }
    statements_.push_back(*statement);
    return true;
  }
  bool Step(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE || Failed();
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* page_ = nullptr;
  sqlite3_stmt* read_ = nullptr;
  sqlite3_stmt* write_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
  Bytes stream_;
};

}  // namespace
}  // namespace quorbix::bench

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "set";
  if (argc < 2 || argc > 3 || (mode != "set" && mode != "read" && mode != "set-unsynced")) {
    std::fprintf(stderr, "usage: store_floor PATH [set|read|set-unsynced]\n");
    return 2;
  }
  quorbix::bench::Floor floor;
  if (!floor.Open(argv[1], mode != "set-unsynced")) return 1;
  const long done = floor.Run(mode != "read");
  if (done < 0) return 1;
  std::printf("%ld\n", done);
  return 0;
}
