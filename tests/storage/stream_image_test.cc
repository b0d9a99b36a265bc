// CStreamImage below the transfers of CStreamAccess: reads across chunks,
// writes past the end with a gap, cuts, eviction under a small budget, and
// the image going when the stream does not take a write.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "storage/stream_image.h"
#include "storage_fixture.h"
#include "support/scoped_stream_wrapper.h"

namespace orv::storage_test {
namespace {

using test_support::FaultInjector;
using test_support::FaultPlan;
using test_support::InjectFaults;
using test_support::ScopedStreamWrapper;

// Checks a stream's in-memory image by running each change twice, once on the stream and once on a
// plain byte vector, then comparing reads with that vector. Write and Cut keep the two in step,
// and ExpectRead compares both the bytes and the count. The tests set the budget first, open the
// stream, lay down data and only then call AttachAndWarm, so the image starts over existing bytes.
// The budget is shared by all images, which is why the fixture saves and restores it.
constexpr int32_t kChunk = CStreamImage::kChunkSize;

class StreamImageTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    budget_before_ = CStreamImage::budget();
    // The value starts empty, as model_ does; ExpectRead relies on both starting level.
    ASSERT_EQ(dir_.AddEmptyValue(kObject, kDataAttribute), ORVDIR_OK);
  }
  void TearDown() override {
    if (stream_ != kInvalidStream) {
      // The image is looked up by handle, so it is detached while the handle is still open.
      CStreamImage::Detach(stream_);
      CloseHandle(stream_);
    }
    CStreamImage::SetBudget(budget_before_);
  }

  void OpenStream() {
    ASSERT_EQ(OrvDirOpenStream(context(), kObject, kDataAttribute, ORVDIR_ACCESS_READ_WRITE, &stream_),
              ORVDIR_OK);
  }

  // Writes through the image and into the model of the stream.
  void Write(int32_t offset, int32_t length, uint8_t fill) {
    std::vector<uint8_t> bytes(static_cast<size_t>(length), fill);
    ASSERT_EQ(CStreamAccess::WriteStream(stream_, bytes.data(), offset, length), length);
    // Growing with zeros models a gap: with 3 * kChunk + 100 bytes held, a write at 3 * kChunk +
    // 300 leaves 200 zeros before it.
    if (model_.size() < static_cast<size_t>(offset + length)) model_.resize(static_cast<size_t>(offset + length), 0);
    std::memcpy(model_.data() + offset, bytes.data(), bytes.size());
  }

  // The resize goes straight to the handle, so the image learns of it only through the calls on
  // either side. AfterResize gets the outcome before the assertion can return, so a failed cut is
  // reported to it too.
  void Cut(int32_t length) {
    CStreamImage::BeforeResize(stream_);
    SetFilePointer(stream_, length, nullptr, FILE_BEGIN);
    const bool cut = SetEndOfFile(stream_) != 0;
    CStreamImage::AfterResize(stream_, length, cut);
    ASSERT_TRUE(cut);
    model_.resize(static_cast<size_t>(length), 0);
  }

  // Attaches an image and reads past the reads it leaves to the stream.
  void AttachAndWarm() {
    ASSERT_TRUE(CStreamAccess::AttachImage(stream_));
    uint8_t byte = 0;
    for (int i = 0; i < CStreamImage::kReadsBeforeUse; ++i) CStreamAccess::ReadStream(stream_, &byte, 0, 1);
  }

  // Reads through the image and checks it against the model, the count too.
  void ExpectRead(int32_t offset, int32_t length) {
    std::vector<uint8_t> got(static_cast<size_t>(length), 0xEE);
    const int32_t count = CStreamAccess::ReadStream(stream_, got.data(), offset, length);
    // A read is clipped at the end of the model: with 3 * kChunk + 100 bytes, 50 asked at 3 *
    // kChunk + 90 give 10, and a start past the end gives 0 rather than a negative count.
    const int64_t want = std::max<int64_t>(0, std::min<int64_t>(length, static_cast<int64_t>(model_.size()) - offset));
    ASSERT_EQ(count, want) << "at " << offset << " for " << length;
    EXPECT_EQ(0, std::memcmp(got.data(), model_.data() + offset, static_cast<size_t>(count)))
        << "at " << offset << " for " << length;
  }

  uint64_t budget_before_ = 0;
  StreamHandle stream_ = kInvalidStream;
  std::vector<uint8_t> model_;
};

TEST_F(StreamImageTest, FollowsWritesGapsAndCutsAcrossChunks) {
  CStreamImage::SetBudget(CStreamImage::kDefaultBudget);
  OpenStream();
  Write(0, 3 * kChunk + 100, 1);
  AttachAndWarm();
  // In order: inside one chunk; over a border; the last byte of chunk 1, all of chunk 2 and the
  // first byte of chunk 3; over the end; wholly past it.
  const struct {
    int32_t offset;
    int32_t length;
  } reads[] = {{0, 10}, {kChunk - 5, 10}, {2 * kChunk - 1, kChunk + 2}, {3 * kChunk + 90, 50}, {5 * kChunk, 4}};
  for (const auto &r : reads) ExpectRead(r.offset, r.length);
  // Into chunks held and past the end, leaving a gap that reads as zeros.
  Write(kChunk - 2, 4, 2);
  Write(3 * kChunk + 300, 20, 3);
  Write(5 * kChunk + 7, 9, 4);
  for (const auto &r : reads) ExpectRead(r.offset, r.length);
  ExpectRead(3 * kChunk + 50, 2 * kChunk);
  Cut(2 * kChunk + 10);
  for (const auto &r : reads) ExpectRead(r.offset, r.length);
  // The cut left 10 bytes in chunk 2, so bytes 10 to 19 are now a gap. They held 1 before the cut
  // and must read as zeros, which stale bytes in a held chunk would break.
  Write(2 * kChunk + 20, 5, 5);
  ExpectRead(2 * kChunk, 100);
  EXPECT_NE(CStreamImage::For(stream_), nullptr);
}

TEST_F(StreamImageTest, SmallBudgetEvictsTheLeastRecentChunkAndStaysRight) {
  CStreamImage::SetBudget(2 * kChunk);
  OpenStream();
  // The fixed seed repeats the same offsets and lengths on every run.
  std::mt19937 random(3);
  for (int32_t i = 0; i < 6; ++i) Write(i * kChunk, kChunk, static_cast<uint8_t>(i + 1));
  AttachAndWarm();
  for (int step = 0; step < 500; ++step) {
    const int32_t offset = static_cast<int32_t>(random() % (6 * kChunk));
    if (step % 3 == 0) {
      Write(offset, 1 + static_cast<int32_t>(random() % 3000), static_cast<uint8_t>(step));
    } else {
      ExpectRead(offset, 1 + static_cast<int32_t>(random() % 3000));
    }
    ASSERT_LE(CStreamImage::heap_bytes(), 2u * kChunk);
  }
  // Equality shows the budget was really filled, which the upper bound in the loop alone would
  // not.
  EXPECT_EQ(CStreamImage::heap_bytes(), 2u * kChunk);
}

TEST_F(StreamImageTest, BudgetBelowOneChunkReadsFromTheStream) {
  CStreamImage::SetBudget(kChunk - 1);
  OpenStream();
  Write(0, 2 * kChunk, 7);
  // Attaching still succeeds here, unlike with a budget of zero; there is just no room to hold a
  // chunk.
  AttachAndWarm();
  ExpectRead(kChunk - 10, 20);
  EXPECT_EQ(CStreamImage::heap_bytes(), 0u);
}

TEST_F(StreamImageTest, BudgetZeroGivesNoImage) {
  CStreamImage::SetBudget(0);
  OpenStream();
  EXPECT_FALSE(CStreamAccess::AttachImage(stream_));
  EXPECT_EQ(CStreamImage::For(stream_), nullptr);
}

TEST_F(StreamImageTest, WriteTheStreamRefusesDropsTheImage) {
  CStreamImage::SetBudget(CStreamImage::kDefaultBudget);
  FaultPlan plan;
  // Write 1 is the setup below, write 2 the one expected to fail.
  plan.fail_write = 2;
  auto injector = std::make_shared<FaultInjector>(plan);
  ScopedStreamWrapper faults(InjectFaults(injector));
  OpenStream();
  Write(0, 100, 1);
  AttachAndWarm();
  ExpectRead(0, 100);
  const uint8_t bytes[4] = {9, 9, 9, 9};
  // Called directly because Write would assert success and put the 9s in the model. The model
  // keeps its 1s, which the last read must find in the stream.
  EXPECT_EQ(CStreamAccess::WriteStream(stream_, bytes, 10, 4), 0);
  EXPECT_EQ(CStreamImage::For(stream_), nullptr) << "an image kept bytes the stream refused";
  ExpectRead(0, 100);
}

TEST_F(StreamImageTest, FillTheStreamFailsFailsTheReadWithoutRetry) {
  CStreamImage::SetBudget(CStreamImage::kDefaultBudget);
  FaultPlan plan;
  // The warming reads use up the first kReadsBeforeUse stream reads, so the next one is the first
  // made for the image.
  plan.fail_read = CStreamImage::kReadsBeforeUse + 1;  // the first fill
  auto injector = std::make_shared<FaultInjector>(plan);
  ScopedStreamWrapper faults(InjectFaults(injector));
  OpenStream();
  Write(0, 100, 1);
  AttachAndWarm();
  uint8_t got[10];
  EXPECT_EQ(CStreamAccess::ReadStream(stream_, got, 0, 10), 0);
  EXPECT_EQ(injector->reads(), plan.fail_read) << "the failed fill was tried again";
  EXPECT_EQ(CStreamImage::heap_bytes(), 0u);
  ExpectRead(0, 10);  // the next read fills the chunk afresh
}

}  // namespace
}  // namespace orv::storage_test

namespace orv::storage_test {
namespace {

TEST(StreamImageBudgetTest, ParsesBytesWithBinaryUnitsAndRefusesAnythingElse) {
  const struct {
    const char *text;
    bool valid;
    uint64_t bytes;
  } cases[] = {
      {"0", true, 0},
      {"4096", true, 4096},
      {"64k", true, uint64_t{64} << 10},
      {"256M", true, uint64_t{256} << 20},
      {"2G", true, uint64_t{2} << 30},
      {"", false, 0},
      {"-1", false, 0},
      {"12x", false, 0},
      {"1MB", false, 0},
      {" 5", false, 0},
      {"99999999999999999999G", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // No valid case expects 7, so a parse that reports success without storing a value is caught.
    uint64_t bytes = 7;
    EXPECT_EQ(CStreamImage::ParseBudget(c.text, &bytes), c.valid);
    if (c.valid) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

}  // namespace
}  // namespace orv::storage_test
