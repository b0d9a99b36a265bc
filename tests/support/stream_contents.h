// stream_contents.h - the whole value of one stream attribute, read through
// the exports as a program would (a handle of its own, ReadFile to the end).
#ifndef ORV_TESTS_SUPPORT_STREAM_CONTENTS_H
#define ORV_TESTS_SUPPORT_STREAM_CONTENTS_H

#include <cstdint>
#include <vector>

#include "orvdir.h"
#include "platform/winapi.h"

namespace orv::test_support {

// The bytes of `attribute` of `object`; none when it cannot be opened (the
// object or the value is missing). *whole, when given, says whether every
// byte the stream's size promises was read: false when the size cannot be
// told, a read fails, or the reads end short of it. A stream that cannot be
// opened is whole (there was nothing to read).
inline std::vector<uint8_t> ReadWholeStream(ORVDIR_CONTEXT context, const char *object,
                                            const char *attribute, bool *whole = nullptr) {
  std::vector<uint8_t> bytes;
  if (whole != nullptr) *whole = true;
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  if (OrvDirOpenStream(context, object, attribute, ORVDIR_ACCESS_READ, &stream) != ORVDIR_OK) {
    return bytes;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  bool complete = GetFileInformationByHandle(stream, &info) != 0;
  uint8_t buffer[4096];
  uint32_t got = 0;
  for (;;) {
    if (ReadFile(stream, buffer, sizeof buffer, &got, nullptr) == 0) {
      complete = false;
      break;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  CloseHandle(stream);
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (whole != nullptr) *whole = complete && bytes.size() == size;
  return bytes;
}

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_STREAM_CONTENTS_H
