// store_checker.h - consistency checks over byte images of the two streams.
#ifndef ORV_STORAGE_STORE_CHECKER_H
#define ORV_STORAGE_STORE_CHECKER_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orv {

struct RecordFileReport {
  std::vector<std::string> problems;  // one sentence each, naming the slot
  std::vector<int32_t> live_slots;    // slots in use, ascending
  std::vector<int32_t> free_chain;    // the free list in chain order
  int32_t slot_count = 0;             // whole slots the image holds
  bool ok() const { return problems.empty(); }
};

struct IndexEntry {
  int32_t pointer = 0;
  std::string key;  // the key's bytes
  bool operator==(const IndexEntry &) const = default;
};

struct IndexFileReport {
  std::vector<std::string> problems;  // one sentence each, naming the page
  std::vector<IndexEntry> entries;    // the leaf entries in leaf order
  int32_t root_page = -1;
  int32_t first_leaf = -1;
  int32_t depth = 0;  // levels from the root to the leaves
  bool ok() const { return problems.empty(); }
};

// Reads a stream image as a record file or as a B+-tree index and reports,
// in words, every way it departs from what the engine keeps between
// operations. It works on bytes alone, so a tool can run it on any pair of
// streams without opening a registry. Any bytes are accepted: every walk is
// bounded and every offset checked, so a damaged image yields problems, never
// a crash or a loop.
class CStoreChecker {
 public:
  // The header, every slot's state word, the free list (cycles, links out of
  // range, slots on the chain that are not free, free slots not on it, a
  // wrong end value) and a stream cut inside a slot.
  static RecordFileReport CheckRecordFile(std::span<const uint8_t> image, int32_t slot_size);

  // The record-file layer of an Index stream (slot size 1024), then the
  // tree: the root and first leaf words, kinds, counts (at most 6, at least
  // 1 outside the root, an empty tree being one empty root leaf), every
  // level chained both ways in key order, all leaves at one depth, the keys
  // under each child within its separators, the leaves in strictly
  // ascending order, and every page either in the tree or on the free list.
  static IndexFileReport CheckIndexFile(std::span<const uint8_t> image, int32_t key_length);
};

}  // namespace orv

#endif  // ORV_STORAGE_STORE_CHECKER_H
