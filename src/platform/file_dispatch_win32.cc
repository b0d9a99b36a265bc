// file_dispatch_win32.cc - ORVDIR.dll's file functions: a handle of the
// stream table goes to its stream, any other value to kernel32 as it is.
//
// The table's handles have a form no kernel32 HANDLE has (StreamTable::SlotOf),
// so one test tells the two apart, whether the table handle is open or not:
// a closed one is refused by the table and never reaches the system.
#include <windows.h>

#include <cstdint>

#include "orvdir.h"
#include "platform/stream_table.h"
#include "platform/table_files.h"

namespace {

bool IsTableHandle(ORVDIR_STREAM stream) {
  uint32_t slot = 0;
  uint32_t generation = 0;
  return orv::StreamTable::SlotOf(stream, &slot, &generation);
}

// The result of a table call; a failure leaves the thread's last error
// saying why, as a kernel32 call would.
BOOL TableResult(bool ok, DWORD error = ERROR_INVALID_HANDLE) {
  if (!ok) SetLastError(error);
  return ok ? TRUE : FALSE;
}

}  // namespace

extern "C" {

uint32_t OrvDirSetFilePointer(ORVDIR_STREAM stream, int32_t distanceLow, int32_t *distanceHigh,
                              uint32_t moveMethod) {
  if (IsTableHandle(stream)) {
    const uint32_t low =
        orv::table_files::SetPointer(stream, distanceLow, distanceHigh, moveMethod);
    if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_INVALID_PARAMETER);
    return low;
  }
  LONG high = distanceHigh != nullptr ? *distanceHigh : 0;
  const DWORD low =
      ::SetFilePointer(stream, distanceLow, distanceHigh != nullptr ? &high : nullptr, moveMethod);
  if (distanceHigh != nullptr) *distanceHigh = high;
  return low;
}

int32_t OrvDirReadFile(ORVDIR_STREAM stream, void *buffer, uint32_t count, uint32_t *read,
                       void *overlapped) {
  if (IsTableHandle(stream)) {
    return TableResult(orv::table_files::Read(stream, buffer, count, read, overlapped));
  }
  DWORD got = 0;
  const BOOL ok = ::ReadFile(stream, buffer, count, read != nullptr ? &got : nullptr,
                             static_cast<LPOVERLAPPED>(overlapped));
  if (read != nullptr) *read = got;
  return ok;
}

int32_t OrvDirWriteFile(ORVDIR_STREAM stream, const void *buffer, uint32_t count,
                        uint32_t *written, void *overlapped) {
  if (IsTableHandle(stream)) {
    return TableResult(orv::table_files::Write(stream, buffer, count, written, overlapped));
  }
  DWORD put = 0;
  const BOOL ok = ::WriteFile(stream, buffer, count, written != nullptr ? &put : nullptr,
                              static_cast<LPOVERLAPPED>(overlapped));
  if (written != nullptr) *written = put;
  return ok;
}

int32_t OrvDirSetEndOfFile(ORVDIR_STREAM stream) {
  if (IsTableHandle(stream)) return TableResult(orv::table_files::SetEnd(stream));
  return ::SetEndOfFile(stream);
}

int32_t OrvDirGetFileInformation(ORVDIR_STREAM stream, ORVDIR_FILE_INFORMATION *info) {
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (IsTableHandle(stream)) {
    uint32_t high = 0;
    uint32_t low = 0;
    if (!orv::table_files::Size(stream, &high, &low)) return TableResult(false);
    info->nFileSizeHigh = high;
    info->nFileSizeLow = low;
    return TRUE;
  }
  BY_HANDLE_FILE_INFORMATION file = {};
  if (!::GetFileInformationByHandle(stream, &file)) return FALSE;
  info->nFileSizeHigh = file.nFileSizeHigh;
  info->nFileSizeLow = file.nFileSizeLow;
  return TRUE;
}

int32_t OrvDirCloseStreamHandle(ORVDIR_STREAM stream) {
  if (IsTableHandle(stream)) return TableResult(orv::table_files::Close(stream));
  return ::CloseHandle(stream);
}

const void *OrvDirMapStreamView(ORVDIR_STREAM stream, uint64_t length) {
  if (IsTableHandle(stream)) return orv::table_files::MapView(stream, length);
  // A read-only view may not reach past the file's end, so length is at
  // most its size. The mapping object can go at once: the view keeps it.
  if (length > SIZE_MAX) return nullptr;
  HANDLE mapping = CreateFileMappingW(stream, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return nullptr;
  const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(length));
  ::CloseHandle(mapping);
  return view;
}

void OrvDirUnmapStreamView(ORVDIR_STREAM stream, const void *view, uint64_t length) {
  if (IsTableHandle(stream)) {
    orv::table_files::UnmapView(stream, view, length);
    return;
  }
  if (view != nullptr) UnmapViewOfFile(view);
}

}  // extern "C"
