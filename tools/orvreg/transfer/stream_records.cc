/*
 * Turns the bytes of the Data stream into two views of the same records. ReadStreamRecords first
 * walks the slots, groups the live records by stored key name and notes what the export text
 * cannot hold. It then groups those key names by their upper-cased form, and JoinCaseTwins merges
 * each group with more than one spelling into a single section. The merge works through pointers
 * into the stored view, so that view has to be complete before it starts and unchanged until it
 * ends. FindKey searches the stored view, not the exported one.
 */
#include "transfer/stream_records.h"

#include <map>
#include <set>

#include "common/text_codec.h"
#include "common/tool_error.h"
#include "storage/format.h"
#include "table/registry_record.h"
#include "table/registry_scan.h"
#include "transfer/import_plan.h"

namespace orvreg {
namespace {

namespace format = orv::format;

constexpr int32_t kDataSlotSize = orv::CRegistryScan::kDataSlotSize;

// Both tests are needed: a record without a value name but with a nonzero type is a nameless
// value, not a key record.
bool IsKeyRecord(const orv::RegistryRecord &record) {
  return record.type == 0 && record.value_name[0] == '\0';
}

// A record as stored, with the slot it stands in and its key as stored.
struct PlacedRecord {
  int64_t slot;
  std::string key_name;
  // Points into the records of StreamRecords::stored, so it dangles once those vectors grow or
  // move.
  const ExportRecord *record;
};

// One section for the case twins `twins` (stored key names that upper-case
// to `name`), as StreamRecords::exported says; what it leaves out goes to
// inexact.
ExportKey JoinCaseTwins(const std::string &name, const std::set<std::string> &twins,
                       const std::vector<const PlacedRecord *> &placed,
                       std::vector<std::string> *inexact) {
  const std::string primary = twins.count(name) != 0 ? name : *twins.begin();
  // The twin each value is taken from: the primary's values first, then
  // the other values by the first slot that holds them.
  std::map<std::string, std::string> owner;
  // Pass 0 takes only the primary's values, pass 1 only the others'. Since emplace never
  // overwrites, the first claim on a value stands. With SOFTWARE as primary holding Path in slot
  // 5, and Software holding Path in slot 2 and Size in slot 3, Path goes to SOFTWARE and Size to
  // Software.
  for (int pass = 0; pass < 2; ++pass) {
    for (const PlacedRecord *at : placed) {
      if (at->record->is_key_record || (at->key_name == primary) != (pass == 0)) continue;
      owner.emplace(RegistryName(at->record->value_name), at->key_name);
    }
  }
  // Settled before the merge loop, because the nameless value may stand in a later slot than the
  // key record it displaces.
  const bool keeps_nameless_value = owner.count("") != 0;
  ExportKey joined;
  joined.name = name;
  bool kept_key_record = false;
  for (const PlacedRecord *at : placed) {
    const ExportRecord &record = *at->record;
    const std::string where = "slot " + std::to_string(at->slot) + ": ";
    if (record.is_key_record) {
      if (keeps_nameless_value || kept_key_record) {
        inexact->push_back(where + "the key record of key " + QuoteName(at->key_name) +
                           " left out: the section of " + QuoteName(name) +
                           (kept_key_record ? " has one already"
                                            : " keeps a value without a name, which takes a "
                                              "key record's place"));
        continue;
      }
      kept_key_record = true;
    } else {
      // The passes above entered every value name, so this lookup always finds an owner and never
      // inserts an empty one.
      const std::string &from = owner[RegistryName(record.value_name)];
      if (from != at->key_name) {
        inexact->push_back(where + "value " + QuoteName(record.value_name) + " seq " +
                           std::to_string(record.sequence) + " of key " +
                           QuoteName(at->key_name) + " left out: the section of " +
                           QuoteName(name) + " takes that value from key " + QuoteName(from));
        continue;
      }
    }
    joined.records.push_back(record);
  }
  return joined;
}

}  // namespace

StreamRecords ReadStreamRecords(const StreamBytes &data) {
  StreamRecords result;
  // Comes before the header check, so that an empty stream gives an empty result instead of an
  // error.
  if (!data.has_value || data.bytes.empty()) return result;
  RequireRecordHeader(data);
  std::map<std::string, ExportKey> keys;
  std::vector<std::pair<int64_t, std::string>> slots;  // slot and key of each record, in order
  const int32_t whole_slots =
      orv::CRegistryScan::WholeSlots(static_cast<int64_t>(data.bytes.size()), kDataSlotSize);
  orv::RegistryRecord stored;
  for (int32_t slot = 0; slot < whole_slots; ++slot) {
    if (!DataSlotReadable(data, slot)) {
      const int64_t offset = format::SlotOffset(slot, kDataSlotSize);
      result.inexact.push_back("slot " + std::to_string(slot) + " (bytes " +
                               std::to_string(offset) + " to " +
                               std::to_string(offset + kDataSlotSize) +
                               " of the Data stream) could not be read, left out");
      continue;
    }
    if (!orv::CRegistryScan::ReadSlot(data.bytes, slot, &stored)) continue;
    // Counted before the length check, so the total includes values that are then left out.
    ++result.live_records;
    // Key records skip this check because their data is never copied; for values it bounds the
    // copy from stored.data below.
    if (!IsKeyRecord(stored) && !stored.HasUsableLength()) {
      result.inexact.push_back("slot " + std::to_string(slot) + ": a value whose length " +
                               std::to_string(stored.SignedLength()) +
                               " lies outside 0..512, left out");
      continue;
    }
    if (IsKeyRecord(stored) && (stored.length != 0 || stored.sequence != 0)) {
      result.inexact.push_back("slot " + std::to_string(slot) +
                               ": a key record with length " + std::to_string(stored.SignedLength()) +
                               " and sequence " + std::to_string(stored.sequence) +
                               ", written as a plain key record");
    }
    ExportKey &key = keys[stored.key_name];
    key.name = stored.key_name;
    ExportRecord record;
    record.is_key_record = IsKeyRecord(stored);
    if (!record.is_key_record) {
      record.value_name = stored.value_name;
      record.type = stored.type;
      record.sequence = stored.sequence;
      record.data.assign(reinterpret_cast<const char *>(stored.data),
                         static_cast<size_t>(stored.length));
    }
    key.records.push_back(std::move(record));
    // Added only together with a record, in the same order; the pairing of slots with records
    // below depends on that.
    slots.emplace_back(slot, stored.key_name);
  }
  for (auto &[name, key] : keys) result.stored.keys.push_back(std::move(key));

  // The keys as the export writes them: case twins joined.
  std::map<std::string, std::set<std::string>> twins;  // upper-cased name -> stored names
  for (const ExportKey &key : result.stored.keys) twins[RegistryName(key.name)].insert(key.name);
  // Counts how far each key's records have been handed out. Slots 0, 1 and 2 holding keys A, B and
  // A get A's record 0, B's record 0 and A's record 1.
  std::map<std::string, size_t> next_of_key;  // stored name -> its next record
  std::vector<PlacedRecord> placed;
  placed.reserve(slots.size());
  std::map<std::string, size_t> key_index;
  for (size_t i = 0; i < result.stored.keys.size(); ++i) key_index[result.stored.keys[i].name] = i;
  for (const auto &[slot, key_name] : slots) {
    const ExportKey &key = result.stored.keys[key_index[key_name]];
    placed.push_back(PlacedRecord{slot, key_name, &key.records[next_of_key[key_name]++]});
  }
  std::map<std::string, std::vector<const PlacedRecord *>> placed_by_name;
  // These pointers are taken only after placed is full, as a later push_back could move its
  // elements.
  for (const PlacedRecord &at : placed) placed_by_name[RegistryName(at.key_name)].push_back(&at);
  // Keyed by the name as written, which sorts the sections anew: a lone "apple" comes after
  // "ZEBRA", though its upper-cased form comes before.
  std::map<std::string, ExportKey> sections;
  for (const auto &[name, stored_names] : twins) {
    if (stored_names.size() == 1) {
      const ExportKey &key = result.stored.keys[key_index[*stored_names.begin()]];
      sections[key.name] = key;
      continue;
    }
    sections[name] = JoinCaseTwins(name, stored_names, placed_by_name[name], &result.inexact);
    for (const std::string &twin : stored_names) {
      // The twin already spelled like the section needs no notice; if none is, each twin gets one.
      if (twin == name) continue;
      result.joined.push_back("key " + QuoteName(twin) + " is written in the section of " +
                              QuoteName(name) + ": the registry and an import read both as " +
                              "that one key");
    }
  }
  for (auto &[name, key] : sections) result.exported.keys.push_back(std::move(key));
  return result;
}

// Compares names byte for byte, so "SOFTWARE" does not find a key stored as "Software". The
// pointer is null on a miss and otherwise lasts only as long as records is alive and unchanged.
const ExportKey *FindKey(const StreamRecords &records, const std::string &name) {
  for (const ExportKey &key : records.stored.keys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

}  // namespace orvreg
