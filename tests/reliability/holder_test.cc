// One holder per registry object: a second process, or a second table over
// the same tree, is refused while the first holds the registry open, and the
// registry recovers when the holder is killed. Handles of one holder on one
// object share a table but keep their own modes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "reliability/reliability_fixture.h"
#include "support/string_values.h"
#include "support/faulty_stream.h"
#include "support/scoped_stream_wrapper.h"

namespace orv::reliability_test {
namespace {

using test_support::FaultInjector;
using test_support::FaultPlan;
using test_support::InjectFaults;
using test_support::ScopedStreamWrapper;

// Every test uses this one name in a TestDirectory of its own, and LockProbeStream reads it too,
// so the probe and the test that installs it always mean the same object.
constexpr const char *kObject = "reg";

using test_support::Read;
using test_support::Write;

// Joins the Data bytes and then the Index bytes into one vector, so a single comparison notices a
// change in either stream.
std::vector<uint8_t> Images(ORVDIR_CONTEXT context) {
  std::vector<uint8_t> both = StreamImage(context, kObject, TestDirectory::kDataAttribute);
  const std::vector<uint8_t> index = StreamImage(context, kObject, TestDirectory::kIndexAttribute);
  both.insert(both.end(), index.begin(), index.end());
  return both;
}

// The parent opens nothing before the fork, so the child inherits no handle and is the sole
// holder. The pipe orders the two processes: the parent tries its own open only after the child
// reports a finished write.
TEST(HolderTest, SecondProcessIsRefusedUntilTheHolderIsKilled) {
  TestDirectory directory(TestDirectory::Backend::kLocalTree);
  ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors, so its copy of the directory object
  // never cleans up the tree the parent still needs. Each exit code stands for one failed step.
  if (child == 0) {
    close(ready[0]);
    TKORV_HANDLE h = nullptr;
    if (TKORVOpen(directory.context(), kObject, &h, 0) != TKORV_OK) _exit(2);
    if (Write(h, "HELD", "by the child") != TKORV_OK) _exit(3);
    const char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(4);
    // pause returns after a handled signal, hence the loop. The child never closes its handle, so
    // the registry stays held until the kill.
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, a child that exits early makes the read below
  // return 0 instead of blocking forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not open the registry";
  close(ready[0]);

  // The child is idle in pause by now, so any later difference from this snapshot would come from
  // the refused calls.
  const std::vector<uint8_t> held = Images(directory.context());
  EXPECT_EQ(OpenMark(StreamImage(directory.context(), kObject, TestDirectory::kIndexAttribute)),
            format::kMarkOpen);
  // Starts as a non-null dummy, so the null check after the refused open proves that the open
  // cleared it. It must not be used as a handle.
  TKORV_HANDLE h = reinterpret_cast<TKORV_HANDLE>(&byte);
  EXPECT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_ERR_STREAM_REFUSED);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(TKORVZero(directory.context(), kObject), ORVDIR_ERR_REFUSED);
  EXPECT_EQ(Images(directory.context()), held) << "a refused open or zero changed the streams";

  // SIGKILL cannot be caught, so the child gets no chance to close the registry, and its Index
  // stream is left marked open.
  kill(child, SIGKILL);
  int status = 0;
  // Waiting comes before the open because kill only sends the signal; the holder may still be
  // alive until waitpid returns.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
  int32_t result = 0;
  EXPECT_EQ(Read(h, "HELD", &result), "by the child");
  EXPECT_EQ(result, TKORV_OK);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  ExpectSoundStreams(directory.context(), kObject);
}

// Same rule as between processes, but inside one: the two contexts name the same tree, and the
// second is refused until the first one's handle closes.
TEST(HolderTest, SecondContextOverTheSameTreeIsAnotherHolder) {
  TestDirectory directory(TestDirectory::Backend::kLocalTree);
  ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
  ORVDIR_CONTEXT other = 0;
  ASSERT_EQ(OrvDirCreateContext(directory.tree_path().string().c_str(), &other), ORVDIR_OK);
  TKORV_HANDLE first = nullptr;
  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &first, 0), TKORV_OK);
  ASSERT_EQ(Write(first, "K", "kept"), TKORV_OK);

  TKORV_HANDLE second = nullptr;
  EXPECT_EQ(TKORVOpen(other, kObject, &second, 0), TKORV_ERR_STREAM_REFUSED);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(TKORVZero(other, kObject), ORVDIR_ERR_REFUSED);

  ASSERT_EQ(TKORVClose(first), TKORV_OK);
  // Reading "kept" through the other context shows that the new holder works on what the former
  // one wrote.
  ASSERT_EQ(TKORVOpen(other, kObject, &second, 0), TKORV_OK);
  int32_t result = 0;
  EXPECT_EQ(Read(second, "K", &result), "kept");
  EXPECT_EQ(TKORVClose(second), TKORV_OK);
  EXPECT_EQ(TKORVZero(other, kObject), ORVDIR_OK) << "a closed registry can be emptied";
  OrvDirFreeContext(other);
}

TEST(HolderTest, HandlesOnOneObjectShareATableAndKeepTheirModes) {
  TestDirectory directory(TestDirectory::Backend::kMemory);
  ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
  TKORV_HANDLE single = nullptr;
  TKORV_HANDLE multi = nullptr;
  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &single, 0), TKORV_OK);
  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &multi, kMultiValue), TKORV_OK);
  ASSERT_NE(single, multi);

  // Enough changes through each handle to split and rewrite index pages: a
  // handle that worked on pages of its own would lose the other's.
  for (int i = 0; i < 20; ++i) {
    // Even numbers go through multi and odd ones through single, so K0 is written by multi, K1 by
    // single, and so on to K19.
    ASSERT_EQ(Write(i % 2 ? single : multi, ("K" + std::to_string(i)).c_str(), std::to_string(i)),
              TKORV_OK);
  }
  // The list is built from its tail: first holds "a" and points to second, which holds "b". Both
  // nodes live on the stack and must outlast the two calls below.
  ValueListNode second{const_cast<char *>("b"), 1, 0, nullptr};
  ValueListNode first{const_cast<char *>("a"), 1, 0, &second};
  // The same call is refused through one handle and accepted through the other, so the mode
  // belongs to the handle and not to the shared table.
  EXPECT_EQ(TKORVWriteMultiValue(single, "M", "V", 208, &first), TKORV_ERR_NOT_MULTI_VALUE);
  EXPECT_EQ(TKORVWriteMultiValue(multi, "M", "V", 208, &first), TKORV_OK);
  int32_t result = 0;
  EXPECT_EQ(Read(single, "M", &result), "a") << "single-value mode reads the first instance";
  Read(multi, "M", &result);
  EXPECT_EQ(result, TKORV_ERR_MULTIPLE_INSTANCES);

  // Handles of the same context block Zero as well, not just those of another holder.
  EXPECT_EQ(TKORVZero(directory.context(), kObject), ORVDIR_ERR_REFUSED);
  ASSERT_EQ(TKORVClose(single), TKORV_OK);
  EXPECT_EQ(TKORVCreateKey(single, "GONE"), TKORV_ERR_FAILED) << "a closed handle is void";
  EXPECT_EQ(OpenMark(StreamImage(directory.context(), kObject, TestDirectory::kIndexAttribute)),
            format::kMarkOpen)
      << "the streams stay open while a handle is left";
  // Reads all twenty values through multi, including the ten odd ones written through the handle
  // that is now closed.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Read(multi, ("K" + std::to_string(i)).c_str(), &result), std::to_string(i)) << i;
  }
  ASSERT_EQ(TKORVClose(multi), TKORV_OK);
  ExpectSoundStreams(directory.context(), kObject);
  EXPECT_EQ(TKORVZero(directory.context(), kObject), ORVDIR_OK);
}

// Runs open twice from the same closed state: first to count its writes, then with each write
// after that number failing. The fault thus lands on the first stream write after the open.
TEST(HolderTest, FailedTableTakesNoNewHandleUntilItsLastCloses) {
  TestDirectory directory(TestDirectory::Backend::kMemory);
  ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
  ASSERT_EQ(Write(h, "KEPT", "before"), TKORV_OK);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);
  uint64_t open_writes = 0;
  {
    auto counter = std::make_shared<FaultInjector>(FaultPlan{});
    ScopedStreamWrapper count(InjectFaults(counter));
    ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
    // Taken before the close, whose own writes would otherwise raise the count and move the fault
    // too far.
    open_writes = counter->writes();
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
  }
  {
    // If the open makes 3 writes, fail_write is 4: the open succeeds and the next write fails.
    // keep_failing extends the failure to later writes, so the table cannot repair the streams
    // while the wrapper is in place.
    auto injector = std::make_shared<FaultInjector>(
        FaultPlan{.fail_write = open_writes + 1, .keep_failing = true});
    ScopedStreamWrapper faults(InjectFaults(injector));
    ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
    EXPECT_EQ(Write(h, "LOST", "after"), TKORV_ERR_FAILED);
    TKORV_HANDLE another = nullptr;
    // The context and object are right and h is still open, so this refusal comes from the failed
    // state of the shared table.
    EXPECT_EQ(TKORVOpen(directory.context(), kObject, &another, 0), TKORV_ERR_FAILED);
    EXPECT_EQ(another, nullptr);
    EXPECT_EQ(TKORVClose(h), TKORV_OK) << "closing a failed table is no new failure";
  }
  EXPECT_EQ(OpenMark(StreamImage(directory.context(), kObject, TestDirectory::kIndexAttribute)),
            format::kMarkOpen)
      << "a failed table leaves the mark for the next open to recover";
  // The wrapper went out of scope with the block above, so recovery writes to the streams without
  // faults. KEPT was acknowledged and must survive; LOST was reported as failed and must be
  // absent.
  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
  int32_t result = 0;
  EXPECT_EQ(Read(h, "KEPT", &result), "before");
  Read(h, "LOST", &result);
  EXPECT_EQ(result, TKORV_ERR_KEY_NOT_FOUND);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);
  ExpectSoundStreams(directory.context(), kObject);
}


// A stream that, when it is cut, asks whether the object's Index stream can
// be locked by someone else at that moment.
class LockProbeStream : public Stream {
 public:
  // Owns the wrapped stream but only borrows probe, which must outlive this object.
  LockProbeStream(std::unique_ptr<Stream> inner, ORVDIR_CONTEXT context, int32_t *probe)
      : inner_(std::move(inner)), context_(context), probe_(probe) {}
  int64_t ReadAt(uint64_t offset, void *buffer, uint32_t count) override {
    return inner_->ReadAt(offset, buffer, count);
  }
  int64_t WriteAt(uint64_t offset, const void *buffer, uint32_t count) override {
    return inner_->WriteAt(offset, buffer, count);
  }
  int64_t Size() override { return inner_->Size(); }
  // Probes before passing the cut on, so the answer describes the moment when the stream still has
  // its old size. Closing the second handle gives up a lock it may have gained. If that open
  // fails, the probe value stays as it was.
  bool Truncate(uint64_t size) override {
    ORVDIR_STREAM other = ORVDIR_INVALID_STREAM;
    if (OrvDirOpenStream(context_, kObject, TestDirectory::kIndexAttribute,
                         ORVDIR_ACCESS_READ_WRITE, &other) == ORVDIR_OK) {
      *probe_ = OrvDirLockStream(other);
      (void)CloseHandle(other);
    }
    return inner_->Truncate(size);
  }
  int32_t Lock() override { return inner_->Lock(); }
  bool Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<Stream> inner_;
  ORVDIR_CONTEXT context_;
  int32_t *probe_;
};

TEST(HolderTest, ZeroHoldsTheIndexLockWhileItEmptiesTheStreams) {
  TestDirectory directory(TestDirectory::Backend::kLocalTree);
  ASSERT_EQ(directory.AddObject(kObject), ORVDIR_OK);
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(directory.context(), kObject, &h, 0), TKORV_OK);
  // Gives Zero something to cut; the close that follows is needed because an open handle would
  // make Zero refuse.
  ASSERT_EQ(Write(h, "K", "gone after zero"), TKORV_OK);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);

  // Declared outside the wrapper's block so that it outlives the streams that write to it.
  int32_t probe = 1;
  {
    ScopedStreamWrapper watch([&](std::unique_ptr<Stream> opened, const std::string &,
                                  const std::string &attribute) -> std::unique_ptr<Stream> {
      // Only the Data stream is wrapped: cutting it triggers the attempt to lock the other stream,
      // Index.
      if (attribute != TestDirectory::kDataAttribute) return opened;
      return std::make_unique<LockProbeStream>(std::move(opened), directory.context(), &probe);
    });
    EXPECT_EQ(TKORVZero(directory.context(), kObject), ORVDIR_OK);
  }
  EXPECT_EQ(probe, ORVDIR_ERR_LOCKED) << "a registry could have been opened while Zero ran";
  EXPECT_TRUE(StreamImage(directory.context(), kObject, TestDirectory::kDataAttribute).empty());
  EXPECT_TRUE(StreamImage(directory.context(), kObject, TestDirectory::kIndexAttribute).empty());
}

}  // namespace
}  // namespace orv::reliability_test
