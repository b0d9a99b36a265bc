// Which stream the whole-registry walks read: listing the keys needs only the
// index's leaves, and deleting a key touches only the run of names that begin
// with it. Counted through the stream hook, so a walk that falls back to
// reading every record shows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/scoped_stream_wrapper.h"
#include "support/test_directory.h"
#include "tkorv.h"

namespace orv {
namespace {

using test_support::CountStreams;
using test_support::ScopedStreamWrapper;
using test_support::StreamCounts;
using test_support::TestDirectory;

constexpr int kKeys = 60;
constexpr uint32_t kSlotSize = 712;

std::string KeyName(int i) { return "K" + std::to_string(100 + i); }

class WalkCostTest : public ::testing::Test {
 protected:
  WalkCostTest() : directory_(TestDirectory::Backend::kMemory) {
    EXPECT_EQ(directory_.AddObject("walks"), ORVDIR_OK);
  }

  // Opens the registry with the Data stream counted and fills it.
  void Fill() {
    ASSERT_EQ(TKORVOpen(directory_.context(), "walks", &h_, 0), TKORV_OK);
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = KeyName(i);
      ASSERT_EQ(TKORVCreateKey(h_, key.c_str()), TKORV_OK);
      uint16_t length = 3;
      ASSERT_EQ(TKORVWriteValue(h_, (key + "\\SUB").c_str(), "V", "abc", 208, &length), TKORV_OK);
    }
  }
  ~WalkCostTest() override { TKORVClose(h_); }

  // Reads of whole Data slots, that is of records; the free-list word and
  // the state words are read in smaller pieces.
  uint64_t DataReads() {
    std::lock_guard<std::mutex> lock(counts_->mutex);
    uint64_t slots = 0;
    for (const StreamCounts::Call &call : counts_->calls) {
      if (call.operation == StreamCounts::Operation::kRead && call.count == kSlotSize) ++slots;
    }
    return slots;
  }

  TestDirectory directory_;
  std::shared_ptr<StreamCounts> counts_ = [] {
    auto counts = std::make_shared<StreamCounts>();
    counts->record_calls = true;
    return counts;
  }();
  TKORV_HANDLE h_ = nullptr;
};

TEST_F(WalkCostTest, EnumKeysReadsNoRecord) {
  ScopedStreamWrapper watch(CountStreams(counts_, TestDirectory::kDataAttribute));
  Fill();
  const uint64_t before = DataReads();
  KeyListNode *keys = nullptr;
  ASSERT_EQ(TKORVEnumKeys(h_, &keys), TKORV_OK);
  std::vector<std::string> names;
  for (KeyListNode *k = keys; k != nullptr; k = k->next) names.push_back(k->name);
  TKORVFreeEnumKeys(keys);
  EXPECT_EQ(DataReads(), before) << "the key names are in the index";
  ASSERT_EQ(names.size(), 2u * kKeys);
  EXPECT_EQ(names.front(), KeyName(0));
  EXPECT_EQ(names.back(), KeyName(kKeys - 1) + "\\SUB");
}

TEST_F(WalkCostTest, DeleteKeyReadsOnlyTheRunOfItsNames) {
  ScopedStreamWrapper watch(CountStreams(counts_, TestDirectory::kDataAttribute));
  Fill();
  const uint64_t before = DataReads();
  ASSERT_EQ(TKORVDeleteKey(h_, KeyName(kKeys / 2).c_str()), TKORV_OK);
  // The key record, its subkey's value, and the first record of the next name.
  EXPECT_LE(DataReads() - before, 3u) << "DeleteKey read records outside its names";
  KeyListNode *keys = nullptr;
  ASSERT_EQ(TKORVEnumKeys(h_, &keys), TKORV_OK);
  int listed = 0;
  for (KeyListNode *k = keys; k != nullptr; k = k->next) {
    EXPECT_NE(std::string(k->name).rfind(KeyName(kKeys / 2), 0), 0u) << k->name << " survived";
    ++listed;
  }
  TKORVFreeEnumKeys(keys);
  EXPECT_EQ(listed, 2 * kKeys - 2);
}

}  // namespace
}  // namespace orv
