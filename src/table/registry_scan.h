// registry_scan.h - what a registry's two streams hold and whether they
// agree, read from their bytes, and whether an open recovers them and why.
#ifndef ORV_TABLE_REGISTRY_SCAN_H
#define ORV_TABLE_REGISTRY_SCAN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/format.h"
#include "storage/store_checker.h"
#include "table/index_key.h"
#include "table/registry_record.h"

namespace orv {

class CRegistryTable;

// One live record of a Data stream and the slot it stands in.
struct ScannedRecord {
  int32_t slot = 0;
  RegistryRecord record;
};

// One way the index and the records disagree. Entry problems name the entry
// (its key name and record number as the key holds them); record problems
// name the record.
struct CrossCheckProblem {
  enum Kind {
    kEntryPastTheEnd,    // the entry points at a slot the Data stream does not have
    kEntryAtFreeSlot,    // the entry points at a free slot
    kEntryKeyMismatch,   // the entry's key is not the one its record is indexed under
    kRecordNotIndexed,   // no entry points at a live record
    kRecordIndexedTwice  // more than one entry points at a live record
  };
  Kind kind = kEntryPastTheEnd;
  int32_t slot = 0;                 // the slot the entry points at, or the record's
  std::string entry_key_name;       // entry problems
  int32_t entry_record_number = 0;  // entry problems
  std::string record_key_name;      // kEntryKeyMismatch and the record problems
  int32_t times_indexed = 0;        // the record problems: 0, or 2 and more
  int32_t slot_count = 0;           // kEntryPastTheEnd: the slots the Data stream has

  // One plain sentence, names as stored.
  std::string Describe() const;
};

// Both streams' own checks and the cross-check between them.
struct RegistryCheck {
  RecordFileReport records;  // the Data stream as a record file
  IndexFileReport index;     // the Index stream as a B+-tree
  std::vector<CrossCheckProblem> problems;
  bool sound() const { return records.ok() && index.ok() && problems.empty(); }
};

// What an open learns of the two streams before it hands out a registry.
// A stream that is missing or empty is one the open sets up afresh.
struct OpenFindings {
  bool opens = true;             // false: the open refuses or fails (a header of another
                                 // slot size, one it cannot read), and recovers nothing
  bool index_created = false;    // the Index stream is new, filled from the records
  bool damage_found = false;     // damage met while opening: an Index header cut short, a
                                 // first leaf it cannot load, a slot cut short at the end
                                 // of the Data stream met by a new index's filling
  bool data_shape_sound = true;  // the Data stream's length and free-list word agree
  bool index_shape_sound = true;
  bool left_open = false;        // the Index stream's open mark is set (a new one is born set)
  bool streams_apart = false;    // the Index stream recorded another Data stream's identity

  bool operator==(const OpenFindings &) const = default;
};

// Why an open rebuilds the index from the records, the first that applies.
enum class RecoveryReason {
  kNone,
  kDataLostEnd,   // the Data stream ends inside a slot, or its free-list word disagrees
  kDamageFound,   // an Index stream cut short during its creation
  kIndexLostEnd,  // the Index stream ends inside a page, or its free-list word disagrees
  kLeftOpen,      // the last user stopped without closing
  kStreamsApart,  // the Index stream was closed beside another Data stream
};

// The one place the engine, the tool and the tests read a registry's
// streams for what they hold, and the one definition of when an open
// recovers. Bytes are untrusted: every read stays inside whole slots.
class CRegistryScan {
 public:
  static constexpr int32_t kDataSlotSize = RegistryRecordLayout::kDataSlotSize;
  static constexpr int32_t kIndexSlotSize = format::kIndexSlotSize;
  static constexpr int32_t kKeyLength = static_cast<int32_t>(IndexKeyLayout::kSize);

  // ---- the records of a Data stream ----

  // The slot size a stream's header gives; false when it is too short for one.
  static bool HeaderSlotSize(std::span<const uint8_t> stream, int16_t *slot_size);
  // The whole slots of a stream of `size` bytes; a slot cut short at the end,
  // or one past the signed 32-bit offsets, is none.
  static int32_t WholeSlots(int64_t size, int32_t slot_size);
  // Slot `slot` of a Data stream's bytes (a whole one): false when it is
  // free, else true with its record decoded.
  static bool ReadSlot(std::span<const uint8_t> data, int32_t slot, RegistryRecord *record);
  // Every live record in slot order. Bytes whose header gives another slot
  // size, or none, hold no records.
  static std::vector<ScannedRecord> LiveRecords(std::span<const uint8_t> data);

  // ---- the cross-check ----

  // Called with (done, total) as the cross-check goes along.
  using Progress = std::function<void(uint64_t done, uint64_t total)>;

  // The Data stream as a record file and the Index stream as a B+-tree of
  // registry keys (CStoreChecker).
  static RecordFileReport CheckRecords(std::span<const uint8_t> data);
  static IndexFileReport CheckIndex(std::span<const uint8_t> index);
  // Holds the index against the records: every live record indexed exactly
  // once, under the key of its key name and slot (IndexKey), and every entry
  // pointing at a live record. Entries come first, in leaf order, then the
  // live records in slot order. `records` describes `data`.
  static std::vector<CrossCheckProblem> CrossCheck(std::span<const uint8_t> data,
                                                   const RecordFileReport &records,
                                                   const IndexFileReport &index,
                                                   const Progress &progress = nullptr);
  // All three over a pair of streams.
  static RegistryCheck Check(std::span<const uint8_t> data, std::span<const uint8_t> index);

  // ---- recovery at open ----

  // The rule the open follows: the first reason that applies, or kNone.
  static RecoveryReason DecideRecovery(const OpenFindings &findings);
  // What an open finds, from a table just constructed: `damage_found` is the
  // damage its construction met. Reads the free-list words and the index
  // header fields the table holds.
  static OpenFindings FindingsOf(CRegistryTable &table, bool damage_found);
  // What the coming open will find, from the streams as they stand: each
  // stream's length and its first bytes (format::kIndexHeaderEnd when it
  // has them); `present` false for a stream without a value. For the Index
  // stream also the slot its first-leaf word names (FirstLeafOffset), which
  // the open reads: whole, or empty when the stream does not hold it.
  struct StreamHead {
    bool present = false;
    int64_t size = 0;
    std::span<const uint8_t> header;
    std::span<const uint8_t> first_leaf;
  };
  // Where the slot the Index header's first-leaf word names begins, or -1
  // when the header names none or is too short to say.
  static int64_t FirstLeafOffset(std::span<const uint8_t> index_header);
  static OpenFindings FindingsOf(const StreamHead &data, const StreamHead &index);

  // False when a stream's length and its free-list word disagree: it ends
  // inside a slot, or the word names a slot past the end or counts other
  // than the slots there are. A clean close never leaves either. The same
  // judgement CStreamFile::ShapeIsSound makes of a file it has open.
  static bool ShapeIsSound(int64_t size, int32_t slot_size, int32_t free_list_word);
};

}  // namespace orv

#endif  // ORV_TABLE_REGISTRY_SCAN_H
