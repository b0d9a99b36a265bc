// indexed_table.h - a record file that keeps its indexes in step with it.
#ifndef ORV_TABLE_INDEXED_TABLE_H
#define ORV_TABLE_INDEXED_TABLE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/btree_index.h"
#include "storage/stream_file.h"

namespace orv {

// A CStreamFile (opened at once, written through) that owns B+-tree indexes
// and positions its records through the first of them. Every record appended gets its key in every index; every
// record deleted loses it. The subclass says what a key is (BuildKey) and
// lays the key into key_buffer().
//
// Positioning promises: Seek loads the lowest-numbered record whose key
// matches the record buffer's; Skip(1) steps to the next entry in index
// order; a DeleteCurrent in the middle of a walk lets the next Skip(1) reach
// the entry that followed the deleted one. A record is accepted only while
// the index stands on its entry, and a record that cannot be read whole ends
// the positioning with -1 instead of leaving stale fields behind. On a table
// whose indexes are not all open, Seek and Skip end with -1.
//
// Failures: once a transfer of the record file or of an index has failed
// (io_failed_anywhere()), Seek, Skip, Append and DeleteCurrent refuse with
// -1, so one failed export changes nothing more. A walk from Rewind or Seek
// that takes more steps than the record file has slots has met a cycle in a
// damaged index and fails the same way.
//
// Durability: the record file is written through; the indexes' blocks reach
// their streams at FlushIndexes. Each index stream carries an open mark, set
// while the table is in use and cleared after a clean close; a table opened
// over a set mark is rebuilt by Recover from the state words of its slots.
class CIndexedTable : public CStreamFile {
 public:
  CIndexedTable(ORVDIR_CONTEXT context, const char *object_name, const char *logical_name,
                int32_t record_length);
  ~CIndexedTable() override;

  // No current record; the first index stands before its first entry.
  void Rewind();
  // 0 with the record loaded, or -1 when no record carries the key.
  int32_t Seek();
  // Loads the first record whose key is not below the record buffer's key
  // with record number 0 (the first record of that name, or of the next name
  // in index order); 0 with the record loaded, or -1 when no entry follows.
  int32_t SeekFrom();
  // Moves n (at least 1) entries on; 0 with the record loaded, or -1 past
  // the last entry.
  int32_t Skip(int32_t n);
  // Moves n (at least 1) entries on in the first index without loading
  // their records, for walks that need only what the keys hold; 0, with the
  // entry's key at CurrentKey(), or -1 past the last entry. No record is
  // current afterwards.
  int32_t SkipEntry(int32_t n);
  // The key of the first index's entry at its cursor, or null.
  const uint8_t *CurrentKey() const;
  // Stores the record buffer as a new record and indexes it; -1 when its key
  // is already in an index (the new slot is freed again).
  int32_t Append();
  // Unindexes and frees the current record; -1 without one.
  int32_t DeleteCurrent();
  // Loads the keys of every live record, sorted, into every index in one
  // pass; for indexes that were just created or cleared and hold no
  // entries. A key found twice stops the rebuild; an index that refuses the
  // load for any other reason leaves io_failed_anywhere() set.
  void RebuildIndexes();
  // From BeginBatch to EndBatch an export that frees many records writes
  // the record file's free-list changes together (CStreamFile::
  // BeginFreeBatch). The index's pages already reach their stream about
  // once each per export: the walk changes a page while it is cached and
  // moves on. Sound because the table is marked open meanwhile: a crash
  // before the end is recovered from the records' state words at the next
  // open. Ending a batch that is not running does nothing; 0, or -1 when a
  // write failed.
  void BeginBatch();
  int32_t EndBatch();
  // Closes the record file and every index file.
  void CloseFiles();

  // Writes back the blocks cached for every index; false when a write-back
  // did not reach its stream whole.
  bool FlushIndexes();
  // True once a transfer of the record file or of any index has failed.
  bool io_failed_anywhere() const;
  // True when an index stream's open mark says its last user stopped
  // without closing it.
  bool left_open() const;
  // Sets every index stream's open mark to `mark`, written through with all
  // that is cached for it; false on a failed write. Marking closed records
  // the record file's identity beside the mark first.
  bool MarkIndexes(uint32_t mark);
  // True when an index stream recorded the identity of a record file other
  // than this one as it stands (format::DataIdentity): the pair does not
  // belong together, and the indexes must be rebuilt. Streams that recorded
  // none are taken as they are.
  bool indexes_belong_elsewhere();
  // Brings the streams back to a sound state after a user stopped in the
  // middle of a change: the record file's free list is relinked from the
  // slots' state words (a slot cut short at the end is dropped), and every
  // index is emptied and filled again from the live records, then written
  // back. The open marks stay as they are. 0, or -1 on a failed transfer.
  int32_t Recover();

  // True when at least one index is registered and every one has its
  // stream open.
  bool indexes_open() const;
  int32_t index_count() const { return static_cast<int32_t>(indexes_.size()); }
  CBTreeIndex *index(int32_t i) const { return i >= 0 && i < index_count() ? indexes_[i].get() : nullptr; }

 protected:
  // Lays the key of index `index` for record `record_number` into key_buffer().
  virtual void BuildKey(int32_t index, int32_t record_number);

  // Takes ownership of an index; the first one added positions the table.
  // May throw std::bad_alloc.
  void AddIndex(std::unique_ptr<CBTreeIndex> index);
  void set_key_buffer(std::unique_ptr<uint8_t[]> buffer) { key_buffer_ = std::move(buffer); }
  uint8_t *key_buffer() { return key_buffer_.get(); }

 private:
  // Seek (same_name_only) and SeekFrom: the first entry not below the record
  // buffer's key with record number 0.
  int32_t SeekFirst(bool same_name_only);
  // Loads record r that the first index just delivered; 0 when it was
  // read whole and the index still stands on its entry.
  int32_t LoadFromIndex(int32_t r);
  // Counts one step of the walk begun by the last Rewind or Seek; false,
  // with the failure kept, once it has taken more steps than there are slots.
  bool StepWalk();

  // Seek, Skip and SkipEntry walk this index.
  static constexpr int32_t kPositioningIndex = 0;

  std::vector<std::unique_ptr<CBTreeIndex>> indexes_;
  std::unique_ptr<uint8_t[]> key_buffer_;
  int64_t walk_steps_ = 0;
};

}  // namespace orv

#endif  // ORV_TABLE_INDEXED_TABLE_H
