// btree_bulk_load.cc - filling an empty tree from entries already in key
// order, one level at a time from the leaves up. Every page is written once,
// with its final links, because the pages after the root leaf take the slot
// numbers the appends hand out in turn while no slot is free.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "storage/btree_index.h"
#include "storage/format.h"

namespace orv {

namespace {
// New pages a bulk load writes together: 64 KiB.
constexpr int32_t kBulkRunPages = 64;
}  // namespace

int32_t CBTreeIndex::BulkLoad(std::span<const BulkEntry> entries) {
  if (!usable()) return -1;
  // A page that reaches its capacity is split, so a stored page holds one
  // entry fewer; inner levels need two children a page to narrow to a root.
  const int32_t per_page = page_.capacity() - 1;
  if (per_page < 2 || entries.size() > static_cast<size_t>(INT32_MAX)) return -1;
  for (size_t i = 1; i < entries.size(); ++i) {
    const int order = page_.Compare(entries[i - 1].key, entries[i].key);
    if (order == 0) return CBTreePage::kDuplicateKey;
    if (order > 0) return -1;
  }
  // With the root leaf as the stream's only page the free list is empty, so
  // the appends number the new pages 1, 2, 3 ... as they are written.
  if (root_page_ != first_leaf_ || slot_count() != 1) return -1;
  path_.clear();
  if (ReadRecord(root_page_) != 0) return -1;
  if (!page_.is_leaf() || page_.count() != 0) {
    Rewind();
    return -1;
  }
  if (entries.empty()) {
    Rewind();
    return 0;
  }

  std::vector<BulkEntry> above;
  std::vector<BulkEntry> below;
  bool written = WriteBulkLevel(entries, CBTreePage::kLeaf, per_page, root_page_, &above);
  while (written && above.size() > 1) {
    below.swap(above);
    above.clear();
    written = WriteBulkLevel(below, CBTreePage::kInner, per_page, format::kNoPage, &above);
  }
  // The first leaf stays where the empty root leaf was; only a tree of more
  // than one leaf has a new root to name.
  if (written && above.front().record != root_page_) {
    root_page_ = above.front().record;
    written = WriteHeaderWord(root_word_offset_, root_page_);
  }
  // Pages evicted from the cache on the way are written back during the
  // load, so a failed write-back is this load's failure too. A load cut
  // short is guarded by the open mark: until the owner clears it, the next
  // open rebuilds again.
  if (!written && !io_failed()) MarkIoFailure();
  Rewind();
  return written && !io_failed() ? 0 : -1;
}

bool CBTreeIndex::WriteBulkLevel(std::span<const BulkEntry> items, int16_t kind,
                                 int32_t per_page, int32_t reuse_page,
                                 std::vector<BulkEntry> *above) {
  const int64_t count = static_cast<int64_t>(items.size());
  const int64_t pages = (count + per_page - 1) / per_page;
  const int64_t first_new = slot_count();
  const bool reuse = reuse_page != format::kNoPage;
  auto page_number = [&](int64_t j) -> int32_t {
    if (j < 0 || j >= pages) return format::kNoPage;
    if (reuse && j == 0) return reuse_page;
    return static_cast<int32_t>(first_new + j - (reuse ? 1 : 0));
  };

  above->reserve(static_cast<size_t>(pages));
  // New pages go out in runs, one write each, rather than one append a page.
  std::vector<uint8_t> run(static_cast<size_t>(kBulkRunPages) * format::kPageSize);
  int32_t in_run = 0;
  int32_t run_first = format::kNoPage;
  auto write_run = [&]() {
    if (in_run == 0) return true;
    int32_t first = format::kNoPage;
    const bool appended = AppendRun(run.data(), in_run, &first) == 0 && first == run_first;
    in_run = 0;
    return appended;
  };
  for (int64_t j = 0; j < pages; ++j) {
    const int64_t begin = j * per_page;
    const int64_t end = std::min(begin + per_page, count);
    page_.Reset(kind);
    for (int64_t i = begin; i < end; ++i) {
      // Strictly ascending items all go to the end of the page.
      if (page_.InsertSorted(items[i].record, items[i].key) != 0) return false;
    }
    page_.set_previous_page(page_number(j - 1));
    page_.set_next_page(page_number(j + 1));
    const int32_t number = page_number(j);
    if (reuse && j == 0) {
      set_current_record(number);
      if (RewriteRecord() != 0) return false;
    } else {
      if (in_run == 0) run_first = number;
      // What Store leaves alone is written as zeros, as by AppendRecord.
      uint8_t *image = run.data() + static_cast<size_t>(in_run) * format::kPageSize;
      std::memset(image, 0, format::kPageSize);
      page_.Store(image);
      if (++in_run == kBulkRunPages && !write_run()) return false;
    }
    above->push_back(BulkEntry{items[end - 1].key, number});
  }
  if (!write_run()) return false;
  return true;
}

}  // namespace orv
