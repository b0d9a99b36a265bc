// stream_lock.h - one holder per stream value, across processes.
#ifndef ORV_STORAGE_STREAM_LOCK_H
#define ORV_STORAGE_STREAM_LOCK_H

#include <cstdint>
#include <string>

#include "orvdir.h"
#include "platform/winapi.h"

namespace orv {

// Holds the directory client's exclusive lock on one stream attribute of one
// object for as long as this object lives. The lock sits on an open stream
// of its own, so it is the system that releases it when the holding process
// dies; the handle is used for nothing else and never read or written.
class CStreamLock {
 public:
  CStreamLock(ORVDIR_CONTEXT context, const char *object_name, const char *attribute);
  ~CStreamLock();

  CStreamLock(const CStreamLock &) = delete;
  CStreamLock &operator=(const CStreamLock &) = delete;

  // Takes the lock. An attribute without a value is first given its empty
  // value, as opening a record file would. 0 when held (also when it
  // already was), ORVDIR_ERR_LOCKED when another open stream holds it, or
  // the directory's code of the step that failed, the lock not held then.
  int32_t Acquire();
  bool held() const { return stream_ != ORVDIR_INVALID_STREAM; }
  // Commits the context's writes of the object and gives up the lock in one
  // step where the store has one (OrvDirCommitAndUnlock): the directory's
  // code, ORVDIR_ERR_NOT_SUPPORTED when it has none (nothing done then).
  // The lock's stream stays open until this object goes.
  int32_t CommitAndRelease();

  // True while a lock of this process is held on an attribute of `object`
  // under `context`. A registry's holder locks its Index stream, and every
  // writer of either of its streams holds that lock, so stream accesses of
  // a held object may keep an image of what they read (CStreamImage).
  static bool HeldFor(ORVDIR_CONTEXT context, const std::string &object);

 private:
  ORVDIR_CONTEXT context_;
  std::string object_name_;
  std::string attribute_;
  StreamHandle stream_ = ORVDIR_INVALID_STREAM;
};

}  // namespace orv

#endif  // ORV_STORAGE_STREAM_LOCK_H
