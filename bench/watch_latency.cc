// watch_latency.cc - how long after a commit a watch gives its change.
//
//   orvreg_watch_latency [--rounds=N]
//
// One writer (an open registry) commits one value per round; a watch on a
// context of its own (the memory store's own context) waits for it. The
// time measured runs from the export's return (the commit is on the store)
// to the watch's OrvWatchWait returning the change. Stores: memory, the
// local tree (inotify), an LDAP server without persistent searches (the
// watch polls the commit entry once a second) and one with them (syncprov
// loaded, as on a provider of a pair). Prints a Markdown table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ldap_bench_server.h"
#include "orvwatch.h"
#include "tkorv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char *kObject = "watched";

struct Figures {
  std::string store;
  std::vector<double> ms;
};

void Check(int32_t rc, const char *what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

ORVDIR_CONTEXT Prepare(const std::string &tree) {
  ORVDIR_CONTEXT context = 0;
  Check(OrvDirCreateContext(tree.c_str(), &context), "OrvDirCreateContext");
  Check(OrvDirCreateClass(context, "Machine"), "OrvDirCreateClass");
  Check(TKORVUpdateSchemaClass(context, "Machine"), "TKORVUpdateSchemaClass");
  Check(OrvDirCreateObject(context, kObject, "Machine"), "OrvDirCreateObject");
  return context;
}

Figures Measure(const std::string &store, const std::string &tree, int rounds, bool same_context) {
  Figures figures{store, {}};
  ORVDIR_CONTEXT writer = Prepare(tree);
  ORVDIR_CONTEXT reader = writer;
  if (!same_context) Check(OrvDirCreateContext(tree.c_str(), &reader), "OrvDirCreateContext");
  TKORV_HANDLE h = nullptr;
  Check(TKORVOpen(writer, kObject, &h, 0), "TKORVOpen");
  ORVWATCH_HANDLE watch = nullptr;
  Check(OrvWatchCreate(reader, kObject, "", 0, &watch), "OrvWatchCreate");
  for (int round = 0; round < rounds; ++round) {
    const std::string data = "value " + std::to_string(round);
    uint16_t length = static_cast<uint16_t>(data.size());
    Check(TKORVWriteValue(h, "Software\\Bench", "V", data.data(), 208, &length), "TKORVWriteValue");
    const Clock::time_point committed = Clock::now();
    for (;;) {
      OrvWatchEvents *events = nullptr;
      const int32_t rc = OrvWatchWait(watch, 10000, &events);
      if (rc != 0) throw std::runtime_error(store + ": no change within 10 s");
      bool seen = false;
      for (const OrvWatchChange *c = events->first; c != nullptr; c = c->next) {
        seen = seen || (c->length == data.size() && std::memcmp(c->data, data.data(), c->length) == 0);
      }
      OrvWatchFreeEvents(events);
      if (seen) break;
    }
    figures.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - committed).count());
  }
  OrvWatchFree(watch);
  TKORVClose(h);
  if (reader != writer) OrvDirFreeContext(reader);
  OrvDirFreeContext(writer);
  return figures;
}

double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1) + 0.5));
  return values[at];
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("orv-watch-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::vector<Figures> all;
  try {
    all.push_back(Measure("memory", ORVDIR_MEMORY_TREE, rounds, true));
    all.push_back(Measure("local tree (inotify)", (folder / "tree").string(), rounds, false));
    {
      orvbench::BenchLdapServer plain(folder / "plain", true);
      all.push_back(Measure("LDAP, no persistent search (poll every 1 s)", plain.url(),
                            std::min(rounds, 20), false));
    }
    {
      const int peer = orvbench::BenchLdapServer::FreePort();
      orvbench::BenchLdapServer provider(
          folder / "provider", true,
          " --server-id 1 --peer ldap://127.0.0.1:" + std::to_string(peer) + "/dc=orv");
      all.push_back(Measure("LDAP, persistent search (syncprov)", provider.url(), rounds, false));
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "orvreg_watch_latency: %s\n", error.what());
    std::filesystem::remove_all(folder);
    return 1;
  }
  std::filesystem::remove_all(folder);
  std::printf("| store | rounds | median ms | p90 ms | max ms |\n|---|---:|---:|---:|---:|\n");
  for (const Figures &f : all) {
    std::printf("| %s | %zu | %.2f | %.2f | %.2f |\n", f.store.c_str(), f.ms.size(),
                Quantile(f.ms, 0.5), Quantile(f.ms, 0.9), *std::max_element(f.ms.begin(), f.ms.end()));
  }
  return 0;
}
