// stream_lock.cc - a stream opened for reading and writing (an exclusive lock
// needs a writable open), locked, and closed only to release the lock.
#include "storage/stream_lock.h"

#include <mutex>
#include <vector>

#include "storage/stream_access.h"
#include "storage/stream_io.h"

namespace orv {

namespace {

struct HeldLock {
  ORVDIR_CONTEXT context;
  const std::string *object;
  const CStreamLock *lock;
};

// The locks this process holds; few, and changed only at open and close.
std::mutex g_held_mutex;
std::vector<HeldLock> g_held;

}  // namespace

bool CStreamLock::HeldFor(ORVDIR_CONTEXT context, const std::string &object) {
  std::lock_guard<std::mutex> guard(g_held_mutex);
  for (const HeldLock &held : g_held) {
    if (held.context == context && *held.object == object) return true;
  }
  return false;
}

CStreamLock::CStreamLock(ORVDIR_CONTEXT context, const char *object_name, const char *attribute)
    : context_(context),
      object_name_(object_name != nullptr ? object_name : ""),
      attribute_(attribute != nullptr ? attribute : "") {}

CStreamLock::~CStreamLock() {
  if (!held()) return;
  {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    for (auto it = g_held.begin(); it != g_held.end(); ++it) {
      if (it->lock == this) {
        g_held.erase(it);
        break;
      }
    }
  }
  StreamIo::Close(stream_);
}

int32_t CStreamLock::CommitAndRelease() {
  if (!held()) return ORVDIR_ERR_NOT_SUPPORTED;
  return OrvDirCommitAndUnlock(stream_);
}

int32_t CStreamLock::Acquire() {
  if (held()) return ORVDIR_OK;
  StreamHandle stream = ORVDIR_INVALID_STREAM;
  int32_t result = OrvDirOpenStream(context_, object_name_.c_str(), attribute_.c_str(),
                                    ORVDIR_ACCESS_READ_WRITE, &stream);
  if (result == ORVDIR_ERR_NO_SUCH_VALUE) {
    // Giving the attribute a value changes no stream; someone racing to do
    // the same leaves the same empty value, and a value already there is no
    // obstacle.
    (void)CStreamAccess::AddEmptyValue(context_, object_name_.c_str(), attribute_.c_str());
    result = OrvDirOpenStream(context_, object_name_.c_str(), attribute_.c_str(),
                              ORVDIR_ACCESS_READ_WRITE, &stream);
  }
  if (result != ORVDIR_OK) return result;
  if (stream == ORVDIR_INVALID_STREAM) return ORVDIR_ERR_IO;
  result = OrvDirLockStreamOnCommit(stream);
  if (result != ORVDIR_OK) {
    StreamIo::Close(stream);
    return result;
  }
  try {
    std::lock_guard<std::mutex> guard(g_held_mutex);
    g_held.push_back(HeldLock{context_, &object_name_, this});
  } catch (...) {
    StreamIo::Close(stream);
    return ORVDIR_ERR_IO;
  }
  stream_ = stream;
  return ORVDIR_OK;
}

}  // namespace orv
