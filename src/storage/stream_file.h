// stream_file.h - a file of fixed-size records over one stream attribute.
#ifndef ORV_STORAGE_STREAM_FILE_H
#define ORV_STORAGE_STREAM_FILE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "orvdir.h"
#include "storage/stream_access.h"

namespace orv {

// A 1024-byte header (slot size, free-list word, subclass fields), then
// numbered slots of one size: a 2-byte state word and a payload of the
// record length. Freed slots form a last-in, first-out chain through the
// file and are reused before the file grows. A subclass turns payloads into
// fields (Unpack, Pack) and sets up a fresh stream (OnCreate).
//
// Opening gives a missing or empty stream a value and a fresh header; a
// stream written with another slot size is refused and left untouched. The
// outcome of opening stands in status().
//
// Failures are kept: any transfer that moves fewer bytes than asked, a
// payload the subclass refuses and a slot cut short set io_failed(), which
// stays set until ClearIoFailure(). transfer_failed() tells the first kind
// (the stream did not take or give what was asked) from damage found in
// bytes that were read whole. Record operations return 0 or -1.
class CStreamFile {
 public:
  // kOpenAtOnce: the constructor opens the stream; kOpenLater: the subclass
  // calls Open once its own header fields are set.
  enum class ConstructionType : int32_t { kOpenAtOnce = 1, kOpenLater = 2 };
  using enum ConstructionType;

  CStreamFile(ORVDIR_CONTEXT context, const char *object_name, const char *logical_name,
              int32_t record_length, CStreamAccess::AccessMode access_mode,
              ConstructionType construction_type);
  virtual ~CStreamFile();

  CStreamFile(const CStreamFile &) = delete;
  CStreamFile &operator=(const CStreamFile &) = delete;

  // True when open with a matching header, else false with the reason in
  // status(): kNoSuchObject, kNoSuchAttribute, kStreamRefused from the stream
  // open, kNoAccess when giving the attribute a value was refused,
  // kBadStream for a header of another slot size (the stream is closed
  // again), kFailed for any other failure. A constructor that opens at once
  // sets status() to kOpened when it succeeded; Open itself never does.
  bool Open();
  // Closes the stream if it is open; a failed write-back of its cached
  // ranges sets io_failed().
  void Close();

  // Stores the fields (Pack) in the most recently freed slot, or a new one
  // at the end of the file, and makes it current. -1 when the file is
  // closed, no buffer can be had, a transfer failed, or the free list names
  // a slot that is in use or not where the file ends (io_failed() then):
  // such a list would have the record written over another or past a gap.
  // A crash between any two of its writes loses no record stored before.
  int32_t AppendRecord();
  // Appends `count` records whose payloads (record length each) lie one
  // after another in `payloads`, at the end of the file and in one write,
  // then counts them in with one write of the free-list word, as
  // AppendRecord does for one. Only while no slot is free, so that their
  // numbers are the file's next ones: *first receives the first. -1, with
  // nothing appended, when a slot is free; -1 with io_failed() when a
  // transfer failed.
  int32_t AppendRun(const uint8_t *payloads, int32_t count, int32_t *first);
  // Stores the fields over the current record; -1 when there is none, it
  // lies past the file's slots, or the write failed.
  int32_t RewriteRecord();
  // Makes record n current and loads it (Unpack). -1 when closed, for n = -1
  // (no current record then), and when the slot is not among the file's
  // slots, cannot be read whole or its payload is refused (no current record
  // either, and io_failed() for the last three).
  int32_t ReadRecord(int32_t n);
  // Advances to the next slot in use and loads it; -1 at the end of the
  // slots, with the current record one past the last slot. A slot the
  // stream holds only in part is never loaded and sets io_failed().
  int32_t NextLiveRecord();
  // Puts the current record on the free list; afterwards there is none. -1
  // when closed, without a current record, when a transfer failed, or when
  // the slot is already free (freeing it twice would close the chain into a
  // cycle). A crash between its writes loses no record either.
  int32_t FreeRecord();
  // From BeginFreeBatch to EndFreeBatch, FreeRecord holds back its writes:
  // at the end the marks of the freed slots reach the stream, consecutive
  // slots in one write with the bytes between them (their old payloads,
  // read and written unchanged), and then the free-list word,
  // once. The bytes are those the frees would have written one by one. For
  // an export that frees many records of a registry marked open: a crash
  // before the end leaves slots free off the chain or still in use, which
  // the recovery at the next open sorts out from the state words. Any other
  // change of the file, a read of a held slot and a walk end the batch
  // first; Close drops what is held. EndFreeBatch: 0, or -1 when a
  // transfer failed (io_failed() then).
  void BeginFreeBatch();
  int32_t EndFreeBatch();
  // Relinks the free list from the slots' state words, lowest free slot
  // first, and cuts off a slot the stream holds only in part. For a file
  // whose last user stopped in the middle of a change: whatever order its
  // writes reached the stream in, the state words say which slots are in
  // use. 0, or -1 when a transfer failed.
  int32_t RebuildFreeList();
  // Reads the free-list word; false when the file is closed or the read
  // came up short.
  bool ReadFreeListWord(int32_t *word);
  // False when the stream's length and its free-list word disagree: it ends
  // inside a slot, or the word names a slot past the end or counts other
  // than the slots there are. A clean close never leaves either, so the
  // stream lost its tail or was written by someone else since.
  bool ShapeIsSound();

  // Writes back the stream's dirty cached ranges, keeping them cached; false
  // (and io_failed()) when a write-back came up short.
  bool Flush();

  bool is_open() const { return stream_ != kInvalidStream; }
  // Whole slots the file holds, counting those appended since it opened
  // (in cached mode they may not have reached the stream yet). Every walk
  // over the file's slots or pages is bounded by it.
  int32_t slot_count() const { return slot_count_; }
  OpenStatus status() const { return status_; }
  int32_t record_length() const { return record_length_; }
  int16_t slot_size() const { return slot_size_; }
  int32_t current_record() const { return current_record_; }
  void set_current_record(int32_t record) { current_record_ = record; }
  StreamHandle stream_handle() const { return stream_; }
  const std::string &logical_name() const { return logical_name_; }

  bool io_failed() const;
  bool transfer_failed() const;
  void ClearIoFailure();

 protected:
  // Copies a payload just read into the fields; false refuses it.
  virtual bool Unpack(const uint8_t *payload);
  // Fills a payload of record-length bytes about to be written.
  virtual void Pack(uint8_t *payload);
  // Writes the subclass's header fields and first records into a stream
  // whose base header was just written.
  virtual void OnCreate();

  // Called by Open only: gives the attribute a value when it has none and
  // writes a fresh header into an empty stream, then closes it again:
  // kOpened when that was done, else kNoSuchObject, kNoSuchAttribute,
  // kNoAccess or kFailed.
  OpenStatus Initialize();

  // ReadRecord in two steps, for a subclass that may use a payload where it
  // lies: ReadPayload makes record n current and returns its payload (in
  // the cache, the image or the slot buffer; good until the next transfer),
  // or null as ReadRecord fails; TakePayload then loads it (Unpack), 0 or
  // -1 as ReadRecord.
  const uint8_t *ReadPayload(int32_t n);
  int32_t TakePayload(int32_t n, const uint8_t *payload);

  // Transfers on the open stream; a short one sets io_failed().
  int32_t ReadBytes(int32_t offset, void *buffer, int32_t length);
  int32_t WriteBytes(int32_t offset, const void *buffer, int32_t length);
  // The slot at `offset`, where the cache or the image holds it read in
  // place, else read into the slot buffer; null when it could not be read
  // whole (io_failed() then) or, with *no_memory, when there was no buffer.
  // Good until the next transfer of the file.
  const uint8_t *ReadSlot(int32_t offset, bool *no_memory);
  // Damage found in the stream's bytes.
  void MarkIoFailure() { io_failed_ = true; }
  // A transfer that did not move everything asked.
  void MarkTransferFailure() {
    io_failed_ = true;
    transfer_failed_ = true;
  }
  // Cuts the stream right after its first `count` slots (after the header
  // when 0), which become all it holds; false (and io_failed()) on failure.
  bool CutAfterSlot(int32_t count);

  CStreamAccess &access() { return access_; }
  int32_t header_offset() const { return header_offset_; }
  void set_header_offset(int32_t offset) { header_offset_ = offset; }

 private:
  // Stream offset of slot n, or -1 when it lies past the signed 32-bit range.
  int32_t SlotOffset(int32_t n) const;
  // One slot of memory for every record operation of this file, had on
  // first use and kept; null when it cannot be had.
  uint8_t *SlotBuffer();
  // FreeRecord's part while a batch runs.
  int32_t HoldFree();
  // Takes the slot count from the length of the stream just opened.
  void CountSlots();
  void CollectWriteBackFailure();

  CStreamAccess access_;
  OpenStatus status_ = OpenStatus::kFailed;
  std::string logical_name_;
  StreamHandle stream_ = kInvalidStream;
  int16_t slot_size_;
  int32_t record_length_;
  int32_t current_record_ = -1;
  int32_t header_offset_;
  int32_t slot_count_ = 0;
  std::unique_ptr<uint8_t[]> slot_buffer_;
  bool batching_frees_ = false;
  bool word_held_ = false;
  int32_t held_word_ = 0;                  // the free-list word as the held frees left it
  std::map<int32_t, int32_t> held_links_;  // freed slot -> its link
  bool partial_tail_ = false;  // the stream ends inside the slot after the last
  bool io_failed_ = false;
  bool transfer_failed_ = false;
};

}  // namespace orv

#endif  // ORV_STORAGE_STREAM_FILE_H
