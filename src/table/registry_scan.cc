// registry_scan.cc - slots are read only where they lie whole in the
// bytes; the cross-check counts the entries of each slot in one pass.
#include "table/registry_scan.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "storage/btree_page.h"
#include "storage/coding.h"
#include "table/registry_table.h"

namespace orv {

namespace {

// The key name an encoded key carries, up to its first zero byte.
std::string KeyNameOf(const std::string &key) {
  // A key may be shorter than the name field, and find gives npos when no zero byte is present;
  // the two minimums cover both cases.
  const size_t size = std::min(key.size(), IndexKeyLayout::kKeyNameSize);
  return key.substr(0, std::min(size, key.find('\0')));
}

int32_t RecordNumberOf(const std::string &key) {
  // A key too short to hold the record number gives -1 instead of a read past its end.
  if (key.size() < IndexKeyLayout::kSize) return -1;
  return IndexKey::DecodeRecordNumber(reinterpret_cast<const uint8_t *>(key.data()));
}

CrossCheckProblem EntryProblem(CrossCheckProblem::Kind kind, const IndexEntry &entry) {
  CrossCheckProblem problem;
  problem.kind = kind;
  // The slot comes from the entry's pointer, the record number from its key; the two can differ in
  // a damaged index, and Describe prints both.
  problem.slot = entry.pointer;
  problem.entry_key_name = KeyNameOf(entry.key);
  problem.entry_record_number = RecordNumberOf(entry.key);
  return problem;
}

}  // namespace

std::string CrossCheckProblem::Describe() const {
  const std::string at = std::to_string(slot);
  const std::string entry = "the entry " + entry_key_name + " #" +
                            std::to_string(entry_record_number) + " points at slot " + at;
  const std::string record = "the record in slot " + at + " (key " + record_key_name + ")";
  switch (kind) {
    case kEntryPastTheEnd:
      return entry + ", but the Data stream has " + std::to_string(slot_count) + " slots";
    case kEntryAtFreeSlot:
      return entry + ", which is free";
    case kEntryKeyMismatch:
      return entry + ", whose record has key " + record_key_name;
    case kRecordNotIndexed:
      return record + " is not in the index";
    case kRecordIndexedTwice:
      return record + " is indexed " + std::to_string(times_indexed) + " times";
  }
  return record;
}

// False, with *slot_size untouched, when the stream ends before the field. The value itself is not
// judged; callers compare it with the size they expect.
bool CRegistryScan::HeaderSlotSize(std::span<const uint8_t> stream, int16_t *slot_size) {
  if (stream.size() < static_cast<size_t>(format::kSlotSizeOffset + format::kSlotSizeWidth)) {
    return false;
  }
  *slot_size = DecodeSigned16(stream.data() + format::kSlotSizeOffset);
  return true;
}

// The division drops a slot cut short at the end: with 712-byte slots, 1500 bytes behind the
// header give 2. Bytes past kMaxStreamOffset are not counted, and a slot size of 0 or less gives 0
// rather than a division by zero.
int32_t CRegistryScan::WholeSlots(int64_t size, int32_t slot_size) {
  if (slot_size <= 0 || size <= format::kHeaderSize) return 0;
  const int64_t end = std::min<int64_t>(size, format::kMaxStreamOffset);
  return static_cast<int32_t>((end - format::kHeaderSize) / slot_size);
}

// No bounds are checked here: the caller must keep `slot` at 0 or above and below WholeSlots of
// the same bytes. A state word other than kSlotFree counts as live; for a free slot *record stays
// as it was.
bool CRegistryScan::ReadSlot(std::span<const uint8_t> data, int32_t slot,
                             RegistryRecord *record) {
  const uint8_t *bytes = data.data() + format::SlotOffset(slot, kDataSlotSize);
  if (DecodeSigned16(bytes + format::kSlotStateOffset) == format::kSlotFree) return false;
  record->DecodeFrom(bytes + format::kSlotPayloadOffset);
  return true;
}

std::vector<ScannedRecord> CRegistryScan::LiveRecords(std::span<const uint8_t> data) {
  std::vector<ScannedRecord> records;
  int16_t slot_size = 0;
  // A header that is too short or names another slot size gives an empty list, the same answer as
  // a stream without live records.
  if (!HeaderSlotSize(data, &slot_size) || slot_size != kDataSlotSize) return records;
  const int32_t slots = WholeSlots(static_cast<int64_t>(data.size()), kDataSlotSize);
  // One buffer serves every slot; DecodeFrom overwrites all fields, so nothing of an earlier
  // record remains in the next copy.
  ScannedRecord live;
  for (int32_t slot = 0; slot < slots; ++slot) {
    if (!ReadSlot(data, slot, &live.record)) continue;
    live.slot = slot;
    records.push_back(live);
  }
  return records;
}

RecordFileReport CRegistryScan::CheckRecords(std::span<const uint8_t> data) {
  return CStoreChecker::CheckRecordFile(data, kDataSlotSize);
}

IndexFileReport CRegistryScan::CheckIndex(std::span<const uint8_t> index) {
  return CStoreChecker::CheckIndexFile(index, kKeyLength);
}

// Works in two passes: the first holds every index entry against the slot it points at and counts
// the entries per live slot, the second goes through the live records to find those counted zero
// times or more than once.
std::vector<CrossCheckProblem> CRegistryScan::CrossCheck(std::span<const uint8_t> data,
                                                         const RecordFileReport &records,
                                                         const IndexFileReport &index,
                                                         const Progress &progress) {
  std::vector<CrossCheckProblem> problems;
  // The record report may describe more slots than the bytes hold whole
  // only if it was made of other bytes; no slot outside them is read.
  const int32_t readable = std::min(records.slot_count,
                                    WholeSlots(static_cast<int64_t>(data.size()), kDataSlotSize));
  // Sized by the report's slot count, since entries are checked against that count before they
  // index this vector. Slots beyond the readable ones stay false and are never read.
  std::vector<bool> live(static_cast<size_t>(std::max(records.slot_count, 0)), false);
  for (int32_t slot : records.live_slots) {
    if (slot >= 0 && slot < readable) live[static_cast<size_t>(slot)] = true;
  }
  const uint64_t total = index.entries.size() + records.live_slots.size();
  uint64_t done = 0;
  // Called before any `continue`, once per entry and once per live slot, so `done` ends exactly at
  // `total`.
  auto step = [&]() {
    if (progress) progress(++done, total);
  };
  std::unordered_map<int32_t, int32_t> times_indexed;
  std::array<uint8_t, IndexKeyLayout::kSize> expected{};
  RegistryRecord record;
  for (const IndexEntry &entry : index.entries) {
    step();
    const int32_t slot = entry.pointer;
    if (slot < 0 || slot >= records.slot_count) {
      CrossCheckProblem problem = EntryProblem(CrossCheckProblem::kEntryPastTheEnd, entry);
      problem.slot_count = records.slot_count;
      problems.push_back(std::move(problem));
      continue;
    }
    if (!live[static_cast<size_t>(slot)]) {
      problems.push_back(EntryProblem(CrossCheckProblem::kEntryAtFreeSlot, entry));
      continue;
    }
    // Counted before the keys are compared, so an entry with a wrong key still counts as pointing
    // here. A record whose only entry has a wrong key is reported once, as a mismatch, and not
    // also as missing from the index.
    ++times_indexed[slot];
    ReadSlot(data, slot, &record);
    // The key the record should have is built anew from its name and its slot number; the entry
    // must match it in size and in every byte.
    IndexKey(record.key_name, slot).EncodeTo(expected.data());
    if (entry.key.size() != expected.size() ||
        entry.key.compare(0, expected.size(), reinterpret_cast<const char *>(expected.data()),
                          expected.size()) != 0) {
      CrossCheckProblem problem = EntryProblem(CrossCheckProblem::kEntryKeyMismatch, entry);
      problem.record_key_name = record.key_name;
      problems.push_back(std::move(problem));
    }
  }
  for (int32_t slot : records.live_slots) {
    step();
    const auto found = times_indexed.find(slot);
    const int32_t times = found == times_indexed.end() ? 0 : found->second;
    // Exactly one entry is the sound case. Slots outside the readable range are passed over
    // because their record cannot be named.
    if (times == 1 || slot < 0 || slot >= readable) continue;
    ReadSlot(data, slot, &record);
    CrossCheckProblem problem;
    problem.kind = times == 0 ? CrossCheckProblem::kRecordNotIndexed
                              : CrossCheckProblem::kRecordIndexedTwice;
    problem.slot = slot;
    problem.record_key_name = record.key_name;
    problem.times_indexed = times;
    problems.push_back(std::move(problem));
  }
  return problems;
}

// The cross-check works from both reports, so they are made first.
RegistryCheck CRegistryScan::Check(std::span<const uint8_t> data,
                                   std::span<const uint8_t> index) {
  RegistryCheck check;
  check.records = CheckRecords(data);
  check.index = CheckIndex(index);
  check.problems = CrossCheck(data, check.records, check.index);
  return check;
}

// The first finding that applies decides, so the order is a ranking: a Data stream with a torn end
// that was also left open answers kDataLostEnd, not kLeftOpen. Streams that do not open answer
// kNone whatever else was found.
RecoveryReason CRegistryScan::DecideRecovery(const OpenFindings &findings) {
  if (!findings.opens) return RecoveryReason::kNone;
  if (!findings.data_shape_sound) return RecoveryReason::kDataLostEnd;
  if (findings.damage_found) return RecoveryReason::kDamageFound;
  if (!findings.index_shape_sound) return RecoveryReason::kIndexLostEnd;
  // A freshly created index is born marked and filled during construction.
  if (findings.left_open && !findings.index_created) return RecoveryReason::kLeftOpen;
  if (findings.streams_apart) return RecoveryReason::kStreamsApart;
  return RecoveryReason::kNone;
}

// Asks an open table. Without a first index the remaining findings keep their defaults; whether
// damage was met is known to the caller and only passed through.
OpenFindings CRegistryScan::FindingsOf(CRegistryTable &table, bool damage_found) {
  OpenFindings findings;
  CBTreeIndex *key_index = table.index(0);
  findings.opens = key_index != nullptr;
  if (!findings.opens) return findings;
  findings.index_created = key_index->created() != 0;
  findings.damage_found = damage_found;
  findings.data_shape_sound = table.ShapeIsSound();
  findings.index_shape_sound = key_index->ShapeIsSound();
  findings.left_open = table.left_open();
  findings.streams_apart = table.indexes_belong_elsewhere();
  return findings;
}

// Reaches the findings from the streams' sizes and first bytes, without a table. `size` is the
// length of the stream while `header` holds the bytes at hand, so both are checked before a field
// is read.
OpenFindings CRegistryScan::FindingsOf(const StreamHead &data, const StreamHead &index) {
  OpenFindings findings;
  // A stream without a value, or an empty one, gets a fresh header: no slots,
  // no free slot.
  int32_t data_slots = 0;
  int32_t data_word = format::kEmptyFreeList;
  bool data_partial = false;
  if (data.present && data.size > 0) {
    int16_t slot_size = 0;
    // A slot size or a free-list word that cannot be read fails the open.
    if (!HeaderSlotSize(data.header, &slot_size) || slot_size != kDataSlotSize ||
        data.header.size() < static_cast<size_t>(format::kFirstSubclassHeaderOffset)) {
      findings.opens = false;
      return findings;
    }
    data_word = DecodeSigned32(data.header.data() + format::kFreeListWordOffset);
    const int64_t slot_bytes = data.size - format::kHeaderSize;
    // Slots are counted without the partial one at the end, which is noted separately below; the
    // count later goes into the identity comparison.
    data_slots = slot_bytes > 0
                     ? static_cast<int32_t>(std::min<int64_t>(slot_bytes / kDataSlotSize, INT32_MAX))
                     : 0;
    data_partial = slot_bytes > 0 && slot_bytes % kDataSlotSize != 0;
    findings.data_shape_sound = ShapeIsSound(data.size, kDataSlotSize, data_word);
  }
  if (!index.present || index.size == 0) {
    findings.index_created = true;
    findings.left_open = true;  // born marked open, cleared by the first clean close
    // Filling it walks every slot and meets the one cut short at the end.
    findings.damage_found = data_partial;
    // DecideRecovery ignores left_open for a created index, so a new index over a sound Data
    // stream needs no recovery.
    return findings;
  }
  int16_t slot_size = 0;
  if (!HeaderSlotSize(index.header, &slot_size) || slot_size != kIndexSlotSize ||
      index.header.size() < static_cast<size_t>(format::kFirstSubclassHeaderOffset)) {
    // Findings already made for the Data stream stay set, but DecideRecovery looks at `opens`
    // first and answers kNone.
    findings.opens = false;
    return findings;
  }
  const uint8_t *header = index.header.data();
  findings.index_shape_sound =
      ShapeIsSound(index.size, kIndexSlotSize, DecodeSigned32(header + format::kFreeListWordOffset));
  // An Index stream that ends before its header fields was cut short while
  // it was made: there is no tree to read, only one to rebuild.
  if (index.size < format::kIndexHeaderEnd ||
      index.header.size() < static_cast<size_t>(format::kIndexHeaderEnd)) {
    findings.damage_found = true;
    findings.left_open = true;
    return findings;
  }
  // The open stands the index before its first leaf, which it reads.
  const int32_t first_leaf = DecodeSigned32(header + format::kFirstLeafWordOffset);
  // kNoPage means there is no leaf to read, so nothing can be found damaged here.
  if (first_leaf != format::kNoPage) {
    const bool inside = first_leaf >= 0 && first_leaf < WholeSlots(index.size, kIndexSlotSize);
    CBTreePage page(format::kPageSize, kKeyLength);
    // The order of the tests matters: Load runs only once the leaf's number lies inside the
    // stream, a whole slot of bytes is at hand and the page is valid. The payload starts behind
    // the slot's state word.
    findings.damage_found =
        !inside || index.first_leaf.size() < static_cast<size_t>(kIndexSlotSize) ||
        !page.valid() || !page.Load(index.first_leaf.data() + format::kSlotPayloadOffset);
  }
  // Any word other than kMarkClosed counts as left open, including one that is neither mark.
  findings.left_open = DecodeFixed32(header + format::kOpenMarkOffset) != format::kMarkClosed;
  const uint32_t identity = DecodeFixed32(header + format::kDataIdentityOffset);
  // An index that recorded no identity is accepted as it is; otherwise the recorded one must equal
  // that of the slot count and free-list word found above.
  findings.streams_apart = identity != format::kNoDataIdentity &&
                           identity != format::DataIdentity(data_slots, data_word);
  return findings;
}

// -1 when the header is too short or the word is negative. The offset is not held against the
// stream's size here; FindingsOf checks that the leaf lies inside.
int64_t CRegistryScan::FirstLeafOffset(std::span<const uint8_t> index_header) {
  if (index_header.size() < static_cast<size_t>(format::kFirstLeafWordOffset + format::kHeaderWordWidth)) {
    return -1;
  }
  const int32_t first_leaf = DecodeSigned32(index_header.data() + format::kFirstLeafWordOffset);
  return first_leaf < 0 ? -1 : format::SlotOffset(first_leaf, kIndexSlotSize);
}

// A stream is sound when it ends on a slot boundary and its free-list word fits its slot count.
// One no longer than the header counts as having no slots.
bool CRegistryScan::ShapeIsSound(int64_t size, int32_t slot_size, int32_t free_list_word) {
  int32_t slots = 0;
  if (size > format::kHeaderSize) {
    const int64_t slot_bytes = size - format::kHeaderSize;
    if (slot_bytes % slot_size != 0) return false;
    slots = static_cast<int32_t>(std::min<int64_t>(slot_bytes / slot_size, INT32_MAX));
  }
  // A word of 0 or more is a slot number and must exist: with 3 slots, 0 to 2 pass.
  if (free_list_word >= 0) return free_list_word < slots;
  // A negative word must be the complement of the slot count: with 3 slots only -4 passes, with
  // none only -1. INT32_MIN is refused by itself because its complement, INT32_MAX, could equal
  // the capped count.
  return free_list_word != INT32_MIN && ~free_list_word == slots;
}

}  // namespace orv
