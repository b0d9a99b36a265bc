// index_key.h - the key of the registry's one index ("Key Name").
#ifndef ORV_TABLE_INDEX_KEY_H
#define ORV_TABLE_INDEX_KEY_H

#include <cstddef>
#include <cstdint>

#include "table/registry_record.h"

namespace orv {

// Key layout (132 bytes, compared byte by byte as unsigned):
//
//   offset  width  field
//        0    128  key name       the record's key name, zero-padded
//      128      4  record number  slot number XOR 0x80000000, big-endian
//
// Flipping the top bit and storing the number big-endian makes the byte order
// of keys with one name the order of their record numbers as signed numbers,
// so record number 0 sorts at or before every real record of that name.
struct IndexKeyLayout {
  static constexpr size_t kKeyNameOffset = 0;
  // The record's key name field, as it stands.
  static constexpr size_t kKeyNameSize = RegistryRecordLayout::kKeyNameSize;
  static constexpr size_t kRecordNumberOffset = kKeyNameOffset + kKeyNameSize;
  static constexpr size_t kSize = 132;
  static constexpr uint32_t kRecordNumberFlip = 0x80000000u;
};
static_assert(IndexKeyLayout::kRecordNumberOffset + 4 == IndexKeyLayout::kSize);

class IndexKey {
 public:
  IndexKey(const char *key_name, int32_t record_number)
      : key_name_(key_name), record_number_(record_number) {}

  // Writes exactly IndexKeyLayout::kSize bytes. At most 128 bytes of the
  // name are taken, up to its terminator.
  void EncodeTo(uint8_t *key) const;

  // The record number stored in an encoded key.
  static int32_t DecodeRecordNumber(const uint8_t *key);
  // The key name stored in an encoded key, up to its first zero byte, with a
  // terminator: `name` holds kKeyNameSize + 1 bytes.
  static void DecodeKeyName(const uint8_t *key, char *name);

 private:
  const char *key_name_;
  int32_t record_number_;
};

}  // namespace orv

#endif  // ORV_TABLE_INDEX_KEY_H
