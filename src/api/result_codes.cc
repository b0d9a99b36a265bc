// The table is the headers' own: result_code_table.inc is written from them.
#include "api/result_codes.h"

#include "orvdir.h"
#include "tkorv.h"

namespace orv {
namespace {

constexpr ResultCode kResultCodes[] = {
#include "result_code_table.inc"
};

}  // namespace

const ResultCode *FindResultCode(int32_t code) {
  for (const ResultCode &entry : kResultCodes) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace orv
