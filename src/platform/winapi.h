// winapi.h - the Windows interfaces the engine calls, by their Windows names.
//
// The file functions always reach the directory client, whose streams are
// not all files: elsewhere liborvdir provides them by these names over its
// table of open streams; on Windows they are the inline functions below,
// inside namespace orv, which forward to ORVDIR.dll's dispatch (a file
// HANDLE to kernel32, a handle of the table to its stream). CharUpperA is
// the system's on Windows; elsewhere the registry module provides it under
// code page 1252. The engine includes this header and nothing of the
// operating system.
#ifndef ORV_PLATFORM_WINAPI_H
#define ORV_PLATFORM_WINAPI_H

#include <cstdint>

#include "orvdir.h"

#if defined(_WIN32)

#include <windows.h>

namespace orv {
using StreamHandle = HANDLE;

// Unqualified calls from inside namespace orv find these before kernel32's
// functions of the same names, which they hide there. Code outside the
// namespace calls them as orv::ReadFile and so on. Only the size fields of
// the file information are kept: a type of the client's own, so that the
// system's GetFileInformationByHandle is no candidate for the call.
using BY_HANDLE_FILE_INFORMATION = ::ORVDIR_FILE_INFORMATION;

inline DWORD SetFilePointer(StreamHandle stream, LONG distance_low, PLONG distance_high,
                            DWORD move_method) {
  int32_t high = distance_high != nullptr ? *distance_high : 0;
  const uint32_t low = OrvDirSetFilePointer(stream, distance_low,
                                            distance_high != nullptr ? &high : nullptr, move_method);
  if (distance_high != nullptr) *distance_high = high;
  return low;
}

inline BOOL ReadFile(StreamHandle stream, LPVOID buffer, DWORD count, LPDWORD read,
                     LPOVERLAPPED overlapped) {
  uint32_t got = 0;
  const int32_t ok = OrvDirReadFile(stream, buffer, count, read != nullptr ? &got : nullptr,
                                    overlapped);
  if (read != nullptr) *read = got;
  return ok != 0;
}

inline BOOL WriteFile(StreamHandle stream, LPCVOID buffer, DWORD count, LPDWORD written,
                      LPOVERLAPPED overlapped) {
  uint32_t put = 0;
  const int32_t ok = OrvDirWriteFile(stream, buffer, count, written != nullptr ? &put : nullptr,
                                     overlapped);
  if (written != nullptr) *written = put;
  return ok != 0;
}

inline BOOL SetEndOfFile(StreamHandle stream) { return OrvDirSetEndOfFile(stream) != 0; }

inline BOOL GetFileInformationByHandle(StreamHandle stream, BY_HANDLE_FILE_INFORMATION *info) {
  return OrvDirGetFileInformation(stream, info) != 0;
}

inline BOOL CloseHandle(StreamHandle stream) { return OrvDirCloseStreamHandle(stream) != 0; }

inline const void *MapStreamView(StreamHandle stream, uint64_t length) {
  return OrvDirMapStreamView(stream, length);
}

inline void UnmapStreamView(StreamHandle stream, const void *view, uint64_t length) {
  OrvDirUnmapStreamView(stream, view, length);
}

}  // namespace orv

#else

namespace orv {
using StreamHandle = ORVDIR_STREAM;
}  // namespace orv

// Only what the engine uses of these interfaces, with the same meaning:
// positions count from the start of the stream, transfers report the bytes
// moved, sizes are split into a low and a high 32-bit half.
constexpr uint32_t FILE_BEGIN = 0;
constexpr uint32_t INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

struct BY_HANDLE_FILE_INFORMATION {
  uint32_t nFileSizeHigh;
  uint32_t nFileSizeLow;
};

extern "C" {
// Moves the stream's position; returns the low 32 bits of the new position,
// or INVALID_SET_FILE_POINTER on failure. Only FILE_BEGIN is supported.
ORVDIR_EXPORT uint32_t SetFilePointer(ORVDIR_STREAM stream, int32_t distanceLow,
                                      int32_t *distanceHigh, uint32_t moveMethod);
// Reads up to count bytes at the position and advances it; non-zero on
// success, with the bytes read (0 at the end) in *read.
ORVDIR_EXPORT int32_t ReadFile(ORVDIR_STREAM stream, void *buffer, uint32_t count,
                               uint32_t *read, void *overlapped);
// Writes count bytes at the position and advances it; non-zero on success.
ORVDIR_EXPORT int32_t WriteFile(ORVDIR_STREAM stream, const void *buffer, uint32_t count,
                                uint32_t *written, void *overlapped);
// Sets the end of the stream at the position; non-zero on success.
ORVDIR_EXPORT int32_t SetEndOfFile(ORVDIR_STREAM stream);
// Non-zero on success; only the size fields are filled.
ORVDIR_EXPORT int32_t GetFileInformationByHandle(ORVDIR_STREAM stream,
                                                 BY_HANDLE_FILE_INFORMATION *info);
// Closes the stream; non-zero on success. An unknown handle fails.
ORVDIR_EXPORT int32_t CloseHandle(ORVDIR_STREAM stream);
// What MapViewOfFile over a file mapping of the handle gives on Windows: a
// read-only view of the stream's first `length` bytes that shows its later
// writes, or null when the stream cannot be mapped (it is no file). Only
// bytes below the stream's size may be read through it.
ORVDIR_EXPORT const void *MapStreamView(ORVDIR_STREAM stream, uint64_t length);
// Releases a view of MapStreamView, before the stream is closed.
ORVDIR_EXPORT void UnmapStreamView(ORVDIR_STREAM stream, const void *view, uint64_t length);

// Upper-cases a zero-terminated string in place under code page 1252 and
// returns it. Provided by the registry module itself.
char *CharUpperA(char *text);
}

#endif

#endif  // ORV_PLATFORM_WINAPI_H
