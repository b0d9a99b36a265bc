// open_status.h - how an open of a stream or a record file came out.
#ifndef ORV_STORAGE_OPEN_STATUS_H
#define ORV_STORAGE_OPEN_STATUS_H

#include <cstdint>

namespace orv {

// The outcomes storage gives for an open. The api layer turns each into the
// module's result code of the same name (api/open_result.h).
enum class OpenStatus : int32_t {
  kFailed,            // a failure without a reason of its own
  kOpened,            // open, with the expected header
  kNoValue,           // the attribute has no value or an empty stream (OpenStream only)
  kNoSuchObject,      // the directory has no such object
  kNoSuchAttribute,   // the object's class lacks the attribute
  kBadStream,         // a header of another slot size
  kNoAccess,          // giving the attribute a value was refused
  kStreamRefused,     // the directory refused the stream
};

}  // namespace orv

#endif  // ORV_STORAGE_OPEN_STATUS_H
