// coding.h - little-endian encoding of the fixed-width integers of the
// streams, one byte at a time, so that no layout depends on the host.
#ifndef ORV_STORAGE_CODING_H
#define ORV_STORAGE_CODING_H

#include <cstdint>

namespace orv {

inline void EncodeFixed16(uint8_t *dst, uint16_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
}

inline void EncodeFixed32(uint8_t *dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
  dst[2] = static_cast<uint8_t>(value >> 16);
  dst[3] = static_cast<uint8_t>(value >> 24);
}

inline uint16_t DecodeFixed16(const uint8_t *src) {
  return static_cast<uint16_t>(src[0] | (src[1] << 8));
}

inline uint32_t DecodeFixed32(const uint8_t *src) {
  return static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
         (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
}

// The signed fields are two's complement of the same width.
inline void EncodeSigned16(uint8_t *dst, int16_t value) {
  EncodeFixed16(dst, static_cast<uint16_t>(value));
}
inline void EncodeSigned32(uint8_t *dst, int32_t value) {
  EncodeFixed32(dst, static_cast<uint32_t>(value));
}
inline int16_t DecodeSigned16(const uint8_t *src) {
  return static_cast<int16_t>(DecodeFixed16(src));
}
inline int32_t DecodeSigned32(const uint8_t *src) {
  return static_cast<int32_t>(DecodeFixed32(src));
}

}  // namespace orv

#endif  // ORV_STORAGE_CODING_H
