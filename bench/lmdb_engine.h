// lmdb_engine.h - the same registry in one LMDB database.
#ifndef ORV_BENCH_LMDB_ENGINE_H
#define ORV_BENCH_LMDB_ENGINE_H

#include <lmdb.h>

#include "bench_engine.h"

namespace orvbench {

// Key: key name, a zero byte, value name (so one key's values are adjacent
// and sort before its subkeys); data: type, then the value's bytes. One
// transaction per operation, MDB_NOSYNC. LMDB keeps no index apart from its
// tree, so there is nothing to rebuild.
class LmdbEngine : public BenchEngine {
 public:
  ~LmdbEngine() override;

  const char *name() const override { return "lmdb"; }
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
  bool DropIndex() override { return false; }
  void OpenRebuilding() override { Open(); }

 private:
  void Put(MDB_txn *txn, const BenchRecord &record);
  // Deletes every entry whose key starts with prefix; returns how many.
  size_t DeleteRange(MDB_txn *txn, const std::string &prefix);

  std::filesystem::path folder_;
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace orvbench

#endif  // ORV_BENCH_LMDB_ENGINE_H
