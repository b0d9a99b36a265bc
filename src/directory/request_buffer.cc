// request_buffer.cc - field-by-field encoding of request items.
#include "directory/request_buffer.h"

#include "orvdir.h"

namespace orv {

namespace {

// An item's vector is sized for the whole item up front: appending to one that
// still has to grow trips a false stringop-overflow warning of GCC 12 at -O3.
std::vector<uint8_t> StartItem(uint8_t tag, size_t size) {
  std::vector<uint8_t> item;
  item.reserve(size);
  item.push_back(tag);
  return item;
}

// Writes the low byte first, whatever the machine's own byte order: 0x0102 goes out as 02 01,
// which ItemReader::U16 puts together again.
void PutU16(std::vector<uint8_t> *out, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  out->insert(out->end(), bytes, bytes + sizeof bytes);
}

void PutU32(std::vector<uint8_t> *out, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  out->insert(out->end(), bytes, bytes + sizeof bytes);
}

// Reads items from [begin, end) and refuses any read past end.
class ItemReader {
 public:
  ItemReader(const uint8_t *begin, const uint8_t *end) : at_(begin), end_(end) {}
  bool done() const { return at_ == end_; }
  bool U8(uint8_t *value) {
    if (end_ - at_ < 1) return false;
    *value = *at_++;
    return true;
  }
  bool U16(uint16_t *value) {
    if (end_ - at_ < 2) return false;
    *value = static_cast<uint16_t>(at_[0] | (at_[1] << 8));
    at_ += 2;
    return true;
  }
  bool U32(uint32_t *value) {
    if (end_ - at_ < 4) return false;
    *value = static_cast<uint32_t>(at_[0]) | (static_cast<uint32_t>(at_[1]) << 8) |
             (static_cast<uint32_t>(at_[2]) << 16) | (static_cast<uint32_t>(at_[3]) << 24);
    at_ += 4;
    return true;
  }
  // The length comes from the U16 read just before. A length of 0 yields an empty string, and one
  // larger than the bytes left fails with *value untouched.
  bool Bytes(uint16_t length, std::string *value) {
    if (end_ - at_ < length) return false;
    value->assign(reinterpret_cast<const char *>(at_), length);
    at_ += length;
    return true;
  }

 private:
  const uint8_t *at_;
  const uint8_t *end_;
};

}  // namespace

// Zeroed bytes make the operation 0, so the Put and Decode methods refuse the buffer until Init
// runs. The capacity must cover the 12 header bytes, since Word and SetWord do not check their
// offsets.
RequestBuffer::RequestBuffer(size_t capacity) : bytes_(capacity, 0) {}

uint32_t RequestBuffer::Word(size_t offset) const {
  return static_cast<uint32_t>(bytes_[offset]) | (static_cast<uint32_t>(bytes_[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes_[offset + 2]) << 16) |
         (static_cast<uint32_t>(bytes_[offset + 3]) << 24);
}

void RequestBuffer::SetWord(size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

size_t RequestBuffer::used() const { return Word(kUsedOffset); }
uint32_t RequestBuffer::operation() const { return Word(kOperationOffset); }

// Old item bytes stay in place; setting the used count back to 12 is what drops them, as the next
// item is written over them and the decoders stop at that count.
void RequestBuffer::Init(uint32_t operation) {
  SetWord(kOperationOffset, operation);
  SetWord(kUsedOffset, kHeaderSize);
  SetWord(kAwaitingValueOffset, 0);
}

int32_t RequestBuffer::Append(const std::vector<uint8_t> &item) {
  const size_t at = used();
  // The first test keeps bytes_.size() - at from wrapping round to a huge number. With 64 bytes
  // and 50 used, an item of 14 fits exactly and one of 15 is refused with nothing written.
  if (at > bytes_.size() || item.size() > bytes_.size() - at) return ORVDIR_ERR_REQUEST_FULL;
  for (size_t i = 0; i < item.size(); ++i) bytes_[at + i] = item[i];
  SetWord(kUsedOffset, static_cast<uint32_t>(at + item.size()));
  return ORVDIR_OK;
}

int32_t RequestBuffer::PutChange(uint32_t kind, const std::string &attribute) {
  // The waiting flag must be 0: a second change before the first one's value would leave the first
  // without one.
  if (operation() != ORVDIR_OP_MODIFY_OBJECT || Word(kAwaitingValueOffset) != 0) {
    return ORVDIR_ERR_BAD_REQUEST;
  }
  // The length field has 16 bits; without this test a name of 65536 bytes would be recorded with
  // length 0.
  if (attribute.size() > UINT16_MAX) return ORVDIR_ERR_REQUEST_FULL;
  std::vector<uint8_t> item = StartItem(kTagChange, 1 + 4 + 2 + attribute.size());
  PutU32(&item, kind);
  PutU16(&item, static_cast<uint16_t>(attribute.size()));
  item.insert(item.end(), attribute.begin(), attribute.end());
  const int32_t result = Append(item);
  // Set only once the item is in, so a refused change does not leave the request waiting for a
  // value.
  if (result == ORVDIR_OK) SetWord(kAwaitingValueOffset, 1);
  return result;
}

// With length 0 the value may be null: the item is then just its 7 bytes of tag, syntax and
// length, and the change still counts as having its value.
int32_t RequestBuffer::PutValue(uint32_t syntax, const void *value, size_t length) {
  if (operation() != ORVDIR_OP_MODIFY_OBJECT || Word(kAwaitingValueOffset) != 1) {
    return ORVDIR_ERR_BAD_REQUEST;
  }
  if (length > UINT16_MAX) return ORVDIR_ERR_REQUEST_FULL;
  std::vector<uint8_t> item = StartItem(kTagValue, 1 + 4 + 2 + length);
  PutU32(&item, syntax);
  PutU16(&item, static_cast<uint16_t>(length));
  const auto *bytes = static_cast<const uint8_t *>(value);
  item.insert(item.end(), bytes, bytes + length);
  const int32_t result = Append(item);
  if (result == ORVDIR_OK) SetWord(kAwaitingValueOffset, 0);
  return result;
}

// Class items take no value, so the waiting flag plays no part and they may follow one another
// freely.
int32_t RequestBuffer::PutClassItem(const std::string &attribute) {
  if (operation() != ORVDIR_OP_MODIFY_CLASS) return ORVDIR_ERR_BAD_REQUEST;
  if (attribute.size() > UINT16_MAX) return ORVDIR_ERR_REQUEST_FULL;
  std::vector<uint8_t> item = StartItem(kTagClassItem, 1 + 2 + attribute.size());
  PutU16(&item, static_cast<uint16_t>(attribute.size()));
  item.insert(item.end(), attribute.begin(), attribute.end());
  return Append(item);
}

// On false, *changes may still hold the items decoded before the bad one. A last change without
// its value is no error here: it comes back with has_value false.
bool RequestBuffer::DecodeChanges(std::vector<Change> *changes) const {
  changes->clear();
  // A used count below 12 or beyond the buffer would put the reader's end before its start or
  // outside bytes_.
  if (operation() != ORVDIR_OP_MODIFY_OBJECT || used() < kHeaderSize || used() > bytes_.size()) {
    return false;
  }
  ItemReader reader(bytes_.data() + kHeaderSize, bytes_.data() + used());
  while (!reader.done()) {
    uint8_t tag;
    uint16_t length;
    if (!reader.U8(&tag)) return false;
    if (tag == kTagChange) {
      Change change;
      if (!reader.U32(&change.kind) || !reader.U16(&length) ||
          !reader.Bytes(length, &change.attribute)) {
        return false;
      }
      changes->push_back(std::move(change));
    } else if (tag == kTagValue) {
      // A value belongs to the change just before it, so one at the start or a second one in a row
      // is malformed.
      if (changes->empty() || changes->back().has_value) return false;
      Change &change = changes->back();
      if (!reader.U32(&change.syntax) || !reader.U16(&length) ||
          !reader.Bytes(length, &change.value)) {
        return false;
      }
      change.has_value = true;
    } else {
      return false;
    }
  }
  return true;
}

bool RequestBuffer::DecodeClassItems(std::vector<std::string> *attributes) const {
  attributes->clear();
  if (operation() != ORVDIR_OP_MODIFY_CLASS || used() < kHeaderSize || used() > bytes_.size()) {
    return false;
  }
  ItemReader reader(bytes_.data() + kHeaderSize, bytes_.data() + used());
  while (!reader.done()) {
    uint8_t tag;
    uint16_t length;
    std::string attribute;
    // The tests stop at the first failure, so length is set before Bytes uses it.
    if (!reader.U8(&tag) || tag != kTagClassItem || !reader.U16(&length) ||
        !reader.Bytes(length, &attribute)) {
      return false;
    }
    attributes->push_back(std::move(attribute));
  }
  return true;
}

}  // namespace orv
