// StreamIo, storage's one way to a stream's bytes: each transfer lands at its
// own offset wherever the handle stood, and an offset the platform cannot
// seek to moves nothing rather than landing where the handle was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/stream_io.h"
#include "storage_fixture.h"

namespace orv::storage_test {
namespace {

std::vector<uint8_t> Text(const std::string &text) { return {text.begin(), text.end()}; }

class StreamIoTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    LayDown(kDataAttribute, Text("0123456789"));
    ASSERT_EQ(OrvDirOpenStream(context(), kObject, kDataAttribute, ORVDIR_ACCESS_READ_WRITE, &stream_),
              ORVDIR_OK);
  }
  void TearDown() override {
    if (stream_ != kInvalidStream) CloseHandle(stream_);
  }

  // Somewhere no transfer below starts, as another user of the handle
  // might leave it.
  void MoveHandleAway() {
    ASSERT_EQ(SetFilePointer(stream_, 7, nullptr, FILE_BEGIN), 7u);
  }

  StreamHandle stream_ = kInvalidStream;
};

TEST_F(StreamIoTest, TransfersLandAtTheirOffsetAndRefusedOffsetsMoveNothing) {
  enum class Kind { kRead, kWrite, kTruncate };
  const std::string kZeros(2, '\0');
  const struct {
    const char *name;
    Kind kind;
    int32_t offset;  // the length for kTruncate
    int32_t length;  // bytes asked to read, or taken from `written`
    int32_t result;  // bytes moved, or 1 / 0 for a cut done / refused
    std::string read;
    std::string after;
  } cases[] = {
      {"read inside", Kind::kRead, 2, 3, 3, "234", "0123456789"},
      {"read over the end", Kind::kRead, 8, 5, 2, "89", "0123456789"},
      {"read at the end", Kind::kRead, 10, 4, 0, "", "0123456789"},
      {"read at a negative offset", Kind::kRead, -1, 4, 0, "", "0123456789"},
      {"read of nothing", Kind::kRead, 2, 0, 0, "", "0123456789"},
      {"write inside", Kind::kWrite, 4, 2, 2, "", "0123AB6789"},
      {"write past the end", Kind::kWrite, 12, 2, 2, "", "0123456789" + kZeros + "AB"},
      {"write at a negative offset", Kind::kWrite, -1, 2, 0, "", "0123456789"},
      {"write of nothing", Kind::kWrite, 4, 0, 0, "", "0123456789"},
      {"cut", Kind::kTruncate, 4, 0, 1, "", "0123"},
      {"extend", Kind::kTruncate, 12, 0, 1, "", "0123456789" + kZeros},
      {"cut to nothing", Kind::kTruncate, 0, 0, 1, "", ""},
      {"cut to a negative length", Kind::kTruncate, -1, 0, 0, "", "0123456789"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LayDown(kDataAttribute, Text("0123456789"));
    MoveHandleAway();
    std::vector<uint8_t> read(8, 0xEE);
    int32_t result = -1;
    switch (c.kind) {
      case Kind::kRead: result = StreamIo::ReadAt(stream_, read.data(), c.offset, c.length); break;
      case Kind::kWrite: result = StreamIo::WriteAt(stream_, "AB", c.offset, c.length); break;
      case Kind::kTruncate: result = StreamIo::Truncate(stream_, c.offset) ? 1 : 0; break;
    }
    EXPECT_EQ(result, c.result);
    if (c.kind == Kind::kRead) {
      EXPECT_EQ(std::string(read.begin(), read.begin() + std::max(result, 0)), c.read);
    }
    EXPECT_EQ(Image(kDataAttribute), Text(c.after));
    EXPECT_EQ(StreamIo::Size(stream_), static_cast<int64_t>(c.after.size()));
  }
}

TEST_F(StreamIoTest, ClosedHandleIsRefusedByEveryCall) {
  ASSERT_TRUE(StreamIo::Close(stream_));
  uint8_t byte = 0;
  EXPECT_EQ(StreamIo::ReadAt(stream_, &byte, 0, 1), 0);
  EXPECT_EQ(StreamIo::WriteAt(stream_, "x", 0, 1), 0);
  EXPECT_EQ(StreamIo::Size(stream_), -1);
  EXPECT_FALSE(StreamIo::Truncate(stream_, 0));
  EXPECT_FALSE(StreamIo::Close(stream_));
  stream_ = kInvalidStream;
  EXPECT_EQ(Image(kDataAttribute), Text("0123456789"));
}

}  // namespace
}  // namespace orv::storage_test
