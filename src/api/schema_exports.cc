// Extending a directory class with the registry's stream attributes, the
// one export that changes the schema; it opens no registry.
#include "api/export_frame.h"
#include "platform/winapi.h"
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

}  // extern "C"
