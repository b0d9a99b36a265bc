// btree_page.h - the in-memory form of one B+-tree node page.
#ifndef ORV_STORAGE_BTREE_PAGE_H
#define ORV_STORAGE_BTREE_PAGE_H

#include <cstdint>
#include <memory>

namespace orv {

// A sorted array of (pointer, key) entries with the page's links to its
// neighbours on the same level, its kind and a cursor. Keys are byte strings
// of one fixed length ordered as unsigned bytes; no two are equal. In a leaf
// a pointer is a record number, in an inner page the page number of a child
// whose upper key limit is the entry's key.
//
// Every buffer is allocated at construction; no operation allocates. If the
// allocation failed, valid() is false and every operation does nothing and
// returns -1 where it has a result.
//
// Results: 0 success, -1 none or failure, and the three below.
class CBTreePage {
 public:
  static constexpr int32_t kPageFull = -2;      // the insertion filled the page
  static constexpr int32_t kDuplicateKey = -3;  // the key is there already
  static constexpr int32_t kOutsidePage = -4;   // a position outside the entries

  static constexpr int16_t kLeaf = -1;
  static constexpr int16_t kInner = 0;

  // An empty leaf with both links -1 and the cursor at -1. The capacity is
  // (page_size - 16) / (key_length + 4); key_length must be at least 1.
  CBTreePage(int32_t page_size, int32_t key_length);
  ~CBTreePage();

  CBTreePage(const CBTreePage &) = delete;
  CBTreePage &operator=(const CBTreePage &) = delete;

  bool valid() const { return pointers_ != nullptr; }

  // Sets the page from a page image of page_size bytes, cursor -1. An image
  // whose count, kind or links cannot be is refused with false and the page
  // is left as it was.
  bool Load(const uint8_t *image);
  // Raises the store count and writes the header and the entries; the bytes
  // after the last entry are not written.
  void Store(uint8_t *image);

  // First position in lo..hi whose key is not below `key`, or -1 when every
  // key there is below it. Requires 0 <= lo <= hi < count.
  int32_t LowerBound(const uint8_t *key, int32_t lo, int32_t hi) const;
  // Puts the cursor on the first entry not below `key` and returns its
  // pointer. When all keys are below: a leaf leaves the cursor at count and
  // returns -1, an inner page stands on its last entry and returns its
  // pointer. An empty page returns -1 and keeps the cursor.
  int32_t Search(const uint8_t *key);
  // Inserts in key order without moving the cursor. kDuplicateKey for a key
  // already present (nothing changes), kPageFull when the page is now full,
  // -1 when it was already full.
  int32_t InsertSorted(int32_t pointer, const uint8_t *key);
  // Removes the entry at `index` (-1: at the cursor). A page of at most one
  // entry is emptied whatever the index and -1 returned; otherwise
  // kOutsidePage for a position outside the entries. A cursor at or after the removed entry
  // moves down by one, so NextPointer delivers the entry that followed.
  int32_t RemoveAt(int32_t index);
  // Pointer at the cursor, or -1 off the entries.
  int32_t CurrentPointer() const;
  // Advances the cursor (not past count) and returns the pointer there, or -1.
  int32_t NextPointer();
  // An empty page of `kind` with no links, cursor -1 and store count 0.
  void Reset(int16_t kind);
  // Search on a page image where it lies, without loading it: for an inner
  // page with entries that Load would take, the child Search would go to
  // (in *child) and true; false for anything else (a leaf, an empty page, an
  // image Load refuses), which the caller then loads.
  bool RouteInImage(const uint8_t *image, const uint8_t *key, int32_t *child) const;

  // Stores the lower half (count / 2 entries) into `lower` and the rest into
  // `upper`, both with this page's links and kind, and keeps the upper half.
  void SplitInto(uint8_t *lower, uint8_t *upper);

  int32_t page_size() const { return page_size_; }
  int32_t capacity() const { return capacity_; }
  int32_t key_length() const { return key_length_; }
  int32_t count() const { return count_; }
  int16_t kind() const { return kind_; }
  bool is_leaf() const { return kind_ == kLeaf; }
  uint32_t store_count() const { return store_count_; }
  int32_t cursor() const { return cursor_; }
  void set_cursor(int32_t cursor) { cursor_ = cursor; }
  bool cursor_on_entry() const { return cursor_ >= 0 && cursor_ < count_; }
  int32_t previous_page() const { return previous_page_; }
  void set_previous_page(int32_t page) { previous_page_ = page; }
  int32_t next_page() const { return next_page_; }
  void set_next_page(int32_t page) { next_page_ = page; }

  // Entry i for 0 <= i < count.
  int32_t pointer(int32_t i) const { return pointers_[i]; }
  const uint8_t *key(int32_t i) const { return keys_[i]; }

  // Unsigned byte order over the key length.
  int Compare(const uint8_t *a, const uint8_t *b) const;

 private:
  void MoveUp(int32_t from);
  void MoveDown(int32_t at);

  int32_t page_size_;
  int32_t capacity_;
  int32_t key_buffer_size_;
  int32_t key_length_;
  int32_t cursor_ = -1;
  int32_t previous_page_ = -1;
  int32_t next_page_ = -1;
  int16_t count_ = 0;
  int16_t kind_ = kLeaf;
  uint32_t store_count_ = 0;
  std::unique_ptr<int32_t[]> pointers_;
  std::unique_ptr<uint8_t *[]> keys_;
  std::unique_ptr<uint8_t[]> key_storage_;  // capacity key buffers
};

}  // namespace orv

#endif  // ORV_STORAGE_BTREE_PAGE_H
