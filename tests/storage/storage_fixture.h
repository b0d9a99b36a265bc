// storage_fixture.h - a directory object to open streams on, and helpers to
// read and lay down stream images byte for byte.
#ifndef ORV_TESTS_STORAGE_STORAGE_FIXTURE_H
#define ORV_TESTS_STORAGE_STORAGE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "orvdir.h"
#include "platform/winapi.h"
#include "storage/block_cache.h"
#include "storage/coding.h"
#include "storage/stream_access.h"
#include "support/stream_contents.h"
#include "support/test_directory.h"

namespace orv::storage_test {

using test_support::TestDirectory;

// Gives storage tests an in-memory directory holding one object, and moves whole streams in and
// out of it as byte vectors. Image reads a stream, LayDown replaces one, and CutTo chains the two
// to shorten it, all through the shared dir_. The free functions pick words and byte ranges out of
// such a copy, so a later write to the stream shows only after Image is called again.
inline constexpr const char *kObject = "reg";
inline constexpr const char *kDataAttribute = TestDirectory::kDataAttribute;
inline constexpr const char *kIndexAttribute = TestDirectory::kIndexAttribute;
inline constexpr int32_t kRegistryKeyLength = 132;

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BlockCache::live_count(), 0) << "an earlier test left a stream access alive";
    ASSERT_EQ(dir_.AddObject(kObject), ORVDIR_OK);
  }

  ORVDIR_CONTEXT context() const { return dir_.context(); }

  // The whole stream as it stands, or nothing when it has no value.
  std::vector<uint8_t> Image(const char *attribute, const char *object = kObject) const {
    bool whole = false;
    std::vector<uint8_t> bytes = test_support::ReadWholeStream(context(), object, attribute, &whole);
    EXPECT_TRUE(whole) << "the stream could not be read to its end";
    return bytes;
  }

  // Gives the attribute a value holding exactly `bytes`.
  void LayDown(const char *attribute, const std::vector<uint8_t> &bytes) const {
    StreamHandle stream = kInvalidStream;
    int32_t result = OrvDirOpenStream(context(), kObject, attribute, ORVDIR_ACCESS_READ_WRITE, &stream);
    // An attribute without a value cannot be opened, so an empty value is added first and the open
    // repeated.
    if (result == ORVDIR_ERR_NO_SUCH_VALUE) {
      ASSERT_EQ(dir_.AddEmptyValue(kObject, attribute), ORVDIR_OK);
      result = OrvDirOpenStream(context(), kObject, attribute, ORVDIR_ACCESS_READ_WRITE, &stream);
    }
    ASSERT_EQ(result, ORVDIR_OK);
    SetFilePointer(stream, 0, nullptr, FILE_BEGIN);
    uint32_t written = 0;
    if (!bytes.empty()) {
      ASSERT_NE(WriteFile(stream, bytes.data(), static_cast<uint32_t>(bytes.size()), &written, nullptr), 0);
    }
    // Writing began at offset 0 and the end is set where it stopped, so a longer old value loses
    // its tail. An empty vector skips the write and leaves the stream with no bytes.
    ASSERT_NE(SetEndOfFile(stream), 0);
    CloseHandle(stream);
  }

  void CutTo(const char *attribute, size_t size) const {
    std::vector<uint8_t> bytes = Image(attribute);
    ASSERT_LE(size, bytes.size());
    bytes.resize(size);
    LayDown(attribute, bytes);
  }

  TestDirectory dir_{TestDirectory::Backend::kMemory};
};

// Decodes only when all four bytes lie inside the image. Otherwise the test is marked failed and
// INT32_MIN comes back.
inline int32_t Word32(const std::vector<uint8_t> &image, size_t offset) {
  EXPECT_LE(offset + 4, image.size());
  return offset + 4 <= image.size() ? DecodeSigned32(image.data() + offset) : INT32_MIN;
}

inline int16_t Word16(const std::vector<uint8_t> &image, size_t offset) {
  EXPECT_LE(offset + 2, image.size());
  return offset + 2 <= image.size() ? DecodeSigned16(image.data() + offset) : INT16_MIN;
}

// A range running past the image gives an empty vector without a failure of its own, so the
// caller's comparison has to notice it.
inline std::vector<uint8_t> Bytes(const std::vector<uint8_t> &image, size_t offset, size_t count) {
  if (offset + count > image.size()) return {};
  return std::vector<uint8_t>(image.begin() + static_cast<std::ptrdiff_t>(offset),
                              image.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

// A registry-shaped index key: the name padded with zeros to 128 bytes, then
// the record number with its top bit flipped, most significant byte first.
inline std::vector<uint8_t> RegistryKey(const std::string &name, uint32_t record) {
  // At most 127 name bytes are copied, so byte 127 stays zero even for a longer name.
  std::vector<uint8_t> key(kRegistryKeyLength, 0);
  std::memcpy(key.data(), name.data(), std::min<size_t>(name.size(), 127));
  // The flip makes byte order follow signed order: -1 becomes 7F FF FF FF and sorts before 0,
  // which becomes 80 00 00 00.
  const uint32_t v = record ^ 0x80000000u;
  key[128] = static_cast<uint8_t>(v >> 24);
  key[129] = static_cast<uint8_t>(v >> 16);
  key[130] = static_cast<uint8_t>(v >> 8);
  key[131] = static_cast<uint8_t>(v);
  return key;
}

}  // namespace orv::storage_test

#endif  // ORV_TESTS_STORAGE_STORAGE_FIXTURE_H
