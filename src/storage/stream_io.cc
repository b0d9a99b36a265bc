// stream_io.cc - each transfer is a seek from the start and one read or write.
#include "storage/stream_io.h"

namespace orv {

namespace {

#if defined(_WIN32)
using TransferCount = DWORD;
#else
using TransferCount = uint32_t;
#endif

// The handle at `offset`, from the start; false when the platform refused.
bool Seek(StreamHandle stream, int32_t offset) {
  return offset >= 0 &&
         SetFilePointer(stream, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

// What the platform reported moved, never more than was asked.
int32_t Moved(TransferCount moved, int32_t length) {
  return moved > static_cast<TransferCount>(length) ? length : static_cast<int32_t>(moved);
}

}  // namespace

int32_t StreamIo::ReadAt(StreamHandle stream, void *buffer, int32_t offset, int32_t length) {
  if (length <= 0 || !Seek(stream, offset)) return 0;
  TransferCount read = 0;
  if (ReadFile(stream, buffer, static_cast<TransferCount>(length), &read, nullptr) == 0) return 0;
  return Moved(read, length);
}

int32_t StreamIo::WriteAt(StreamHandle stream, const void *buffer, int32_t offset,
                          int32_t length) {
  if (length <= 0 || !Seek(stream, offset)) return 0;
  TransferCount written = 0;
  if (WriteFile(stream, buffer, static_cast<TransferCount>(length), &written, nullptr) == 0) {
    return 0;
  }
  return Moved(written, length);
}

int64_t StreamIo::Size(StreamHandle stream) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(stream, &info) == 0) return -1;
  return (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

bool StreamIo::Truncate(StreamHandle stream, int32_t length) {
  return Seek(stream, length) && SetEndOfFile(stream) != 0;
}

bool StreamIo::Close(StreamHandle stream) { return CloseHandle(stream) != 0; }

}  // namespace orv
