// btree_page.cc - entries move by exchanging key buffer pointers; only the key
// of a newly inserted entry is copied.
#include "storage/btree_page.h"

#include <cstring>
#include <new>

#include "storage/coding.h"
#include "storage/format.h"

namespace orv {

// Holds one tree node in memory as parallel arrays of pointers and keys, with a cursor, and
// converts it to and from its stored image. Load fills the arrays from an image and Store writes
// them back; in between, searches place the cursor and insertions and removals shift entries while
// keeping the keys ascending. The key array is a permutation of fixed slices of one allocation, so
// shifting moves addresses and each slice stays in exactly one slot. Insertion and removal report
// a full or emptied page through their return value, and the index then splits or frees it.
CBTreePage::CBTreePage(int32_t page_size, int32_t key_length)
    : page_size_(page_size),
      capacity_(0),
      key_buffer_size_(key_length + format::kEntryPointerWidth),
      key_length_(key_length) {
  if (key_length < 1 || page_size < format::kPageEntriesOffset) return;
  const int32_t capacity = format::PageCapacity(page_size, key_length);
  // The entry count is stored as a signed 16-bit value, which bounds the capacity.
  if (capacity < 1 || capacity > INT16_MAX) return;
  std::unique_ptr<int32_t[]> pointers(new (std::nothrow) int32_t[capacity]());
  std::unique_ptr<uint8_t *[]> keys(new (std::nothrow) uint8_t *[capacity]());
  std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[static_cast<size_t>(capacity) *
                                                              key_buffer_size_]());
  if (!pointers || !keys || !storage) return;
  for (int32_t i = 0; i < capacity; ++i) keys[i] = storage.get() + static_cast<size_t>(i) * key_buffer_size_;
  // Set only once all three allocations have succeeded; after an early return it stays 0, so Load
  // refuses any image that has entries.
  capacity_ = capacity;
  pointers_ = std::move(pointers);
  keys_ = std::move(keys);
  key_storage_ = std::move(storage);
}

CBTreePage::~CBTreePage() = default;

int CBTreePage::Compare(const uint8_t *a, const uint8_t *b) const {
  return std::memcmp(a, b, static_cast<size_t>(key_length_));
}

bool CBTreePage::Load(const uint8_t *image) {
  if (!valid()) return false;
  const int32_t previous_page = DecodeSigned32(image + format::kPagePreviousOffset);
  const int32_t next_page = DecodeSigned32(image + format::kPageNextOffset);
  const int16_t count = DecodeSigned16(image + format::kPageCountOffset);
  const int16_t kind = DecodeSigned16(image + format::kPageKindOffset);
  // The image comes from a stream: anything this system never writes is
  // refused before it can index past the arrays.
  if (count < 0 || count > capacity_) return false;
  if (kind != kLeaf && kind != kInner) return false;
  if (previous_page < format::kNoPage || next_page < format::kNoPage) return false;
  // Members change only after every check has passed, so a refused image leaves the page as it
  // was.
  previous_page_ = previous_page;
  next_page_ = next_page;
  count_ = count;
  kind_ = kind;
  store_count_ = DecodeFixed32(image + format::kPageStoreCountOffset);
  for (int32_t i = 0; i < count_; ++i) {
    const uint8_t *entry = image + format::EntryOffset(i, key_length_);
    pointers_[i] = DecodeSigned32(entry);
    std::memcpy(keys_[i], entry + format::kEntryPointerWidth, static_cast<size_t>(key_length_));
  }
  cursor_ = -1;
  return true;
}

// Writes the header and the first count_ entries only; bytes beyond them keep what the buffer
// held, so callers zero a fresh buffer first.
void CBTreePage::Store(uint8_t *image) {
  if (!valid()) return;
  ++store_count_;
  EncodeSigned32(image + format::kPagePreviousOffset, previous_page_);
  EncodeSigned32(image + format::kPageNextOffset, next_page_);
  EncodeSigned16(image + format::kPageCountOffset, count_);
  EncodeSigned16(image + format::kPageKindOffset, kind_);
  EncodeFixed32(image + format::kPageStoreCountOffset, store_count_);
  for (int32_t i = 0; i < count_; ++i) {
    uint8_t *entry = image + format::EntryOffset(i, key_length_);
    EncodeSigned32(entry, pointers_[i]);
    std::memcpy(entry + format::kEntryPointerWidth, keys_[i], static_cast<size_t>(key_length_));
  }
}

// Must choose the same child as Search, because deletion and splitting later search the parent
// again and require it to lead to the page the descent took. False sends the caller to load the
// page instead, which is also how a leaf ends the descent.
bool CBTreePage::RouteInImage(const uint8_t *image, const uint8_t *key, int32_t *child) const {
  if (!valid()) return false;
  const int16_t count = DecodeSigned16(image + format::kPageCountOffset);
  const int16_t kind = DecodeSigned16(image + format::kPageKindOffset);
  if (kind != kInner || count <= 0 || count > capacity_) return false;
  if (DecodeSigned32(image + format::kPagePreviousOffset) < format::kNoPage ||
      DecodeSigned32(image + format::kPageNextOffset) < format::kNoPage) {
    return false;
  }
  // LowerBound's search over the keys in place; a key above them all goes
  // to the last child.
  auto key_at = [&](int32_t i) {
    return image + format::EntryOffset(i, key_length_) + format::kEntryPointerWidth;
  };
  int32_t lo = 0;
  int32_t hi = count - 1;
  int32_t found = count - 1;
  for (;;) {
    const int32_t mid = (lo + hi) / 2;
    const int c = Compare(key, key_at(mid));
    if (c == 0) {
      found = mid;
      break;
    }
    if (c < 0) {
      if (lo == mid) {
        found = mid;
        break;
      }
      hi = mid;
    } else {
      if (lo == hi) break;  // every key is below: the last child
      lo = mid + 1;
    }
  }
  *child = DecodeSigned32(image + format::EntryOffset(found, key_length_));
  return true;
}

// Index of the first key not below the given one, or -1 when all are below. With keys 10, 20, 30,
// searching 25 tries 20, then 30, and returns 2; searching 35 ends at 30 with -1.
int32_t CBTreePage::LowerBound(const uint8_t *key, int32_t lo, int32_t hi) const {
  if (!valid() || lo < 0 || lo > hi || hi >= count_) return -1;
  for (;;) {
    const int32_t mid = (lo + hi) / 2;
    const int c = Compare(key, keys_[mid]);
    if (c == 0) return mid;
    if (c < 0) {
      if (lo == mid) return mid;
      // Keeps mid in the range, since it may itself be the first key not below.
      hi = mid;
    } else {
      if (lo == hi) return -1;
      lo = mid + 1;
    }
  }
}

int32_t CBTreePage::Search(const uint8_t *key) {
  if (!valid() || count_ <= 0) return -1;
  const int32_t i = LowerBound(key, 0, count_ - 1);
  if (i != -1) {
    cursor_ = i;
    return pointers_[i];
  }
  if (is_leaf()) {
    // Past the last entry, so NextPointer yields -1 and the index moves on to the next leaf.
    cursor_ = count_;
    return -1;
  }
  // A key above every separator belongs under the last child.
  cursor_ = count_ - 1;
  return pointers_[cursor_];
}

// Needs count_ below the capacity: the unused buffer at keys_[count_] is brought to the gap for
// the new key. The caller raises count_.
void CBTreePage::MoveUp(int32_t from) {
  uint8_t *spare = keys_[count_];
  for (int32_t i = count_; i > from; --i) {
    pointers_[i] = pointers_[i - 1];
    keys_[i] = keys_[i - 1];
  }
  keys_[from] = spare;
}

void CBTreePage::MoveDown(int32_t at) {
  uint8_t *freed = keys_[at];
  for (int32_t i = at; i < count_ - 1; ++i) {
    pointers_[i] = pointers_[i + 1];
    keys_[i] = keys_[i + 1];
  }
  // Parks the freed buffer just past the end once count_ drops, where the next MoveUp picks it up.
  keys_[count_ - 1] = freed;
}

int32_t CBTreePage::InsertSorted(int32_t pointer, const uint8_t *key) {
  if (!valid() || count_ >= capacity_) return -1;
  int32_t n = 0;
  if (count_ > 0) {
    n = LowerBound(key, 0, count_ - 1);
    if (n == -1) n = count_;
  }
  if (n < count_ && Compare(keys_[n], key) == 0) return kDuplicateKey;
  MoveUp(n);
  pointers_[n] = pointer;
  std::memcpy(keys_[n], key, static_cast<size_t>(key_length_));
  ++count_;
  // kPageFull still means the entry went in; with a capacity of 7, the seventh insertion returns
  // it.
  return count_ == capacity_ ? kPageFull : 0;
}

int32_t CBTreePage::RemoveAt(int32_t index) {
  if (!valid()) return -1;
  // Removing the last entry reports -1, whatever the index, and DeleteCurrent takes that as the
  // sign to free the page.
  if (count_ <= 1) {
    count_ = 0;
    return -1;
  }
  if (index == -1) index = cursor_;
  if (index < 0 || index >= count_) return kOutsidePage;
  MoveDown(index);
  --count_;
  // Steps back so that NextPointer delivers the entry that followed: removing index 2 under the
  // cursor leaves it at 1, and the next step reads the new entry 2.
  if (cursor_ >= index) --cursor_;
  return 0;
}

int32_t CBTreePage::CurrentPointer() const {
  if (!valid() || !cursor_on_entry()) return -1;
  return pointers_[cursor_];
}

int32_t CBTreePage::NextPointer() {
  if (!valid()) return -1;
  if (cursor_ < count_) ++cursor_;
  return cursor_ < count_ && cursor_ >= 0 ? pointers_[cursor_] : -1;
}

void CBTreePage::Reset(int16_t kind) {
  count_ = 0;
  previous_page_ = format::kNoPage;
  next_page_ = format::kNoPage;
  cursor_ = -1;
  store_count_ = 0;
  kind_ = kind;
}

// Seven entries give three to the lower image and four to the upper. Both carry the old page's
// links, which SplitUpward then corrects, and the page itself is left holding the upper half.
void CBTreePage::SplitInto(uint8_t *lower, uint8_t *upper) {
  if (!valid()) return;
  const int16_t full = count_;
  const int16_t half = static_cast<int16_t>(full / 2);
  count_ = half;
  Store(lower);
  // The full count must be back before the removals, since they shift entries only within count_.
  count_ = full;
  for (int32_t i = 0; i < half; ++i) RemoveAt(0);
  Store(upper);
}

}  // namespace orv
