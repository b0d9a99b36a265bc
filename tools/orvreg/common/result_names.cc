// Codes are looked up in the table made from the headers (api/result_codes.h).
#include "common/result_names.h"

#include "api/result_codes.h"
#include "tkorv.h"

namespace orvreg {

// Falls back to "code N" when the table has no entry, so the number is never lost.
std::string NameOfCode(int32_t code) {
  const orv::ResultCode *entry = orv::FindResultCode(code);
  if (entry == nullptr) return "code " + std::to_string(code);
  return std::string(entry->name) + " (" + std::to_string(code) + ")";
}

const char *MeaningOfCode(int32_t code) {
  const orv::ResultCode *entry = orv::FindResultCode(code);
  return entry == nullptr ? "unknown result" : entry->meaning;
}

// Lists the codes that need no further explanation and answers true for the rest, so a code added
// later, or any ORVDIR_ERR code, counts as one the directory may explain. TKORV_OK is false
// because there is no failure.
bool DirectoryMayExplain(int32_t code) {
  switch (code) {
    case TKORV_OK:
    case TKORV_ERR_KEY_EXISTS:
    case TKORV_ERR_VALUE_TOO_LONG:
    case TKORV_ERR_BUFFER_TOO_SMALL:
    case TKORV_ERR_BAD_VALUE_TYPE:
    case TKORV_ERR_MULTIPLE_INSTANCES:
    case TKORV_ERR_KEY_NOT_FOUND:
    case TKORV_ERR_VALUE_NOT_FOUND:
    case TKORV_ERR_NOT_MULTI_VALUE:
    case TKORV_ERR_BAD_STREAM:
      return false;
    default:
      return true;
  }
}

}  // namespace orvreg
