// orv_engine.h - the registry exports on a local directory tree or an LDAP server.
#ifndef ORV_BENCH_ORV_ENGINE_H
#define ORV_BENCH_ORV_ENGINE_H

#include <memory>

#include "bench_engine.h"
#include "ldap_bench_server.h"
#include "tkorv.h"

namespace orvbench {

class OrvEngine : public BenchEngine {
 public:
  enum class Tree { kLocal, kLdap, kLdapNoSync };
  explicit OrvEngine(Tree tree = Tree::kLocal) : kind_(tree) {}
  ~OrvEngine() override;

  const char *name() const override {
    return kind_ == Tree::kLocal ? "orv" : kind_ == Tree::kLdap ? "orv-ldap" : "orv-ldap-nosync";
  }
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
  void OpenRebuilding() override { Open(); }

  // The Data stream's value file (local tree), for the positioned-read floor.
  std::filesystem::path DataStreamFile() const;

 private:
  const Tree kind_;
  std::unique_ptr<BenchLdapServer> server_;  // LDAP trees: a slapd of the engine's own
  std::filesystem::path tree_;
  ORVDIR_CONTEXT context_ = 0;
  TKORV_HANDLE handle_ = nullptr;
};

}  // namespace orvbench

#endif  // ORV_BENCH_ORV_ENGINE_H
