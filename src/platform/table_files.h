// table_files.h - what the Windows file functions mean on a handle of the
// stream table.
#ifndef ORV_PLATFORM_TABLE_FILES_H
#define ORV_PLATFORM_TABLE_FILES_H

#include <cstdint>

#include "platform/winapi.h"

namespace orv {

// One meaning for both ways in: the file functions by their Windows names on
// POSIX (file_functions.cc) and ORVDIR's dispatch on Windows, which sends
// only the table's own handles here. Each finds its handle in the table and
// works under that handle's own mutex, so a handle closed meanwhile is seen
// as closed and refused; an unknown or closed handle fails every call.
namespace table_files {

// The new position's low 32 bits (its high half in *distance_high, when
// given), or INVALID_SET_FILE_POINTER. From FILE_BEGIN only; without a high
// half the distance is a signed 32-bit value, with one the halves form a
// signed 64-bit value, and a negative target fails.
uint32_t SetPointer(StreamHandle stream, int32_t distance_low, int32_t *distance_high,
                    uint32_t move_method);
// Up to count bytes at the position, advancing it; *read gets the bytes read
// (0 at the end). An OVERLAPPED fails.
bool Read(StreamHandle stream, void *buffer, uint32_t count, uint32_t *read, void *overlapped);
// All count bytes at the position, advancing it.
bool Write(StreamHandle stream, const void *buffer, uint32_t count, uint32_t *written,
           void *overlapped);
// The stream ends at the position.
bool SetEnd(StreamHandle stream);
// The stream's length in two 32-bit halves.
bool Size(StreamHandle stream, uint32_t *size_high, uint32_t *size_low);
// The stream's MapView (null where it has none) and ReleaseView.
const void *MapView(StreamHandle stream, uint64_t length);
void UnmapView(StreamHandle stream, const void *view, uint64_t length);
// Frees the slot and closes the stream.
bool Close(StreamHandle stream);

}  // namespace table_files
}  // namespace orv

#endif  // ORV_PLATFORM_TABLE_FILES_H
