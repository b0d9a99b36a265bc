// A registry on a local tree whose streams a test wrapper wraps: a wrapped
// value file is no file HANDLE but a handle of the stream table, which
// kernel32 refuses, and the engine works on it through ORVDIR's dispatch as
// on the file itself, lock included. The registry is the directory client
// and the engine linked into this program, so that the wrapper hook, which
// ORVDIR.dll does not export, can be set.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "api/application.h"
#include "check.h"
#include "orvdir.h"
#include "support/scoped_stream_wrapper.h"
#include "temporary_tree.h"
#include "tkorv.h"

namespace {

using orv::test_support::CountStreams;
using orv::test_support::ScopedStreamWrapper;
using orv::test_support::StreamCounts;

constexpr const char *kClass = "Wrapped";
constexpr const char *kObject = "wrapped";
constexpr int kValues = 300;

std::string ValueName(int i) { return "V" + std::to_string(i); }
std::string KeyName(int i) { return "Software\\Key " + std::to_string(i % 7); }
std::string Data(int i) { return "data of value " + std::to_string(i * 7919); }

int32_t WriteAll(ORVDIR_CONTEXT context) {
  TKORV_HANDLE registry = nullptr;
  int32_t rc = TKORVOpen(context, kObject, &registry, 0);
  for (int i = 0; rc == 0 && i < kValues; ++i) {
    const std::string data = Data(i);
    uint16_t length = static_cast<uint16_t>(data.size());
    rc = TKORVWriteValue(registry, KeyName(i).c_str(), ValueName(i).c_str(), data.data(), 208,
                         &length);
  }
  if (registry != nullptr && TKORVClose(registry) != 0 && rc == 0) rc = -1;
  return rc;
}

// The number of values that read back as written, or a negative code.
int32_t ReadAll(ORVDIR_CONTEXT context) {
  TKORV_HANDLE registry = nullptr;
  int32_t rc = TKORVOpen(context, kObject, &registry, 0);
  if (rc != 0) return rc;
  int32_t matching = 0;
  for (int i = 0; i < kValues; ++i) {
    char buffer[TKORV_MAX_VALUE_LENGTH];
    uint8_t type = 0;
    uint16_t length = sizeof buffer;
    const std::string data = Data(i);
    if (TKORVGetValue(registry, KeyName(i).c_str(), ValueName(i).c_str(), buffer, &type,
                      &length) == 0 &&
        type == 208 && length == data.size() && std::memcmp(buffer, data.data(), length) == 0) {
      ++matching;
    }
  }
  TKORVClose(registry);
  return matching;
}

void CheckWrappedStreamIsTableHandle(ORVDIR_CONTEXT context) {
  ORVDIR_STREAM first = ORVDIR_INVALID_STREAM;
  ORVDIR_STREAM second = ORVDIR_INVALID_STREAM;
  CHECK(OrvDirOpenStream(context, kObject, TKORV_INDEX_ATTRIBUTE, ORVDIR_ACCESS_READ_WRITE,
                         &first) == 0 &&
            OrvDirOpenStream(context, kObject, TKORV_INDEX_ATTRIBUTE, ORVDIR_ACCESS_READ_WRITE,
                             &second) == 0,
        "opening the wrapped stream twice");
  DWORD got = 0;
  char byte = 0;
  SetLastError(0);
  CHECK(!ReadFile(first, &byte, 1, &got, nullptr) && GetLastError() == ERROR_INVALID_HANDLE,
        "kernel32 took the wrapped stream %p: error %lu", first, GetLastError());
  // The wrapped file keeps its byte-range lock: one holder among the handles.
  CHECK(OrvDirLockStream(first) == 0, "locking the wrapped stream");
  CHECK(OrvDirLockStream(second) == ORVDIR_ERR_LOCKED, "a second wrapped handle locked too");
  CHECK(OrvDirIsStreamLocked(context, kObject, TKORV_INDEX_ATTRIBUTE) == 1, "the lock unseen");
  CHECK(OrvDirCloseStreamHandle(first) && OrvDirCloseStreamHandle(second), "closing");
  CHECK(OrvDirIsStreamLocked(context, kObject, TKORV_INDEX_ATTRIBUTE) == 0, "the lock stayed");
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  CHECK(orv::TheApplication().StartUp(), "starting the module");
  char tree[MAX_PATH];
  CHECK(TemporaryTreeName("orv-wrapped", tree), "no temporary folder");
  ORVDIR_CONTEXT context = 0;
  CHECK(OrvDirCreateContext(tree, &context) == 0 && OrvDirCreateClass(context, kClass) == 0 &&
            TKORVUpdateSchemaClass(context, kClass) == 0 &&
            OrvDirCreateObject(context, kObject, kClass) == 0,
        "setting up %s", tree);

  auto counts = std::make_shared<StreamCounts>();
  {
    ScopedStreamWrapper wrap(CountStreams(counts));
    CHECK(WriteAll(context) == 0, "writing through wrapped streams");
    CheckWrappedStreamIsTableHandle(context);
    CHECK(ReadAll(context) == kValues, "reading back through wrapped streams");
  }
  CHECK(counts->writes > 0 && counts->reads > 0 && counts->bytes_written > 0,
        "the wrapper saw %llu writes and %llu reads", (unsigned long long)counts->writes,
        (unsigned long long)counts->reads);
  // Unwrapped, the streams are the files again: what the wrapped ones wrote is there.
  const uint64_t writes = counts->writes;
  CHECK(ReadAll(context) == kValues, "reading back through the files");
  CHECK(counts->writes == writes, "the wrapper outlived its scope");

  OrvDirFreeContext(context);
  orv::TheApplication().ShutDown();
  RemoveTree(tree);
  return check_finish("windows_wrapped_streams");
}
