#include "transfer/stream_records.h"

#include <map>

#include "cli/tool_error.h"
#include "storage/coding.h"
#include "storage/format.h"
#include "table/registry_record.h"

namespace orvreg {
namespace {

namespace format = orv::format;

constexpr int32_t kDataSlotSize =
    static_cast<int32_t>(orv::RegistryRecordLayout::kSize) + format::kSlotStateWidth;

bool IsKeyRecord(const orv::RegistryRecord &record) {
  return record.type == 0 && record.value_name[0] == '\0';
}

}  // namespace

StreamRecords ReadStreamRecords(const StreamImage &data) {
  StreamRecords result;
  if (!data.has_value || data.bytes.empty()) return result;
  if (!data.Readable(0, format::kHeaderSize)) {
    throw ToolError("the Data stream's header could not be read");
  }
  if (data.bytes.size() < static_cast<size_t>(format::kFirstSubclassHeaderOffset)) {
    throw ToolError("the Data stream is " + std::to_string(data.bytes.size()) +
                    " bytes long, too short for its header");
  }
  const int16_t slot_size = orv::DecodeSigned16(data.bytes.data() + format::kSlotSizeOffset);
  if (slot_size != kDataSlotSize) {
    throw ToolError("the Data stream's header gives slot size " + std::to_string(slot_size) +
                    ", not " + std::to_string(kDataSlotSize) + ": it holds no registry records");
  }
  std::map<std::string, ImageKey> keys;
  const size_t size = data.bytes.size();
  for (int64_t slot = 0;; ++slot) {
    const int64_t offset = format::SlotOffset(static_cast<int32_t>(slot), kDataSlotSize);
    if (offset + kDataSlotSize > static_cast<int64_t>(size)) break;
    const uint8_t *bytes = data.bytes.data() + offset;
    if (!data.Readable(static_cast<uint64_t>(offset), static_cast<uint64_t>(offset + kDataSlotSize))) {
      result.inexact.push_back("slot " + std::to_string(slot) + " (bytes " +
                               std::to_string(offset) + " to " +
                               std::to_string(offset + kDataSlotSize) +
                               " of the Data stream) could not be read, left out");
      continue;
    }
    if (orv::DecodeSigned16(bytes + format::kSlotStateOffset) == format::kSlotFree) continue;
    orv::RegistryRecord stored;
    stored.DecodeFrom(bytes + format::kSlotPayloadOffset);
    ++result.live_records;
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
    ImageKey &key = keys[stored.key_name];
    key.name = stored.key_name;
    ImageRecord record;
    record.is_key_record = IsKeyRecord(stored);
    if (!record.is_key_record) {
      record.value_name = stored.value_name;
      record.type = stored.type;
      record.sequence = stored.sequence;
      record.data.assign(reinterpret_cast<const char *>(stored.data),
                         static_cast<size_t>(stored.length));
    }
    key.records.push_back(std::move(record));
  }
  for (auto &[name, key] : keys) result.image.keys.push_back(std::move(key));
  return result;
}

const ImageKey *FindKey(const StreamRecords &records, const std::string &name) {
  for (const ImageKey &key : records.image.keys) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

}  // namespace orvreg
