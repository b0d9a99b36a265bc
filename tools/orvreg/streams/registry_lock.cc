// The lock is asked of the directory for both streams, and taken through
// storage's own lock on the Index stream.
#include "streams/registry_lock.h"

#include "common/tool_error.h"
#include "streams/stream_bytes.h"
#include "common/text_codec.h"

namespace orvreg {

void RequireUnlocked(ORVDIR_CONTEXT context, const std::string &object) {
  for (const char *attribute : {kDataStream, kIndexStream}) {
    const int32_t locked = OrvDirIsStreamLocked(context, object.c_str(), attribute);
    if (locked == 1) {
      throw ToolError("the registry of " + QuoteName(object) +
                          " is in use by another program; close it first",
                      ToolError::kInUse);
    }
  }
}

void HoldLock(const std::string &object, orv::CStreamLock *lock) {
  const int32_t rc = lock->Acquire();
  if (rc == ORVDIR_ERR_LOCKED) {
    throw ToolError("the registry of " + QuoteName(object) +
                        " is in use by another program; close it first",
                    ToolError::kInUse);
  }
  if (rc != ORVDIR_OK) {
    throw ToolError::FromCode("cannot take the lock of the registry of " + QuoteName(object), rc);
  }
}

}  // namespace orvreg
