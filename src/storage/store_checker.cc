// store_checker.cc - every walk is bounded by the number of slots the image
// holds and marks what it visited, so damaged bytes end a walk with a
// problem rather than a loop; every read stays inside a whole slot.
#include "storage/store_checker.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "storage/coding.h"
#include "storage/format.h"

namespace orv {

namespace {

// Checks byte images of a record file and of an index built on one, collecting each finding as a
// line of text in a report instead of stopping at the first. The record check sorts slots into
// free and live and follows the free list. The index check runs that first, then hands the live
// slots to a walker. The walker goes down the tree from the root, compares sibling links level by
// level, follows the leaf chain and lists live pages the tree did not reach. Its passes share the
// visited marks and the page lists per level, so the tree walk has to come first.
std::string Num(int64_t value) { return std::to_string(value); }

// Requires slot to be below the count of whole slots, since the read is not checked against the
// image size.
int16_t SlotState(std::span<const uint8_t> image, int32_t slot, int32_t slot_size) {
  return DecodeSigned16(image.data() + format::SlotOffset(slot, slot_size) +
                        format::kSlotStateOffset);
}

// One node page as the image holds it.
struct PageView {
  int32_t previous = -1;
  int32_t next = -1;
  int32_t count = 0;
  int16_t kind = format::kKindLeaf;
  // Points into the image, so a view is usable only as long as the image bytes are.
  const uint8_t *payload = nullptr;
  int32_t key_length = 0;

  bool leaf() const { return kind == format::kKindLeaf; }
  // Requires 0 <= i < count. With 132-byte keys entry 1 starts at 16 + 136 = 152, its pointer
  // there and its key at 156.
  int32_t pointer(int32_t i) const {
    return DecodeSigned32(payload + format::EntryOffset(i, key_length));
  }
  const uint8_t *key(int32_t i) const {
    return payload + format::EntryOffset(i, key_length) + format::kEntryPointerWidth;
  }
};

// Keeps a reference to the record report and a pointer to the index report, so both must outlive
// it. Run is the one entry point; findings and leaf entries go straight into the index report.
class IndexWalker {
 public:
  IndexWalker(std::span<const uint8_t> image, int32_t key_length, const RecordFileReport &records,
              IndexFileReport *report)
      : image_(image),
        key_length_(key_length),
        capacity_(format::PageCapacity(format::kPageSize, key_length)),
        records_(records),
        report_(report),
        in_use_(static_cast<size_t>(records.slot_count), false),
        decoded_(static_cast<size_t>(records.slot_count)),
        reached_(static_cast<size_t>(records.slot_count), false) {
    for (int32_t slot : records.live_slots) in_use_[static_cast<size_t>(slot)] = true;
  }

  void Run();

 private:
  // One pending step of the tree walk. The bounds point at key bytes in the image and are null
  // where the branch is open on that side; the root has parent -1.
  struct Visit {
    int32_t page;
    int32_t parent;
    int32_t depth;
    const uint8_t *lower;  // keys under the page are above this, when set
    const uint8_t *upper;  // and at or below this, when set
  };

  void Problem(std::string text) { report_->problems.push_back(std::move(text)); }
  // The range tests come first because page numbers are read from the image and can hold any
  // value. Callers use this before Page, which indexes without a check.
  bool InUse(int32_t page) const {
    return page >= 0 && page < records_.slot_count && in_use_[static_cast<size_t>(page)];
  }
  // memcmp compares as unsigned bytes, the order the pages keep their keys in.
  int Compare(const uint8_t *a, const uint8_t *b) const {
    return std::memcmp(a, b, static_cast<size_t>(key_length_));
  }
  // The page, or nothing when its header cannot be (reported once).
  const std::optional<PageView> &Page(int32_t page);
  void WalkTree();
  void CheckLevels();
  void WalkLeaves();
  void CheckUnreachable();

  std::span<const uint8_t> image_;
  int32_t key_length_;
  int32_t capacity_;
  const RecordFileReport &records_;
  IndexFileReport *report_;
  std::vector<bool> in_use_;
  // An empty element means either not decoded yet or refused; decode_tried_ tells the two apart.
  // The vector is not resized after construction, so references returned by Page stay valid.
  std::vector<std::optional<PageView>> decoded_;
  // Sized from in_use_, which must therefore stay declared before it: members are initialised in
  // declaration order.
  std::vector<bool> decode_tried_ = std::vector<bool>(in_use_.size(), false);
  std::vector<bool> reached_;
  // Element d lists the decoded pages at depth d, left to right, as WalkTree meets them.
  std::vector<std::vector<int32_t>> levels_;
  // Depth of the first leaf reached, with the root at 0; -1 while no leaf has been found.
  int32_t leaf_depth_ = -1;
};

// Decodes on the first request and answers later ones from the cache, so a bad header is reported
// once however many passes ask. Requires a page number inside the slot count.
const std::optional<PageView> &IndexWalker::Page(int32_t page) {
  const size_t at = static_cast<size_t>(page);
  if (decode_tried_[at]) return decoded_[at];
  decode_tried_[at] = true;
  const uint8_t *payload =
      image_.data() + format::SlotOffset(page, format::kIndexSlotSize) + format::kSlotPayloadOffset;
  PageView view;
  view.payload = payload;
  view.key_length = key_length_;
  view.previous = DecodeSigned32(payload + format::kPagePreviousOffset);
  view.next = DecodeSigned32(payload + format::kPageNextOffset);
  view.count = DecodeSigned16(payload + format::kPageCountOffset);
  view.kind = DecodeSigned16(payload + format::kPageKindOffset);
  // This bound keeps every later entry read inside the payload: with 132-byte keys the capacity is
  // (1022 - 16) / 136 = 7, and entry 6 ends at byte 968.
  if (view.count < 0 || view.count > capacity_) {
    Problem("Page " + Num(page) + " gives a count of " + Num(view.count) +
            ", outside 0 to the capacity of " + Num(capacity_) + ".");
    return decoded_[at];
  }
  if (view.kind != format::kKindLeaf && view.kind != format::kKindInner) {
    Problem("Page " + Num(page) + " has kind " + Num(view.kind) +
            ", neither a leaf (-1) nor an inner page (0).");
    return decoded_[at];
  }
  decoded_[at] = view;
  return decoded_[at];
}

void IndexWalker::Run() {
  // Without a usable root no other pass runs. Nothing has been marked reached, so CheckUnreachable
  // then lists every live page.
  if (!InUse(report_->root_page)) {
    Problem("The root page word names page " + Num(report_->root_page) +
            ", which is not a page in use.");
    CheckUnreachable();
    return;
  }
  // CheckLevels needs the levels and leaf depth gathered here, and CheckUnreachable needs the
  // reached marks.
  WalkTree();
  CheckLevels();
  WalkLeaves();
  CheckUnreachable();
}

void IndexWalker::WalkTree() {
  const int32_t root = report_->root_page;
  // An explicit stack replaces recursion, so a long damaged chain of pages cannot exhaust the call
  // stack.
  std::vector<Visit> stack{{root, -1, 0, nullptr, nullptr}};
  // An insertion that fills a page reports it as full, so a page at capacity is not a resting
  // state; a capacity of 7 allows 6 entries.
  const int32_t most = capacity_ - 1;
  while (!stack.empty()) {
    const Visit visit = stack.back();
    stack.pop_back();
    const size_t at = static_cast<size_t>(visit.page);
    // Catches both a child shared by two parents and a cycle. Skipping the page here is what makes
    // the walk end, as each page is expanded at most once.
    if (reached_[at]) {
      Problem("Page " + Num(visit.page) + " is reached a second time, from page " +
              Num(visit.parent) + ".");
      continue;
    }
    reached_[at] = true;
    const std::optional<PageView> &view = Page(visit.page);
    // A page with a refused header stays marked as reached but joins no level, so CheckLevels
    // compares its neighbours with each other.
    if (!view) continue;
    const PageView &p = *view;
    if (levels_.size() <= static_cast<size_t>(visit.depth)) levels_.resize(visit.depth + 1);
    levels_[static_cast<size_t>(visit.depth)].push_back(visit.page);

    if (p.count > most) {
      Problem("Page " + Num(visit.page) + " holds " + Num(p.count) + " entries, more than the " +
              Num(most) + " a page keeps between operations.");
    }
    // An empty root leaf is allowed: it is a tree without entries.
    if (p.count == 0 && visit.page != root) {
      Problem("Page " + Num(visit.page) + " is empty but is not the root.");
    }
    if (p.count == 0 && visit.page == root && !p.leaf()) {
      Problem("The root page " + Num(root) + " is an empty inner page.");
    }
    if (visit.page == root && (p.previous != -1 || p.next != -1)) {
      Problem("The root page " + Num(root) + " links to pages " + Num(p.previous) + " and " +
              Num(p.next) + ", but a root has no neighbours.");
    }
    for (int32_t i = 1; i < p.count; ++i) {
      // Equality counts as a problem too, since keys on a page must be distinct.
      if (Compare(p.key(i - 1), p.key(i)) >= 0) {
        Problem("Page " + Num(visit.page) + " has entry " + Num(i) +
                " not above the entry before it.");
      }
    }
    if (p.leaf()) {
      // The first leaf reached sets the depth the others are measured against. The reported depth
      // counts levels, so a root that is itself a leaf gives 1.
      if (leaf_depth_ == -1) {
        leaf_depth_ = visit.depth;
        report_->depth = visit.depth + 1;
      } else if (leaf_depth_ != visit.depth) {
        Problem("Leaf " + Num(visit.page) + " lies " + Num(visit.depth) +
                " levels below the root, but the first leaf reached lies " + Num(leaf_depth_) +
                ".");
      }
      for (int32_t i = 0; i < p.count; ++i) {
        // The lower bound is exclusive and the upper inclusive, because a separator is the highest
        // key its own child may hold.
        if (visit.lower != nullptr && Compare(p.key(i), visit.lower) <= 0) {
          Problem("Leaf " + Num(visit.page) + " entry " + Num(i) +
                  " is not above the separator before its branch.");
        }
        if (visit.upper != nullptr && Compare(p.key(i), visit.upper) > 0) {
          Problem("Leaf " + Num(visit.page) + " entry " + Num(i) +
                  " is above the separator of its branch.");
        }
      }
      // Leaf pointers are record numbers, not pages, so they must not be followed.
      continue;
    }
    // Children are pushed right to left so that each level fills left to right.
    for (int32_t i = p.count - 1; i >= 0; --i) {
      const int32_t child = p.pointer(i);
      if (!InUse(child)) {
        Problem("Page " + Num(visit.page) + " entry " + Num(i) + " names page " + Num(child) +
                ", which is not a page in use.");
        continue;
      }
      // Inner keys 10, 20, 30 in an unbounded page give children the ranges up to 10, above 10 to
      // 20, and above 20. The last key is not used as a limit because a search above all keys also
      // goes to the last child, which inherits the parent's upper bound.
      const uint8_t *lower = i == 0 ? visit.lower : p.key(i - 1);
      const uint8_t *upper = i == p.count - 1 ? visit.upper : p.key(i);
      stack.push_back({child, visit.page, visit.depth + 1, lower, upper});
    }
  }
}

// Takes the order found through the tree as the truth and tests the stored sibling links against
// it. For a level of pages 4, 9, 2, page 9 must name 4 and 2, and the outer ends must hold -1.
void IndexWalker::CheckLevels() {
  for (size_t depth = 0; depth < levels_.size(); ++depth) {
    const std::vector<int32_t> &level = levels_[depth];
    const std::string where = " of level " + Num(static_cast<int64_t>(depth));
    for (size_t j = 0; j < level.size(); ++j) {
      // The dereference relies on WalkTree listing only pages whose header decoded.
      const PageView &p = *Page(level[j]);
      const int32_t want_previous = j == 0 ? -1 : level[j - 1];
      const int32_t want_next = j + 1 == level.size() ? -1 : level[j + 1];
      if (p.previous != want_previous) {
        Problem("Page " + Num(level[j]) + " has previous page " + Num(p.previous) +
                ", but the page before it" + where + " is " + Num(want_previous) + ".");
      }
      if (p.next != want_next) {
        Problem("Page " + Num(level[j]) + " has next page " + Num(p.next) +
                ", but the page after it" + where + " is " + Num(want_next) + ".");
      }
      if (static_cast<int32_t>(depth) != leaf_depth_ && p.leaf()) {
        Problem("Page " + Num(level[j]) + " is a leaf" + where +
                ", which holds inner pages.");
      }
      if (static_cast<int32_t>(depth) == leaf_depth_ && !p.leaf()) {
        Problem("Page " + Num(level[j]) + " is an inner page" + where +
                ", which holds the leaves.");
      }
    }
  }
  if (leaf_depth_ >= 0 && !levels_[static_cast<size_t>(leaf_depth_)].empty()) {
    const int32_t leftmost = levels_[static_cast<size_t>(leaf_depth_)].front();
    if (report_->first_leaf != leftmost) {
      Problem("The first leaf word names page " + Num(report_->first_leaf) +
              ", but the leftmost leaf is page " + Num(leftmost) + ".");
    }
  }
}

// Follows the chain from the header word independently of the tree, and gathers the entries in key
// order for the caller. Entries gathered before a break in the chain stay in the report.
void IndexWalker::WalkLeaves() {
  // Separate from reached_, which the tree walk has already set for these same leaves.
  std::vector<bool> walked(in_use_.size(), false);
  // Carried from leaf to leaf, so order is also checked across page boundaries.
  const uint8_t *last_key = nullptr;
  int32_t page = report_->first_leaf;
  while (page != -1) {
    // The order matters: Page may be called only for a number in range, and leaf() only on a
    // decoded page.
    if (!InUse(page) || !Page(page) || !Page(page)->leaf()) {
      Problem("The leaf chain reaches page " + Num(page) + ", which is not a leaf in use.");
      return;
    }
    if (walked[static_cast<size_t>(page)]) {
      Problem("The leaf chain runs in a cycle back to page " + Num(page) + ".");
      return;
    }
    walked[static_cast<size_t>(page)] = true;
    const PageView &p = *Page(page);
    for (int32_t i = 0; i < p.count; ++i) {
      if (last_key != nullptr && Compare(p.key(i), last_key) <= 0) {
        Problem("Leaf " + Num(page) + " entry " + Num(i) +
                " is not above the entry before it in leaf order.");
      }
      last_key = p.key(i);
      // The key is copied with its explicit length, so zero bytes inside it are kept.
      report_->entries.push_back(
          {p.pointer(i),
           std::string(reinterpret_cast<const char *>(p.key(i)), static_cast<size_t>(key_length_))});
    }
    page = p.next;
  }
}

void IndexWalker::CheckUnreachable() {
  for (int32_t slot : records_.live_slots) {
    if (!reached_[static_cast<size_t>(slot)]) {
      Problem("Page " + Num(slot) +
              " is in use but neither reachable from the root nor on the free list.");
    }
  }
}

}  // namespace

RecordFileReport CStoreChecker::CheckRecordFile(std::span<const uint8_t> image, int32_t slot_size) {
  RecordFileReport report;
  // The minimum of 6 bytes keeps the state and link reads inside a slot and rules out a division
  // by zero below.
  if (slot_size < format::kFreeMarkWidth) {
    report.problems.push_back("A slot size of " + Num(slot_size) +
                              " bytes cannot hold a free-slot mark.");
    return report;
  }
  if (image.size() < static_cast<size_t>(format::kFirstSubclassHeaderOffset)) {
    report.problems.push_back("The stream holds " + Num(static_cast<int64_t>(image.size())) +
                              " bytes, fewer than the 6 of a record file header.");
    return report;
  }
  const int16_t stored_slot_size = DecodeSigned16(image.data() + format::kSlotSizeOffset);
  // The check goes on with the caller's slot size, not the stored one.
  if (stored_slot_size != slot_size) {
    report.problems.push_back("The header gives a slot size of " + Num(stored_slot_size) +
                              " bytes, but the file's slots are " + Num(slot_size) + ".");
  }
  const int64_t size = static_cast<int64_t>(image.size());
  if (size > format::kHeaderSize) {
    const int64_t slot_bytes = size - format::kHeaderSize;
    // Only whole slots count. With 712-byte slots a stream of 2548 bytes has 1524 after the
    // header: 2 slots, and 100 bytes of a cut slot 2.
    const int64_t slots = slot_bytes / slot_size;
    report.slot_count = static_cast<int32_t>(std::min<int64_t>(slots, INT32_MAX));
    if (slot_bytes % slot_size != 0) {
      report.problems.push_back("The stream ends " + Num(slot_bytes % slot_size) +
                                " bytes into slot " + Num(slots) + ", which is cut short.");
    }
  }
  const int32_t count = report.slot_count;
  std::vector<bool> is_free(static_cast<size_t>(count), false);
  for (int32_t n = 0; n < count; ++n) {
    const int16_t state = SlotState(image, n, slot_size);
    if (state == format::kSlotFree) {
      is_free[static_cast<size_t>(n)] = true;
      continue;
    }
    if (state != format::kSlotInUse) {
      report.problems.push_back("Slot " + Num(n) + " has state word " + Num(state) +
                                ", neither in use (0) nor free (1).");
    }
    report.live_slots.push_back(n);  // the engine reads any state but 1 as in use
  }

  const int32_t word = DecodeSigned32(image.data() + format::kFreeListWordOffset);
  std::vector<bool> on_chain(static_cast<size_t>(count), false);
  int32_t link = word;
  int32_t from = -1;  // the slot whose link is being followed; -1: the word
  // Captures by reference, so the text names whichever slot the walk has come to.
  auto source = [&]() {
    return from == -1 ? std::string("The free-list word") : "Slot " + Num(from) + "'s link";
  };
  // Cleared when the walk breaks off; link then is no end value, and the slot count test below
  // would mean nothing.
  bool ended = true;
  while (link >= 0) {
    if (link >= count) {
      report.problems.push_back(source() + " names slot " + Num(link) +
                                ", past the last slot of the file's " + Num(count) + ".");
      ended = false;
      break;
    }
    if (on_chain[static_cast<size_t>(link)]) {
      report.problems.push_back(source() + " leads back to slot " + Num(link) +
                                ": the free list runs in a cycle.");
      ended = false;
      break;
    }
    on_chain[static_cast<size_t>(link)] = true;
    report.free_chain.push_back(link);
    // The walk continues through such a slot, reading its payload bytes as a link; the range and
    // cycle tests still bound it.
    if (!is_free[static_cast<size_t>(link)]) {
      report.problems.push_back("Slot " + Num(link) + " is on the free list but is in use.");
    }
    from = link;
    link = DecodeSigned32(image.data() + format::SlotOffset(link, slot_size) +
                          format::kSlotLinkOffset);
  }
  // The end value is the complement of the slot count: 3 slots need -4, and -(-4) - 1 gives 3
  // back. The message widens to 64 bits first because negating the lowest 32-bit value would
  // overflow.
  if (ended && link != ~count) {
    report.problems.push_back(source() + " ends the free list with " + Num(link) +
                              ", which gives " + Num(-static_cast<int64_t>(link) - 1) +
                              " slots, but the file holds " + Num(count) + ".");
  }
  for (int32_t n = 0; n < count; ++n) {
    // After a broken chain this also lists the free slots beyond the break.
    if (is_free[static_cast<size_t>(n)] && !on_chain[static_cast<size_t>(n)]) {
      report.problems.push_back("Slot " + Num(n) + " is free but not on the free list.");
    }
  }
  return report;
}

IndexFileReport CStoreChecker::CheckIndexFile(std::span<const uint8_t> image, int32_t key_length) {
  IndexFileReport report;
  const RecordFileReport records = CheckRecordFile(image, format::kIndexSlotSize);
  report.problems = records.problems;
  // The test for a length below 1 must come first, as -4 would make the capacity divide by zero.
  // The longest key that passes is 499 bytes: 1006 / 503 = 2.
  if (key_length < 1 || format::PageCapacity(format::kPageSize, key_length) < 2) {
    report.problems.push_back("A key length of " + Num(key_length) +
                              " bytes leaves no room for two entries on a page.");
    return report;
  }
  // The two words end at byte 14, beyond the 6 bytes the record check asks for.
  if (image.size() < static_cast<size_t>(format::kFirstLeafWordOffset + format::kHeaderWordWidth)) {
    report.problems.push_back("The stream ends before the root page and first leaf words.");
    return report;
  }
  report.root_page = DecodeSigned32(image.data() + format::kRootWordOffset);
  report.first_leaf = DecodeSigned32(image.data() + format::kFirstLeafWordOffset);
  IndexWalker walker(image, key_length, records, &report);
  walker.Run();
  return report;
}

}  // namespace orv
