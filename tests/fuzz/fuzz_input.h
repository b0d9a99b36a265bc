// fuzz_input.h - the layout of one registry fuzz input, shared by the fuzz
// target and the program that writes its seed corpus.
//
//   offset  width  content
//   0       4      data image length D (little-endian; clamped to what is left)
//   4       4      index image length I (likewise)
//   8       D      the Data stream's bytes
//   8+D     I      the Index stream's bytes
//   8+D+I   ...    operations: an opcode byte, then the bytes its arguments take
//
// The first operation byte's low bit opens the registry in multi-value mode.
#ifndef ORV_TESTS_FUZZ_FUZZ_INPUT_H
#define ORV_TESTS_FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::fuzz {

constexpr uint32_t kMaxImage = 64 * 1024;

enum Opcode : uint8_t {
  kCreateKey = 0,
  kDeleteKey,
  kDeleteValue,
  kWriteValue,
  kGetValue,
  kWriteMultiValue,
  kGetMultiValue,
  kEnumKeys,
  kEnumValues,
  kReopen,
  kOpcodeCount
};

// Reads bytes from the front; past the end every read yields zeros.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return pos_ < size_ ? size_ - pos_ : 0; }

  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }

  std::vector<uint8_t> Bytes(size_t n) {
    n = n < remaining() ? n : remaining();
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

inline void PutWord(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace orv::fuzz

#endif  // ORV_TESTS_FUZZ_FUZZ_INPUT_H
