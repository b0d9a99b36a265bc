// request_buffer.h - the items of one modification, encoded in a fixed buffer.
#ifndef ORV_DIRECTORY_REQUEST_BUFFER_H
#define ORV_DIRECTORY_REQUEST_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// A request buffer holds exactly its capacity in bytes; every item is encoded
// into it field by field, and an item that does not fit is refused whole with
// ORVDIR_ERR_REQUEST_FULL, leaving the buffer as it was.
//
// Layout (little-endian):
//   offset  size  field
//   0       4     operation: 0 until initialised, then 9 or 16
//   4       4     bytes used, header included
//   8       4     1 while the last change still waits for its value
//   12      ...   items, each starting with a one-byte tag:
//     change      tag 1, kind u32, name length u16, name bytes
//     value       tag 2, syntax u32, length u16, value bytes
//     class item  tag 3, name length u16, name bytes
class RequestBuffer {
 public:
  static constexpr size_t kOperationOffset = 0;
  static constexpr size_t kUsedOffset = 4;
  static constexpr size_t kAwaitingValueOffset = 8;
  static constexpr size_t kHeaderSize = 12;
  static constexpr uint8_t kTagChange = 1;
  static constexpr uint8_t kTagValue = 2;
  static constexpr uint8_t kTagClassItem = 3;
  static constexpr size_t kMinCapacity = 64;
  static constexpr size_t kMaxCapacity = 65536;

  // One "add a value" change and the value that goes with it.
  struct Change {
    uint32_t kind = 0;
    std::string attribute;
    bool has_value = false;
    uint32_t syntax = 0;
    std::string value;
  };

  explicit RequestBuffer(size_t capacity);

  size_t capacity() const { return bytes_.size(); }
  size_t used() const;
  uint32_t operation() const;

  // Empties the buffer for one operation (9 or 16).
  void Init(uint32_t operation);
  // Each returns 0, ORVDIR_ERR_BAD_REQUEST when the item does not belong in
  // this request, or ORVDIR_ERR_REQUEST_FULL when it does not fit.
  int32_t PutChange(uint32_t kind, const std::string &attribute);
  int32_t PutValue(uint32_t syntax, const void *value, size_t length);
  int32_t PutClassItem(const std::string &attribute);

  // The encoded items, read back; false when the buffer's bytes are not a
  // well-formed request.
  bool DecodeChanges(std::vector<Change> *changes) const;
  bool DecodeClassItems(std::vector<std::string> *attributes) const;

 private:
  uint32_t Word(size_t offset) const;
  void SetWord(size_t offset, uint32_t value);
  // Appends one encoded item when it fits.
  int32_t Append(const std::vector<uint8_t> &item);

  std::vector<uint8_t> bytes_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_REQUEST_BUFFER_H
