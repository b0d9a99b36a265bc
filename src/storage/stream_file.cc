// stream_file.cc - every transfer goes through the embedded CStreamAccess, so
// in cached mode the record file's bytes live in the BlockCache until they
// are written back.
#include "storage/stream_file.h"

#include <algorithm>
#include <map>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "storage/coding.h"
#include "storage/format.h"
#include "storage/open_status.h"
#include "storage/stream_io.h"

namespace orv {

namespace {

// Open gives an empty stream a header at most twice before it gives up: a
// stream that stays empty after that will not take one.
constexpr int32_t kMaxInitializations = 2;


}  // namespace

CStreamFile::CStreamFile(ORVDIR_CONTEXT context, const char *object_name,
                         const char *logical_name, int32_t record_length,
                         CStreamAccess::AccessMode access_mode, ConstructionType construction_type)
    : access_(context, object_name, access_mode),
      logical_name_(logical_name ? logical_name : ""),
      slot_size_(static_cast<int16_t>(record_length + format::kSlotStateWidth)),
      record_length_(record_length),
      header_offset_(format::kFirstSubclassHeaderOffset) {
  if (construction_type == kOpenAtOnce && Open()) status_ = OpenStatus::kOpened;
}

CStreamFile::~CStreamFile() { Close(); }

bool CStreamFile::io_failed() const {
  return io_failed_ || (is_open() && access_.HasWriteBackFailure(stream_));
}

bool CStreamFile::transfer_failed() const {
  return transfer_failed_ || (is_open() && access_.HasWriteBackFailure(stream_));
}

void CStreamFile::ClearIoFailure() {
  io_failed_ = false;
  transfer_failed_ = false;
  if (is_open()) access_.TakeWriteBackFailure(stream_);
}

void CStreamFile::CollectWriteBackFailure() {
  if (access_.TakeWriteBackFailure(stream_)) MarkTransferFailure();
}

uint8_t *CStreamFile::SlotBuffer() {
  if (slot_buffer_ == nullptr && slot_size_ > 0) {
    slot_buffer_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(slot_size_)]());
  }
  return slot_buffer_.get();
}

int32_t CStreamFile::SlotOffset(int32_t n) const {
  if (n < 0 || slot_size_ < format::kFreeMarkWidth) return -1;
  const int64_t offset = format::SlotOffset(n, slot_size_);
  if (offset + slot_size_ > format::kMaxStreamOffset) return -1;
  return static_cast<int32_t>(offset);
}

void CStreamFile::CountSlots() {
  slot_count_ = 0;
  partial_tail_ = false;
  const int64_t size = StreamIo::Size(stream_);
  if (size < 0) {
    MarkTransferFailure();  // a file of unknown length cannot bound its walks
    return;
  }
  if (size <= format::kHeaderSize) return;
  const int64_t slot_bytes = size - format::kHeaderSize;
  slot_count_ = static_cast<int32_t>(std::min<int64_t>(slot_bytes / slot_size_, INT32_MAX));
  partial_tail_ = slot_bytes % slot_size_ != 0;
}

bool CStreamFile::CutAfterSlot(int32_t count) {
  const int64_t end = format::SlotOffset(count, slot_size_);
  if (count < 0 || end > format::kMaxStreamOffset) {
    io_failed_ = true;
    return false;
  }
  const bool cut = access_.SetLength(stream_, static_cast<int32_t>(end));
  CollectWriteBackFailure();
  if (!cut) {
    MarkTransferFailure();
    return false;
  }
  slot_count_ = count;
  partial_tail_ = false;
  return true;
}

int32_t CStreamFile::ReadBytes(int32_t offset, void *buffer, int32_t length) {
  const int32_t read = access_.ReadAt(stream_, buffer, offset, length);
  CollectWriteBackFailure();
  if (read != length) MarkTransferFailure();
  return read;
}

const uint8_t *CStreamFile::ReadSlot(int32_t offset, bool *no_memory) {
  int32_t count = -1;
  const uint8_t *bytes = access_.PeekAt(stream_, offset, slot_size_, &count);
  CollectWriteBackFailure();
  if (bytes != nullptr) return bytes;
  if (count >= 0) {
    MarkTransferFailure();  // the stream did not give the slot whole
    return nullptr;
  }
  uint8_t *slot = SlotBuffer();
  if (slot == nullptr) {
    *no_memory = true;
    return nullptr;
  }
  return ReadBytes(offset, slot, slot_size_) == slot_size_ ? slot : nullptr;
}

int32_t CStreamFile::WriteBytes(int32_t offset, const void *buffer, int32_t length) {
  const int32_t written = access_.WriteAt(stream_, buffer, offset, length);
  CollectWriteBackFailure();
  if (written != length) MarkTransferFailure();
  return written;
}

bool CStreamFile::Open() {
  if (record_length_ < format::kSlotLinkWidth ||
      record_length_ + format::kSlotStateWidth > INT16_MAX) {
    status_ = OpenStatus::kFailed;
    return false;
  }
  int32_t initializations = 0;
  while (stream_ == kInvalidStream) {
    OpenStatus reason = OpenStatus::kFailed;
    stream_ = access_.OpenStream(logical_name_.c_str(), &reason);
    if (stream_ != kInvalidStream) break;
    if (reason == OpenStatus::kNoSuchObject || reason == OpenStatus::kNoSuchAttribute ||
        reason == OpenStatus::kStreamRefused) {
      status_ = reason;
      return false;
    }
    if (reason != OpenStatus::kNoValue || initializations == kMaxInitializations) {
      status_ = OpenStatus::kFailed;
      return false;
    }
    ++initializations;
    const OpenStatus result = Initialize();
    if (result == OpenStatus::kNoAccess) {
      status_ = OpenStatus::kNoAccess;
      return false;
    }
    if (result != OpenStatus::kOpened) {
      status_ = OpenStatus::kFailed;
      return false;
    }
  }
  uint8_t header[format::kSlotSizeWidth] = {0xFF, 0xFF};
  if (ReadBytes(format::kSlotSizeOffset, header, format::kSlotSizeWidth) !=
      format::kSlotSizeWidth) {
    // A header that could not be read says nothing about its slot size.
    Close();
    status_ = OpenStatus::kFailed;
    return false;
  }
  if (DecodeSigned16(header) == slot_size_) {
    CountSlots();
    return true;
  }
  Close();
  status_ = OpenStatus::kBadStream;
  return false;
}

OpenStatus CStreamFile::Initialize() {
  const char *attribute = CStreamAccess::AttributeFor(logical_name_.c_str());
  const char *object = access_.object_name().c_str();
  const ORVDIR_CONTEXT context = access_.context();
  StreamHandle stream = kInvalidStream;
  int32_t result = OrvDirOpenStream(context, object, attribute, ORVDIR_ACCESS_READ_WRITE, &stream);
  if (result == ORVDIR_ERR_NO_SUCH_ATTRIBUTE) return OpenStatus::kNoSuchAttribute;
  if (result == ORVDIR_ERR_NO_SUCH_OBJECT) return OpenStatus::kNoSuchObject;
  if (result == ORVDIR_ERR_NO_SUCH_VALUE) {
    const int32_t modified = CStreamAccess::AddEmptyValue(context, object, attribute);
    if (modified == ORVDIR_ERR_NO_ACCESS) return OpenStatus::kNoAccess;
    result = OrvDirOpenStream(context, object, attribute, ORVDIR_ACCESS_READ_WRITE, &stream);
    if (result != ORVDIR_OK) return OpenStatus::kFailed;
  } else if (result != ORVDIR_OK) {
    return OpenStatus::kFailed;
  }
  if (stream == kInvalidStream) return OpenStatus::kFailed;
  stream_ = stream;
  // A fresh header goes only into a stream known to be empty: an open that
  // failed for a passing reason must not cost a stream its free list.
  const bool empty = StreamIo::Size(stream_) == 0;
  if (empty) {
    slot_count_ = 0;
    partial_tail_ = false;
    // The base header goes in one transfer, so that no stream is left with
    // a slot size but no free-list word.
    uint8_t header[format::kFirstSubclassHeaderOffset];
    EncodeSigned16(header + format::kSlotSizeOffset, slot_size_);
    EncodeSigned32(header + format::kFreeListWordOffset, format::kEmptyFreeList);
    WriteBytes(format::kSlotSizeOffset, header, format::kFirstSubclassHeaderOffset);
    OnCreate();
    // A set-up that did not reach the stream whole is undone, so the next
    // open starts again from an empty stream rather than a header it would
    // refuse for good.
    if (!Flush() || transfer_failed()) access_.SetLength(stream_, 0);
  }
  const bool set_up = !transfer_failed();
  access_.CloseStream(stream_);
  CollectWriteBackFailure();
  stream_ = kInvalidStream;
  return set_up ? OpenStatus::kOpened : OpenStatus::kFailed;
}

void CStreamFile::Close() {
  // Frees held back and never ended belong to an export that failed; the
  // open mark it leaves set has them sorted out at the next open.
  batching_frees_ = false;
  word_held_ = false;
  held_links_.clear();
  if (stream_ == kInvalidStream) return;
  current_record_ = -1;
  access_.CloseStream(stream_);
  CollectWriteBackFailure();
  stream_ = kInvalidStream;
}

bool CStreamFile::Flush() {
  if (!is_open()) return true;
  const bool whole = access_.FlushStream(stream_);
  CollectWriteBackFailure();
  if (!whole) MarkTransferFailure();
  return whole;
}

int32_t CStreamFile::AppendRecord() {
  if (batching_frees_) EndFreeBatch();
  if (!is_open()) return -1;
  uint8_t *slot = SlotBuffer();
  if (slot == nullptr) return -1;
  // What Pack leaves alone is written as zeros, as into a fresh slot.
  std::memset(slot, 0, static_cast<size_t>(slot_size_));
  Pack(slot + format::kSlotPayloadOffset);
  EncodeSigned16(slot + format::kSlotStateOffset, format::kSlotInUse);

  const int32_t result = [&]() -> int32_t {
    uint8_t word_bytes[format::kFreeListWordWidth];
    if (ReadBytes(format::kFreeListWordOffset, word_bytes, format::kFreeListWordWidth) !=
        format::kFreeListWordWidth) {
      return -1;
    }
    const int32_t word = DecodeSigned32(word_bytes);
    if (word >= 0) {
      // Reusing the head of the free list.
      const int32_t record = word;
      const int32_t offset = record < slot_count_ ? SlotOffset(record) : -1;
      uint8_t mark[format::kFreeMarkWidth];
      if (offset < 0 || ReadBytes(offset, mark, format::kFreeMarkWidth) != format::kFreeMarkWidth) {
        io_failed_ = true;  // the free list names no slot the file holds
        return -1;
      }
      if (DecodeSigned16(mark + format::kSlotStateOffset) != format::kSlotFree) {
        io_failed_ = true;  // a slot in use on the free list: writing it would lose its record
        return -1;
      }
      // The word moves past the slot before the slot is filled. A crash
      // between the two leaves the slot free but off the chain, space that
      // the rebuild of the free list at the next open takes back; it never
      // leaves a slot both in use and on the chain for a later append to
      // write over.
      std::copy(mark + format::kSlotLinkOffset, mark + format::kFreeMarkWidth, word_bytes);
      if (WriteBytes(format::kFreeListWordOffset, word_bytes, format::kFreeListWordWidth) !=
          format::kFreeListWordWidth) {
        return -1;
      }
      current_record_ = record;
      return WriteBytes(offset, slot, slot_size_) == slot_size_ ? 0 : -1;
    }
    // No free slot: the word's complement must be the first slot past the
    // file, or a new slot would be written over a slot in use or past a gap.
    const int32_t record = word == INT32_MIN ? -1 : ~word;
    const int32_t offset = record == slot_count_ ? SlotOffset(record) : -1;
    if (offset < 0) {
      io_failed_ = true;
      return -1;
    }
    // The slot reaches the stream before the word counts it. A crash between
    // the two leaves the word one slot short of the file; the rebuild at the
    // next open counts the slot in, and its record was never acknowledged.
    current_record_ = record;
    if (WriteBytes(offset, slot, slot_size_) != slot_size_) return -1;
    ++slot_count_;
    partial_tail_ = false;  // a slot cut short at the end was this one
    EncodeSigned32(word_bytes, word - 1);
    return WriteBytes(format::kFreeListWordOffset, word_bytes, format::kFreeListWordWidth) ==
                   format::kFreeListWordWidth
               ? 0
               : -1;
  }();
  return result;
}

int32_t CStreamFile::AppendRun(const uint8_t *payloads, int32_t count, int32_t *first) {
  if (batching_frees_) EndFreeBatch();
  if (!is_open() || count <= 0) return -1;
  uint8_t word_bytes[format::kFreeListWordWidth];
  if (ReadBytes(format::kFreeListWordOffset, word_bytes, format::kFreeListWordWidth) !=
      format::kFreeListWordWidth) {
    return -1;
  }
  const int32_t word = DecodeSigned32(word_bytes);
  if (word >= 0) return -1;
  // As for one append: the word's complement must be the first slot past
  // the file, and the run must end inside the signed 32-bit range.
  const int32_t record = word == INT32_MIN ? -1 : ~word;
  const int32_t offset = record == slot_count_ ? SlotOffset(record) : -1;
  const int64_t length = static_cast<int64_t>(count) * slot_size_;
  if (offset < 0 || offset + length > format::kMaxStreamOffset || record > INT32_MAX - count) {
    io_failed_ = true;
    return -1;
  }
  std::vector<uint8_t> run;
  try {
    run.assign(static_cast<size_t>(length), 0);
  } catch (...) {
    return -1;
  }
  for (int32_t i = 0; i < count; ++i) {
    uint8_t *slot = run.data() + static_cast<size_t>(i) * slot_size_;
    EncodeSigned16(slot + format::kSlotStateOffset, format::kSlotInUse);
    std::memcpy(slot + format::kSlotPayloadOffset, payloads + static_cast<size_t>(i) * record_length_,
                static_cast<size_t>(record_length_));
  }
  // The slots reach the stream before the word counts them, as in
  // AppendRecord: a crash between the two leaves slots the rebuild counts in.
  const bool written =
      WriteBytes(offset, run.data(), static_cast<int32_t>(length)) == length;
  if (written) {
    slot_count_ += count;
    partial_tail_ = false;
    EncodeSigned32(word_bytes, word - count);
  }
  const bool counted = written && WriteBytes(format::kFreeListWordOffset, word_bytes,
                                             format::kFreeListWordWidth) ==
                                      format::kFreeListWordWidth;
  if (!counted) return -1;
  *first = record;
  current_record_ = record + count - 1;
  return 0;
}

int32_t CStreamFile::RewriteRecord() {
  if (current_record_ == -1 || !is_open()) return -1;
  if (held_links_.count(current_record_) != 0) EndFreeBatch();
  const int32_t offset = current_record_ < slot_count_ ? SlotOffset(current_record_) : -1;
  if (offset < 0) {
    io_failed_ = true;
    return -1;
  }
  uint8_t *slot = SlotBuffer();
  if (slot == nullptr) return -1;
  // What Pack leaves alone is written as zeros, as into a fresh slot.
  std::memset(slot, 0, static_cast<size_t>(slot_size_));
  Pack(slot + format::kSlotPayloadOffset);
  EncodeSigned16(slot + format::kSlotStateOffset, format::kSlotInUse);
  return WriteBytes(offset, slot, slot_size_) == slot_size_ ? 0 : -1;
}

int32_t CStreamFile::ReadRecord(int32_t n) {
  const uint8_t *payload = ReadPayload(n);
  return payload != nullptr ? TakePayload(n, payload) : -1;
}

const uint8_t *CStreamFile::ReadPayload(int32_t n) {
  if (!is_open()) return nullptr;
  current_record_ = n;
  if (n == -1) return nullptr;
  const int32_t offset = n >= 0 && n < slot_count_ ? SlotOffset(n) : -1;
  if (offset < 0) {
    io_failed_ = true;
    current_record_ = -1;
    return nullptr;
  }
  if (!held_links_.empty() && held_links_.count(n) != 0) EndFreeBatch();
  bool no_memory = false;
  const uint8_t *slot = ReadSlot(offset, &no_memory);
  if (no_memory) {
    current_record_ = -1;
    return nullptr;
  }
  // A slot cut short leaves no current record, so nothing can be written
  // back over slot n from stale fields.
  if (slot == nullptr) {
    io_failed_ = true;
    current_record_ = -1;
    return nullptr;
  }
  return slot + format::kSlotPayloadOffset;
}

int32_t CStreamFile::TakePayload(int32_t n, const uint8_t *payload) {
  current_record_ = n;
  // A payload the subclass refuses leaves no current record either.
  if (!Unpack(payload)) {
    io_failed_ = true;
    current_record_ = -1;
    return -1;
  }
  return 0;
}

int32_t CStreamFile::NextLiveRecord() {
  if (batching_frees_) EndFreeBatch();
  if (!is_open()) return -1;
  for (;;) {
    if (static_cast<int64_t>(current_record_) + 1 >= slot_count_) {
      current_record_ = slot_count_;
      if (partial_tail_) io_failed_ = true;  // the stream ends inside the next slot
      return -1;
    }
    ++current_record_;
    const int32_t offset = SlotOffset(current_record_);
    bool no_memory = false;
    const uint8_t *slot = offset < 0 ? nullptr : ReadSlot(offset, &no_memory);
    if (no_memory) return -1;
    if (slot == nullptr) {
      io_failed_ = true;
      return -1;
    }
    if (DecodeSigned16(slot + format::kSlotStateOffset) == format::kSlotFree) continue;
    if (!Unpack(slot + format::kSlotPayloadOffset)) {
      io_failed_ = true;
      return -1;
    }
    return 0;
  }
}

int32_t CStreamFile::FreeRecord() {
  if (!is_open() || current_record_ == -1) return -1;
  const int32_t offset = current_record_ < slot_count_ ? SlotOffset(current_record_) : -1;
  if (offset < 0) {
    io_failed_ = true;
    return -1;
  }
  uint8_t state[format::kSlotStateWidth];
  if (ReadBytes(offset + format::kSlotStateOffset, state, format::kSlotStateWidth) !=
      format::kSlotStateWidth) {
    return -1;
  }
  if (DecodeSigned16(state) == format::kSlotFree || held_links_.count(current_record_) != 0) {
    io_failed_ = true;
    return -1;
  }
  if (batching_frees_) return HoldFree();
  uint8_t word[format::kFreeListWordWidth];
  int32_t result = -1;
  if (ReadBytes(format::kFreeListWordOffset, word, format::kFreeListWordWidth) ==
      format::kFreeListWordWidth) {
    uint8_t mark[format::kFreeMarkWidth];
    EncodeSigned16(mark + format::kSlotStateOffset, format::kSlotFree);
    std::copy(word, word + format::kSlotLinkWidth, mark + format::kSlotLinkOffset);
    EncodeSigned32(word, current_record_);
    // The slot is marked free, linked to the old head, before the word names
    // it. A crash between the two leaves the slot free but off the chain,
    // space the rebuild at the next open takes back; it never leaves the
    // word naming a slot still in use, whose record the next append would
    // write over.
    if (WriteBytes(offset, mark, format::kFreeMarkWidth) == format::kFreeMarkWidth &&
        WriteBytes(format::kFreeListWordOffset, word, format::kFreeListWordWidth) ==
            format::kFreeListWordWidth) {
      result = 0;
    }
  }
  current_record_ = -1;
  return result;
}

int32_t CStreamFile::HoldFree() {
  if (!word_held_) {
    uint8_t word[format::kFreeListWordWidth];
    if (ReadBytes(format::kFreeListWordOffset, word, format::kFreeListWordWidth) !=
        format::kFreeListWordWidth) {
      current_record_ = -1;
      return -1;
    }
    held_word_ = DecodeSigned32(word);
    word_held_ = true;
  }
  // The same link and word FreeRecord would write now.
  try {
    held_links_.emplace(current_record_, held_word_);
  } catch (...) {
    current_record_ = -1;
    return -1;
  }
  held_word_ = current_record_;
  current_record_ = -1;
  return 0;
}

void CStreamFile::BeginFreeBatch() {
  if (is_open()) batching_frees_ = true;
}

int32_t CStreamFile::EndFreeBatch() {
  batching_frees_ = false;
  if (!word_held_) return 0;
  std::map<int32_t, int32_t> links;
  links.swap(held_links_);
  word_held_ = false;
  if (!is_open()) return -1;
  bool whole = true;
  std::vector<uint8_t> run;
  for (auto first = links.begin(); first != links.end() && whole;) {
    // Consecutive slots go in one write with the bytes between their marks,
    // the old payloads, read (from the image, mostly) and written as they are.
    auto last = first;
    while (std::next(last) != links.end() && std::next(last)->first == last->first + 1) {
      ++last;
    }
    const int32_t start = SlotOffset(first->first);
    const int64_t length = static_cast<int64_t>(last->first - first->first) * slot_size_ +
                           format::kFreeMarkWidth;
    try {
      run.resize(static_cast<size_t>(length));
    } catch (...) {
      return -1;
    }
    if (length > format::kFreeMarkWidth &&
        ReadBytes(start, run.data(), static_cast<int32_t>(length)) != length) {
      return -1;
    }
    for (auto slot = first;; ++slot) {
      uint8_t *mark = run.data() + static_cast<size_t>(slot->first - first->first) * slot_size_;
      EncodeSigned16(mark + format::kSlotStateOffset, format::kSlotFree);
      EncodeSigned32(mark + format::kSlotLinkOffset, slot->second);
      if (slot == last) break;
    }
    whole = WriteBytes(start, run.data(), static_cast<int32_t>(length)) == length;
    first = std::next(last);
  }
  // The word last, as FreeRecord writes it after the mark: until it is
  // written it names a slot that is still free.
  uint8_t word[format::kFreeListWordWidth];
  EncodeSigned32(word, held_word_);
  whole = whole && WriteBytes(format::kFreeListWordOffset, word, format::kFreeListWordWidth) ==
                       format::kFreeListWordWidth;
  return whole ? 0 : -1;
}

int32_t CStreamFile::RebuildFreeList() {
  EndFreeBatch();
  if (!is_open()) return -1;
  if (partial_tail_) {
    // Only an append makes the file longer, and an append is acknowledged
    // after its slot is whole: a slot cut short holds no record anyone was
    // told is stored.
    if (!CutAfterSlot(slot_count_)) return -1;
  }
  std::vector<int32_t> free_slots;
  std::vector<int32_t> links;
  for (int32_t n = 0; n < slot_count_; ++n) {
    uint8_t mark[format::kFreeMarkWidth];
    const int32_t offset = SlotOffset(n);
    if (offset < 0 || ReadBytes(offset, mark, format::kFreeMarkWidth) != format::kFreeMarkWidth) {
      return -1;
    }
    if (DecodeSigned16(mark + format::kSlotStateOffset) != format::kSlotFree) continue;
    free_slots.push_back(n);
    links.push_back(DecodeSigned32(mark + format::kSlotLinkOffset));
  }
  // Only links that differ are written, so a sound list costs reads alone.
  const int32_t end_of_chain = ~slot_count_;
  for (size_t i = 0; i < free_slots.size(); ++i) {
    const int32_t want = i + 1 < free_slots.size() ? free_slots[i + 1] : end_of_chain;
    if (links[i] == want) continue;
    uint8_t link[format::kSlotLinkWidth];
    EncodeSigned32(link, want);
    if (WriteBytes(SlotOffset(free_slots[i]) + format::kSlotLinkOffset, link,
                   format::kSlotLinkWidth) != format::kSlotLinkWidth) {
      return -1;
    }
  }
  const int32_t want_word = free_slots.empty() ? end_of_chain : free_slots.front();
  uint8_t word[format::kFreeListWordWidth];
  if (ReadBytes(format::kFreeListWordOffset, word, format::kFreeListWordWidth) !=
      format::kFreeListWordWidth) {
    return -1;
  }
  if (DecodeSigned32(word) == want_word) return 0;
  EncodeSigned32(word, want_word);
  return WriteBytes(format::kFreeListWordOffset, word, format::kFreeListWordWidth) ==
                 format::kFreeListWordWidth
             ? 0
             : -1;
}

bool CStreamFile::ReadFreeListWord(int32_t *word) {
  if (!is_open()) return false;
  uint8_t bytes[format::kFreeListWordWidth];
  if (ReadBytes(format::kFreeListWordOffset, bytes, format::kFreeListWordWidth) !=
      format::kFreeListWordWidth) {
    return false;
  }
  *word = DecodeSigned32(bytes);
  return true;
}

bool CStreamFile::ShapeIsSound() {
  int32_t word = 0;
  if (partial_tail_ || !ReadFreeListWord(&word)) return false;
  if (word >= 0) return word < slot_count_;
  return word != INT32_MIN && ~word == slot_count_;
}

bool CStreamFile::Unpack(const uint8_t *) { return true; }
void CStreamFile::Pack(uint8_t *) {}
void CStreamFile::OnCreate() {}

}  // namespace orv
