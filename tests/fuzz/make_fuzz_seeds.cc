// Writes the seed corpus of the registry fuzz target: real stream images made
// through the exports, each followed by a short sequence of operations.
// Usage: make_fuzz_seeds DIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "orvdir.h"
#include "platform/winapi.h"
#include "support/stream_contents.h"
#include "tkorv.h"

namespace {

// Builds each registry of a fixed table in its own in-memory directory, then lays its two streams
// out as one fuzz input named after the table row. Write does the whole job for a row: it fills
// the registry, closes the handle, reads the streams back while the context still exists, and
// appends the mode byte and one operation sequence shared by all seeds. main stops at the first
// row that fails.
constexpr const char *kObject = "seed";

std::vector<uint8_t> ReadValue(ORVDIR_CONTEXT ctx, const char *attribute) {
  return orv::test_support::ReadWholeStream(ctx, kObject, attribute);
}

struct Seed {
  const char *name;
  int keys;           // keys written, each with a few values
  bool multi;         // written and replayed in multi-value mode
  bool deleteSome;    // delete every third key afterwards, leaving free slots
};

bool Write(const std::string &dir, const Seed &seed) {
  ORVDIR_CONTEXT ctx = 0;
  if (OrvDirCreateContext(":memory:", &ctx) != 0) return false;
  (void)OrvDirCreateClass(ctx, "SeedClass");
  (void)TKORVUpdateSchemaClass(ctx, "SeedClass");
  (void)OrvDirCreateObject(ctx, kObject, "SeedClass");
  TKORV_HANDLE h = nullptr;
  if (TKORVOpen(ctx, kObject, &h, seed.multi ? TKORV_OPEN_MULTI_VALUE : 0) != 0) return false;
  for (int k = 0; k < seed.keys; ++k) {
    // Odd k gives a two-part key and even k a flat one: 3 becomes "a\3", 4 becomes "b4". The
    // delete loop below must build names in the same way to hit these keys.
    const std::string key = (k % 2 ? "a\\" : "b") + std::to_string(k);
    (void)TKORVCreateKey(h, key.c_str());
    uint8_t data[40] = {static_cast<uint8_t>(k)};
    // The length follows k, so key 0 stores an empty value and key 7 stores seven bytes, the first
    // of them 7.
    uint16_t len = static_cast<uint16_t>(k % 40);
    (void)TKORVWriteValue(h, key.c_str(), "v", data, 209, &len);
    if (seed.multi) {
      ValueListNode second = {data, 3, 0, nullptr};
      ValueListNode first = {data, 5, 0, &second};
      (void)TKORVWriteMultiValue(h, key.c_str(), "m", 210, &first);
    }
  }
  if (seed.deleteSome) {
    for (int k = 0; k < seed.keys; k += 3) {
      const std::string key = (k % 2 ? "a\\" : "b") + std::to_string(k);
      (void)TKORVDeleteKey(h, key.c_str());
    }
  }
  (void)TKORVClose(h);

  const std::vector<uint8_t> data = ReadValue(ctx, TKORV_DATA_ATTRIBUTE);
  const std::vector<uint8_t> index = ReadValue(ctx, TKORV_INDEX_ATTRIBUTE);
  (void)OrvDirFreeContext(ctx);
  // The fuzz target takes each length modulo kMaxImage + 1, so a larger image would be cut
  // wrongly: 65537 would be read back as 0 and the image bytes taken for operations.
  if (data.size() > orv::fuzz::kMaxImage || index.size() > orv::fuzz::kMaxImage) return false;

  std::vector<uint8_t> out;
  orv::fuzz::PutWord(out, static_cast<uint32_t>(data.size()));
  orv::fuzz::PutWord(out, static_cast<uint32_t>(index.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), index.begin(), index.end());
  out.push_back(seed.multi ? 1 : 0);
  // A few operations on names the images hold: opcode, key, value, arguments.
  const uint8_t ops[] = {
      orv::fuzz::kEnumKeys,   0, 0,
      orv::fuzz::kGetValue,   1, 0, 1, 6, 100,
      orv::fuzz::kWriteValue, 1, 1, 1, 6, 10, 7, 3,
      orv::fuzz::kEnumValues, 1, 1, 0,
      orv::fuzz::kDeleteKey,  1, 0, 0,
      orv::fuzz::kReopen,     0, 0,
      orv::fuzz::kGetMultiValue, 1, 1, 1, 6,
  };
  // RunOps decodes these bytes. After kWriteValue, 1, 1 is key "b", 1, 6 is value "_", and 10, 7,
  // 3 mean 30 bytes of 7 with type 209.
  out.insert(out.end(), ops, ops + sizeof ops);

  const std::string path = dir + "/" + seed.name;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose comes first so that the file is closed even after a short write; its own result counts
  // because buffered bytes may only reach the disk then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
    return 2;
  }
  (void)OrvDirInitializeClient(nullptr, nullptr);
  const Seed seeds[] = {
      {"empty", 0, false, false},      {"one-key", 1, false, false},
      {"one-leaf", 3, false, false},   {"split", 8, false, false},
      {"three-levels", 30, false, true}, {"multi", 6, true, false},
      {"multi-freed", 20, true, true},
  };
  for (const Seed &s : seeds) {
    if (!Write(argv[1], s)) {
      std::fprintf(stderr, "make_fuzz_seeds: could not write %s\n", s.name);
      return 1;
    }
  }
  return 0;
}
