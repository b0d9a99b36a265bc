// file_functions.cc - the Windows file functions over the stream table.
#include <cstdint>
#include <limits>

#include "platform/stream_table.h"
#include "platform/table_files.h"
#include "platform/winapi.h"

namespace orv {
namespace table_files {

namespace {

// Runs work on the open stream of handle; false when the handle is unknown or closed.
template <typename Work>
bool WithOpenStream(StreamHandle stream, Work work) {
  // The shared pointer keeps the entry alive while work runs. The closed flag is tested under the
  // lock because the handle may be closed between Find and the lock.
  std::shared_ptr<StreamTable::OpenStream> open = StreamTable::Instance().Find(stream);
  if (!open) return false;
  std::lock_guard<std::mutex> lock(open->mutex);
  if (open->closed) return false;
  return work(*open);
}

// Stream offsets stay within what the platform's signed 64-bit positions hold.
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

uint32_t SetPointer(StreamHandle stream, int32_t distance_low, int32_t *distance_high,
                    uint32_t move_method) {
  if (move_method != FILE_BEGIN) return INVALID_SET_FILE_POINTER;
  int64_t target;
  // Without a high half the low half is a signed 32-bit distance, so -1 is refused below; with
  // one, it is the unsigned lower half of a 64-bit value.
  if (distance_high == nullptr) {
    target = distance_low;
  } else {
    // The casts to uint32_t stop sign extension: a high half of 1 and a low half of -1 give
    // 0x1FFFFFFFF, where a sign-extended low half would set all the upper bits.
    const uint64_t bits = (static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
                          static_cast<uint32_t>(distance_low);
    target = static_cast<int64_t>(bits);
  }
  if (target < 0) return INVALID_SET_FILE_POINTER;
  const bool ok = WithOpenStream(stream, [&](StreamTable::OpenStream &open) {
    // The target is not compared with the stream's size, so the position may lie past the end: a
    // read there yields 0 bytes, and a write leaves a gap that reads as zeros.
    open.position = static_cast<uint64_t>(target);
    return true;
  });
  if (!ok) return INVALID_SET_FILE_POINTER;
  if (distance_high != nullptr) {
    *distance_high =
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(target) >> 32));
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(target));
}

bool Read(StreamHandle stream, void *buffer, uint32_t count, uint32_t *read, void *overlapped) {
  // Cleared first, so that each refusal below reports 0 bytes.
  if (read != nullptr) *read = 0;
  if (overlapped != nullptr || (buffer == nullptr && count > 0)) return false;
  return WithOpenStream(stream, [&](StreamTable::OpenStream &open) {
    if (count == 0) return true;
    const int64_t got = open.stream->ReadAt(open.position, buffer, count);
    // Refused before the position moves. At the end of the stream got is 0, which counts as
    // success with *read at 0.
    if (got < 0 || got > count) return false;
    open.position += static_cast<uint64_t>(got);
    if (read != nullptr) *read = static_cast<uint32_t>(got);
    return true;
  });
}

bool Write(StreamHandle stream, const void *buffer, uint32_t count, uint32_t *written,
           void *overlapped) {
  if (written != nullptr) *written = 0;
  if (overlapped != nullptr || (buffer == nullptr && count > 0)) return false;
  return WithOpenStream(stream, [&](StreamTable::OpenStream &open) {
    if (count == 0) return true;
    // Subtracting from the limit avoids an overflow in position + count: 10 bytes below the limit,
    // a write of 10 passes and one of 11 fails.
    if (open.position > kMaxPosition - count) return false;
    const int64_t put = open.stream->WriteAt(open.position, buffer, count);
    // A short write counts as a failure: the position stays and *written keeps its 0.
    if (put != count) return false;
    open.position += count;
    if (written != nullptr) *written = count;
    return true;
  });
}

bool SetEnd(StreamHandle stream) {
  // The new length is the handle's position, so a caller sets that with SetPointer first; the
  // position itself does not move.
  return WithOpenStream(stream, [](StreamTable::OpenStream &open) {
    return open.stream->Truncate(open.position);
  });
}

bool Size(StreamHandle stream, uint32_t *size_high, uint32_t *size_low) {
  if (size_high == nullptr || size_low == nullptr) return false;
  return WithOpenStream(stream, [&](StreamTable::OpenStream &open) {
    const int64_t size = open.stream->Size();
    // Tested before the casts, which would turn -1 into a huge size. A size of 5368709120 gives a
    // high half of 1 and a low half of 1073741824.
    if (size < 0) return false;
    *size_low = static_cast<uint32_t>(static_cast<uint64_t>(size));
    *size_high = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
    return true;
  });
}

// Repeats the steps of WithOpenStream, which returns a bool where a pointer is needed here. Null
// can also mean that an open stream offers no view.
const void *MapView(StreamHandle stream, uint64_t length) {
  std::shared_ptr<StreamTable::OpenStream> open = StreamTable::Instance().Find(stream);
  if (!open) return nullptr;
  std::lock_guard<std::mutex> lock(open->mutex);
  if (open->closed) return nullptr;
  return open->stream->MapView(length);
}

// A view has to be given back before Close: on a closed handle this returns without releasing
// anything.
void UnmapView(StreamHandle stream, const void *view, uint64_t length) {
  std::shared_ptr<StreamTable::OpenStream> open = StreamTable::Instance().Find(stream);
  if (!open || view == nullptr) return;
  std::lock_guard<std::mutex> lock(open->mutex);
  if (open->closed) return;
  open->stream->ReleaseView(const_cast<void *>(view), length);
}

bool Close(StreamHandle stream) { return StreamTable::Instance().Close(stream); }

}  // namespace table_files
}  // namespace orv

#if !defined(_WIN32)
// On POSIX the engine's Windows names are these, exported by liborvdir.
extern "C" {

uint32_t SetFilePointer(ORVDIR_STREAM stream, int32_t distanceLow, int32_t *distanceHigh,
                        uint32_t moveMethod) {
  return orv::table_files::SetPointer(stream, distanceLow, distanceHigh, moveMethod);
}

int32_t ReadFile(ORVDIR_STREAM stream, void *buffer, uint32_t count, uint32_t *read,
                 void *overlapped) {
  return orv::table_files::Read(stream, buffer, count, read, overlapped) ? 1 : 0;
}

int32_t WriteFile(ORVDIR_STREAM stream, const void *buffer, uint32_t count, uint32_t *written,
                  void *overlapped) {
  return orv::table_files::Write(stream, buffer, count, written, overlapped) ? 1 : 0;
}

int32_t SetEndOfFile(ORVDIR_STREAM stream) { return orv::table_files::SetEnd(stream) ? 1 : 0; }

// Only the two size fields are written; the rest of *info keeps what the caller had there.
int32_t GetFileInformationByHandle(ORVDIR_STREAM stream, BY_HANDLE_FILE_INFORMATION *info) {
  if (info == nullptr) return 0;
  return orv::table_files::Size(stream, &info->nFileSizeHigh, &info->nFileSizeLow) ? 1 : 0;
}

const void *MapStreamView(ORVDIR_STREAM stream, uint64_t length) {
  return orv::table_files::MapView(stream, length);
}

void UnmapStreamView(ORVDIR_STREAM stream, const void *view, uint64_t length) {
  orv::table_files::UnmapView(stream, view, length);
}

int32_t CloseHandle(ORVDIR_STREAM stream) { return orv::table_files::Close(stream) ? 1 : 0; }

}  // extern "C"
#endif
