// block_cache.h - the process-wide cache of byte ranges of cached streams.
#ifndef ORV_STORAGE_BLOCK_CACHE_H
#define ORV_STORAGE_BLOCK_CACHE_H

#include <cstdint>
#include <vector>

#include "platform/winapi.h"

namespace orv {

// One cached byte range of one stream.
struct CacheEntry {
  static constexpr int32_t kFree = 0;
  static constexpr int32_t kClean = 1;  // the buffer equals the stream
  static constexpr int32_t kDirty = 2;  // the buffer is newer than the stream

  uint8_t *buffer = nullptr;  // holds the `length` cached bytes while not free
  int32_t capacity = 0;       // bytes the buffer has room for; kept while free
  int32_t state = kFree;
  // Clean, and its bytes not copied: they are read where the stream's
  // image holds them (a view of the file), which equals the stream.
  bool in_image = false;
  uint32_t age_stamp = 0;  // age counter at the last use
  StreamHandle stream{};
  int32_t offset = 0;
  int32_t length = 0;
};

// Sixteen entries of exact byte ranges shared by every stream access of the
// process; an entry holds precisely the range of the transfer that made it.
// Its buffer is kept for the next range the entry takes, and one walk of
// the table per transfer does the invalidation, the look-up and the choice
// of entry to fill.
// No two entries of one stream overlap. Entries are told apart by stream
// handle alone. Data written through the cache reaches the stream only when
// its entry is written back: when a later transfer of the same stream
// overlaps it without fitting inside it, when it is evicted (least recent
// age stamp first, of any stream), when its stream is closed or flushed, and
// when the last stream access of the process goes.
//
// The table exists while at least one stream access does (Attach/Detach).
// When it, or an entry's buffer, cannot be allocated, transfers go to the
// stream directly, so nothing is lost or read stale. Nothing here is
// synchronised: the engine is entered by one thread at a time.
class BlockCache {
 public:
  static constexpr int32_t kEntryCount = 16;

  // Counts a stream access in; the first one creates the table.
  static void Attach();
  // Counts one out; the last one writes back and frees every entry.
  static void Detach();
  // The table, or null while there is none.
  static BlockCache *Instance();

  // Cached transfers of `length` bytes at `offset`; they return the bytes
  // delivered or accepted. Below the cache they go to CStreamImage's
  // transfers of the stream, which reach the stream itself through
  // StreamIo. Read is Peek and a copy; where no entry can take the bytes it
  // delivers them uncached.
  int32_t Read(StreamHandle stream, void *buffer, int32_t offset, int32_t length);
  int32_t Write(StreamHandle stream, const void *buffer, int32_t offset, int32_t length);
  // Read without the copy: the cached bytes in place, with the same effect
  // on the table as Read. Null with *count -1 when no entry could take them
  // (the caller reads them with Read, which then delivers them uncached),
  // null with *count the bytes delivered when the stream gave fewer.
  const uint8_t *Peek(StreamHandle stream, int32_t offset, int32_t length, int32_t *count);

  // Writes one entry back to its own stream when dirty and marks it clean,
  // whatever its state. False when the stream took fewer bytes than the
  // range; the handle is then also remembered as having lost a write-back.
  bool WriteBack(int32_t index);
  // Writes back every dirty entry of `stream` and keeps it cached as clean.
  bool FlushStream(StreamHandle stream);
  // Writes back and frees every entry of `stream`.
  void DropStream(StreamHandle stream);

  // True once, per handle, after a write-back of that handle came up short;
  // the failure is forgotten by the call that reports it.
  bool TakeWriteBackFailure(StreamHandle stream);
  bool HasWriteBackFailure(StreamHandle stream) const;

  const CacheEntry &entry(int32_t index) const { return entries_[index]; }
  uint32_t age_counter() const { return age_counter_; }
  static int32_t live_count();

  // Test hooks: start the age counter at `value`; make every later
  // allocation of the table or an entry buffer fail while `fail` is true.
  void TEST_SetAgeCounter(uint32_t value) { age_counter_ = value; }
  static void TEST_FailAllocations(bool fail);

 private:
  explicit BlockCache(CacheEntry *entries) : entries_(entries) {}
  ~BlockCache();

  // Next age stamp. Before the counter would wrap, the stamps in use are
  // renumbered from 0 in their order, so eviction order survives.
  uint32_t NextStamp();
  void Release(int32_t index);
  // One walk for a transfer of [start, end) of `stream`: writes back and
  // frees the entries of the stream that overlap the range without
  // containing it, and returns the entry that contains it, or -1 with
  // *fill set to the entry a miss takes (the first free one, else the least
  // recent, which the caller evicts).
  int32_t Scan(StreamHandle stream, int64_t start, int64_t end, int32_t *fill);
  // Makes entry `index` free, writing it back first when in use.
  void Evict(int32_t index);
  // The entry's buffer with room for `length` bytes, grown when too small;
  // null when it cannot be had.
  uint8_t *BufferFor(int32_t index, int32_t length);
  // The bytes of an entry in use: its buffer, or where the image holds
  // them. An entry whose image went meanwhile reads them into its buffer
  // first; null (the entry freed) when that read fails.
  const uint8_t *BytesOf(int32_t index);
  // Gives an entry whose bytes are in place a copy of its own (from the
  // image, or read from the stream when the image went); false when that
  // cannot be had.
  bool TakeOwnCopy(int32_t index);
  // Fills entry `index` as clean for the range, with its bytes in place.
  void TakeInPlace(int32_t index, StreamHandle stream, int32_t offset, int32_t length);
  // The one look-up of Read and Peek: the bytes of the range and in *count
  // how many of them there are, `length` when they are cached. Fewer (0
  // too) when the stream gave fewer: those lie in a free entry's buffer,
  // good until the next transfer, and nothing is cached. Null with *count
  // 0 when a hit's bytes could not be had, null with *count -1 when no
  // entry could take the range.
  const uint8_t *Lookup(StreamHandle stream, int32_t offset, int32_t length, int32_t *count);

  CacheEntry *entries_;
  uint32_t age_counter_ = 0;
  std::vector<StreamHandle> failed_write_backs_;
};

}  // namespace orv

#endif  // ORV_STORAGE_BLOCK_CACHE_H
