// sqlite_engine.h - the same registry as one SQLite table.
#ifndef ORV_BENCH_SQLITE_ENGINE_H
#define ORV_BENCH_SQLITE_ENGINE_H

#include <sqlite3.h>

#include "bench_engine.h"

namespace orvbench {

// A table (key, value, type, seq, data) with an index on (key, value),
// prepared statements, WAL with synchronous=OFF: like the Data stream, every
// change reaches the operating system at commit without being forced to disk.
class SqliteEngine : public BenchEngine {
 public:
  ~SqliteEngine() override;

  const char *name() const override { return "sqlite"; }
  void Create(const std::filesystem::path &folder) override;
  void Load(const std::vector<BenchRecord> &records) override;
  void WriteValue(const BenchRecord &record) override;
  bool GetValue(const std::string &key, const std::string &value, std::string *data) override;
  size_t EnumValues(const std::string &key) override;
  size_t EnumKeys() override;
  void DeleteValue(const std::string &key, const std::string &value) override;
  bool DeleteKey(const std::string &key) override;
  void Close() override;
  void Open() override;
  bool DropIndex() override;
  void OpenRebuilding() override;

 private:
  void Exec(const char *sql);
  sqlite3_stmt *Prepare(const char *sql);
  void Insert(const BenchRecord &record);

  std::filesystem::path file_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *begin_ = nullptr;
  sqlite3_stmt *commit_ = nullptr;
  sqlite3_stmt *insert_ = nullptr;
  sqlite3_stmt *delete_value_ = nullptr;
  sqlite3_stmt *get_ = nullptr;
  sqlite3_stmt *enum_values_ = nullptr;
  sqlite3_stmt *enum_keys_ = nullptr;
  sqlite3_stmt *delete_key_ = nullptr;
};

}  // namespace orvbench

#endif  // ORV_BENCH_SQLITE_ENGINE_H
