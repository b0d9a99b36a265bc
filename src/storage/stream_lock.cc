// stream_lock.cc - a stream opened for reading and writing (an exclusive lock
// needs a writable open), locked, and closed only to release the lock.
#include "storage/stream_lock.h"

#include "storage/stream_access.h"

namespace orv {

CStreamLock::CStreamLock(ORVDIR_CONTEXT context, const char *object_name, const char *attribute)
    : context_(context),
      object_name_(object_name != nullptr ? object_name : ""),
      attribute_(attribute != nullptr ? attribute : "") {}

CStreamLock::~CStreamLock() {
  if (held()) CloseHandle(stream_);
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
  result = OrvDirLockStream(stream);
  if (result != ORVDIR_OK) {
    CloseHandle(stream);
    return result;
  }
  stream_ = stream;
  return ORVDIR_OK;
}

}  // namespace orv
