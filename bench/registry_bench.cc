// The same registry workloads on the registry exports, SQLite and LMDB, plus
// the floor for reading one record: a positioned read of one Data slot.
//
// Names are <Workload>/<engine>/<records>. The stores live in one folder
// under the build tree, so every engine works on the same file system. The
// LDAP trees (orv-ldap, orv-ldap-nosync, orv-ldap-pair) and the LDAP modify
// floor run only with --orv_ldap; bench/ldap_figures.cc has the LDAP store's
// own figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#if defined(ORV_BENCH_LDAP)
#include <ldap.h>
#endif
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_dataset.h"
#include "lmdb_engine.h"
#include "orv_engine.h"
#include "sqlite_engine.h"
#include "storage/format.h"
#include "storage/stream_image.h"
#include "table/registry_record.h"

namespace orvbench {
namespace {

constexpr int kSlotSize = orv::RegistryRecordLayout::kDataSlotSize;
constexpr int kDataHeaderSize = orv::format::kHeaderSize;

using EngineFactory = std::unique_ptr<BenchEngine> (*)();

std::unique_ptr<BenchEngine> MakeOrv() { return std::make_unique<OrvEngine>(); }
std::unique_ptr<BenchEngine> MakeOrvLdap() {
  return std::make_unique<OrvEngine>(OrvEngine::Tree::kLdap);
}
std::unique_ptr<BenchEngine> MakeOrvLdapNoSync() {
  return std::make_unique<OrvEngine>(OrvEngine::Tree::kLdapNoSync);
}
std::unique_ptr<BenchEngine> MakeOrvLdapPair() {
  return std::make_unique<OrvEngine>(OrvEngine::Tree::kLdapPair);
}
std::unique_ptr<BenchEngine> MakeSqlite() { return std::make_unique<SqliteEngine>(); }
std::unique_ptr<BenchEngine> MakeLmdb() { return std::make_unique<LmdbEngine>(); }

// Each store is filled record by record through its own interface; over a
// network round trips that takes long, so the LDAP trees stop at 10,000.
const struct {
  const char *name;
  EngineFactory make;
  int max_records;
} kEngines[] = {{"orv", MakeOrv, 1 << 30},
                {"sqlite", MakeSqlite, 1 << 30},
                {"lmdb", MakeLmdb, 1 << 30},
#if defined(ORV_BENCH_LDAP)
                {"orv-ldap", MakeOrvLdap, 10000},
                {"orv-ldap-nosync", MakeOrvLdapNoSync, 10000},
                {"orv-ldap-pair", MakeOrvLdapPair, 10000},
#endif
};

// One filled store per engine, size and fill order, built on first use and
// kept open between workloads of that size (the stores of other sizes are
// closed, so that resident memory is that of one size); workloads that
// change a store put it back as it was.
BenchEngine &StoreFor(const std::string &engine, EngineFactory make, int records,
                      bool interleaved = false) {
  static std::map<std::tuple<std::string, int, bool>, std::unique_ptr<BenchEngine>> stores;
  for (auto it = stores.begin(); it != stores.end();) {
    it = std::get<1>(it->first) != records ? stores.erase(it) : std::next(it);
  }
  std::unique_ptr<BenchEngine> &store = stores[{engine, records, interleaved}];
  if (!store) {
    store = make();
    const std::string folder =
        engine + "-" + std::to_string(records) + (interleaved ? "-interleaved" : "");
    store->Create(std::filesystem::path(ORV_BENCH_DIR) / folder);
    store->Load(interleaved ? InterleavedDataset(records) : Dataset(records));
  }
  return *store;
}

// The process's resident memory in MiB from /proc/self/status: all of it,
// the anonymous part and the part backed by files (the page cache a mapping
// shows), with what the registry's stream images hold on the heap and in
// views; reported with every benchmark.
void ReportMemory(benchmark::State &state) {
  std::ifstream status("/proc/self/status");
  std::string line;
  auto field = [&line](const char *name, double *mib) {
    if (line.rfind(name, 0) != 0) return;
    *mib = std::stod(line.substr(std::strlen(name))) / 1024.0;
  };
  double rss = 0, anon = 0, file = 0;
  while (std::getline(status, line)) {
    field("VmRSS:", &rss);
    field("RssAnon:", &anon);
    field("RssFile:", &file);
  }
  state.counters["rss_MiB"] = rss;
  state.counters["anon_MiB"] = anon;
  state.counters["file_MiB"] = file;
  state.counters["image_heap_MiB"] = static_cast<double>(orv::CStreamImage::heap_bytes()) / (1 << 20);
  state.counters["image_view_MiB"] = static_cast<double>(orv::CStreamImage::view_bytes()) / (1 << 20);
}

int Products(int records) { return records / kRecordsPerProduct; }

void WriteValue(benchmark::State &state, BenchEngine &store, int records) {
  std::mt19937 random(1);
  int generation = 1;
  for (auto _ : state) {
    const int product = static_cast<int>(random() % Products(records));
    const BenchRecord record = ProductRecords(product, generation++)[random() % 3];
    store.WriteValue(record);
  }
}

// Writes a value the store does not hold yet (a new record and its index
// entry) under an existing key; the values written are deleted again
// outside the timing every 1,000 iterations.
void WriteNewValue(benchmark::State &state, BenchEngine &store, int records) {
  std::mt19937 random(6);
  int generation = 1;
  std::vector<std::pair<int, int>> written;
  auto clean_up = [&]() {
    for (const auto &[product, n] : written) {
      store.DeleteValue(ProductKey(product), "NEW" + std::to_string(n));
    }
    written.clear();
  };
  for (auto _ : state) {
    const int product = static_cast<int>(random() % Products(records));
    const int n = generation++;
    store.WriteValue({ProductKey(product), "NEW" + std::to_string(n), 208, DataFor(product, 4, n)});
    written.emplace_back(product, n);
    if (written.size() == 1000) {
      state.PauseTiming();
      clean_up();
      state.ResumeTiming();
    }
  }
  clean_up();  // the timing ended with the loop
}

void GetValue(benchmark::State &state, BenchEngine &store, int records) {
  std::mt19937 random(2);
  const char *values[] = {"VERSION", "PATH", "FLAGS"};
  std::string data;
  for (auto _ : state) {
    const int product = static_cast<int>(random() % Products(records));
    if (!store.GetValue(ProductKey(product), values[random() % 3], &data)) {
      state.SkipWithError("a value of the dataset is missing");
      break;
    }
    benchmark::DoNotOptimize(data.data());
  }
}

void EnumValues(benchmark::State &state, BenchEngine &store, int records) {
  std::mt19937 random(3);
  for (auto _ : state) {
    const int product = static_cast<int>(random() % Products(records));
    if (store.EnumValues(ProductKey(product)) != 3) {
      state.SkipWithError("a key of the dataset does not list its three values");
      break;
    }
  }
}

void EnumKeys(benchmark::State &state, BenchEngine &store, int records) {
  for (auto _ : state) {
    if (store.EnumKeys() != static_cast<size_t>(2 * Products(records))) {
      state.SkipWithError("EnumKeys does not list every key of the dataset");
      break;
    }
  }
}

// The same on a store filled in key-interleaved order; the store argument
// is the one filled in order, its engine is what counts.
void EnumKeysInterleaved(benchmark::State &state, BenchEngine &store, int records) {
  const std::string engine = store.name();
  EngineFactory make = nullptr;
  for (const auto &known : kEngines) {
    if (engine == known.name) make = known.make;
  }
  EnumKeys(state, StoreFor(engine, make, records, /*interleaved=*/true), records);
}

// Deletes a subtree of 100 products (400 records) in one export; it is
// written again outside the timing.
constexpr int kSubtreeProducts = 100;

void DeleteSubtree(benchmark::State &state, BenchEngine &store, int) {
  const std::vector<BenchRecord> subtree = SubtreeRecords(kSubtreeProducts);
  for (auto _ : state) {
    state.PauseTiming();
    for (const BenchRecord &record : subtree) store.WriteValue(record);
    state.ResumeTiming();
    if (!store.DeleteKey(kSubtreeKey)) {
      state.SkipWithError("DeleteKey found nothing");
      break;
    }
  }
}

void DeleteKey(benchmark::State &state, BenchEngine &store, int records) {
  std::mt19937 random(4);
  for (auto _ : state) {
    const int product = static_cast<int>(random() % Products(records));
    if (!store.DeleteKey(ProductKey(product))) {
      state.SkipWithError("DeleteKey found nothing");
      break;
    }
    state.PauseTiming();
    for (const BenchRecord &record : ProductRecords(product)) store.WriteValue(record);
    state.ResumeTiming();
  }
}

void Open(benchmark::State &state, BenchEngine &store, int) {
  store.Close();
  for (auto _ : state) {
    store.Open();
    store.Close();
  }
  store.Open();
}

void OpenRebuild(benchmark::State &state, BenchEngine &store, int) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!store.DropIndex()) {
      state.ResumeTiming();
      state.SkipWithError("keeps no index apart from its data");
      break;
    }
    state.ResumeTiming();
    store.OpenRebuilding();
    store.Close();
  }
  store.Open();
}

// One pread of a whole Data slot at a random slot of the registry's stream.
void PositionedRead(benchmark::State &state, int records) {
  auto &store = static_cast<OrvEngine &>(StoreFor("orv", MakeOrv, records));
  const int fd = open(store.DataStreamFile().c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("cannot open the Data stream's file");
    return;
  }
  std::mt19937 random(5);
  char slot[kSlotSize];
  for (auto _ : state) {
    const off_t offset = kDataHeaderSize + static_cast<off_t>(random() % records) * kSlotSize;
    if (pread(fd, slot, sizeof slot, offset) != kSlotSize) {
      state.SkipWithError("short read");
      break;
    }
    benchmark::DoNotOptimize(slot);
  }
  close(fd);
}

using Workload = void (*)(benchmark::State &, BenchEngine &, int);

// iterations: 0 lets Google Benchmark choose; a workload with a costly
// untimed step per iteration runs a fixed number.
const struct {
  const char *name;
  Workload run;
  int iterations;
} kWorkloads[] = {{"WriteValue", WriteValue, 0},
                  {"WriteNewValue", WriteNewValue, 0},
                  {"GetValue", GetValue, 0},
                  {"EnumValues", EnumValues, 0},
                  {"EnumKeys", EnumKeys, 0},
                  {"EnumKeysInterleaved", EnumKeysInterleaved, 0},
                  {"DeleteKey", DeleteKey, 0},
                  {"DeleteSubtree", DeleteSubtree, 200},
                  {"Open", Open, 0},
                  {"OpenRebuild", OpenRebuild, 0}};

std::vector<int> SizesFrom(int *argc, char **argv, const std::string &flag,
                           std::vector<int> sizes) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(flag, 0) != 0) {
      argv[kept++] = argv[i];
      continue;
    }
    sizes.clear();
    size_t start = flag.size();
    while (start < arg.size()) {
      size_t end = arg.find(',', start);
      if (end == std::string::npos) end = arg.size();
      sizes.push_back(std::stoi(arg.substr(start, end - start)));
      start = end + 1;
    }
  }
  *argc = kept;
  return sizes;
}

#if defined(ORV_BENCH_LDAP)
// The floor of a write on LDAP: one modify replacing the 712 bytes of one
// small entry, through libldap, on a server of its own.
void LdapModify(benchmark::State &state, bool nosync) {
  BenchLdapServer server(std::filesystem::path(ORV_BENCH_DIR) /
                             (nosync ? "ldap-floor-nosync" : "ldap-floor"),
                         nosync);
  ORVDIR_CONTEXT context = 0;
  if (OrvDirCreateContext(server.url().c_str(), &context) != 0) {
    state.SkipWithError("cannot reach the server");
    return;
  }
  OrvDirFreeContext(context);  // it made the containers
  LDAP *ld = nullptr;
  ldap_initialize(&ld, server.url().substr(0, server.url().rfind('/')).c_str());
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  std::ifstream in(server.folder() / "password");
  std::string password;
  std::getline(in, password);
  berval credentials{static_cast<ber_len_t>(password.size()), password.data()};
  ldap_sasl_bind_s(ld, "cn=admin,dc=orv", LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                   nullptr);
  std::string bytes(712, 'x');
  berval value{static_cast<ber_len_t>(bytes.size()), bytes.data()};
  berval *values[] = {&value, nullptr};
  char oc_name[] = "objectClass", cn_name[] = "cn", data_name[] = "orvChunkData",
       chunk_name[] = "orvChunk";
  char oc[] = "orvStreamChunk", zero[] = "0";
  char *oc_values[] = {oc, nullptr}, *chunk_values[] = {zero, nullptr};
  LDAPMod add_oc{LDAP_MOD_ADD, oc_name, {.modv_strvals = oc_values}};
  LDAPMod add_chunk{LDAP_MOD_ADD, chunk_name, {.modv_strvals = chunk_values}};
  LDAPMod add_data{LDAP_MOD_ADD | LDAP_MOD_BVALUES, data_name, {.modv_bvals = values}};
  LDAPMod *adds[] = {&add_oc, &add_chunk, &add_data, nullptr};
  (void)cn_name;
  const char *dn = "orvChunk=0,cn=trash,dc=orv";
  if (ldap_add_ext_s(ld, dn, adds, nullptr, nullptr) != LDAP_SUCCESS) {
    state.SkipWithError("cannot add the entry");
  }
  LDAPMod replace{LDAP_MOD_REPLACE | LDAP_MOD_BVALUES, data_name, {.modv_bvals = values}};
  LDAPMod *mods[] = {&replace, nullptr};
  for (auto _ : state) {
    bytes[state.iterations() % bytes.size()]++;
    if (ldap_modify_ext_s(ld, dn, mods, nullptr, nullptr) != LDAP_SUCCESS) {
      state.SkipWithError("modify failed");
      break;
    }
  }
  ldap_unbind_ext_s(ld, nullptr, nullptr);
}
#endif

// ---- the directory mode: a site of many machines, a small registry each.

constexpr const char *kSiteClass = "Machine";

std::string MachineName(int i) { return "machine-" + std::to_string(i); }

// A machine's registry: a handful of keys and values, as a site holds them.
void CreateMachine(ORVDIR_CONTEXT context, const std::string &name) {
  if (OrvDirCreateObject(context, name.c_str(), kSiteClass) != 0) {
    throw std::runtime_error("cannot create " + name);
  }
  TKORV_HANDLE h = nullptr;
  if (TKORVOpen(context, name.c_str(), &h, 0) != TKORV_OK) throw std::runtime_error("open");
  for (int i = 0; i < 6; ++i) {
    const std::string data = "value " + std::to_string(i) + " of " + name;
    uint16_t length = static_cast<uint16_t>(data.size());
    TKORVWriteValue(h, i < 3 ? "SOFTWARE\\AGENT" : "HARDWARE", ("V" + std::to_string(i)).c_str(),
                    data.data(), 208, &length);
  }
  TKORVClose(h);
}

struct Site {
  std::unique_ptr<BenchLdapServer> server;  // none: a local tree
  std::filesystem::path folder;
  ORVDIR_CONTEXT context = 0;
  int machines = 0;
  int extra = 0;
};

Site &SiteFor(bool ldap, int machines) {
  static std::map<std::pair<bool, int>, std::unique_ptr<Site>> sites;
  std::unique_ptr<Site> &site = sites[{ldap, machines}];
  if (site) return *site;
  site = std::make_unique<Site>();
  site->folder = std::filesystem::path(ORV_BENCH_DIR) /
                 ((ldap ? "site-ldap-" : "site-local-") + std::to_string(machines));
  std::filesystem::remove_all(site->folder);
  std::string tree = site->folder.string();
  if (ldap) {
    site->server = std::make_unique<BenchLdapServer>(site->folder, false);
    tree = site->server->url();
  }
  if (OrvDirCreateContext(tree.c_str(), &site->context) != 0 ||
      OrvDirCreateClass(site->context, kSiteClass) != 0 ||
      TKORVUpdateSchemaClass(site->context, kSiteClass) != TKORV_OK) {
    throw std::runtime_error("cannot set up the site's directory");
  }
  for (int i = 0; i < machines; ++i) CreateMachine(site->context, MachineName(i));
  site->machines = machines;
  return *site;
}

uintmax_t FolderBytes(const std::filesystem::path &folder) {
  uintmax_t bytes = 0;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

void SiteBytes(benchmark::State &state, const Site &site) {
  const uintmax_t bytes =
      site.server ? site.server->DatabaseBytes() : FolderBytes(site.folder);
  state.counters["bytes_per_registry"] = static_cast<double>(bytes) / site.machines;
}

void RegisterDirectoryBenchmarks(const std::vector<int> &sites) {
  for (bool ldap : {false, true}) {
#if !defined(ORV_BENCH_LDAP)
    if (ldap) continue;
#endif
    const std::string tree = ldap ? "orv-ldap" : "orv";
    for (int machines : sites) {
      const std::string suffix = "/" + tree + "/" + std::to_string(machines);
      benchmark::RegisterBenchmark(("Site/OpenGetClose" + suffix).c_str(),
                                   [=](benchmark::State &state) {
        Site &site = SiteFor(ldap, machines);
        std::mt19937 random(5);
        char buffer[TKORV_MAX_VALUE_LENGTH];
        for (auto _ : state) {
          const std::string name = MachineName(static_cast<int>(random() % machines));
          TKORV_HANDLE h = nullptr;
          uint8_t type = 0;
          uint16_t length = sizeof buffer;
          if (TKORVOpen(site.context, name.c_str(), &h, 0) != TKORV_OK ||
              TKORVGetValue(h, "SOFTWARE\\AGENT", "V1", buffer, &type, &length) != TKORV_OK) {
            state.SkipWithError("a machine's registry is not there");
            break;
          }
          TKORVClose(h);
        }
        SiteBytes(state, site);
      })->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("Site/CreateRegistry" + suffix).c_str(),
                                   [=](benchmark::State &state) {
        Site &site = SiteFor(ldap, machines);
        for (auto _ : state) CreateMachine(site.context, "extra-" + std::to_string(site.extra++));
      })->Unit(benchmark::kMicrosecond)->Iterations(200);
    }
  }
}

}  // namespace
}  // namespace orvbench

int main(int argc, char **argv) {
  using namespace orvbench;
  // Linked statically, the registry module's load hook does not run.
  (void)OrvDirInitializeClient(nullptr, nullptr);
  const std::vector<int> sites = SizesFrom(&argc, argv, "--orv_directory=", {});
  if (!sites.empty()) {
    // The directory mode: a site's directory of many small registries.
    RegisterDirectoryBenchmarks(sites);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  // The LDAP trees run only when asked for (--orv_ldap): scripts/bench
  // --ldap measures the LDAP store with bench/ldap_figures.cc instead.
  bool ldap = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--orv_ldap") != 0) continue;
    ldap = true;
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  const std::vector<int> sizes = SizesFrom(&argc, argv, "--orv_sizes=", {1000, 10000, 100000});
  for (int records : sizes) {
    for (const auto &workload : kWorkloads) {
      for (const auto &engine : kEngines) {
        if (records > engine.max_records) continue;
        if (!ldap && std::strncmp(engine.name, "orv-ldap", 8) == 0) continue;
        const std::string name =
            std::string(workload.name) + "/" + engine.name + "/" + std::to_string(records);
        benchmark::internal::Benchmark *registered =
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State &state) {
              workload.run(state, StoreFor(engine.name, engine.make, records), records);
              ReportMemory(state);
            })->Unit(benchmark::kMicrosecond);
        if (workload.iterations > 0) registered->Iterations(workload.iterations);
      }
#if defined(ORV_BENCH_LDAP)
      if (ldap && std::strcmp(workload.name, "WriteValue") == 0 && records == sizes.front()) {
        for (bool nosync : {false, true}) {
          benchmark::RegisterBenchmark(nosync ? "LdapModify/floor-nosync" : "LdapModify/floor",
                                       [=](benchmark::State &state) { LdapModify(state, nosync); })
              ->Unit(benchmark::kMicrosecond);
        }
      }
#endif
      if (std::strcmp(workload.name, "GetValue") == 0) {
        benchmark::RegisterBenchmark(("GetValue/pread/" + std::to_string(records)).c_str(),
                                     [=](benchmark::State &state) {
                                       PositionedRead(state, records);
                                     })
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
