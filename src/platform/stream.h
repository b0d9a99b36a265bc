// stream.h - one open stream value behind the platform's file functions.
#ifndef ORV_PLATFORM_STREAM_H
#define ORV_PLATFORM_STREAM_H

#include <cstdint>

namespace orv {

// One open stream value: a file of the local tree or an in-memory buffer.
// Transfers are positioned; the handle's position lives in the stream table,
// so a Stream itself has no notion of "current position". Tests wrap streams
// to count or to fail on purpose (see SetStreamWrapper).
class Stream {
 public:
  virtual ~Stream() = default;

  // Bytes read (fewer than count only at the end), 0 at or past the end,
  // -1 on failure.
  virtual int64_t ReadAt(uint64_t offset, void *buffer, uint32_t count) = 0;
  // Writes all count bytes (a gap before offset reads as zeros); count, or -1.
  virtual int64_t WriteAt(uint64_t offset, const void *buffer, uint32_t count) = 0;
  // The stream's length in bytes, -1 on failure.
  virtual int64_t Size() = 0;
  // Cuts or extends (with zeros) the stream to size bytes.
  virtual bool Truncate(uint64_t size) = 0;
  // Takes the exclusive lock of the stream value for as long as this stream
  // stays open: 0, ORVDIR_ERR_LOCKED when another open stream holds it, or
  // another negative directory code when this stream cannot be locked.
  virtual int32_t Lock() = 0;
  // Lock(), where a store can, taken by the next commit of the stream's
  // writes rather than at once: an open that writes straight after takes
  // its lock in the same write. That commit fails with ORVDIR_ERR_LOCKED
  // should another holder have come first. Elsewhere the same as Lock().
  virtual int32_t LockOnCommit() { return Lock(); }
  // Called once, when the handle closes; releases the lock.
  virtual bool Close() = 0;
  // For a store whose streams buffer their writes (LDAP): sends them and
  // gives up the lock Lock() took in one step, as a registry's last close
  // does. kCommitAndUnlockUnsupported where the store has no such step; the
  // caller then commits and closes as usual.
  static constexpr int32_t kCommitAndUnlockUnsupported = -695;  // ORVDIR_ERR_NOT_SUPPORTED
  virtual int32_t CommitAndUnlock() { return kCommitAndUnlockUnsupported; }
  // A read-only view of the stream's first `length` bytes that shows every
  // later write of this stream at once, for a holder that keeps an image of
  // it; null when the stream is not a file of its own (in memory, remote,
  // wrapped by a test). `length` may run past the end, but only bytes below
  // Size() may be touched. The view outlives neither a cut below it nor the
  // stream; ReleaseView gives it back.
  virtual void *MapView(uint64_t /*length*/) { return nullptr; }
  virtual void ReleaseView(void * /*view*/, uint64_t /*length*/) {}
};

}  // namespace orv

#endif  // ORV_PLATFORM_STREAM_H
