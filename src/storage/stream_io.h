// stream_io.h - the one path by which storage moves a stream's bytes.
#ifndef ORV_STORAGE_STREAM_IO_H
#define ORV_STORAGE_STREAM_IO_H

#include <cstdint>

#include "platform/winapi.h"

namespace orv {

// Positioned transfers over the platform's file functions: the block cache
// and the holder's image of a stream reach the stream through these, and
// nothing else in storage calls those functions.
//
// Every transfer moves the handle's position to its offset first. The
// position is not tracked here: a handle's position is the platform's, and
// code outside storage (the exports, the tool) moves it on handles of its
// own, so storage never assumes where a handle stands.
//
// Offsets and lengths are signed 32-bit. A negative offset, or a position
// the platform refuses, moves nothing (no transfer at whatever position the
// handle had).
class StreamIo {
 public:
  // Bytes read of `length` at `offset`: fewer only at the stream's end, 0
  // when the platform refused the seek or the read.
  static int32_t ReadAt(StreamHandle stream, void *buffer, int32_t offset, int32_t length);
  // Bytes written of `length` at `offset`; 0 when refused. A gap before
  // `offset` reads as zeros.
  static int32_t WriteAt(StreamHandle stream, const void *buffer, int32_t offset, int32_t length);
  // The stream's length in bytes, or -1 when the platform cannot tell.
  static int64_t Size(StreamHandle stream);
  // Cuts or extends (with zeros) the stream to `length` bytes; false when
  // the platform refused.
  static bool Truncate(StreamHandle stream, int32_t length);
  // Closes the handle; false when the platform refused.
  static bool Close(StreamHandle stream);
};

}  // namespace orv

#endif  // ORV_STORAGE_STREAM_IO_H
