// local_files_win32.cc - value files and their locks on Windows.
//
// Paths go to the wide-character functions exactly as std::filesystem holds
// them, so the file opened is the one the tree operations made, whatever the
// code page. Every open shares reading and writing, so that other holders
// may read a value; none shares deletion, because a file deleted while open
// lingers in its folder on Windows, and removing the folder would never end.
#include <windows.h>

#include <new>

#include "directory/file_handle_stream_win32.h"
#include "directory/local_files.h"
#include "orvdir.h"

namespace orv::local_files {

namespace {

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

int32_t CodeForOpenError(DWORD error, int32_t missing) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return missing;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ORVDIR_ERR_NO_MEMORY;
    default:
      return ORVDIR_ERR_IO;
  }
}

bool IsExistsError(DWORD error) {
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

bool WriteAll(HANDLE file, const char *data, size_t size) {
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD put = 0;
    if (!WriteFile(file, data, chunk, &put, nullptr) || put == 0) return false;
    data += put;
    size -= put;
  }
  return true;
}

}  // namespace

int32_t CreateDurableFile(const std::filesystem::path &path, const std::string &contents) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return IsExistsError(GetLastError()) ? ORVDIR_ERR_ALREADY_EXISTS : ORVDIR_ERR_IO;
  }
  const bool written = WriteAll(file, contents.data(), contents.size()) && FlushFileBuffers(file);
  const bool closed = CloseHandle(file) != 0;
  if (!written || !closed) {
    DeleteFileW(path.c_str());
    return ORVDIR_ERR_IO;
  }
  return ORVDIR_OK;
}

void SyncFolder(const std::filesystem::path &folder) {
  // Flushing a folder needs a handle with write access opened for backup
  // semantics; where the file system refuses that, its own journal keeps
  // the entries, and the failure is ignored as on POSIX.
  const HANDLE handle = CreateFileW(folder.c_str(), GENERIC_WRITE, kShare, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  (void)FlushFileBuffers(handle);
  CloseHandle(handle);
}

int32_t CreateEmptyFile(const std::filesystem::path &path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (IsExistsError(error)) return ORVDIR_ERR_VALUE_EXISTS;
    return CodeForOpenError(error, ORVDIR_ERR_NO_SUCH_OBJECT);
  }
  CloseHandle(file);
  SyncFolder(path.parent_path());
  return ORVDIR_OK;
}

int32_t OpenValueFile(const std::filesystem::path &path, bool writable,
                      std::unique_ptr<Stream> *stream) {
  // The caller gets the HANDLE itself, so a reader's handle has no write
  // access at all; an exclusive byte-range lock needs only read access.
  const DWORD access = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const HANDLE file = CreateFileW(path.c_str(), access, kShare, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return CodeForOpenError(GetLastError(), ORVDIR_ERR_NO_SUCH_VALUE);
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return ORVDIR_ERR_IO;
  }
  stream->reset(new (std::nothrow) FileHandleStream(file, writable));
  if (!*stream) {
    CloseHandle(file);
    return ORVDIR_ERR_NO_MEMORY;
  }
  return ORVDIR_OK;
}

int32_t ProbeValueLock(const std::filesystem::path &path) {
  return FileHandleStream::ProbeLock(path.c_str());
}

}  // namespace orv::local_files
