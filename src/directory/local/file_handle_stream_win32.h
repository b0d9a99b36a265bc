// file_handle_stream_win32.h - a value file of the local tree open as a Win32 HANDLE.
#ifndef ORV_DIRECTORY_LOCAL_FILE_HANDLE_STREAM_WIN32_H
#define ORV_DIRECTORY_LOCAL_FILE_HANDLE_STREAM_WIN32_H

#include <windows.h>

#include <cstdint>
#include <memory>

#include "platform/stream.h"

namespace orv {

// On Windows a stream handed to a caller is the file's own HANDLE, served by
// the system's file functions; this class carries it from the store to the
// caller and also serves the Stream operations itself (positioned, so the
// handle's file pointer is not what they go by).
//
// The stream lock is an exclusive byte-range lock (LockFileEx, failing at
// once) on one byte far beyond any value's end. Such a lock belongs to the
// handle, so every other open of the file, in this process or another,
// conflicts with it, and the system drops it when the handle is closed or
// its process dies. Because the byte lies past every stream's data, the lock
// never gets in the way of reads and writes, which Windows would otherwise
// refuse to other handles inside a locked range.
class FileHandleStream : public Stream {
 public:
  // The locked byte: offset 2^62.
  static constexpr DWORD kLockOffsetLow = 0;
  static constexpr DWORD kLockOffsetHigh = 0x40000000;

  // Takes ownership of file; writes are refused unless writable.
  FileHandleStream(HANDLE file, bool writable);
  ~FileHandleStream() override;

  FileHandleStream(const FileHandleStream &) = delete;
  FileHandleStream &operator=(const FileHandleStream &) = delete;

  // The HANDLE of a stream opened by this class, for the caller to own and
  // close with CloseHandle; its file pointer stands at byte 0. The stream is
  // spent afterwards. INVALID_HANDLE_VALUE for a stream of any other kind.
  static HANDLE TakeHandle(std::unique_ptr<Stream> stream);

  // Takes the stream lock on file: 0, or ORVDIR_ERR_LOCKED when another
  // handle holds it, ORVDIR_ERR_BAD_ARGUMENT for a handle that is no file.
  static int32_t LockHandle(HANDLE file);

  // 1 when some handle holds the lock of the file at path, 0 when none
  // does; holds nothing afterwards. ORVDIR_ERR_NO_SUCH_VALUE when missing.
  static int32_t ProbeLock(const wchar_t *path);

  int64_t ReadAt(uint64_t offset, void *buffer, uint32_t count) override;
  int64_t WriteAt(uint64_t offset, const void *buffer, uint32_t count) override;
  int64_t Size() override;
  bool Truncate(uint64_t size) override;
  int32_t Lock() override;
  bool Close() override;

 private:
  HANDLE file_;
  const bool writable_;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LOCAL_FILE_HANDLE_STREAM_WIN32_H
