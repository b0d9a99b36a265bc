// The holder's image of its streams: with it on, off, or evicting all the
// time, the exports give the same answers, leave the same bytes and send
// the same writes to the streams in the same order; a read the image cannot
// fill fails the export; and nothing it held survives the close.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reliability/reliability_fixture.h"
#include "storage/stream_image.h"
#include "platform/stream_table.h"
#include "support/scoped_stream_wrapper.h"
#include "support/string_values.h"

namespace orv::reliability_test {
namespace {

using test_support::CountStreams;
using test_support::FaultInjector;
using test_support::FaultPlan;
using test_support::InjectFaults;
using test_support::Read;
using test_support::ScopedStreamWrapper;
using test_support::StreamCounts;
using test_support::Write;

constexpr const char *kObject = "reg";

// Sets the budget for one test and puts the one before back afterwards.
class ScopedBudget {
 public:
  explicit ScopedBudget(uint64_t bytes) : before_(CStreamImage::budget()) {
    CStreamImage::SetBudget(bytes);
  }
  ~ScopedBudget() { CStreamImage::SetBudget(before_); }

 private:
  uint64_t before_;
};


// What one run of the randomized workload saw and left.
struct WorkloadRun {
  std::vector<std::string> answers;  // every read's result and data, in order
  std::vector<StreamCounts::Call> writes;
  std::vector<uint8_t> data;
  std::vector<uint8_t> index;
  uint64_t stream_reads = 0;
  uint64_t most_heap_bytes = 0;
  uint64_t views = 0;  // views the counting streams handed on
};

// Writes, overwrites, deletions of values and key trees, reopens, and reads
// of every kind between them, over enough records to fill several chunks
// of both streams.
// Counting streams hand on a view of a file only when `count_with_views`.
WorkloadRun RandomWorkload(TestDirectory::Backend backend, uint64_t budget, bool count,
                           bool count_with_views = false) {
  ScopedBudget scoped(budget);
  TestDirectory directory(backend);
  EXPECT_EQ(directory.AddObject(kObject), ORVDIR_OK);
  auto counts = std::make_shared<StreamCounts>();
  counts->record_calls = true;
  counts->map_views = count_with_views;
  std::unique_ptr<ScopedStreamWrapper> watch;
  if (count) watch = std::make_unique<ScopedStreamWrapper>(CountStreams(counts));

  WorkloadRun run;
  std::mt19937 random(7);
  TKORV_HANDLE h = nullptr;
  EXPECT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
  auto key = [&random]() {
    return "K" + std::to_string(random() % 100) + "\\S" + std::to_string(random() % 6);
  };
  for (int step = 0; step < 3000; ++step) {
    const uint32_t pick = random() % 100;
    int32_t result = 0;
    if (pick < 45) {
      const std::string data(static_cast<size_t>(1 + random() % 200), static_cast<char>('a' + step % 26));
      result = Write(h, key(), "V" + std::to_string(random() % 4), data);
    } else if (pick < 70) {
      const std::string data = Read(h, key(), "V" + std::to_string(random() % 4), &result);
      run.answers.push_back(std::to_string(result) + ":" + data);
    } else if (pick < 78) {
      ValueInfoNode *first = nullptr;
      result = TKORVEnumValues(h, key().c_str(), &first);
      std::string listed = std::to_string(result);
      for (ValueInfoNode *node = first; node != nullptr; node = node->next) listed += " " + std::string(node->name);
      TKORVFreeEnumValues(first);
      run.answers.push_back(listed);
    } else if (pick < 82) {
      KeyListNode *first = nullptr;
      result = TKORVEnumKeys(h, &first);
      std::string listed = std::to_string(result);
      for (KeyListNode *node = first; node != nullptr; node = node->next) listed += " " + std::string(node->name);
      TKORVFreeEnumKeys(first);
      run.answers.push_back(listed);
    } else if (pick < 88) {
      result = TKORVDeleteValue(h, key().c_str(), ("V" + std::to_string(random() % 4)).c_str());
    } else if (pick < 92) {
      result = TKORVDeleteKey(h, ("K" + std::to_string(random() % 100)).c_str());
    } else if (pick < 93) {
      EXPECT_EQ(TKORVClose(h), TKORV_OK);
      EXPECT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
    } else {
      const std::string data(static_cast<size_t>(1 + random() % 40), 'n');
      result = Write(h, "N" + std::to_string(step), "V", data);
    }
    EXPECT_NE(result, TKORV_ERR_FAILED) << "step " << step;
    run.most_heap_bytes = std::max(run.most_heap_bytes, CStreamImage::heap_bytes());
  }
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  EXPECT_EQ(CStreamImage::heap_bytes(), 0u) << "an image outlived its registry";
  watch.reset();
  for (const StreamCounts::Call &call : counts->calls) {
    if (call.operation != StreamCounts::Operation::kRead) run.writes.push_back(call);
  }
  run.stream_reads = counts->reads;
  run.views = counts->views;
  run.data = StreamImage(directory.context(), kObject, TestDirectory::kDataAttribute);
  run.index = StreamImage(directory.context(), kObject, TestDirectory::kIndexAttribute);
  ExpectSoundStreams(directory.context(), kObject);
  return run;
}

bool SameWrites(const std::vector<StreamCounts::Call> &a, const std::vector<StreamCounts::Call> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].operation != b[i].operation || a[i].attribute != b[i].attribute ||
        a[i].offset != b[i].offset || a[i].count != b[i].count || a[i].result != b[i].result) {
      return false;
    }
  }
  return true;
}

TEST(ImageTest, OnOffAndEvictingGiveTheSameAnswersBytesAndWrites) {
  constexpr uint64_t kTwoChunks = 2 * CStreamImage::kChunkSize;
  for (TestDirectory::Backend backend : TestDirectory::kLocalBackends) {
    SCOPED_TRACE(TestDirectory::Name(backend));
    const WorkloadRun off = RandomWorkload(backend, 0, /*count=*/true);
    ASSERT_GT(off.data.size(), 4u * CStreamImage::kChunkSize) << "the workload fills too few chunks";
    const struct {
      const char *name;
      uint64_t budget;
      bool views;  // a file's image is a view rather than chunks
    } cases[] = {{"default budget", CStreamImage::kDefaultBudget, false},
                 {"two chunks", kTwoChunks, false},
                 {"view of a file", CStreamImage::kDefaultBudget, true}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const WorkloadRun on = RandomWorkload(backend, c.budget, /*count=*/true, c.views);
      const bool viewed = c.views && backend == TestDirectory::Backend::kLocalTree;
      EXPECT_EQ(on.views > 0, viewed) << on.views << " views";
      EXPECT_EQ(on.answers, off.answers);
      EXPECT_TRUE(SameWrites(on.writes, off.writes)) << on.writes.size() << " writes against " << off.writes.size();
      EXPECT_TRUE(on.data == off.data);
      EXPECT_TRUE(on.index == off.index);
      EXPECT_LE(on.most_heap_bytes, c.budget);
      EXPECT_LT(on.stream_reads, off.stream_reads) << "the image served no read";
    }
  }
}

TEST(ImageTest, ViewOfTheFileLeavesTheSameBytes) {
  const WorkloadRun off = RandomWorkload(TestDirectory::Backend::kLocalTree, 0, /*count=*/false);
  const WorkloadRun viewed = RandomWorkload(TestDirectory::Backend::kLocalTree, CStreamImage::kDefaultBudget,
                                    /*count=*/false);
  EXPECT_EQ(viewed.answers, off.answers);
  EXPECT_TRUE(viewed.data == off.data);
  EXPECT_TRUE(viewed.index == off.index);
  EXPECT_EQ(viewed.most_heap_bytes, 0u) << "a file's image should be a view, not heap chunks";
}

TEST(ImageTest, ViewIsTakenOfAFileAndNoneOfAMemoryStream) {
  for (TestDirectory::Backend backend : TestDirectory::kLocalBackends) {
    SCOPED_TRACE(TestDirectory::Name(backend));
    ScopedBudget scoped(CStreamImage::kDefaultBudget);
    TestDirectory directory(backend);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
    ASSERT_EQ(Write(h, "K", "V", "data"), TKORV_OK);
    int32_t result = 0;
    // Past the first reads, which go to the stream.
    for (int i = 0; i < CStreamImage::kReadsBeforeUse; ++i) EXPECT_EQ(Read(h, "K", "V", &result), "data");
    if (backend == TestDirectory::Backend::kLocalTree) {
      EXPECT_GT(CStreamImage::view_bytes(), 0u);
      EXPECT_EQ(CStreamImage::heap_bytes(), 0u);
    } else {
      EXPECT_EQ(CStreamImage::view_bytes(), 0u);
      EXPECT_GT(CStreamImage::heap_bytes(), 0u);
    }
    EXPECT_EQ(TKORVClose(h), TKORV_OK);
    EXPECT_EQ(CStreamImage::view_bytes(), 0u);
    EXPECT_EQ(CStreamImage::heap_bytes(), 0u);
  }
}

TEST(ImageTest, ReadTheImageCannotFillFailsTheExport) {
  ScopedBudget scoped(CStreamImage::kDefaultBudget);
  TestDirectory directory(TestDirectory::Backend::kLocalTree);
  ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
  // Far more records than one chunk of the Data stream holds.
  for (int i = 0; i < 400; ++i) ASSERT_EQ(Write(h, "K" + std::to_string(i), "V", "x"), TKORV_OK);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);

  // How many reads an open and enough reads to bring the image into use
  // take, then the same with every later read failing.
  auto open_and_warm = [&]() {
    ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
    int32_t got = 0;
    for (int i = 0; i < 2 * CStreamImage::kReadsBeforeUse; ++i) ASSERT_EQ(Read(h, "K0", "V", &got), "x");
  };
  // Reads through a view of the file cannot fail: this image keeps chunks.
  FaultPlan plan;
  plan.map_views = false;
  uint64_t warm_reads = 0;
  {
    auto injector = std::make_shared<FaultInjector>(plan);
    ScopedStreamWrapper faults(InjectFaults(injector, TestDirectory::kDataAttribute));
    open_and_warm();
    warm_reads = injector->reads();
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
  }
  plan.fail_read = warm_reads + 1;
  plan.keep_failing = true;
  auto injector = std::make_shared<FaultInjector>(plan);
  ScopedStreamWrapper faults(InjectFaults(injector, TestDirectory::kDataAttribute));
  open_and_warm();
  ASSERT_GT(CStreamImage::heap_bytes(), 0u) << "the image is not in use";
  int32_t result = 0;
  // A record in a chunk no read has brought in yet.
  Read(h, "K399", "V", &result);
  EXPECT_EQ(result, TKORV_ERR_FAILED);
  EXPECT_GT(injector->reads(), warm_reads) << "the value was not read from the stream";
  TKORVClose(h);
}

// Finds `old_bytes` in the object's Data stream and writes `new_bytes` over
// it, with the registry closed.
void WriteBehind(const TestDirectory &directory, const std::string &old_bytes,
                 const std::string &new_bytes) {
  const std::vector<uint8_t> data = StreamImage(directory.context(), kObject, TestDirectory::kDataAttribute);
  const auto at = std::search(data.begin(), data.end(), old_bytes.begin(), old_bytes.end());
  ASSERT_NE(at, data.end());
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  ASSERT_EQ(OrvDirOpenStream(directory.context(), kObject, TestDirectory::kDataAttribute,
                             ORVDIR_ACCESS_READ_WRITE, &stream),
            ORVDIR_OK);
  SetFilePointer(stream, static_cast<int32_t>(at - data.begin()), nullptr, FILE_BEGIN);
  uint32_t written = 0;
  ASSERT_NE(WriteFile(stream, new_bytes.data(), static_cast<uint32_t>(new_bytes.size()), &written, nullptr), 0);
  CloseHandle(stream);
}

TEST(ImageTest, ReopenedRegistryReadsWhatWasWrittenBehindTheClosedOne) {
  for (TestDirectory::Backend backend : TestDirectory::kLocalBackends) {
    SCOPED_TRACE(TestDirectory::Name(backend));
    ScopedBudget scoped(CStreamImage::kDefaultBudget);
    TestDirectory directory(backend);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
    ASSERT_EQ(Write(h, "K", "V", "before-the-close"), TKORV_OK);
    int32_t result = 0;
    for (int i = 0; i < CStreamImage::kReadsBeforeUse; ++i) {
      ASSERT_EQ(Read(h, "K", "V", &result), "before-the-close");
    }
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    WriteBehind(directory, "before-the-close", "written-behind!!");
    ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
    for (int i = 0; i < 2 * CStreamImage::kReadsBeforeUse; ++i) {
      ASSERT_EQ(Read(h, "K", "V", &result), "written-behind!!") << "read " << i;
    }
    EXPECT_EQ(TKORVClose(h), TKORV_OK);
  }
}

TEST(ImageTest, NextHolderProcessSeesTheChangesOfTheOneBefore) {
  ScopedBudget scoped(CStreamImage::kDefaultBudget);
  TestDirectory directory(TestDirectory::Backend::kLocalTree);
  ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Write(h, "K" + std::to_string(i), "V", "parent"), TKORV_OK);
  int32_t result = 0;
  ASSERT_EQ(Read(h, "K7", "V", &result), "parent");
  ASSERT_EQ(TKORVClose(h), TKORV_OK);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TKORV_HANDLE c = nullptr;
    if (TKORVOpen(directory.context(), kObject, &c, 0) != TKORV_OK) _exit(2);
    int32_t got = 0;
    if (Read(c, "K7", "V", &got) != "parent") _exit(3);
    if (Write(c, "K7", "V", "child") != TKORV_OK || TKORVDeleteKey(c, "K8") != TKORV_OK) _exit(4);
    if (Write(c, "NEW", "V", "child") != TKORV_OK) _exit(5);
    _exit(TKORVClose(c) == TKORV_OK ? 0 : 6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
  EXPECT_EQ(Read(h, "K7", "V", &result), "child");
  Read(h, "K8", "V", &result);
  EXPECT_EQ(result, TKORV_ERR_KEY_NOT_FOUND);
  EXPECT_EQ(Read(h, "NEW", "V", &result), "child");
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  ExpectSoundStreams(directory.context(), kObject);
}

}  // namespace
}  // namespace orv::reliability_test

namespace orv::reliability_test {
namespace {

// An export whose transfer failed fails the table and drops the images of
// its streams: the handle serves no more reads from memory, and the registry
// opened again reads what the store holds, here bytes written behind it.
TEST(ImageTest, FailedExportDropsTheImagesAndTheReopenedRegistryReadsTheStore) {
  // With a view of the files, the block cache's entries read in place too.
  for (TestDirectory::Backend backend : TestDirectory::kLocalBackends) {
    SCOPED_TRACE(TestDirectory::Name(backend));
    ScopedBudget scoped(CStreamImage::kDefaultBudget);
    TKORV_HANDLE h = nullptr;
    int32_t result = 0;
    // The same open, write and reads on two fresh directories: once to
    // count their writes, then with every write after them failing.
    auto open_write_and_warm = [&](const TestDirectory &directory) {
      ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
      ASSERT_EQ(Write(h, "K", "V", "original-value!!"), TKORV_OK);
      for (int i = 0; i < 2 * CStreamImage::kReadsBeforeUse; ++i) {
        ASSERT_EQ(Read(h, "K", "V", &result), "original-value!!");
      }
    };
    uint64_t writes = 0;
    {
      TestDirectory counted(backend);
      ASSERT_EQ(counted.AddObject(kObject), ORVDIR_OK);
      auto injector = std::make_shared<FaultInjector>(FaultPlan{});
      ScopedStreamWrapper faults(InjectFaults(injector, TestDirectory::kDataAttribute));
      open_write_and_warm(counted);
      writes = injector->writes();
      ASSERT_EQ(TKORVClose(h), TKORV_OK);
    }
    TestDirectory directory(backend);
    ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
    {
      FaultPlan plan;
      plan.fail_write = writes + 1;
      plan.keep_failing = true;
      auto injector = std::make_shared<FaultInjector>(plan);
      ScopedStreamWrapper faults(InjectFaults(injector, TestDirectory::kDataAttribute));
      open_write_and_warm(directory);
      if (backend == TestDirectory::Backend::kMemory) {
        ASSERT_GT(CStreamImage::heap_bytes(), 0u) << "the image is not in use";
      } else {
        ASSERT_GT(CStreamImage::view_bytes(), 0u) << "the image is no view of the file";
      }
      EXPECT_EQ(Write(h, "K2", "V", "fails-to-arrive!"), TKORV_ERR_FAILED);
      EXPECT_GT(injector->writes(), writes) << "the write never reached the stream";
    }
    WriteBehind(directory, "original-value!!", "replaced-behind!");
    Read(h, "K", "V", &result);
    EXPECT_EQ(result, TKORV_ERR_FAILED) << "a failed table served a read";
    TKORVClose(h);
    ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
    for (int i = 0; i < 2 * CStreamImage::kReadsBeforeUse; ++i) {
      ASSERT_EQ(Read(h, "K", "V", &result), "replaced-behind!") << "read " << i;
    }
    ASSERT_EQ(Write(h, "K2", "V", "after-the-fail!!"), TKORV_OK);
    EXPECT_EQ(Read(h, "K2", "V", &result), "after-the-fail!!");
    EXPECT_EQ(TKORVClose(h), TKORV_OK);
  }
}

}  // namespace
}  // namespace orv::reliability_test
