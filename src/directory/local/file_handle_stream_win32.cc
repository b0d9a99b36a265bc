// file_handle_stream_win32.cc - positioned transfers through OVERLAPPED offsets.
#include "directory/local/file_handle_stream_win32.h"

#include <limits>

#include "orvdir.h"

namespace orv {

namespace {

// Serves reads, writes, sizing and locking of one file through its Win32 HANDLE, passing the
// position with each transfer as two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
// Lock, LockHandle and ProbeLock all contend for the same fixed byte, so a lock taken through one
// shows up in the others. A file_ of INVALID_HANDLE_VALUE marks a stream that is closed or spent,
// and the operations test for it first. Close and TakeHandle both leave that mark, so a handle is
// either closed here or passed on.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED overlapped = {};
  overlapped.Offset = static_cast<DWORD>(offset);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

OVERLAPPED AtLockByte() {
  OVERLAPPED overlapped = {};
  overlapped.Offset = FileHandleStream::kLockOffsetLow;
  overlapped.OffsetHigh = FileHandleStream::kLockOffsetHigh;
  return overlapped;
}

bool LockByte(HANDLE file) {
  OVERLAPPED at = AtLockByte();
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

bool UnlockByte(HANDLE file) {
  OVERLAPPED at = AtLockByte();
  return UnlockFileEx(file, 0, 1, 0, &at) != 0;
}

bool IsLockConflict(DWORD error) {
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING;
}

// 2^63 - 1, since Windows keeps file positions and sizes as signed 64-bit numbers.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

}  // namespace

FileHandleStream::FileHandleStream(HANDLE file, bool writable) : file_(file), writable_(writable) {}

FileHandleStream::~FileHandleStream() { Close(); }

HANDLE FileHandleStream::TakeHandle(std::unique_ptr<Stream> stream) {
  auto *file = dynamic_cast<FileHandleStream *>(stream.get());
  if (file == nullptr || file->file_ == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  LARGE_INTEGER start = {};
  // Transfers on a synchronous handle move its file pointer even when an OVERLAPPED gives the
  // offset, hence the rewind. If it fails, file_ is still set and the handle is closed along with
  // the stream.
  if (!SetFilePointerEx(file->file_, start, nullptr, FILE_BEGIN)) return INVALID_HANDLE_VALUE;
  const HANDLE taken = file->file_;
  // Must come before stream is destroyed on return, or its Close would close the handle just given
  // away.
  file->file_ = INVALID_HANDLE_VALUE;
  return taken;
}

int32_t FileHandleStream::LockHandle(HANDLE file) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK) {
    return ORVDIR_ERR_BAD_ARGUMENT;
  }
  if (LockByte(file)) return ORVDIR_OK;
  if (!IsLockConflict(GetLastError())) return ORVDIR_ERR_IO;
  // Windows refuses a second exclusive lock even to the handle that holds
  // the first. The unlock succeeds only for that holder, which then takes
  // the lock again; should another handle win it in between, the caller is
  // told so and holds nothing, so there is never more than one holder.
  if (!UnlockByte(file)) return ORVDIR_ERR_LOCKED;
  return LockByte(file) ? ORVDIR_OK : ORVDIR_ERR_LOCKED;
}

int32_t FileHandleStream::ProbeLock(const wchar_t *path) {
  // A fresh handle conflicts with a lock held through any other, even one in this process. Write
  // sharing lets the open succeed beside a handle that is open for writing.
  const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ORVDIR_ERR_NO_SUCH_VALUE
                                                                          : ORVDIR_ERR_IO;
  }
  int32_t result;
  if (LockByte(file)) {
    UnlockByte(file);
    result = 0;
  } else {
    result = IsLockConflict(GetLastError()) ? 1 : ORVDIR_ERR_IO;
  }
  CloseHandle(file);
  return result;
}

// Loops until count bytes or the end of the file, so a short result means the end: 8 bytes asked
// at offset 6 of a 10-byte file give 4. An error after some bytes still returns -1.
int64_t FileHandleStream::ReadAt(uint64_t offset, void *buffer, uint32_t count) {
  if (file_ == INVALID_HANDLE_VALUE || offset > kMaxOffset) return -1;
  auto *out = static_cast<char *>(buffer);
  uint32_t total = 0;
  while (total < count) {
    OVERLAPPED at = At(offset + total);
    DWORD got = 0;
    if (!ReadFile(file_, out + total, count - total, &got, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return -1;
    }
    if (got == 0) break;  // the end of the file
    total += got;
  }
  return total;
}

int64_t FileHandleStream::WriteAt(uint64_t offset, const void *buffer, uint32_t count) {
  // Subtracting on the right avoids overflow in offset + count; count has 32 bits, so the
  // difference cannot wrap.
  if (file_ == INVALID_HANDLE_VALUE || !writable_ || offset > kMaxOffset - count) return -1;
  const auto *in = static_cast<const char *>(buffer);
  uint32_t total = 0;
  while (total < count) {
    OVERLAPPED at = At(offset + total);
    DWORD put = 0;
    // A write that succeeds with no bytes counts as failure, as the loop would otherwise never
    // advance.
    if (!WriteFile(file_, in + total, count - total, &put, &at) || put == 0) return -1;
    total += put;
  }
  return count;
}

int64_t FileHandleStream::Size() {
  LARGE_INTEGER size;
  if (file_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(file_, &size)) return -1;
  return size.QuadPart;
}

bool FileHandleStream::Truncate(uint64_t size) {
  if (file_ == INVALID_HANDLE_VALUE || !writable_ || size > kMaxOffset) return false;
  // Sets the length directly, without moving the file pointer as SetEndOfFile would require.
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file_, FileEndOfFileInfo, &end, sizeof end) != 0;
}

int32_t FileHandleStream::Lock() {
  if (file_ == INVALID_HANDLE_VALUE) return ORVDIR_ERR_IO;
  return LockHandle(file_);
}

bool FileHandleStream::Close() {
  if (file_ == INVALID_HANDLE_VALUE) return true;
  const bool closed = CloseHandle(file_) != 0;  // drops the lock with the handle
  // Cleared even when CloseHandle fails, so that the destructor does not close the same value
  // again.
  file_ = INVALID_HANDLE_VALUE;
  return closed;
}

}  // namespace orv
