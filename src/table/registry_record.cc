// Fields are encoded one by one at RegistryRecordLayout's offsets; a name too long is refused.
#include "table/registry_record.h"

#include <cstring>

#include "storage/coding.h"

namespace orv {

using L = RegistryRecordLayout;

namespace {

// A name field holds the name's bytes and zeros up to its end.
void EncodeName(uint8_t *field, const char *name, size_t field_size) {
  // A name that fills the field without a zero byte is stored whole. Bytes behind the first zero
  // are not carried over; the stream gets zeros there.
  size_t n = strnlen(name, field_size);
  std::memcpy(field, name, n);
  std::memset(field + n, 0, field_size - n);
}

}  // namespace

void RegistryRecord::Clear() {
  type = 0;
  length = 0;
  sequence = 0;
  std::memset(key_name, 0, sizeof key_name);
  std::memset(value_name, 0, sizeof value_name);
  std::memset(data, 0, sizeof data);
}

void RegistryRecord::EncodeTo(uint8_t *payload) const {
  EncodeFixed16(payload + L::kTypeOffset, type);
  EncodeFixed16(payload + L::kLengthOffset, length);
  EncodeFixed16(payload + L::kSequenceOffset, sequence);
  EncodeName(payload + L::kKeyNameOffset, key_name, L::kKeyNameSize);
  EncodeName(payload + L::kValueNameOffset, value_name, L::kValueNameSize);
  std::memcpy(payload + L::kDataOffset, data, L::kDataSize);
}

void RegistryRecord::DecodeFrom(const uint8_t *payload) {
  type = DecodeFixed16(payload + L::kTypeOffset);
  length = DecodeFixed16(payload + L::kLengthOffset);
  sequence = DecodeFixed16(payload + L::kSequenceOffset);
  std::memcpy(key_name, payload + L::kKeyNameOffset, L::kKeyNameSize);
  // This is the spare byte behind the field: a stored name using all 128 bytes without a zero
  // still ends inside the buffer.
  key_name[L::kKeyNameSize] = '\0';
  std::memcpy(value_name, payload + L::kValueNameOffset, L::kValueNameSize);
  value_name[L::kValueNameSize] = '\0';
  std::memcpy(data, payload + L::kDataOffset, L::kDataSize);
}

namespace {

// Looking one byte past the limit tells a fitting name from a long one without reading on: for a
// key name 127 is accepted, while 128 or more yields 128 and is refused before the field is
// touched. Null counts as the empty name.
bool CopyName(char *field, size_t max_length, const char *name) {
  if (name == nullptr) name = "";
  size_t n = strnlen(name, max_length + 1);
  if (n > max_length) return false;
  std::memcpy(field, name, n);
  std::memset(field + n, 0, max_length + 2 - n);  // field + spare terminator
  return true;
}

}  // namespace

bool RegistryRecord::SetKeyName(const char *name) {
  return CopyName(key_name, kMaxKeyName, name);
}

bool RegistryRecord::SetValueName(const char *name) {
  return CopyName(value_name, kMaxValueName, name);
}

// A count of 0 never reads `bytes`. Bytes of the data field beyond `count` keep what they held.
bool RegistryRecord::SetData(const void *bytes, uint16_t count) {
  if (count > kMaxData) return false;
  if (count > 0) std::memcpy(data, bytes, count);
  length = count;
  return true;
}

bool RegistryRecord::HasUsableLength() const {
  // A stored 0xFFFF reads as -1 and is refused, as is 513; 0 and 512 pass.
  int16_t n = SignedLength();
  return n >= 0 && static_cast<size_t>(n) <= kMaxData;
}

}  // namespace orv
