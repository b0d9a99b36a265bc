// bench_engine.h - one store under test: the registry or an engine a user
// would pick instead, behind the operations the workloads time.
#ifndef ORV_BENCH_BENCH_ENGINE_H
#define ORV_BENCH_BENCH_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvbench {

struct BenchRecord {
  std::string key;
  std::string value;
  uint8_t type = 208;
  std::string data;
};

// Every operation runs as its own transaction, as a registry caller's would.
class BenchEngine {
 public:
  virtual ~BenchEngine() = default;

  virtual const char *name() const = 0;
  // An empty store in folder (whatever was there is removed), left open.
  virtual void Create(const std::filesystem::path &folder) = 0;
  // Fills the store; engines that can batch do so, since loading is not timed.
  virtual void Load(const std::vector<BenchRecord> &records) = 0;

  // Replaces the value (all its instances) with one instance.
  virtual void WriteValue(const BenchRecord &record) = 0;
  virtual bool GetValue(const std::string &key, const std::string &value, std::string *data) = 0;
  // Number of value instances of the key.
  virtual size_t EnumValues(const std::string &key) = 0;
  // Number of distinct key names.
  virtual size_t EnumKeys() = 0;
  // Deletes one value (all its instances).
  virtual void DeleteValue(const std::string &key, const std::string &value) = 0;
  // Deletes the key, its values and every key below it (names that continue
  // with a backslash); true when anything was deleted.
  virtual bool DeleteKey(const std::string &key) = 0;

  virtual void Close() = 0;
  // Opens the existing store, ready for every operation above.
  virtual void Open() = 0;
  // Removes the index, so that the next OpenRebuilding builds it again from
  // the records; false when the engine keeps no index apart from its data.
  virtual bool DropIndex() = 0;
  // Open with the index missing: the index is built from the records.
  virtual void OpenRebuilding() = 0;
};

}  // namespace orvbench

#endif  // ORV_BENCH_BENCH_ENGINE_H
