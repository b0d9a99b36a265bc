// Request buffers: items fill exactly the buffer, and nothing beyond it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "directory_test_util.h"

namespace {

using namespace orv::directory_test;

// Each test takes a request buffer through its life by the C calls: allocate, initialise for one
// operation, put items, hand it to the matching modify call, free. The buffer carries state from
// call to call, namely its operation, its items and a change still waiting for its value, and that
// state decides what the next call accepts. The fixture supplies a fresh buffer and a memory
// directory; the last test stands outside it because it allocates and frees by itself.
constexpr const char *kData = TestDirectory::kDataAttribute;

class RequestBuffers : public ::testing::Test {
 protected:
  // Only allocates: ItemsOutOfPlaceAreRefused depends on getting a buffer that no one has
  // initialised yet.
  void SetUp() override {
    ASSERT_EQ(OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request_), ORVDIR_OK);
    ASSERT_NE(request_, nullptr);
  }
  // Expects success, so it also checks that the refusals in a test left the buffer one that can
  // still be freed.
  void TearDown() override { EXPECT_EQ(OrvDirFreeRequestBuffer(request_), ORVDIR_OK); }

  ORVDIR_CONTEXT c() const { return dir_.context(); }

  TestDirectory dir_{TestDirectory::Backend::kMemory};
  ORVDIR_REQUEST request_ = nullptr;
  const uint8_t empty_value_[ORVDIR_STREAM_VALUE_SIZE] = {};
};

// Every index from 0 to 9999 gives 109 characters, 9 of prefix and 100 of filler (7 gives
// "attr0007-nnn..."), so a count of names times one length is their total size.
std::string LongName(int i) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "attr%04d-", i);
  return prefix + std::string(100, 'n');
}

TEST_F(RequestBuffers, ClassItemsPastTheEndAreRefusedAndTheRestStillApplies) {
  ASSERT_EQ(OrvDirInitRequestBuffer(c(), ORVDIR_OP_MODIFY_CLASS, request_), ORVDIR_OK);
  std::vector<std::string> fitted;
  int32_t result = ORVDIR_OK;
  // Stops at the first refusal, so the names 0 to fitted.size() - 1 went in and
  // LongName(fitted.size()) is the one refused. The bound of 1000 ends the loop even if nothing is
  // ever refused.
  for (int i = 0; i < 1000 && result == ORVDIR_OK; ++i) {
    const std::string name = LongName(i);
    result = OrvDirPutClassItem(c(), request_, name.c_str());
    if (result == ORVDIR_OK) fitted.push_back(name);
  }
  EXPECT_EQ(result, ORVDIR_ERR_REQUEST_FULL);
  // 4096 bytes hold some dozens of these names, not a thousand.
  EXPECT_GT(fitted.size(), 10u);
  // At 109 bytes a name, at most 37 pass this check: 37 take 4033 bytes, 38 would take 4142.
  EXPECT_LT(fitted.size() * LongName(0).size(), size_t{ORVDIR_REQUEST_SIZE});
  // A short item may still fit after a long one was refused; a huge one never does.
  EXPECT_EQ(OrvDirPutClassItem(c(), request_, std::string(5000, 'h').c_str()),
            ORVDIR_ERR_REQUEST_FULL);

  // The names went into the buffer before these attributes existed; they are defined here, ahead
  // of the call that applies them.
  ASSERT_EQ(OrvDirCreateClass(c(), "Wide"), ORVDIR_OK);
  for (const std::string &name : fitted) ASSERT_EQ(DefineStreamAttribute(c(), name), ORVDIR_OK);
  ASSERT_EQ(OrvDirModifyClass(c(), "Wide", request_), ORVDIR_OK);
  // The class lists exactly the items that fitted: each is now "already listed".
  for (const std::string &name : fitted) {
    EXPECT_EQ(AddToClass(c(), "Wide", {name}), ORVDIR_ERR_ALREADY_IN_CLASS) << name;
  }
  // This is the name the loop saw refused. Adding it now succeeds, which shows that no part of it
  // reached the class.
  ASSERT_EQ(DefineStreamAttribute(c(), LongName(static_cast<int>(fitted.size()))), ORVDIR_OK);
  EXPECT_EQ(AddToClass(c(), "Wide", {LongName(static_cast<int>(fitted.size()))}), ORVDIR_OK);
}

TEST_F(RequestBuffers, AChangeWhoseValueDidNotFitAddsNothing) {
  ASSERT_EQ(dir_.AddObject("reg"), ORVDIR_OK);
  ASSERT_EQ(OrvDirInitRequestBuffer(c(), ORVDIR_OP_MODIFY_OBJECT, request_), ORVDIR_OK);
  // A complete change comes first, so that the end of the test can show that even this one is not
  // applied.
  ASSERT_EQ(OrvDirPutChange(c(), request_, ORVDIR_CHANGE_ADD_VALUE, kData), ORVDIR_OK);
  ASSERT_EQ(OrvDirPutValue(c(), request_, ORVDIR_SYNTAX_STREAM, empty_value_), ORVDIR_OK);
  // The longest change that still fits fills the buffer to its last byte.
  bool placed = false;
  // Tries names from the full buffer size downwards. A refused change must leave no trace: were it
  // left waiting for a value, the next, shorter one would be refused as out of place and not for
  // its size.
  for (size_t length = ORVDIR_REQUEST_SIZE; length > 0 && !placed; --length) {
    placed = OrvDirPutChange(c(), request_, ORVDIR_CHANGE_ADD_VALUE,
                             std::string(length, 'q').c_str()) == ORVDIR_OK;
  }
  ASSERT_TRUE(placed);
  EXPECT_EQ(OrvDirPutValue(c(), request_, ORVDIR_SYNTAX_STREAM, empty_value_),
            ORVDIR_ERR_REQUEST_FULL);
  // The last change has no value, so the whole request is refused, and the complete change to
  // kData ahead of it goes too: the open below finds no value.
  EXPECT_EQ(OrvDirModifyObject(c(), "reg", 0, 0, request_), ORVDIR_ERR_BAD_REQUEST);
  EXPECT_EQ(TryOpen(c(), "reg", kData, ORVDIR_ACCESS_READ), ORVDIR_ERR_NO_SUCH_VALUE);
}

// One buffer goes through its states in order: uninitialised, empty, change waiting for a value,
// complete, emptied. Each refusal must leave the state alone, as the next steps build on it.
TEST_F(RequestBuffers, ItemsOutOfPlaceAreRefused) {
  ASSERT_EQ(dir_.AddObject("reg"), ORVDIR_OK);
  // Never initialised: nothing goes in and nothing applies.
  EXPECT_EQ(OrvDirPutChange(c(), request_, ORVDIR_CHANGE_ADD_VALUE, kData), ORVDIR_ERR_BAD_REQUEST);
  EXPECT_EQ(OrvDirPutClassItem(c(), request_, kData), ORVDIR_ERR_BAD_REQUEST);
  EXPECT_EQ(OrvDirModifyObject(c(), "reg", 0, 0, request_), ORVDIR_ERR_BAD_REQUEST);
  EXPECT_EQ(OrvDirModifyClass(c(), TestDirectory::kClassName, request_), ORVDIR_ERR_BAD_REQUEST);

  EXPECT_EQ(OrvDirInitRequestBuffer(c(), 7, request_), ORVDIR_ERR_BAD_ARGUMENT);
  ASSERT_EQ(OrvDirInitRequestBuffer(c(), ORVDIR_OP_MODIFY_OBJECT, request_), ORVDIR_OK);
  EXPECT_EQ(OrvDirModifyObject(c(), "reg", 0, 0, request_), ORVDIR_ERR_BAD_REQUEST);  // empty
  // A value needs a change before it, and below, a class item does not belong in an object
  // request.
  EXPECT_EQ(OrvDirPutValue(c(), request_, ORVDIR_SYNTAX_STREAM, empty_value_), ORVDIR_ERR_BAD_REQUEST);
  EXPECT_EQ(OrvDirPutClassItem(c(), request_, kData), ORVDIR_ERR_BAD_REQUEST);
  EXPECT_EQ(OrvDirPutChange(c(), request_, 1, kData), ORVDIR_ERR_BAD_ARGUMENT);
  ASSERT_EQ(OrvDirPutChange(c(), request_, ORVDIR_CHANGE_ADD_VALUE, kData), ORVDIR_OK);
  // The change before this one still waits for its value, so a second cannot start.
  EXPECT_EQ(OrvDirPutChange(c(), request_, ORVDIR_CHANGE_ADD_VALUE, kData), ORVDIR_ERR_BAD_REQUEST);
  EXPECT_EQ(OrvDirPutValue(c(), request_, 20, empty_value_), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvDirPutValue(c(), request_, ORVDIR_SYNTAX_STREAM, nullptr), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvDirModifyClass(c(), TestDirectory::kClassName, request_), ORVDIR_ERR_BAD_REQUEST);
  // The bad syntax and the null value above did not use up the waiting change, which takes its
  // value here.
  ASSERT_EQ(OrvDirPutValue(c(), request_, ORVDIR_SYNTAX_STREAM, empty_value_), ORVDIR_OK);
  EXPECT_EQ(OrvDirModifyObject(c(), "reg", 0, 0, request_), ORVDIR_OK);

  // Initialising again empties the buffer.
  ASSERT_EQ(OrvDirInitRequestBuffer(c(), ORVDIR_OP_MODIFY_OBJECT, request_), ORVDIR_OK);
  EXPECT_EQ(OrvDirModifyObject(c(), "reg", 0, 0, request_), ORVDIR_ERR_BAD_REQUEST);
}

TEST(RequestBufferAllocation, SizesAndForeignBuffers) {
  // Not null at the start, so the null seen after the first refused size was written by the call.
  ORVDIR_REQUEST request = reinterpret_cast<ORVDIR_REQUEST>(0x1234);
  for (uint32_t size : {0u, 1u, 63u, 65537u, 0xFFFFFFFFu}) {
    EXPECT_EQ(OrvDirAllocRequestBuffer(size, &request), ORVDIR_ERR_BAD_ARGUMENT) << size;
    EXPECT_EQ(request, nullptr);
  }
  EXPECT_EQ(OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, nullptr), ORVDIR_ERR_BAD_ARGUMENT);

  // Gives a valid context, so the refusals below are due to the buffer and not to the context.
  TestDirectory dir(TestDirectory::Backend::kMemory);
  ASSERT_EQ(OrvDirAllocRequestBuffer(ORVDIR_REQUEST_SIZE, &request), ORVDIR_OK);
  ASSERT_EQ(OrvDirFreeRequestBuffer(request), ORVDIR_OK);
  // A freed or foreign buffer is refused, never followed.
  int foreign = 0;
  // The handle was passed to the free by value, so request still names the freed buffer.
  // Allocating another before this loop could make that handle live again.
  for (ORVDIR_REQUEST bad : {request, reinterpret_cast<ORVDIR_REQUEST>(&foreign),
                             static_cast<ORVDIR_REQUEST>(nullptr)}) {
    EXPECT_EQ(OrvDirFreeRequestBuffer(bad), ORVDIR_ERR_BAD_ARGUMENT);
    EXPECT_EQ(OrvDirInitRequestBuffer(dir.context(), ORVDIR_OP_MODIFY_CLASS, bad),
              ORVDIR_ERR_BAD_ARGUMENT);
    EXPECT_EQ(OrvDirPutClassItem(dir.context(), bad, "x"), ORVDIR_ERR_BAD_ARGUMENT);
    EXPECT_EQ(OrvDirModifyClass(dir.context(), "x", bad), ORVDIR_ERR_BAD_ARGUMENT);
  }
}

}  // namespace
