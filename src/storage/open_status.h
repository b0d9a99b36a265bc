// open_status.h - why a stream or a record file did not open.
#ifndef ORV_STORAGE_OPEN_STATUS_H
#define ORV_STORAGE_OPEN_STATUS_H

#include <cstdint>

namespace orv::open_status {

// The reasons storage gives for an open that failed. They carry the numbers
// of the module's result codes of the same names, so that the api layer can
// hand them to the caller as they are; the api checks each pair where it
// maps them. Any other failure is reported as 0.
inline constexpr int32_t kNoSuchObject = 4103;     // the directory has no such object
inline constexpr int32_t kNoSuchAttribute = 4104;  // the object's class lacks the attribute
inline constexpr int32_t kBadStream = 4108;        // a header of another slot size
inline constexpr int32_t kNoAccess = 4109;         // giving the attribute a value was refused
inline constexpr int32_t kStreamRefused = 4110;    // the directory refused the stream

}  // namespace orv::open_status

#endif  // ORV_STORAGE_OPEN_STATUS_H
