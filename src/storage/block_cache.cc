// block_cache.cc - one linear walk per transfer: it invalidates the ranges of
// the stream that overlap without containing, stops at one that contains,
// and notes the entry to fill (the first free one, else the least recent).
#include "storage/block_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "storage/stream_image.h"

namespace orv {

namespace {

BlockCache *g_table = nullptr;
int32_t g_live_count = 0;
bool g_fail_allocations = false;

uint8_t *AllocateBuffer(int32_t length) {
  if (g_fail_allocations) return nullptr;
  return new (std::nothrow) uint8_t[static_cast<size_t>(length)];
}

}  // namespace

void BlockCache::Attach() {
  ++g_live_count;
  if (g_table != nullptr) return;
  // Also retried by later users while an earlier allocation failed.
  if (g_fail_allocations) return;
  CacheEntry *entries = new (std::nothrow) CacheEntry[kEntryCount];
  if (entries == nullptr) return;
  g_table = new (std::nothrow) BlockCache(entries);
  if (g_table == nullptr) delete[] entries;
}

void BlockCache::Detach() {
  if (g_live_count > 0) --g_live_count;
  if (g_live_count > 0 || g_table == nullptr) return;
  delete g_table;
  g_table = nullptr;
}

BlockCache *BlockCache::Instance() { return g_table; }

int32_t BlockCache::live_count() { return g_live_count; }

void BlockCache::TEST_FailAllocations(bool fail) { g_fail_allocations = fail; }

BlockCache::~BlockCache() {
  for (int32_t i = 0; i < kEntryCount; ++i) {
    Evict(i);
    delete[] entries_[i].buffer;
  }
  delete[] entries_;
}

uint32_t BlockCache::NextStamp() {
  if (age_counter_ == UINT32_MAX) {
    int32_t order[kEntryCount];
    int32_t used = 0;
    for (int32_t i = 0; i < kEntryCount; ++i) {
      if (entries_[i].state != CacheEntry::kFree) order[used++] = i;
    }
    std::sort(order, order + used, [this](int32_t a, int32_t b) {
      if (entries_[a].age_stamp != entries_[b].age_stamp) {
        return entries_[a].age_stamp < entries_[b].age_stamp;
      }
      return a < b;
    });
    for (int32_t rank = 0; rank < used; ++rank) {
      entries_[order[rank]].age_stamp = static_cast<uint32_t>(rank);
    }
    age_counter_ = static_cast<uint32_t>(used);
  }
  return age_counter_++;
}

void BlockCache::Release(int32_t index) {
  entries_[index].state = CacheEntry::kFree;
  entries_[index].in_image = false;
}

const uint8_t *BlockCache::BytesOf(int32_t index) {
  CacheEntry &e = entries_[index];
  if (!e.in_image) return e.buffer;
  if (const uint8_t *in_place = CStreamImage::InPlace(e.stream, e.offset, e.length)) return in_place;
  if (TakeOwnCopy(index)) return e.buffer;
  Release(index);
  return nullptr;
}

bool BlockCache::TakeOwnCopy(int32_t index) {
  CacheEntry &e = entries_[index];
  const uint8_t *in_place = CStreamImage::InPlace(e.stream, e.offset, e.length);
  uint8_t *own = BufferFor(index, e.length);
  if (own == nullptr) return false;
  if (in_place != nullptr) {
    std::memcpy(own, in_place, static_cast<size_t>(e.length));
  } else if (CStreamImage::ReadStream(e.stream, own, e.offset, e.length) != e.length) {
    return false;
  }
  e.in_image = false;
  return true;
}

void BlockCache::TakeInPlace(int32_t index, StreamHandle stream, int32_t offset, int32_t length) {
  CacheEntry &e = entries_[index];
  e.state = CacheEntry::kClean;
  e.in_image = true;
  e.age_stamp = NextStamp();
  e.stream = stream;
  e.offset = offset;
  e.length = length;
}

bool BlockCache::WriteBack(int32_t index) {
  CacheEntry &e = entries_[index];
  bool whole = true;
  if (e.state == CacheEntry::kDirty) {
    whole = CStreamImage::WriteStream(e.stream, e.buffer, e.offset, e.length) == e.length;
    if (!whole && !HasWriteBackFailure(e.stream)) failed_write_backs_.push_back(e.stream);
  }
  if (e.state != CacheEntry::kFree) e.state = CacheEntry::kClean;
  return whole;
}

bool BlockCache::FlushStream(StreamHandle stream) {
  bool whole = true;
  for (int32_t i = 0; i < kEntryCount; ++i) {
    if (entries_[i].state != CacheEntry::kFree && entries_[i].stream == stream) {
      whole = WriteBack(i) && whole;
    }
  }
  return whole;
}

void BlockCache::DropStream(StreamHandle stream) {
  for (int32_t i = 0; i < kEntryCount; ++i) {
    if (entries_[i].state != CacheEntry::kFree && entries_[i].stream == stream) {
      WriteBack(i);
      Release(i);
    }
  }
}

bool BlockCache::TakeWriteBackFailure(StreamHandle stream) {
  auto it = std::find(failed_write_backs_.begin(), failed_write_backs_.end(), stream);
  if (it == failed_write_backs_.end()) return false;
  failed_write_backs_.erase(it);
  return true;
}

bool BlockCache::HasWriteBackFailure(StreamHandle stream) const {
  return std::find(failed_write_backs_.begin(), failed_write_backs_.end(), stream) !=
         failed_write_backs_.end();
}

int32_t BlockCache::Scan(StreamHandle stream, int64_t start, int64_t end, int32_t *fill) {
  int32_t first_free = -1;
  for (int32_t i = 0; i < kEntryCount; ++i) {
    CacheEntry &e = entries_[i];
    if (e.state == CacheEntry::kFree) {
      if (first_free == -1) first_free = i;
      continue;
    }
    if (e.stream != stream) continue;
    const int64_t es = e.offset;
    const int64_t ee = es + e.length;
    // Most entries neither hold nor touch the range: one branch on both
    // tests (joined without a branch of their own) stays predictable.
    const bool contains = (es <= start) & (end <= ee);
    const bool overlaps = (start < ee) & (end > es);
    if (!(contains | overlaps)) continue;
    // No two entries of a stream overlap, so one that contains the range
    // leaves nothing of the stream to invalidate.
    if (contains) return i;
    WriteBack(i);  // overlaps without containing
    Release(i);
    if (first_free == -1) first_free = i;
  }
  if (first_free != -1) {
    *fill = first_free;
    return -1;
  }
  // Every entry is in use: the least recent, the lowest index among equal
  // stamps, chosen without a branch per entry.
  int32_t oldest = 0;
  uint32_t oldest_stamp = entries_[0].age_stamp;
  for (int32_t i = 1; i < kEntryCount; ++i) {
    const uint32_t stamp = entries_[i].age_stamp;
    const bool older = stamp < oldest_stamp;
    oldest = older ? i : oldest;
    oldest_stamp = older ? stamp : oldest_stamp;
  }
  *fill = oldest;
  return -1;
}

void BlockCache::Evict(int32_t index) {
  if (entries_[index].state == CacheEntry::kFree) return;
  WriteBack(index);
  Release(index);
}

uint8_t *BlockCache::BufferFor(int32_t index, int32_t length) {
  CacheEntry &e = entries_[index];
  if (e.buffer != nullptr && e.capacity >= length) return e.buffer;
  uint8_t *grown = AllocateBuffer(length);
  if (grown == nullptr) return nullptr;
  delete[] e.buffer;
  e.buffer = grown;
  e.capacity = length;
  return grown;
}

const uint8_t *BlockCache::Lookup(StreamHandle stream, int32_t offset, int32_t length,
                                  int32_t *count) {
  const int64_t start = offset;
  const int64_t end = start + length;
  int32_t chosen = -1;
  *count = -1;
  const int32_t hit = Scan(stream, start, end, &chosen);
  if (hit != -1) {
    CacheEntry &e = entries_[hit];
    const uint8_t *bytes = BytesOf(hit);
    if (bytes == nullptr) {
      *count = 0;
      return nullptr;
    }
    e.age_stamp = NextStamp();
    *count = length;
    return bytes + (offset - e.offset);
  }
  Evict(chosen);
  if (const uint8_t *in_place = CStreamImage::InPlace(stream, offset, length)) {
    TakeInPlace(chosen, stream, offset, length);
    *count = length;
    return in_place;
  }
  uint8_t *into = BufferFor(chosen, length);
  if (into == nullptr) return nullptr;
  *count = CStreamImage::ReadStream(stream, into, offset, length);
  // Fewer bytes are handed over where they lie, in the buffer of the entry,
  // which stays free: nothing is cached.
  if (*count != length) return into;
  CacheEntry &e = entries_[chosen];
  e.state = CacheEntry::kClean;
  e.age_stamp = NextStamp();
  e.stream = stream;
  e.offset = offset;
  e.length = length;
  return into;
}

const uint8_t *BlockCache::Peek(StreamHandle stream, int32_t offset, int32_t length,
                                int32_t *count) {
  const uint8_t *bytes = Lookup(stream, offset, length, count);
  return *count == length ? bytes : nullptr;
}

int32_t BlockCache::Read(StreamHandle stream, void *buffer, int32_t offset, int32_t length) {
  int32_t count = -1;
  const uint8_t *bytes = Lookup(stream, offset, length, &count);
  // No entry could take them: they are delivered uncached.
  if (count < 0) return CStreamImage::ReadStream(stream, buffer, offset, length);
  if (count > 0) std::memcpy(buffer, bytes, static_cast<size_t>(count));
  return count;
}

int32_t BlockCache::Write(StreamHandle stream, const void *buffer, int32_t offset,
                          int32_t length) {
  const int64_t start = offset;
  const int64_t end = start + length;
  int32_t chosen = -1;
  const int32_t hit = Scan(stream, start, end, &chosen);
  if (hit != -1) {
    CacheEntry &e = entries_[hit];
    // About to differ from the stream, the entry takes its own copy; when
    // it cannot, it goes and the bytes go straight through.
    if (e.in_image && !TakeOwnCopy(hit)) {
      Release(hit);
      return CStreamImage::WriteStream(stream, buffer, offset, length);
    }
    std::memcpy(e.buffer + (offset - e.offset), buffer, static_cast<size_t>(length));
    e.state = CacheEntry::kDirty;
    e.age_stamp = NextStamp();
    return length;
  }
  Evict(chosen);
  uint8_t *copy = BufferFor(chosen, length);
  if (copy == nullptr) {
    // No room to hold it back: no entry of this stream overlaps the range
    // any more, so writing it through keeps the stream current.
    return CStreamImage::WriteStream(stream, buffer, offset, length);
  }
  std::memcpy(copy, buffer, static_cast<size_t>(length));
  CacheEntry &e = entries_[chosen];
  e.state = CacheEntry::kDirty;
  e.age_stamp = NextStamp();
  e.stream = stream;
  e.offset = offset;
  e.length = length;
  return length;
}

}  // namespace orv
