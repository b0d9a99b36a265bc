// The record number is stored big-endian with its top bit flipped, so byte order is number order.
#include "table/index_key.h"

#include <cstring>

namespace orv {
namespace {

// The record number is the one field stored most significant byte first, so
// that byte order is number order.
void PutBigEndian32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetBigEndian32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void IndexKey::EncodeTo(uint8_t *key) const {
  std::memset(key, 0, IndexKeyLayout::kSize);
  size_t n = key_name_ == nullptr ? 0 : strnlen(key_name_, IndexKeyLayout::kKeyNameSize);
  if (n > 0) std::memcpy(key + IndexKeyLayout::kKeyNameOffset, key_name_, n);
  PutBigEndian32(key + IndexKeyLayout::kRecordNumberOffset,
                 static_cast<uint32_t>(record_number_) ^ IndexKeyLayout::kRecordNumberFlip);
}

void IndexKey::DecodeKeyName(const uint8_t *key, char *name) {
  size_t length = 0;
  while (length < IndexKeyLayout::kKeyNameSize && key[IndexKeyLayout::kKeyNameOffset + length] != 0) {
    name[length] = static_cast<char>(key[IndexKeyLayout::kKeyNameOffset + length]);
    ++length;
  }
  name[length] = '\0';
}

int32_t IndexKey::DecodeRecordNumber(const uint8_t *key) {
  return static_cast<int32_t>(GetBigEndian32(key + IndexKeyLayout::kRecordNumberOffset) ^
                              IndexKeyLayout::kRecordNumberFlip);
}

}  // namespace orv
