// open_result.h - the module's result code for the outcome of a table's open.
#ifndef ORV_API_OPEN_RESULT_H
#define ORV_API_OPEN_RESULT_H

#include <cstdint>

#include "storage/open_status.h"
#include "tkorv.h"

namespace orv {

// The reasons the caller is told pass as the codes of the same names;
// everything else is a failure without a code of its own.
inline int32_t OpenResult(OpenStatus status) {
  switch (status) {
    case OpenStatus::kOpened:
      return TKORV_OK;
    case OpenStatus::kNoSuchObject:
      return TKORV_ERR_NO_SUCH_OBJECT;
    case OpenStatus::kNoSuchAttribute:
      return TKORV_ERR_NO_SUCH_ATTRIBUTE;
    case OpenStatus::kBadStream:
      return TKORV_ERR_BAD_STREAM;
    case OpenStatus::kNoAccess:
      return TKORV_ERR_NO_ACCESS;
    case OpenStatus::kStreamRefused:
      return TKORV_ERR_STREAM_REFUSED;
    case OpenStatus::kFailed:
    case OpenStatus::kNoValue:
      break;
  }
  return TKORV_ERR_FAILED;
}

}  // namespace orv

#endif  // ORV_API_OPEN_RESULT_H
