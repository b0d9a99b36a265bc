// Both copies go through storage's checker, then the index entries are compared with the records.
#include "streams/registry_check.h"

#include <array>
#include <unordered_map>

#include "storage/format.h"
#include "storage/store_checker.h"
#include "table/index_key.h"
#include "table/registry_record.h"
#include "transfer/text_codec.h"

namespace orvreg {
namespace {

namespace format = orv::format;

constexpr int32_t kDataSlotSize = orv::RegistryRecordLayout::kDataSlotSize;
constexpr int32_t kIndexKeyLength = static_cast<int32_t>(orv::IndexKeyLayout::kSize);
constexpr const char *kDataPrefix = "Data stream: ";
constexpr const char *kIndexPrefix = "Index stream: ";
constexpr const char *kCrossPrefix = "Index and records: ";

bool IsBlank(const StreamBytes &copy) { return !copy.has_value || copy.bytes.empty(); }

std::string KeyNameOf(const std::string &key) {
  const size_t size = std::min(key.size(), orv::IndexKeyLayout::kKeyNameSize);
  const size_t end = key.find('\0');
  return key.substr(0, std::min(size, end));
}

int32_t RecordNumberOf(const std::string &key) {
  if (key.size() < orv::IndexKeyLayout::kSize) return -1;
  return orv::IndexKey::DecodeRecordNumber(reinterpret_cast<const uint8_t *>(key.data()));
}

std::string DescribeEntry(const orv::IndexEntry &entry) {
  return "the entry " + QuoteName(KeyNameOf(entry.key)) + " #" +
         std::to_string(RecordNumberOf(entry.key));
}

}  // namespace

RegistryCheckReport CheckRegistry(const StreamBytes &data, const StreamBytes &index,
                                  ProgressLine *progress) {
  RegistryCheckReport report;

  orv::RecordFileReport records;
  const bool data_blank = IsBlank(data);
  if (data_blank) {
    report.notes.push_back(std::string(kDataPrefix) +
                           "empty; the next open gives it a fresh header");
  } else {
    records = orv::CStoreChecker::CheckRecordFile(data.bytes, kDataSlotSize);
    for (const std::string &problem : records.problems) report.faults.push_back(kDataPrefix + problem);
  }
  report.live_records = static_cast<int32_t>(records.live_slots.size());

  if (IsBlank(index)) {
    report.notes.push_back(std::string(kIndexPrefix) +
                           "empty; the next open rebuilds it from the live records");
    return report;
  }
  const orv::IndexFileReport tree = orv::CStoreChecker::CheckIndexFile(index.bytes, kIndexKeyLength);
  for (const std::string &problem : tree.problems) report.faults.push_back(kIndexPrefix + problem);
  report.index_entries = tree.entries.size();

  std::vector<bool> live(static_cast<size_t>(records.slot_count), false);
  for (int32_t slot : records.live_slots) live[static_cast<size_t>(slot)] = true;

  const uint64_t total = tree.entries.size() + records.live_slots.size();
  uint64_t done = 0;
  std::unordered_map<int32_t, int> times_indexed;
  std::array<uint8_t, orv::IndexKeyLayout::kSize> expected{};
  for (const orv::IndexEntry &entry : tree.entries) {
    progress->Update(++done, total);
    const int32_t slot = entry.pointer;
    if (slot < 0 || slot >= records.slot_count) {
      report.faults.push_back(kCrossPrefix + DescribeEntry(entry) + " points at slot " +
                              std::to_string(slot) + ", but the Data stream has " +
                              std::to_string(records.slot_count) + " slots.");
      continue;
    }
    if (!live[static_cast<size_t>(slot)]) {
      report.faults.push_back(kCrossPrefix + DescribeEntry(entry) + " points at slot " +
                              std::to_string(slot) + ", which is free.");
      continue;
    }
    ++times_indexed[slot];
    orv::RegistryRecord record;
    record.DecodeFrom(data.bytes.data() + format::SlotOffset(slot, kDataSlotSize) +
                      format::kSlotPayloadOffset);
    orv::IndexKey(record.key_name, slot).EncodeTo(expected.data());
    if (entry.key.size() != expected.size() ||
        entry.key.compare(0, expected.size(), reinterpret_cast<const char *>(expected.data()),
                          expected.size()) != 0) {
      report.faults.push_back(kCrossPrefix + DescribeEntry(entry) + " points at slot " +
                              std::to_string(slot) + ", whose record would be indexed as " +
                              QuoteName(record.key_name) + " #" + std::to_string(slot) + ".");
    }
  }
  for (int32_t slot : records.live_slots) {
    progress->Update(++done, total);
    const auto found = times_indexed.find(slot);
    const int times = found == times_indexed.end() ? 0 : found->second;
    if (times == 1) continue;
    orv::RegistryRecord record;
    record.DecodeFrom(data.bytes.data() + format::SlotOffset(slot, kDataSlotSize) +
                      format::kSlotPayloadOffset);
    const std::string what = "The record in slot " + std::to_string(slot) + " (key " +
                             QuoteName(record.key_name) + ")";
    report.faults.push_back(kCrossPrefix + what +
                            (times == 0 ? " is not in the index."
                                        : " is indexed " + std::to_string(times) + " times."));
  }
  progress->Finish();
  return report;
}

}  // namespace orvreg
