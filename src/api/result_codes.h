// result_codes.h - the name and meaning of every failure code of the public
// headers (tkorv.h and orvdir.h), for programs that tell a person what a
// call returned. The table is made at build time from the comments beside
// the codes' definitions (cmake/result_codes.cmake), so it says what the
// headers say and knows every code they define.
#ifndef ORV_API_RESULT_CODES_H
#define ORV_API_RESULT_CODES_H

#include <cstdint>

namespace orv {

struct ResultCode {
  int32_t code;
  const char *name;     // "TKORV_ERR_KEY_NOT_FOUND", as the header spells it
  const char *meaning;  // "no record carries the key"
};

// The entry of a failure code; nullptr for a success (TKORV_OK, ORVDIR_OK)
// and for a number neither header defines. The two headers' codes do not
// overlap, so one number names one code.
const ResultCode *FindResultCode(int32_t code);

}  // namespace orv

#endif  // ORV_API_RESULT_CODES_H
