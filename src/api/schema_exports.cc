// The two exports that work on a directory object without opening a
// registry: extending a class with the registry's stream attributes, and
// emptying both streams of an object.
#include "api/export_frame.h"
#include "api/open_tables.h"
#include "platform/winapi.h"
#include "storage/stream_access.h"
#include "tkorv.h"

namespace orv {
namespace {

constexpr const char *kDataAttribute = TKORV_DATA_ATTRIBUTE;
constexpr const char *kIndexAttribute = TKORV_INDEX_ATTRIBUTE;
// Both attributes take one value of the stream syntax: definition word 0
// holds the flags, word 1 the syntax, the other eleven words 0.
constexpr uint32_t kStreamAttributeFlags = 1;

// Adds one attribute to a class's optional attributes with one class
// modification; returns the directory's code of the first step that failed.
int32_t AddToClass(ORVDIR_CONTEXT context, const char *class_name, const char *attribute) {
  ORVDIR_REQUEST buffer = nullptr;
  int32_t rc = OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &buffer);
  if (rc != ORVDIR_OK) return rc;
  rc = OrvDirInitRequestBuffer(context, ORVDIR_OP_MODIFY_CLASS, buffer);
  if (rc == ORVDIR_OK) rc = OrvDirPutClassItem(context, buffer, attribute);
  if (rc == ORVDIR_OK) rc = OrvDirModifyClass(context, class_name, buffer);
  (void)OrvDirFreeRequestBuffer(buffer);
  return rc;
}

}  // namespace
}  // namespace orv

extern "C" {

TKORV_EXPORT int32_t TKORV_API TKORVUpdateSchemaClass(ORVDIR_CONTEXT context,
                                                      const char *className) {
  return orv::RunExport([&]() -> int32_t {
    uint32_t definition[ORVDIR_DEFINITION_WORDS] = {orv::kStreamAttributeFlags,
                                                    ORVDIR_SYNTAX_STREAM};
    // Attributes that are defined already are no obstacle.
    (void)OrvDirDefineAttribute(context, orv::kDataAttribute, definition);
    (void)OrvDirDefineAttribute(context, orv::kIndexAttribute, definition);
    (void)orv::AddToClass(context, className, orv::kDataAttribute);
    switch (orv::AddToClass(context, className, orv::kIndexAttribute)) {
      case ORVDIR_OK:
        return TKORV_OK;
      case ORVDIR_ERR_NO_SUCH_CLASS:
        return TKORV_ERR_NO_SUCH_CLASS;
      case ORVDIR_ERR_ALREADY_IN_CLASS:
        return TKORV_ERR_ALREADY_IN_CLASS;
      default:
        return TKORV_ERR_FAILED;
    }
  });
}

TKORV_EXPORT int32_t TKORV_API TKORVZero(ORVDIR_CONTEXT context, const char *object) {
  return orv::RunExport([&]() -> int32_t {
    // A registry open here or in another process holds the lock on its
    // Index stream; emptying its streams under it would destroy what it
    // has been told is stored.
    if (orv::COpenTables::Instance().Find(context, object != nullptr ? object : "") != nullptr) {
      return ORVDIR_ERR_REFUSED;
    }
    // The Index stream is opened first and its lock held while both streams
    // are emptied, so no registry can be opened on them half way.
    ORVDIR_STREAM index = ORVDIR_INVALID_STREAM;
    const int32_t index_rc =
        OrvDirOpenStream(context, object, orv::kIndexAttribute, ORVDIR_ACCESS_READ_WRITE, &index);
    if (index_rc == ORVDIR_OK && OrvDirLockStream(index) != ORVDIR_OK) {
      (void)CloseHandle(index);
      return ORVDIR_ERR_REFUSED;
    }
    // Only the Index stream's open is reported.
    (void)orv::CStreamAccess::EmptyStream(context, object, orv::kDataAttribute);
    if (index_rc == ORVDIR_OK) {
      // A fresh stream stands at byte 0, so the end goes there.
      (void)SetEndOfFile(index);
      (void)CloseHandle(index);
    }
    return index_rc;
  });
}

}  // extern "C"
