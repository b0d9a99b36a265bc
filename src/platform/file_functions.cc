// file_functions.cc - the Windows file functions over the stream table.
//
// Each call finds its handle in the table, then works under that handle's own
// mutex, so a handle closed meanwhile is seen as closed and refused.
#include <cstdint>
#include <limits>

#include "platform/stream_table.h"
#include "platform/winapi.h"

namespace {

using orv::StreamTable;

// Runs work on the open stream of handle; 0 when the handle is unknown or closed.
template <typename Work>
int32_t WithOpenStream(ORVDIR_STREAM stream, Work work) {
  std::shared_ptr<StreamTable::OpenStream> open = StreamTable::Instance().Find(stream);
  if (!open) return 0;
  std::lock_guard<std::mutex> lock(open->mutex);
  if (open->closed) return 0;
  return work(*open) ? 1 : 0;
}

// Stream offsets stay within what the platform's signed 64-bit positions hold.
constexpr uint64_t kMaxPosition = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

extern "C" {

uint32_t SetFilePointer(ORVDIR_STREAM stream, int32_t distanceLow, int32_t *distanceHigh,
                        uint32_t moveMethod) {
  if (moveMethod != FILE_BEGIN) return INVALID_SET_FILE_POINTER;
  // Without a high half the distance is a signed 32-bit value; with one, the
  // two halves form a signed 64-bit value. From the start, negatives fail.
  int64_t target;
  if (distanceHigh == nullptr) {
    target = distanceLow;
  } else {
    const uint64_t bits = (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                          static_cast<uint32_t>(distanceLow);
    target = static_cast<int64_t>(bits);
  }
  if (target < 0) return INVALID_SET_FILE_POINTER;
  const int32_t ok = WithOpenStream(stream, [&](StreamTable::OpenStream &open) {
    open.position = static_cast<uint64_t>(target);
    return true;
  });
  if (!ok) return INVALID_SET_FILE_POINTER;
  if (distanceHigh != nullptr) {
    *distanceHigh = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(target) >> 32));
  }
  return static_cast<uint32_t>(static_cast<uint64_t>(target));
}

int32_t ReadFile(ORVDIR_STREAM stream, void *buffer, uint32_t count, uint32_t *read,
                 void *overlapped) {
  if (read != nullptr) *read = 0;
  if (overlapped != nullptr || (buffer == nullptr && count > 0)) return 0;
  return WithOpenStream(stream, [&](StreamTable::OpenStream &open) {
    if (count == 0) return true;
    const int64_t got = open.stream->ReadAt(open.position, buffer, count);
    if (got < 0 || got > count) return false;
    open.position += static_cast<uint64_t>(got);
    if (read != nullptr) *read = static_cast<uint32_t>(got);
    return true;
  });
}

int32_t WriteFile(ORVDIR_STREAM stream, const void *buffer, uint32_t count, uint32_t *written,
                  void *overlapped) {
  if (written != nullptr) *written = 0;
  if (overlapped != nullptr || (buffer == nullptr && count > 0)) return 0;
  return WithOpenStream(stream, [&](StreamTable::OpenStream &open) {
    if (count == 0) return true;
    if (open.position > kMaxPosition - count) return false;
    const int64_t put = open.stream->WriteAt(open.position, buffer, count);
    if (put != count) return false;
    open.position += count;
    if (written != nullptr) *written = count;
    return true;
  });
}

int32_t SetEndOfFile(ORVDIR_STREAM stream) {
  return WithOpenStream(stream, [](StreamTable::OpenStream &open) {
    return open.stream->Truncate(open.position);
  });
}

int32_t GetFileInformationByHandle(ORVDIR_STREAM stream, BY_HANDLE_FILE_INFORMATION *info) {
  if (info == nullptr) return 0;
  return WithOpenStream(stream, [&](StreamTable::OpenStream &open) {
    const int64_t size = open.stream->Size();
    if (size < 0) return false;
    info->nFileSizeLow = static_cast<uint32_t>(static_cast<uint64_t>(size));
    info->nFileSizeHigh = static_cast<uint32_t>(static_cast<uint64_t>(size) >> 32);
    return true;
  });
}

const void *MapStreamView(ORVDIR_STREAM stream, uint64_t length) {
  std::shared_ptr<StreamTable::OpenStream> open = StreamTable::Instance().Find(stream);
  if (!open) return nullptr;
  std::lock_guard<std::mutex> lock(open->mutex);
  if (open->closed) return nullptr;
  return open->stream->MapView(length);
}

void UnmapStreamView(ORVDIR_STREAM stream, const void *view, uint64_t length) {
  std::shared_ptr<StreamTable::OpenStream> open = StreamTable::Instance().Find(stream);
  if (!open || view == nullptr) return;
  std::lock_guard<std::mutex> lock(open->mutex);
  if (open->closed) return;
  open->stream->ReleaseView(const_cast<void *>(view), length);
}

int32_t CloseHandle(ORVDIR_STREAM stream) {
  return StreamTable::Instance().Close(stream) ? 1 : 0;
}

}  // extern "C"
