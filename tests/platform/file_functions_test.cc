// The Windows file functions over the stream table, on both backends.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "orvdir.h"
#include "platform/stream_table.h"
#include "platform/winapi.h"
#include "support/test_directory.h"

namespace {

using orv::test_support::TestDirectory;
constexpr const char *kObject = "reg";
constexpr const char *kData = TestDirectory::kDataAttribute;

// Each TEST_P below runs once for each backend, with a directory of its own, so no test sees bytes
// another one wrote.
class FileFunctions : public ::testing::TestWithParam<TestDirectory::Backend> {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can rely on the object and
  // its empty value being there.
  void SetUp() override {
    dir_ = std::make_unique<TestDirectory>(GetParam());
    ASSERT_EQ(dir_->AddObject(kObject), ORVDIR_OK);
    ASSERT_EQ(dir_->AddEmptyValue(kObject, kData), ORVDIR_OK);
  }

  // The handle starts out invalid, so if the open fails without setting it, the later calls get a
  // handle the table refuses.
  ORVDIR_STREAM Open(uint32_t access = ORVDIR_ACCESS_READ_WRITE) {
    ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
    EXPECT_EQ(OrvDirOpenStream(dir_->context(), kObject, kData, access, &stream), ORVDIR_OK);
    return stream;
  }

  // ASSERT needs a function returning void, and it leaves just this helper: the failure is
  // recorded, but the calling test goes on. The same holds for Write below.
  static void Seek(ORVDIR_STREAM stream, uint32_t position) {
    ASSERT_EQ(SetFilePointer(stream, static_cast<int32_t>(position), nullptr, FILE_BEGIN), position);
  }

  static void Write(ORVDIR_STREAM stream, const std::string &bytes) {
    uint32_t written = 0;
    ASSERT_NE(WriteFile(stream, bytes.data(), static_cast<uint32_t>(bytes.size()), &written,
                        nullptr),
              0);
    ASSERT_EQ(written, bytes.size());
  }

  // The count starts at 12345 so that a ReadFile that succeeds without setting it shows up as a
  // string of the wrong length. Cutting the buffer to the count lets callers compare short reads
  // directly.
  static std::string Read(ORVDIR_STREAM stream, uint32_t count) {
    std::string bytes(count, '?');
    uint32_t read = 12345;
    EXPECT_NE(ReadFile(stream, bytes.data(), count, &read, nullptr), 0);
    bytes.resize(read);
    return bytes;
  }

  static uint64_t Size(ORVDIR_STREAM stream) {
    // Both halves start as junk, so a half the call leaves unset spoils the size.
    BY_HANDLE_FILE_INFORMATION info = {0xDEAD, 0xBEEF};
    EXPECT_NE(GetFileInformationByHandle(stream, &info), 0);
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }

  // Held by pointer because the backend is known first in SetUp, and so that a test can destroy
  // the directory while a stream is still open.
  std::unique_ptr<TestDirectory> dir_;
};

TEST_P(FileFunctions, OpensAtByteZeroAndMovesByPosition) {
  ORVDIR_STREAM stream = Open();
  Write(stream, "hello world");
  Seek(stream, 6);
  EXPECT_EQ(Read(stream, 5), "world");
  // The read advanced the position to the end: the next read moves nothing.
  EXPECT_EQ(Read(stream, 4), "");
  Seek(stream, 0);
  Write(stream, "HE");
  // Reads and writes share one position: writing "HE" at 0 leaves it at 2, where "llo" begins.
  // Overwriting inside the value leaves its size at 11.
  EXPECT_EQ(Read(stream, 3), "llo");
  EXPECT_EQ(Size(stream), 11u);
  ASSERT_NE(CloseHandle(stream), 0);

  ORVDIR_STREAM again = Open(ORVDIR_ACCESS_READ);
  EXPECT_EQ(Read(again, 100), "HEllo world");  // a new handle stands at byte 0
  CloseHandle(again);
}

TEST_P(FileFunctions, ShortReadAtTheEndIsASuccess) {
  ORVDIR_STREAM stream = Open();
  Write(stream, "0123456789");
  Seek(stream, 7);
  // Three bytes remain after position 7, so a request for ten gets three. From position 50, beyond
  // the end, the count is 0 and the call still reports success, which Read checks.
  EXPECT_EQ(Read(stream, 10), "789");
  Seek(stream, 50);
  EXPECT_EQ(Read(stream, 10), "");
  CloseHandle(stream);
}

TEST_P(FileFunctions, WritingPastTheEndFillsTheGapWithZeros) {
  ORVDIR_STREAM stream = Open();
  Write(stream, "ab");
  Seek(stream, 6);
  Write(stream, "z");
  // Two bytes, a gap of four and the "z" at position 6 make seven.
  EXPECT_EQ(Size(stream), 7u);
  Seek(stream, 0);
  // The length is passed explicitly because a string built from the bare literal would end at the
  // first zero.
  EXPECT_EQ(Read(stream, 10), std::string("ab\0\0\0\0z", 7));
  CloseHandle(stream);
}

TEST_P(FileFunctions, SetEndOfFileCutsOrExtendsAtThePosition) {
  ORVDIR_STREAM stream = Open();
  Write(stream, "0123456789");
  Seek(stream, 4);
  ASSERT_NE(SetEndOfFile(stream), 0);
  EXPECT_EQ(Size(stream), 4u);
  Seek(stream, 0);
  EXPECT_EQ(Read(stream, 10), "0123");
  // Seeking past the end changes no size by itself; the SetEndOfFile that follows moves the end
  // from 4 to 8. The new bytes must be zeros, not the "4567" that was cut off before.
  Seek(stream, 8);
  ASSERT_NE(SetEndOfFile(stream), 0);
  EXPECT_EQ(Size(stream), 8u);
  Seek(stream, 0);
  EXPECT_EQ(Read(stream, 10), std::string("0123\0\0\0\0", 8));
  Seek(stream, 0);
  ASSERT_NE(SetEndOfFile(stream), 0);
  EXPECT_EQ(Size(stream), 0u);
  CloseHandle(stream);
}

TEST_P(FileFunctions, SetFilePointerTakesOnlyDistancesFromTheStart) {
  ORVDIR_STREAM stream = Open();
  Write(stream, "abcdef");
  Seek(stream, 2);
  // In the Windows API 1 and 2 mean from the current position and from the end, and 3 is no method
  // at all. All are refused here.
  const uint32_t kOtherMethods[] = {1, 2, 3};
  for (uint32_t method : kOtherMethods) {
    EXPECT_EQ(SetFilePointer(stream, 1, nullptr, method), INVALID_SET_FILE_POINTER);
  }
  EXPECT_EQ(SetFilePointer(stream, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  // With a high half of -1 and a low half of 0 the 64-bit distance is -4294967296, so it is
  // negative although the low half is not.
  int32_t negative_high = -1;
  EXPECT_EQ(SetFilePointer(stream, 0, &negative_high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  // The failures left the position where it was.
  EXPECT_EQ(Read(stream, 2), "cd");

  // With a high half the position is 64 bits wide and comes back split.
  int32_t high = 1;
  // High 1 and low 16 make position 0x100000010. It lies far past the six bytes, so the seek
  // succeeds and the read that follows gets nothing.
  EXPECT_EQ(SetFilePointer(stream, 16, &high, FILE_BEGIN), 16u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(Read(stream, 4), "");
  high = 0;
  EXPECT_EQ(SetFilePointer(stream, 1, &high, FILE_BEGIN), 1u);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(Read(stream, 2), "bc");
  CloseHandle(stream);
}

TEST_P(FileFunctions, PositionsBelongToEachHandle) {
  ORVDIR_STREAM first = Open();
  ORVDIR_STREAM second = Open();
  ASSERT_NE(first, second);
  Write(first, "abcdef");
  // The second handle still stands at 0 and sees what the first one wrote, while the first stands
  // at 6, the end. Reading through one leaves the other where it was, so the second goes on with
  // "cd".
  EXPECT_EQ(Read(second, 2), "ab");
  EXPECT_EQ(Read(first, 2), "");
  EXPECT_EQ(Read(second, 2), "cd");
  CloseHandle(first);
  CloseHandle(second);
}

TEST_P(FileFunctions, AReadOnlyHandleRefusesChanges) {
  ORVDIR_STREAM writer = Open();
  Write(writer, "keep");
  CloseHandle(writer);

  ORVDIR_STREAM reader = Open(ORVDIR_ACCESS_READ);
  // Preset to 99 to show that a refused write sets the count to 0 and does not leave it alone.
  uint32_t written = 99;
  EXPECT_EQ(WriteFile(reader, "x", 1, &written, nullptr), 0);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(SetEndOfFile(reader), 0);
  EXPECT_EQ(Read(reader, 10), "keep");
  CloseHandle(reader);
}

TEST_P(FileFunctions, BadArgumentsAreRefusedAndMoveNothing) {
  ORVDIR_STREAM stream = Open();
  Write(stream, "abc");
  Seek(stream, 0);
  char buffer[4];
  uint32_t moved = 7;
  int overlapped = 0;
  EXPECT_EQ(ReadFile(stream, buffer, 2, &moved, &overlapped), 0);
  EXPECT_EQ(ReadFile(stream, nullptr, 2, &moved, nullptr), 0);
  EXPECT_EQ(WriteFile(stream, "zz", 2, &moved, &overlapped), 0);
  EXPECT_EQ(WriteFile(stream, nullptr, 2, &moved, nullptr), 0);
  EXPECT_EQ(GetFileInformationByHandle(stream, nullptr), 0);
  // One read checks all the refusals above: a moved position would lose leading bytes, and a write
  // that went through would show as "zz".
  EXPECT_EQ(Read(stream, 4), "abc");
  CloseHandle(stream);
}

// Each file function applied to a handle, reporting whether it succeeded.
std::vector<std::pair<const char *, std::function<bool(ORVDIR_STREAM)>>> AllFileFunctions() {
  // SetFilePointer returns the new position, so its success is 0 here, while the others report
  // success with a nonzero value. CloseHandle stands last so that, if it did take a handle, the
  // calls before it would already have been tried.
  return {
      {"SetFilePointer",
       [](ORVDIR_STREAM s) { return SetFilePointer(s, 0, nullptr, FILE_BEGIN) == 0; }},
      {"ReadFile",
       [](ORVDIR_STREAM s) {
         char b[4];
         uint32_t n;
         return ReadFile(s, b, sizeof b, &n, nullptr) != 0;
       }},
      {"WriteFile",
       [](ORVDIR_STREAM s) {
         uint32_t n;
         return WriteFile(s, "abcd", 4, &n, nullptr) != 0;
       }},
      {"SetEndOfFile", [](ORVDIR_STREAM s) { return SetEndOfFile(s) != 0; }},
      {"GetFileInformationByHandle",
       [](ORVDIR_STREAM s) {
         BY_HANDLE_FILE_INFORMATION info;
         return GetFileInformationByHandle(s, &info) != 0;
       }},
      {"CloseHandle", [](ORVDIR_STREAM s) { return CloseHandle(s) != 0; }},
  };
}

TEST_P(FileFunctions, ClosedAndUnknownHandlesAreRefusedByEveryFunction) {
  ORVDIR_STREAM closed = Open();
  ASSERT_NE(CloseHandle(closed), 0);
  const ORVDIR_STREAM kRefused[] = {closed, ORVDIR_INVALID_STREAM, 0, 1, 12345, INTPTR_MAX,
                                    INTPTR_MIN};
  for (ORVDIR_STREAM handle : kRefused) {
    for (const auto &[name, call] : AllFileFunctions()) {
      EXPECT_FALSE(call(handle)) << name << " took handle " << handle;
    }
    // This call reports a status code, not a Windows-style truth value, so it is checked apart
    // from the table.
    EXPECT_EQ(OrvDirLockStream(handle), ORVDIR_ERR_BAD_ARGUMENT);
  }
}

TEST_P(FileFunctions, AStaleHandleDoesNotReachTheStreamInItsSlot) {
  ORVDIR_STREAM old_handle = Open();
  ASSERT_NE(CloseHandle(old_handle), 0);
  // Open streams until one takes the freed slot again.
  const auto slot_of = [](ORVDIR_STREAM h) { return h & (orv::StreamTable::kMaxSlots - 1); };
  std::vector<ORVDIR_STREAM> fresh;
  // The limit of 1000 turns a slot that is not reused into a failed ASSERT below instead of an
  // endless loop. The emptiness test comes first because back() needs an element.
  for (int i = 0; i < 1000 && (fresh.empty() || slot_of(fresh.back()) != slot_of(old_handle));
       ++i) {
    fresh.push_back(Open());
  }
  ASSERT_EQ(slot_of(fresh.back()), slot_of(old_handle));
  // Same slot, different value: the rest of the handle tells the old stream from the new one,
  // which is how the write below can be refused.
  EXPECT_NE(fresh.back(), old_handle);
  uint32_t written = 0;
  EXPECT_EQ(WriteFile(old_handle, "stale", 5, &written, nullptr), 0);
  EXPECT_EQ(Size(fresh.back()), 0u);  // nothing reached the value through the stale handle
  for (ORVDIR_STREAM handle : fresh) EXPECT_NE(CloseHandle(handle), 0);
}

TEST_P(FileFunctions, FreeingTheContextLeavesOpenStreamsWorking) {
  ORVDIR_STREAM stream = Open();
  dir_.reset();  // frees the context (and, for the local tree, its folder)
  Write(stream, "still here");
  Seek(stream, 0);
  EXPECT_EQ(Read(stream, 20), "still here");
  EXPECT_NE(CloseHandle(stream), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, FileFunctions,
                         ::testing::Values(TestDirectory::Backend::kMemory,
                                           TestDirectory::Backend::kLocalTree),
                         [](const auto &info) {
                           // These strings become part of the test names, where gtest accepts
                           // letters, digits and underscores but no spaces.
                           return info.param == TestDirectory::Backend::kMemory ? "Memory"
                                                                                : "LocalTree";
                         });

TEST(FileFunctionsLocalTree, TheValueIsAPlainFile) {
  TestDirectory dir(TestDirectory::Backend::kLocalTree);
  ASSERT_EQ(dir.AddObject(kObject), ORVDIR_OK);
  ASSERT_EQ(dir.AddEmptyValue(kObject, kData), ORVDIR_OK);
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  ASSERT_EQ(OrvDirOpenStream(dir.context(), kObject, kData, ORVDIR_ACCESS_READ_WRITE, &stream),
            ORVDIR_OK);
  uint32_t written = 0;
  // Five letters, a zero and five letters make 11 bytes, which shows that the zero does not end
  // the data.
  ASSERT_NE(WriteFile(stream, "plain\0bytes", 11, &written, nullptr), 0);
  ASSERT_NE(CloseHandle(stream), 0);
  // In the file name the colon and the space of the attribute are percent-encoded, as %3A and %20.
  std::ifstream file(dir.tree_path() / "objects" / kObject / "values" / "ORV%3ARegistry%20Data",
                     std::ios::binary);
  std::stringstream contents;
  contents << file.rdbuf();
  EXPECT_EQ(contents.str(), std::string("plain\0bytes", 11));
}

// A stream that only reports a size and counts its closes.
class SizedStream : public orv::Stream {
 public:
  // The counter is borrowed, not owned, so it must outlive the stream; this also lets the test
  // read it after the table has destroyed the stream.
  SizedStream(int64_t size, int *closes) : size_(size), closes_(closes) {}
  int64_t ReadAt(uint64_t, void *, uint32_t) override { return 0; }
  int64_t WriteAt(uint64_t, const void *, uint32_t) override { return -1; }
  int64_t Size() override { return size_; }
  bool Truncate(uint64_t) override { return false; }
  int32_t Lock() override { return ORVDIR_OK; }
  bool Close() override {
    ++*closes_;
    return true;
  }

 private:
  int64_t size_;
  int *closes_;
};

TEST(StreamTable, SizeIsSplitIntoHalvesAndCloseRunsOnce) {
  int closes = 0;
  // The size is 0x123456789A. Both halves are nonzero and differ, so swapped or dropped halves
  // would be noticed.
  const int64_t kSize = (int64_t{0x12} << 32) | 0x3456789A;
  ORVDIR_STREAM handle =
      orv::StreamTable::Instance().Add(std::make_unique<SizedStream>(kSize, &closes));
  ASSERT_NE(handle, ORVDIR_INVALID_STREAM);
  BY_HANDLE_FILE_INFORMATION info = {};
  ASSERT_NE(GetFileInformationByHandle(handle, &info), 0);
  EXPECT_EQ(info.nFileSizeHigh, 0x12u);
  EXPECT_EQ(info.nFileSizeLow, 0x3456789Au);
  EXPECT_NE(CloseHandle(handle), 0);
  // The second close is refused by the table and does not reach the stream, so the count stays at
  // 1.
  EXPECT_EQ(CloseHandle(handle), 0);
  EXPECT_EQ(closes, 1);
}

TEST(StreamTable, RefusesANullStream) {
  EXPECT_EQ(orv::StreamTable::Instance().Add(nullptr), ORVDIR_INVALID_STREAM);
}

}  // namespace
