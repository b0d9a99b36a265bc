// registry_record.h - one record of the registry: the payload of a Data slot.
#ifndef ORV_TABLE_REGISTRY_RECORD_H
#define ORV_TABLE_REGISTRY_RECORD_H

#include <cstddef>
#include <cstdint>

#include "storage/format.h"

namespace orv {

// Payload layout (710 bytes, integers little-endian; the slot's 2-byte state
// word comes in front of it):
//
//   offset  width  field
//        0      2  type        0 in a key record, 208..211 in a value record
//        2      2  length      significant bytes of data, 0..512 (read signed)
//        4      2  sequence    instance number
//        6    128  key name    NUL-terminated, at most 127 characters
//      134     64  value name  NUL-terminated, at most 63 characters
//      198    512  data        only the first `length` bytes count
struct RegistryRecordLayout {
  static constexpr size_t kTypeOffset = 0;
  static constexpr size_t kLengthOffset = 2;
  static constexpr size_t kSequenceOffset = 4;
  static constexpr size_t kKeyNameOffset = 6;
  static constexpr size_t kKeyNameSize = 128;
  static constexpr size_t kValueNameOffset = 134;
  static constexpr size_t kValueNameSize = 64;
  static constexpr size_t kDataOffset = 198;
  static constexpr size_t kDataSize = 512;
  static constexpr size_t kSize = 710;
  // A Data slot: the state word, then the record.
  static constexpr int32_t kDataSlotSize = static_cast<int32_t>(kSize) + format::kSlotStateWidth;
};

static_assert(RegistryRecordLayout::kDataOffset + RegistryRecordLayout::kDataSize ==
              RegistryRecordLayout::kSize);

// The six fields of a registry record. A record decoded from a stream is
// untrusted: its names always end within their buffers (one spare terminator
// byte each), and `length` is kept as stored, so readers must use
// HasUsableLength() before they copy data.
class RegistryRecord {
 public:
  static constexpr size_t kMaxKeyName = RegistryRecordLayout::kKeyNameSize - 1;
  static constexpr size_t kMaxValueName = RegistryRecordLayout::kValueNameSize - 1;
  static constexpr size_t kMaxData = RegistryRecordLayout::kDataSize;

  RegistryRecord() { Clear(); }

  // Every field zero: type 0, length 0, sequence 0, names empty, data zero.
  void Clear();

  // Writes exactly RegistryRecordLayout::kSize bytes.
  void EncodeTo(uint8_t *payload) const;
  // Reads exactly RegistryRecordLayout::kSize bytes.
  void DecodeFrom(const uint8_t *payload);

  // Names longer than their fields are refused (false, nothing changed).
  bool SetKeyName(const char *name);
  bool SetValueName(const char *name);
  // Copies `length` bytes (at most kMaxData) and sets the length field;
  // false and nothing changed when length exceeds kMaxData.
  bool SetData(const void *data, uint16_t length);

  // True when the stored length, read as signed 16 bits, lies in 0..512.
  bool HasUsableLength() const;
  // The stored length as the readers see it (signed).
  int16_t SignedLength() const { return static_cast<int16_t>(length); }

  uint16_t type = 0;
  uint16_t length = 0;
  uint16_t sequence = 0;
  char key_name[RegistryRecordLayout::kKeyNameSize + 1];
  char value_name[RegistryRecordLayout::kValueNameSize + 1];
  uint8_t data[RegistryRecordLayout::kDataSize];
};

}  // namespace orv

#endif  // ORV_TABLE_REGISTRY_RECORD_H
