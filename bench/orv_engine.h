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
  // kLdapPair: two providers that replicate (scripts/ldap-server --peer),
  // written through a tree of both, so every export waits for the second.
  enum class Tree { kLocal, kLdap, kLdapNoSync, kLdapPair };
  explicit OrvEngine(Tree tree = Tree::kLocal) : kind_(tree) {}
  ~OrvEngine() override;

  const char *name() const override {
    switch (kind_) {
      case Tree::kLocal: return "orv";
      case Tree::kLdap: return "orv-ldap";
      case Tree::kLdapNoSync: return "orv-ldap-nosync";
      case Tree::kLdapPair: return "orv-ldap-pair";
    }
    return "orv";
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
  std::unique_ptr<BenchLdapServer> peer_;    // the second provider of a pair
  std::filesystem::path tree_;
  ORVDIR_CONTEXT context_ = 0;
  TKORV_HANDLE handle_ = nullptr;
};

}  // namespace orvbench

#endif  // ORV_BENCH_ORV_ENGINE_H
