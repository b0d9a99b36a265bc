// The test streams of tests/support, as the engine's tests will use them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvdir.h"
#include "platform/winapi.h"
#include "support/scoped_stream_wrapper.h"
#include "support/test_directory.h"

namespace {

using orv::test_support::CountStreams;
using orv::test_support::FaultInjector;
using orv::test_support::FaultPlan;
using orv::test_support::InjectFaults;
using orv::test_support::ScopedStreamWrapper;
using orv::test_support::StreamCounts;
using orv::test_support::TestDirectory;

constexpr const char *kData = TestDirectory::kDataAttribute;
constexpr const char *kIndex = TestDirectory::kIndexAttribute;

// Gives each test an in-memory directory with two empty values under one object, so a test can
// tell apart what happens on one stream and on the other.
class StreamSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir_.AddObject("reg"), ORVDIR_OK);
    for (const char *attribute : {kData, kIndex}) {
      ASSERT_EQ(dir_.AddEmptyValue("reg", attribute), ORVDIR_OK);
    }
  }

  ORVDIR_STREAM Open(const char *attribute) {
    ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
    EXPECT_EQ(OrvDirOpenStream(dir_.context(), "reg", attribute, ORVDIR_ACCESS_READ_WRITE, &stream),
              ORVDIR_OK);
    return stream;
  }

  // The seek is checked first, and if it fails nothing is written. The result is returned instead
  // of asserted, because the fault tests expect some writes to fail.
  static bool Write(ORVDIR_STREAM stream, uint32_t at, const std::string &bytes) {
    uint32_t written = 0;
    return SetFilePointer(stream, static_cast<int32_t>(at), nullptr, FILE_BEGIN) == at &&
           WriteFile(stream, bytes.data(), static_cast<uint32_t>(bytes.size()), &written,
                     nullptr) != 0;
  }

  // Makes a single ReadFile call for up to 64 bytes, which is enough for these tests and adds one
  // read to the counters. It leaves the position after the bytes read, so callers seek again
  // before using it.
  static std::string ReadAll(ORVDIR_STREAM stream) {
    std::string bytes(64, '\0');
    uint32_t read = 0;
    SetFilePointer(stream, 0, nullptr, FILE_BEGIN);
    ReadFile(stream, bytes.data(), 64, &read, nullptr);
    bytes.resize(read);
    return bytes;
  }

  TestDirectory dir_{TestDirectory::Backend::kMemory};
};

TEST_F(StreamSupport, CountingStreamCountsAndRecordsOnlyTheChosenAttribute) {
  auto counts = std::make_shared<StreamCounts>();
  counts->record_calls = true;
  // Declared outside the block because this stream is closed after the wrapper is gone.
  ORVDIR_STREAM index;
  {
    // The wrapper acts on streams as they are opened, so it must be in place before Open.
    ScopedStreamWrapper watch(CountStreams(counts, kData));
    ORVDIR_STREAM data = Open(kData);
    index = Open(kIndex);
    ASSERT_TRUE(Write(data, 10, "abcd"));
    ASSERT_TRUE(Write(index, 0, "not counted"));
    // The write at 10 into an empty value leaves ten zeros before the four letters, 14 bytes in
    // all. ReadAll asks for 64, and the counter must show the 14 that were delivered.
    EXPECT_EQ(ReadAll(data).size(), 14u);
    SetFilePointer(data, 2, nullptr, FILE_BEGIN);
    ASSERT_NE(SetEndOfFile(data), 0);
    CloseHandle(data);
  }
  EXPECT_EQ(counts->writes, 1u);
  EXPECT_EQ(counts->bytes_written, 4u);
  EXPECT_EQ(counts->reads, 1u);
  EXPECT_EQ(counts->bytes_read, 14u);
  EXPECT_EQ(counts->truncates, 1u);
  EXPECT_EQ(counts->closes, 1u);
  // The calls are the write, the read and the truncation, in that order. The close is counted in
  // closes but not recorded here.
  ASSERT_EQ(counts->calls.size(), 3u);
  EXPECT_EQ(counts->calls[0].operation, StreamCounts::Operation::kWrite);
  EXPECT_EQ(counts->calls[0].offset, 10u);
  EXPECT_EQ(counts->calls[0].count, 4u);
  EXPECT_EQ(counts->calls[1].operation, StreamCounts::Operation::kRead);
  EXPECT_EQ(counts->calls[1].offset, 0u);
  // For a truncation the recorded offset is the new size, 2, taken from the position set before
  // SetEndOfFile.
  EXPECT_EQ(counts->calls[2].offset, 2u);

  // Out of the scope nothing is wrapped any more.
  ORVDIR_STREAM later = Open(kData);
  ASSERT_TRUE(Write(later, 0, "x"));
  CloseHandle(later);
  CloseHandle(index);
  EXPECT_EQ(counts->writes, 1u);
}

TEST_F(StreamSupport, FaultyStreamFailsTheKthWriteAcrossStreams) {
  // One injector is shared by both streams, so its count runs across them: "one" is write 1, "two"
  // is write 2 and fails, "three" is write 3 and succeeds because keep_failing was not asked for.
  auto injector = std::make_shared<FaultInjector>(FaultPlan{.fail_write = 2});
  ScopedStreamWrapper faults(InjectFaults(injector));
  ORVDIR_STREAM data = Open(kData);
  ORVDIR_STREAM index = Open(kIndex);
  EXPECT_TRUE(Write(data, 0, "one"));
  EXPECT_FALSE(Write(index, 0, "two"));
  EXPECT_TRUE(Write(index, 0, "three"));
  EXPECT_EQ(ReadAll(index), "three");
  CloseHandle(data);
  CloseHandle(index);
}

TEST_F(StreamSupport, FaultyStreamFailsTheKthReadAndLaterOnesWhenAsked) {
  auto injector =
      std::make_shared<FaultInjector>(FaultPlan{.fail_read = 2, .keep_failing = true});
  ScopedStreamWrapper faults(InjectFaults(injector));
  ORVDIR_STREAM data = Open(kData);
  ASSERT_TRUE(Write(data, 0, "abc"));
  char buffer[3];
  uint32_t read = 0;
  // The first read succeeds, the second is the one set to fail, and the third fails too because of
  // keep_failing.
  for (int expected_ok : {1, 0, 0}) {
    // Rewinds each time, so the outcome does not depend on where the read before it left the
    // position.
    SetFilePointer(data, 0, nullptr, FILE_BEGIN);
    EXPECT_EQ(ReadFile(data, buffer, 3, &read, nullptr) != 0, expected_ok == 1);
  }
  CloseHandle(data);
}

TEST_F(StreamSupport, PowerCutLosesEveryLaterWriteWhileReportingSuccess) {
  auto injector = std::make_shared<FaultInjector>(FaultPlan{.power_cut_after_write = 1});
  ScopedStreamWrapper faults(InjectFaults(injector));
  ORVDIR_STREAM data = Open(kData);
  EXPECT_TRUE(Write(data, 0, "kept"));
  EXPECT_TRUE(Write(data, 4, "lost"));
  EXPECT_TRUE(Write(data, 0, "LOST"));
  ASSERT_NE(SetEndOfFile(data), 0);
  // The first write reached the value and the next two did not. Had they gone through, the result
  // would be "LOSTlost".
  EXPECT_EQ(ReadAll(data), "kept");
  // Counts the two lost writes; the SetEndOfFile after the cut is not among them.
  EXPECT_EQ(injector->lost_writes(), 2u);
  CloseHandle(data);
}

TEST_F(StreamSupport, PowerCutCanReportTheLostWritesAsFailures) {
  auto injector = std::make_shared<FaultInjector>(
      FaultPlan{.power_cut_after_write = 1, .report_lost_as_success = false});
  ScopedStreamWrapper faults(InjectFaults(injector));
  ORVDIR_STREAM data = Open(kData);
  EXPECT_TRUE(Write(data, 0, "kept"));
  // Same cut as above, but here the caller learns of the loss, and the value still holds just what
  // came before it.
  EXPECT_FALSE(Write(data, 4, "lost"));
  EXPECT_EQ(ReadAll(data), "kept");
  CloseHandle(data);
}

// A wrapped file stream hands on the file's view, which shows what reached
// the file (not a write a power cut lost), unless the test turned views off.
TEST(StreamSupportViews, WrappersHandOnTheViewOfTheFileUnlessToldNot) {
  enum class Wrapper { kCounting, kFaulty };
  const struct {
    const char *name;
    Wrapper wrapper;
    bool map_views;
  } cases[] = {{"counting", Wrapper::kCounting, true},
               {"counting, views off", Wrapper::kCounting, false},
               {"faulty", Wrapper::kFaulty, true},
               {"faulty, views off", Wrapper::kFaulty, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TestDirectory dir(TestDirectory::Backend::kLocalTree);
    ASSERT_EQ(dir.AddObject("reg"), ORVDIR_OK);
    ASSERT_EQ(dir.AddEmptyValue("reg", kData), ORVDIR_OK);
    auto counts = std::make_shared<StreamCounts>();
    // Counts and injector are both built in each case, but just one of them is wrapped around the
    // stream, so the settings of the other have no effect.
    counts->map_views = c.map_views;
    // Every write after the first is lost (and reported as taken).
    auto injector = std::make_shared<FaultInjector>(
        FaultPlan{.power_cut_after_write = 1, .map_views = c.map_views});
    ScopedStreamWrapper wrap(c.wrapper == Wrapper::kCounting ? CountStreams(counts)
                                                             : InjectFaults(injector));
    ORVDIR_STREAM data = ORVDIR_INVALID_STREAM;
    ASSERT_EQ(OrvDirOpenStream(dir.context(), "reg", kData, ORVDIR_ACCESS_READ_WRITE, &data),
              ORVDIR_OK);
    uint32_t written = 0;
    ASSERT_NE(WriteFile(data, "kept", 4, &written, nullptr), 0);
    // Goes back to 0 so that the second write covers the first, and the four bytes in the view
    // tell which of them reached the file.
    SetFilePointer(data, 0, nullptr, FILE_BEGIN);
    ASSERT_NE(WriteFile(data, "LOST", 4, &written, nullptr), 0);
    // The counting wrapper passes both writes on, so the later one is seen. The faulty one drops
    // everything after write 1.
    const std::string reached = c.wrapper == Wrapper::kCounting ? "LOST" : "kept";
    const void *view = MapStreamView(data, 4);
    if (c.map_views) {
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(std::string(static_cast<const char *>(view), 4), reached);
      // The view is given back with the same address and length, while the handle is still open.
      UnmapStreamView(data, view, 4);
    } else {
      EXPECT_EQ(view, nullptr);
    }
    // The whole condition is evaluated before the question mark, so 1 is expected just for the
    // counting wrapper with views on. A refused view is not counted, and in the faulty cases these
    // counts are not attached to the stream.
    EXPECT_EQ(counts->views, c.wrapper == Wrapper::kCounting && c.map_views ? 1u : 0u);
    CloseHandle(data);
  }
}

}  // namespace
