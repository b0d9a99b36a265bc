// bench_dataset.h - the registry every engine is filled with.
//
// records / 4 products; product p is the key
//   SOFTWARE\VENDORvvv\PRODUCTpppppp   with VERSION, PATH, FLAGS
// and its subkey ...\SETTINGS with WINDOW, so that deleting a product key
// takes a subtree of four records. Data is 24 to 63 bytes.
#ifndef ORV_BENCH_BENCH_DATASET_H
#define ORV_BENCH_BENCH_DATASET_H

#include <cstdio>
#include <string>
#include <vector>

#include "bench_engine.h"

namespace orvbench {

inline constexpr int kRecordsPerProduct = 4;

inline std::string ProductKey(int product) {
  char name[64];
  std::snprintf(name, sizeof name, "SOFTWARE\\VENDOR%03d\\PRODUCT%06d", product % 100, product);
  return name;
}

inline std::string DataFor(int product, int value, int generation) {
  std::string data = "v" + std::to_string(generation) + ":" + std::to_string(product) + "/" +
                     std::to_string(value) + ":";
  data.resize(24 + static_cast<size_t>((product * 7 + value * 13) % 40), 'x');
  return data;
}

// The four records of one product.
inline std::vector<BenchRecord> ProductRecords(int product, int generation = 0) {
  const std::string key = ProductKey(product);
  return {
      {key, "VERSION", 208, DataFor(product, 0, generation)},
      {key, "PATH", 209, DataFor(product, 1, generation)},
      {key, "FLAGS", 210, DataFor(product, 2, generation)},
      {key + "\\SETTINGS", "WINDOW", 211, DataFor(product, 3, generation)},
  };
}

inline std::vector<BenchRecord> Dataset(int records) {
  std::vector<BenchRecord> all;
  for (int product = 0; product < records / kRecordsPerProduct; ++product) {
    for (BenchRecord &record : ProductRecords(product)) all.push_back(std::move(record));
  }
  return all;
}

// The same records filled in key-interleaved order: the first value of
// every product, then the second of every product, and so on, so that
// every leaf of a B-tree is split part way and lies apart from its
// neighbours in the file.
inline std::vector<BenchRecord> InterleavedDataset(int records) {
  std::vector<BenchRecord> all;
  const int products = records / kRecordsPerProduct;
  for (int value = 0; value < kRecordsPerProduct; ++value) {
    for (int product = 0; product < products; ++product) {
      all.push_back(std::move(ProductRecords(product)[static_cast<size_t>(value)]));
    }
  }
  return all;
}

// The key of a subtree of `products` products of four records each, which
// DeleteSubtree writes and deletes whole.
inline constexpr const char *kSubtreeKey = "SOFTWARE\\SUBTREE";
inline std::vector<BenchRecord> SubtreeRecords(int products) {
  std::vector<BenchRecord> all;
  for (int product = 0; product < products; ++product) {
    char key[64];
    std::snprintf(key, sizeof key, "%s\\ITEM%04d", kSubtreeKey, product);
    for (BenchRecord &record : ProductRecords(product)) {
      record.key = key + record.key.substr(ProductKey(product).size());
      all.push_back(std::move(record));
    }
  }
  return all;
}

}  // namespace orvbench

#endif  // ORV_BENCH_BENCH_DATASET_H
