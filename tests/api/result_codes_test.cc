// The codes' names and meanings as the table made from the public headers
// gives them: the header's words, with the call a comment names left out and
// a comment continued over lines joined.
#include "api/result_codes.h"

#include <gtest/gtest.h>

#include "orvdir.h"
#include "tkorv.h"

namespace {

struct Case {
  int32_t code;
  const char *name;
  const char *meaning;
};

const Case kCases[] = {
    {TKORV_ERR_FAILED, "TKORV_ERR_FAILED", "the call failed without a code of its own"},
    {TKORV_ERR_KEY_EXISTS, "TKORV_ERR_KEY_EXISTS", "the key already exists"},
    {TKORV_ERR_KEY_NOT_FOUND, "TKORV_ERR_KEY_NOT_FOUND", "no record carries the key"},
    {TKORV_ERR_STREAM_REFUSED, "TKORV_ERR_STREAM_REFUSED",
     "the directory refused a stream, or another process holds the registry"},
    {ORVDIR_ERR_REFUSED, "ORVDIR_ERR_REFUSED", "stream refused (read-only object)"},
    {ORVDIR_ERR_NO_SUCH_VALUE, "ORVDIR_ERR_NO_SUCH_VALUE", "attribute without a value"},
    {ORVDIR_ERR_TLS_REFUSED, "ORVDIR_ERR_TLS_REFUSED",
     "the server's certificate does not chain to a trusted CA or does not name the host"},
    {ORVDIR_ERR_TOO_LARGE, "ORVDIR_ERR_TOO_LARGE", "the registry would pass its size limit"},
};

TEST(ResultCodesTest, NamesAndMeaningsAreTheHeadersWords) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const orv::ResultCode *entry = orv::FindResultCode(c.code);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->code, c.code);
    EXPECT_STREQ(entry->name, c.name);
    EXPECT_STREQ(entry->meaning, c.meaning);
  }
}

TEST(ResultCodesTest, SuccessAndUnknownNumbersHaveNoEntry) {
  for (int32_t code : {TKORV_OK, ORVDIR_OK, 1, 4095, 4111, -129, -700}) {
    EXPECT_EQ(orv::FindResultCode(code), nullptr) << code;
  }
}

}  // namespace
