// string_values.h - one string value (type 208) written and read through a
// registry handle, for tests that only care about its bytes.
//
//   using orv::test_support::Read;
//   using orv::test_support::Write;
//   ASSERT_EQ(Write(h, "K", "data"), TKORV_OK);          // value "V" of key "K"
//   EXPECT_EQ(Read(h, "K", &result), "data");
#ifndef ORV_TESTS_SUPPORT_STRING_VALUES_H
#define ORV_TESTS_SUPPORT_STRING_VALUES_H

#include <cstdint>
#include <string>

#include "tkorv.h"

namespace orv::test_support {

constexpr uint8_t kStringType = 208;
constexpr const char *kValueName = "V";

inline int32_t Write(TKORV_HANDLE h, const std::string &key, const std::string &value,
                     const std::string &data) {
  uint16_t length = static_cast<uint16_t>(data.size());
  return TKORVWriteValue(h, key.c_str(), value.c_str(), data.data(), kStringType, &length);
}

inline int32_t Write(TKORV_HANDLE h, const std::string &key, const std::string &data) {
  return Write(h, key, kValueName, data);
}

// The value's bytes when *result is TKORV_OK, else "".
inline std::string Read(TKORV_HANDLE h, const std::string &key, const std::string &value,
                        int32_t *result) {
  char buffer[TKORV_MAX_VALUE_LENGTH] = {};
  uint8_t type = 0;
  uint16_t length = sizeof buffer;
  *result = TKORVGetValue(h, key.c_str(), value.c_str(), buffer, &type, &length);
  return *result == TKORV_OK ? std::string(buffer, length) : std::string();
}

inline std::string Read(TKORV_HANDLE h, const std::string &key, int32_t *result) {
  return Read(h, key, kValueName, result);
}

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_STRING_VALUES_H
