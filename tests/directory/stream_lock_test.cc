// The lock of a stream value: one open stream holds it, in or across processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "directory_test_util.h"

namespace {

using namespace orv::directory_test;
using Backend = TestDirectory::Backend;

constexpr const char *kData = TestDirectory::kDataAttribute;
constexpr const char *kIndex = TestDirectory::kIndexAttribute;

ORVDIR_STREAM OpenStream(ORVDIR_CONTEXT context, const char *attribute,
                         uint32_t access = ORVDIR_ACCESS_READ_WRITE) {
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  EXPECT_EQ(OrvDirOpenStream(context, "reg", attribute, access, &stream), ORVDIR_OK);
  return stream;
}

class StreamLock : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir_.AddObject("reg"), ORVDIR_OK);
    ASSERT_EQ(dir_.AddEmptyValue("reg", kData), ORVDIR_OK);
    ASSERT_EQ(dir_.AddEmptyValue("reg", kIndex), ORVDIR_OK);
  }
  ORVDIR_CONTEXT c() const { return dir_.context(); }

  TestDirectory dir_{GetParam()};
};

TEST_P(StreamLock, TheSecondOpenCannotLockUntilTheFirstCloses) {
  ORVDIR_STREAM first = OpenStream(c(), kData);
  ORVDIR_STREAM second = OpenStream(c(), kData);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), "reg", kData), 0);
  ASSERT_EQ(OrvDirLockStream(first), ORVDIR_OK);
  EXPECT_EQ(OrvDirLockStream(first), ORVDIR_OK);  // the holder may ask again
  EXPECT_EQ(OrvDirLockStream(second), ORVDIR_ERR_LOCKED);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), "reg", kData), 1);
  // The lock keeps nobody from reading or writing; it only tells holders apart.
  uint32_t written = 0;
  EXPECT_NE(WriteFile(second, "x", 1, &written, nullptr), 0);

  ASSERT_NE(CloseHandle(first), 0);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), "reg", kData), 0);
  EXPECT_EQ(OrvDirLockStream(second), ORVDIR_OK);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), "reg", kData), 1);
  ASSERT_NE(CloseHandle(second), 0);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), "reg", kData), 0);
}

TEST_P(StreamLock, AnObjectIsNotRemovedWhileAStreamOfItIsLocked) {
  for (const char *attribute : {kData, kIndex}) {
    SCOPED_TRACE(attribute);
    ORVDIR_STREAM held = OpenStream(c(), attribute);
    ASSERT_EQ(OrvDirLockStream(held), ORVDIR_OK);
    EXPECT_EQ(OrvDirRemoveObject(c(), "reg"), ORVDIR_ERR_LOCKED);
    EXPECT_EQ(TryOpen(c(), "reg", attribute, ORVDIR_ACCESS_READ), ORVDIR_OK) << "still there";
    CloseHandle(held);
  }
  // An open stream without the lock is no holder.
  ORVDIR_STREAM reader = OpenStream(c(), kData, ORVDIR_ACCESS_READ);
  EXPECT_EQ(OrvDirRemoveObject(c(), "reg"), ORVDIR_OK);
  CloseHandle(reader);
}

TEST_P(StreamLock, ProbingHoldsNothing) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(OrvDirIsStreamLocked(c(), "reg", kData), 0);
  ORVDIR_STREAM stream = OpenStream(c(), kData);
  EXPECT_EQ(OrvDirLockStream(stream), ORVDIR_OK);
  CloseHandle(stream);
}

TEST_P(StreamLock, EachValueHasItsOwnLock) {
  ORVDIR_STREAM data = OpenStream(c(), kData);
  ORVDIR_STREAM index = OpenStream(c(), kIndex);
  EXPECT_EQ(OrvDirLockStream(data), ORVDIR_OK);
  EXPECT_EQ(OrvDirLockStream(index), ORVDIR_OK);
  CloseHandle(data);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), "reg", kData), 0);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), "reg", kIndex), 1);
  CloseHandle(index);
}

TEST_P(StreamLock, AReaderCanHoldTheLockToo) {
  ORVDIR_STREAM reader = OpenStream(c(), kData, ORVDIR_ACCESS_READ);
  ORVDIR_STREAM writer = OpenStream(c(), kData);
  EXPECT_EQ(OrvDirLockStream(reader), ORVDIR_OK);
  EXPECT_EQ(OrvDirLockStream(writer), ORVDIR_ERR_LOCKED);
  CloseHandle(reader);
  CloseHandle(writer);
}

INSTANTIATE_TEST_SUITE_P(Backends, StreamLock, ::testing::ValuesIn(Backends()),
                         [](const auto &info) { return BackendName(info.param); });

// A one-byte message over a pipe; the child and the parent take turns.
class Channel {
 public:
  Channel() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Channel() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Send(char byte) const { (void)!::write(fds_[1], &byte, 1); }
  char Receive() const {
    char byte = 0;
    return ::read(fds_[0], &byte, 1) == 1 ? byte : '\0';
  }

 private:
  int fds_[2] = {-1, -1};
};

// Codes travel between the processes as one byte each.
char CodeByte(int32_t code) {
  switch (code) {
    case ORVDIR_OK: return 'o';
    case ORVDIR_ERR_LOCKED: return 'l';
    case 1: return '1';
    default: return 'x';
  }
}

// The local tree's lock is the system's: it holds across contexts and processes.
class StreamLockAcrossProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dir_.AddObject("reg"), ORVDIR_OK);
    ASSERT_EQ(dir_.AddEmptyValue("reg", kData), ORVDIR_OK);
  }
  TestDirectory dir_{Backend::kLocalTree};
};

TEST_F(StreamLockAcrossProcesses, TwoContextsOnOneTreeShareTheLock) {
  ORVDIR_CONTEXT other = 0;
  ASSERT_EQ(OrvDirCreateContext(dir_.tree_path().c_str(), &other), ORVDIR_OK);
  ORVDIR_STREAM mine = OpenStream(dir_.context(), kData);
  ORVDIR_STREAM theirs = OpenStream(other, kData);
  ASSERT_EQ(OrvDirLockStream(mine), ORVDIR_OK);
  EXPECT_EQ(OrvDirLockStream(theirs), ORVDIR_ERR_LOCKED);
  EXPECT_EQ(OrvDirIsStreamLocked(other, "reg", kData), 1);
  CloseHandle(mine);
  CloseHandle(theirs);
  OrvDirFreeContext(other);
}

TEST_F(StreamLockAcrossProcesses, AChildCannotLockWhatTheParentHolds) {
  Channel to_child, to_parent;
  // The child is started before the parent opens anything, so it shares no
  // open stream with the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ORVDIR_CONTEXT context = 0;
    if (OrvDirCreateContext(dir_.tree_path().c_str(), &context) != ORVDIR_OK) ::_exit(2);
    ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
    if (OrvDirOpenStream(context, "reg", kData, ORVDIR_ACCESS_READ_WRITE, &stream) != ORVDIR_OK) {
      ::_exit(3);
    }
    to_child.Receive();  // the parent holds the lock now
    to_parent.Send(CodeByte(OrvDirLockStream(stream)));
    to_parent.Send(CodeByte(OrvDirIsStreamLocked(context, "reg", kData)));
    to_child.Receive();  // the parent has closed its stream
    to_parent.Send(CodeByte(OrvDirLockStream(stream)));
    ::_exit(0);
  }

  ORVDIR_STREAM held = OpenStream(dir_.context(), kData);
  ASSERT_EQ(OrvDirLockStream(held), ORVDIR_OK);
  to_child.Send('L');
  EXPECT_EQ(to_parent.Receive(), 'l');  // the child's lock was refused
  EXPECT_EQ(to_parent.Receive(), '1');  // and its probe saw the lock
  ASSERT_NE(CloseHandle(held), 0);
  to_child.Send('U');
  EXPECT_EQ(to_parent.Receive(), 'o');  // after the parent's lock went, the child's took
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's lock went with the child.
  EXPECT_EQ(OrvDirIsStreamLocked(dir_.context(), "reg", kData), 0);
}

TEST_F(StreamLockAcrossProcesses, TheLockGoesWhenItsHolderDies) {
  Channel to_parent;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
    if (OrvDirOpenStream(dir_.context(), "reg", kData, ORVDIR_ACCESS_READ_WRITE, &stream) !=
        ORVDIR_OK) {
      ::_exit(3);
    }
    to_parent.Send(CodeByte(OrvDirLockStream(stream)));
    ::pause();  // holds the lock until killed
    ::_exit(0);
  }
  EXPECT_EQ(to_parent.Receive(), 'o');
  ORVDIR_STREAM mine = OpenStream(dir_.context(), kData);
  EXPECT_EQ(OrvDirIsStreamLocked(dir_.context(), "reg", kData), 1);
  EXPECT_EQ(OrvDirLockStream(mine), ORVDIR_ERR_LOCKED);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(OrvDirLockStream(mine), ORVDIR_OK);
  CloseHandle(mine);
}

}  // namespace
