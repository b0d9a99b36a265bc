// btree_index.h - a B+-tree from fixed-length keys to record numbers, kept in
// the node pages of a record file.
#ifndef ORV_STORAGE_BTREE_INDEX_H
#define ORV_STORAGE_BTREE_INDEX_H

#include <cstdint>
#include <span>
#include <vector>

#include "orvdir.h"
#include "storage/btree_page.h"
#include "storage/format.h"
#include "storage/stream_file.h"

namespace orv {

// Every (key, record number) entry lives in a leaf; leaves hold their
// entries in key order and are chained both ways, like the pages of every
// other level. An inner entry's key is the upper limit of the keys under its
// child (the last child of a page is limited only by the page's own limit).
// A page that reaches 7 entries is split in two at once, the split travels
// up the path of the descent and a split root grows a new root. Deletion
// frees only pages that become empty and never lowers a separator; a root
// left with one child hands the root role to it.
//
// The index's position is the page last read (the current record) and that
// page's cursor. Keys are ordered as unsigned bytes over their whole length;
// with the whole-key flag off, Find decides a match on all but the last 4
// bytes.
//
// The stream is the Index stream of the object, read and written in cached
// mode. The header holds the root page word and the first leaf word, which
// change in memory and in the stream together, and the open mark, which the
// owner keeps (WriteOpenMark). A page image the stream cannot hold is
// refused: the operation that met it returns -1 and io_failed() is set. So
// is a descent or a walk along a level that visits more pages than the
// stream holds, which only a cycle in a damaged stream can make it do.
class CBTreeIndex : public CStreamFile {
 public:
  static constexpr int32_t kRecordLength = format::kPageSize;

  // A stream this index creates gets `creation_mark` as its open mark: an
  // owner that keeps the mark passes kMarkOpen, so that a stream whose
  // creation or first filling is cut short is never taken for a finished one.
  CBTreeIndex(ORVDIR_CONTEXT context, const char *object_name, const char *logical_name,
              int32_t key_length, int32_t whole_key,
              uint32_t creation_mark = format::kMarkClosed);
  ~CBTreeIndex() override;

  // 1 when this object found the stream missing or empty and set it up, so
  // it holds no entries yet.
  int32_t created() const { return created_; }
  // False when the page could not be allocated or the stream did not open;
  // every operation then returns -1.
  bool usable() const { return page_.valid() && is_open(); }

  // The open mark as the stream held it when this index opened: 0 after a
  // clean close, anything else when the last user stopped without closing
  // (also when the stream ends before its header fields, which counts as
  // damage found). A stream just created holds the creation mark.
  uint32_t open_mark() const { return open_mark_; }
  // Writes the open mark and everything cached for the stream through to
  // it; false when a write did not reach it whole.
  bool WriteOpenMark(uint32_t value);
  // The Data identity word as the stream held it when this index opened
  // (format::kNoDataIdentity when none was recorded).
  uint32_t data_identity() const { return data_identity_; }
  // Writes the Data identity word (through the cache; WriteOpenMark takes it
  // to the stream).
  bool WriteDataIdentity(uint32_t value);
  // Empties the tree for a rebuild: page 0 becomes the one empty leaf, the
  // root and the first leaf, the free list is empty and the stream ends
  // after page 0. The open mark stays as it is. 0, or -1 on a failed write.
  int32_t Clear();

  // One entry handed to BulkLoad: a record number and the address of its key
  // of key_length() bytes, which the caller keeps alive for the call.
  struct BulkEntry {
    const uint8_t *key;
    int32_t record;
  };
  // Fills an empty tree with `entries`, given in strictly ascending key
  // order, in one pass instead of one Insert each: leaves of one entry fewer
  // than the capacity (6) left to right, the old root leaf first, then each
  // level of inner pages above them, one entry per child whose separator is
  // the child's highest key, up to a single root. Only a tree that is one
  // empty root leaf and the only page of its stream, as after creation or
  // Clear, is filled; every page written is in the tree. 0 (also for no
  // entries); CBTreePage::kDuplicateKey when two entries have the same key
  // and -1 when they are out of order, the tree is not that fresh or a page's capacity is below 3,
  // all without writing anything; -1 with io_failed() when a transfer failed
  // on the way. Afterwards the index stands as after Rewind.
  int32_t BulkLoad(std::span<const BulkEntry> entries);

  // Descends for `key` and stands on the first entry in key order not below
  // it, continuing into the following leaves when the leaf reached has none;
  // returns its record number when it matches over the compared length,
  // else -1. After continuing, the path is empty.
  int32_t Find(const uint8_t *key);
  // 0, CBTreePage::kDuplicateKey when the identical key is present (nothing
  // is written), -1 on a stream that cannot be trusted. After a split there is no current page:
  // position again before Current, Next or DeleteCurrent.
  int32_t Insert(int32_t record, const uint8_t *key);
  // Removes the entry at the cursor of the current leaf; Next(1) then
  // delivers the entry that followed it. -1 without a current page or off
  // an entry.
  int32_t DeleteCurrent();
  // Record number at the cursor, or -1.
  int32_t Current() const;
  // The key of the entry at the cursor, or null when the cursor is on none.
  const uint8_t *CurrentKey() const;
  // Record number n entries further along the leaves, or -1 when they end.
  int32_t Next(int32_t n);
  // Before the first entry of the first leaf.
  void Rewind();

  int32_t key_length() const { return key_length_; }
  int32_t compared_length() const { return compared_length_; }
  int32_t root_page() const { return root_page_; }
  int32_t first_leaf() const { return first_leaf_; }
  const CBTreePage &page() const { return page_; }
  // The pages of the last descent, root first; empty when not usable.
  const std::vector<int32_t> &path() const { return path_; }

 protected:
  bool Unpack(const uint8_t *payload) override;
  void Pack(uint8_t *payload) override;
  void OnCreate() override;

 private:
  // Walks from `start` to a leaf, recording the path; returns the pointer at
  // the cursor when it matches `key` over the compared length, else -1.
  // Leaves no current page when a page on the way could not be read.
  int32_t Descend(const uint8_t *key, int32_t start);
  // Search key against the key at the cursor over the compared length; 0
  // off an entry.
  int CompareCurrent(const uint8_t *key) const;
  // Splits the full leaf at the end of the path and every page above that
  // fills up in turn. 0, or -1 when a page on the path could not be read.
  int32_t SplitUpward();
  // False when the word did not reach the stream whole.
  bool WriteHeaderWord(int32_t offset, int32_t value);
  // Writes one level of a bulk load: `items` (record numbers in a leaf,
  // child pages above) in pages of `kind` holding `per_page` each, chained
  // left to right, the first one over `reuse_page` when that is not -1 and
  // the others appended. `above` receives one entry per page written, its
  // highest key and its number. False when a page could not be written.
  bool WriteBulkLevel(std::span<const BulkEntry> items, int16_t kind, int32_t per_page,
                      int32_t reuse_page, std::vector<BulkEntry> *above);

  int32_t key_length_;
  int32_t compared_length_;
  int32_t root_word_offset_ = 0;
  int32_t first_leaf_word_offset_ = 0;
  int32_t reserved_word_offsets_[2] = {0, 0};
  int32_t root_page_ = -1;
  int32_t first_leaf_ = -1;
  uint32_t reserved_values_[2] = {0, 0};
  uint32_t open_mark_ = format::kMarkClosed;
  uint32_t data_identity_ = format::kNoDataIdentity;
  uint32_t creation_mark_;
  std::vector<int32_t> path_;
  int32_t created_ = 0;
  int32_t whole_key_;
  CBTreePage page_;
};

}  // namespace orv

#endif  // ORV_STORAGE_BTREE_INDEX_H
