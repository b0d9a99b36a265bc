// format.h - the byte layouts of the Data and Index streams. Every offset and
// size the engine and the checker use is named here and nowhere else.
//
// Where every stored layout is defined:
//
//   layout                      defined in                       held in
//   record file (both streams)  this file: header, slots         Data and Index streams
//   index header words          this file: root, first leaf, mark  Index stream header
//   node page                   this file                        Index slot payloads
//   registry record (710 bytes) table/registry_record.h          Data slot payloads
//   index key (132 bytes)       table/index_key.h                node page entries
//   local directory tree        directory/local/local_tree_store.h  a folder per tree
//   request buffer              directory/request_buffer.h       a caller's buffer
//   stream attribute names      include/tkorv.h                  the directory schema
#ifndef ORV_STORAGE_FORMAT_H
#define ORV_STORAGE_FORMAT_H

#include <cstdint>

namespace orv {
namespace format {

// Record file stream (both streams), integers little-endian:
//
//   offset            width      field
//   0                 2          slot size = record length + 2 (signed 16-bit)
//   2                 4          free-list word (signed 32-bit)
//   6                 1018       header space for subclass fields
//   1024 + n * slot   slot size  slot n
//
// Free-list word: >= 0 is the first free slot; < 0 means no slot is free and
// its complement is the next never-used slot (= the number of slots).
constexpr int32_t kSlotSizeOffset = 0;
constexpr int32_t kSlotSizeWidth = 2;
constexpr int32_t kFreeListWordOffset = 2;
constexpr int32_t kFreeListWordWidth = 4;
constexpr int32_t kFirstSubclassHeaderOffset = 6;
constexpr int32_t kHeaderSize = 1024;
constexpr int32_t kEmptyFreeList = -1;  // no free slot, slot 0 next

// Slot:
//
//   slot offset  width        in use                 free
//   0            2            state word 0           state word 1
//   2            4            payload bytes 0..3     link (free-list word at free time)
//   6            length - 4   rest of the payload    rest of the old payload
constexpr int32_t kSlotStateOffset = 0;
constexpr int32_t kSlotStateWidth = 2;
constexpr int32_t kSlotPayloadOffset = 2;
constexpr int32_t kSlotLinkOffset = 2;
constexpr int32_t kSlotLinkWidth = 4;
constexpr int32_t kFreeMarkWidth = kSlotStateWidth + kSlotLinkWidth;
constexpr int16_t kSlotInUse = 0;
constexpr int16_t kSlotFree = 1;

// Offsets are signed 32-bit, so no slot may end past this.
constexpr int64_t kMaxStreamOffset = INT32_MAX;

constexpr int64_t SlotOffset(int32_t slot, int32_t slot_size) {
  return kHeaderSize + static_cast<int64_t>(slot) * slot_size;
}

// Index stream header fields, taken from the record file's header offset
// (6) upward; the index advances the header offset by 16:
//
//   offset  width  field
//   6       4      root page word (signed 32-bit)
//   10      4      first leaf word (signed 32-bit)
//   14      4      open mark: 0 at creation and after a clean close, 1 while
//                  a registry has the streams open (first reserved word)
//   18      4      Data identity: DataIdentity() of the Data stream as the
//                  last clean close left it; 0 when none was recorded (a
//                  stream just created, or one written before the word was
//                  kept), which is never checked (second reserved word)
constexpr int32_t kRootWordDelta = 0;
constexpr int32_t kFirstLeafWordDelta = 4;
constexpr int32_t kReservedWord1Delta = 8;
constexpr int32_t kReservedWord2Delta = 12;
constexpr int32_t kIndexHeaderFieldsWidth = 16;
constexpr int32_t kHeaderWordWidth = 4;
constexpr int32_t kRootWordOffset = kFirstSubclassHeaderOffset + kRootWordDelta;
constexpr int32_t kFirstLeafWordOffset = kFirstSubclassHeaderOffset + kFirstLeafWordDelta;
constexpr int32_t kOpenMarkDelta = kReservedWord1Delta;
constexpr int32_t kOpenMarkOffset = kFirstSubclassHeaderOffset + kOpenMarkDelta;
constexpr int32_t kReservedWord2Offset = kFirstSubclassHeaderOffset + kReservedWord2Delta;
// Where a subclass of the index would put header fields of its own.
constexpr int32_t kIndexHeaderEnd = kFirstSubclassHeaderOffset + kIndexHeaderFieldsWidth;
constexpr uint32_t kMarkClosed = 0;
constexpr uint32_t kMarkOpen = 1;
constexpr int32_t kDataIdentityOffset = kReservedWord2Offset;
constexpr uint32_t kNoDataIdentity = 0;

// What ties an Index stream to the Data stream it was closed with: the Data
// stream's slot count and free-list word, which every append and every free
// changes, mixed into one word that is never kNoDataIdentity. A Data stream
// that lost its tail, or an Index stream from another moment, gives another.
inline uint32_t DataIdentity(int32_t slot_count, int32_t free_list_word) {
  uint32_t h = 2166136261u;  // FNV-1a over the eight bytes, little-endian
  const uint32_t words[2] = {static_cast<uint32_t>(slot_count),
                             static_cast<uint32_t>(free_list_word)};
  for (uint32_t word : words) {
    for (int i = 0; i < 4; ++i) {
      h ^= (word >> (8 * i)) & 0xFFu;
      h *= 16777619u;
    }
  }
  return h == kNoDataIdentity ? 1u : h;
}

// The Index stream's records are node pages.
constexpr int32_t kPageSize = 1022;                        // payload of an index slot
constexpr int32_t kIndexSlotSize = kPageSize + kSlotStateWidth;  // 1024

// Node page image (the payload of an index slot):
//
//   offset                 width       field
//   0                      4           previous page (-1 none)
//   4                      4           next page (-1 none)
//   8                      2           count (signed 16-bit)
//   10                     2           kind: -1 leaf, 0 inner page
//   12                     4           store count
//   16 + i * (key + 4)     4           pointer of entry i
//   20 + i * (key + 4)     key length  key of entry i
//
// Bytes after the last entry carry no meaning.
constexpr int32_t kPagePreviousOffset = 0;
constexpr int32_t kPageNextOffset = 4;
constexpr int32_t kPageCountOffset = 8;
constexpr int32_t kPageKindOffset = 10;
constexpr int32_t kPageStoreCountOffset = 12;
constexpr int32_t kPageEntriesOffset = 16;
constexpr int32_t kEntryPointerWidth = 4;
constexpr int16_t kKindLeaf = -1;
constexpr int16_t kKindInner = 0;
constexpr int32_t kNoPage = -1;

constexpr int32_t PageCapacity(int32_t page_size, int32_t key_length) {
  return (page_size - kPageEntriesOffset) / (key_length + kEntryPointerWidth);
}

constexpr int32_t EntryOffset(int32_t index, int32_t key_length) {
  return kPageEntriesOffset + index * (key_length + kEntryPointerWidth);
}

// The derived offsets agree with the tables above.
static_assert(kFirstSubclassHeaderOffset == kFreeListWordOffset + kFreeListWordWidth);
static_assert(kFreeListWordOffset == kSlotSizeOffset + kSlotSizeWidth);
static_assert(kFirstLeafWordOffset == kRootWordOffset + kHeaderWordWidth);
static_assert(kOpenMarkOffset == kFirstLeafWordOffset + kHeaderWordWidth);
static_assert(kReservedWord2Offset + kHeaderWordWidth == kIndexHeaderEnd);
static_assert(kIndexHeaderEnd <= kHeaderSize);
static_assert(kSlotPayloadOffset == kSlotStateOffset + kSlotStateWidth);
static_assert(kSlotLinkOffset == kSlotPayloadOffset);
static_assert(kIndexSlotSize == kHeaderSize);
static_assert(kPageEntriesOffset == kPageStoreCountOffset + 4);

}  // namespace format
}  // namespace orv

#endif  // ORV_STORAGE_FORMAT_H
