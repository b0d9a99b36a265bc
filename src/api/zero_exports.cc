// Emptying both streams of a directory object, which works on the object
// without opening a registry and refuses one that is open.
#include "api/export_frame.h"
#include "api/open_registries.h"
#include "platform/winapi.h"
#include "storage/stream_access.h"
#include "tkorv.h"

namespace orv {
namespace {

constexpr const char *kDataAttribute = TKORV_DATA_ATTRIBUTE;
constexpr const char *kIndexAttribute = TKORV_INDEX_ATTRIBUTE;

// Inside the namespace, so that the file functions are the platform's own
// (winapi.h), never the system's.
int32_t ZeroObject(ORVDIR_CONTEXT context, const char *object) {
  // A registry open here or in another process holds the lock on its
  // Index stream; emptying its streams under it would destroy what it
  // has been told is stored.
  if (COpenRegistries::Instance().Find(context, object != nullptr ? object : "") != nullptr) {
    return ORVDIR_ERR_REFUSED;
  }
  // The Index stream is opened first and its lock held while both streams
  // are emptied, so no registry can be opened on them half way.
  ORVDIR_STREAM index = ORVDIR_INVALID_STREAM;
  const int32_t index_rc =
      OrvDirOpenStream(context, object, kIndexAttribute, ORVDIR_ACCESS_READ_WRITE, &index);
  if (index_rc == ORVDIR_OK && OrvDirLockStream(index) != ORVDIR_OK) {
    (void)CloseHandle(index);
    return ORVDIR_ERR_REFUSED;
  }
  // Only the Index stream's open is reported.
  (void)CStreamAccess::EmptyStream(context, object, kDataAttribute);
  if (index_rc == ORVDIR_OK) {
    // A fresh stream stands at byte 0, so the end goes there.
    (void)SetEndOfFile(index);
    (void)CloseHandle(index);
  }
  return index_rc;
}

}  // namespace
}  // namespace orv

extern "C" {

TKORV_EXPORT int32_t TKORV_API TKORVZero(ORVDIR_CONTEXT context, const char *object) {
  return orv::RunExport([&]() -> int32_t { return orv::ZeroObject(context, object); });
}

}  // extern "C"
