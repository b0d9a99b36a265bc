// local_files_win32.cc - value files and their locks on Windows.
//
// Paths go to the wide-character functions exactly as std::filesystem holds
// them, so the file opened is the one the tree operations made, whatever the
// code page. Every open shares reading and writing, so that other holders
// may read a value; none shares deletion, because a file deleted while open
// lingers in its folder on Windows, and removing the folder would never end.
#include <windows.h>

#include <new>
#include <string>
#include <vector>

#include "directory/local/file_handle_stream_win32.h"
#include "directory/local/local_files.h"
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

struct TreeEntry {
  std::wstring path;
  bool is_folder;
};

// Everything under folder and folder itself, children before their folder.
// A reparse point (a link or junction) is an entry of its own, not entered.
bool ListTree(const std::wstring &folder, std::vector<TreeEntry> *entries) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  bool listed = true;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    const bool is_folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (is_folder) {
      listed = ListTree(path, entries);
    } else {
      entries->push_back({path, false});
    }
  } while (listed && FindNextFileW(search, &found));
  if (listed && GetLastError() != ERROR_NO_MORE_FILES) listed = false;
  FindClose(search);
  if (listed) entries->push_back({folder, true});
  return listed;
}

bool MarkForDeletion(HANDLE entry) {
  FILE_DISPOSITION_INFO disposition;
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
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

int32_t LookUpEntry(const std::filesystem::path &path, Entry *entry) {
  // The folder listing reports each entry's name as stored, whatever case
  // the question was asked in; a folder that does keep case apart (one
  // written on Linux, say) may report several. Encoded names hold no
  // wildcard character.
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return ORVDIR_ERR_IO;
    *entry = Entry::kMissing;
    return ORVDIR_OK;
  }
  const std::wstring name = path.filename().native();
  *entry = Entry::kOtherCase;
  do {
    if (name == found.cFileName) *entry = Entry::kExact;
  } while (*entry != Entry::kExact && FindNextFileW(search, &found));
  FindClose(search);
  return ORVDIR_OK;
}

int32_t RemoveTree(const std::filesystem::path &folder) {
  std::vector<TreeEntry> entries;
  if (!ListTree(folder.native(), &entries)) return ORVDIR_ERR_IO;

  // Each entry is claimed by opening it for deletion with no sharing at all:
  // that fails while any other program holds it open, even one that shares
  // deletion (whose file, once deleted, would linger and keep its folder
  // from going). A claimed file goes the moment its handle closes.
  std::vector<HANDLE> claims;
  auto release = [&claims](size_t from) {
    for (size_t i = from; i < claims.size(); ++i) CloseHandle(claims[i]);
  };
  for (const TreeEntry &entry : entries) {
    const HANDLE claim =
        CreateFileW(entry.path.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (claim == INVALID_HANDLE_VALUE) {
      release(0);
      return ORVDIR_ERR_IO;
    }
    claims.push_back(claim);
  }

  // Children come before their folder, so each folder is empty when marked.
  for (size_t i = 0; i < claims.size(); ++i) {
    if (!MarkForDeletion(claims[i])) {
      release(i);
      return i > 0 ? kRemovedInPart : ORVDIR_ERR_IO;
    }
    CloseHandle(claims[i]);
  }
  return ORVDIR_OK;
}

}  // namespace orv::local_files
