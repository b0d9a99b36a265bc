// stream_image.h - the bytes of one stream value of a registry object.
#ifndef ORVREG_STREAM_IMAGE_H
#define ORVREG_STREAM_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "orvdir.h"
#include "storage/stream_lock.h"
#include "tkorv.h"

namespace orvreg {

inline constexpr const char *kDataStream = TKORV_DATA_ATTRIBUTE;
inline constexpr const char *kIndexStream = TKORV_INDEX_ATTRIBUTE;

struct StreamImage {
  bool has_value = false;  // false: the attribute has no value yet
  std::vector<uint8_t> bytes;
};

// Reads the whole stream through the directory client, opened for reading
// only, so that nothing about the object changes. A stream without a value
// gives has_value false; any other refusal throws ToolError.
StreamImage ReadStreamImage(ORVDIR_CONTEXT context, const std::string &object,
                            const char *attribute);

// Sets the end of the stream at byte 0, as TKORVZero does for one stream.
// A stream without a value is left as it is (false); a refusal throws.
bool EmptyStream(ORVDIR_CONTEXT context, const std::string &object, const char *attribute);

// Throws ToolError when another holder has either stream of the object open
// with its lock, so that a change under a live registry is refused.
void RequireUnlocked(ORVDIR_CONTEXT context, const std::string &object);

// Takes the registry's lock (the one an open registry holds on its Index
// stream). Another holder throws ToolError with status kInUse; any other
// refusal throws naming the directory's code.
void HoldLock(const std::string &object, orv::CStreamLock *lock);

}  // namespace orvreg

#endif  // ORVREG_STREAM_IMAGE_H
