// What the list exports do when memory runs out, and exports called from
// several threads at once.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/list_memory.h"
#include "support/test_directory.h"
#include "tkorv.h"

namespace orv {
namespace {

using test_support::TestDirectory;

// Each test starts with one registry opened in multi-value mode: key K holds value V as three
// instances of type 208, and L and M are bare keys. The counts expected below, three instances and
// three keys, come from this setup.
class ListMemoryTest : public ::testing::Test {
 protected:
  ListMemoryTest() : directory_(TestDirectory::Backend::kMemory) {
    EXPECT_EQ(directory_.AddObject("lists"), ORVDIR_OK);
    EXPECT_EQ(TKORVOpen(directory_.context(), "lists", &h_, 1), TKORV_OK);
    const char *items[] = {"zero", "one", "two"};
    ValueListNode nodes[3];
    for (int i = 0; i < 3; ++i) {
      nodes[i] = {const_cast<char *>(items[i]), static_cast<uint16_t>(std::strlen(items[i])), 0,
                  i < 2 ? &nodes[i + 1] : nullptr};
    }
    EXPECT_EQ(TKORVWriteMultiValue(h_, "K", "V", 208, nodes), TKORV_OK);
    EXPECT_EQ(TKORVCreateKey(h_, "L"), TKORV_OK);
    EXPECT_EQ(TKORVCreateKey(h_, "M"), TKORV_OK);
  }
  ~ListMemoryTest() override {
    // The allocation limit is not part of the fixture and would outlast the test that set it, so
    // -1 lifts it before the close and before another test builds its registry.
    SetListAllocationFailure(-1);
    TKORVClose(h_);
  }

  TestDirectory directory_;
  TKORV_HANDLE h_ = nullptr;
};

// Counts and sequence numbers are 16 bits: a list of 65,535 nodes is the
// longest that reads back counted, and a longer one is refused whole.
TEST_F(ListMemoryTest, ListsLongerThanASixteenBitCountAreRefusedUnwritten) {
  // Indices 0 to 65535 make 65,536 nodes, one more than a 16-bit count can hold. The vector has
  // its full size before the addresses of its elements are taken, so the next pointers stay valid.
  std::vector<ValueListNode> nodes(65536);
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i] = {const_cast<char *>("x"), 1, 0, i + 1 < nodes.size() ? &nodes[i + 1] : nullptr};
  }
  EXPECT_EQ(TKORVWriteMultiValue(h_, "K", "V", 209, nodes.data()), TKORV_ERR_FAILED);
  uint8_t type = 0;
  ValueListNode *first = nullptr;
  uint16_t count = 0;
  ASSERT_EQ(TKORVGetMultiValue(h_, "K", "V", &type, &first, &count), TKORV_OK);
  EXPECT_EQ(count, 3) << "the refused list changed nothing";
  EXPECT_EQ(type, 208);
  TKORVFreeValueList(first);

  // Ending the chain at index 65534 leaves 65,535 nodes, the largest count that fits.
  nodes[65534].next = nullptr;
  ASSERT_EQ(TKORVWriteMultiValue(h_, "K", "V", 209, nodes.data()), TKORV_OK);
  type = 0;
  ASSERT_EQ(TKORVGetMultiValue(h_, "K", "V", &type, &first, &count), TKORV_OK);
  EXPECT_EQ(count, 65535);
  EXPECT_EQ(type, 209);
  size_t listed = 0;
  for (const ValueListNode *node = first; node != nullptr; node = node->next) ++listed;
  EXPECT_EQ(listed, 65535u);
  TKORVFreeValueList(first);
}

TEST_F(ListMemoryTest, GetMultiValueThatRunsOutFreesWhatItBuiltAndFails) {
  // Each instance takes a node and a data block: fail at every block in turn.
  for (int successes = 0; successes < 6; ++successes) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(successes));
    // Three instances at two blocks each need six, so limits 0 to 5 make the first to the sixth
    // block fail in turn; a limit of 6 would let the call succeed.
    SetListAllocationFailure(successes);
    // The outputs start with telling values: a non-null pointer and a count of 99 show that a
    // failure clears both, and type 1 shows that the type is left alone.
    ValueListNode *list = reinterpret_cast<ValueListNode *>(this);
    uint16_t count = 99;
    uint8_t type = 1;
    EXPECT_EQ(TKORVGetMultiValue(h_, "K", "V", &type, &list, &count), TKORV_ERR_FAILED);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(type, 1) << "the type of a list never handed out";
  }
  SetListAllocationFailure(-1);
  ValueListNode *list = nullptr;
  uint16_t count = 0;
  uint8_t type = 0;
  ASSERT_EQ(TKORVGetMultiValue(h_, "K", "V", &type, &list, &count), TKORV_OK);
  EXPECT_EQ(count, 3);
  TKORVFreeValueList(list);
}

TEST_F(ListMemoryTest, EnumerationsThatRunOutReturnWhatTheyGathered) {
  // EnumKeys: two blocks per name; EnumValues: three blocks per record.
  struct Case {
    // Complete entries are the limit divided by the blocks per entry, rounded down and at most
    // three: a limit of 5 gives 5/2 = 2 keys and 5/3 = 1 value.
    int successes;
    size_t keys;
    size_t values;
  } cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 1}, {5, 2, 1}, {6, 3, 2}, {9, 3, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(c.successes));
    SetListAllocationFailure(c.successes);
    KeyListNode *keys = nullptr;
    EXPECT_EQ(TKORVEnumKeys(h_, &keys), TKORV_OK);
    size_t n = 0;
    for (KeyListNode *node = keys; node != nullptr; node = node->next) ++n;
    EXPECT_EQ(n, c.keys);
    if (keys != nullptr) {
      EXPECT_STREQ(keys->name, "K");
    }
    TKORVFreeEnumKeys(keys);

    // The limit is set again so that the values are gathered under the full allowance, not under
    // what the key enumeration left of it.
    SetListAllocationFailure(c.successes);
    ValueInfoNode *values = nullptr;
    EXPECT_EQ(TKORVEnumValues(h_, "K", &values), TKORV_OK);
    n = 0;
    for (ValueInfoNode *node = values; node != nullptr; node = node->next) ++n;
    EXPECT_EQ(n, c.values);
    TKORVFreeEnumValues(values);
  }
}

// Several threads, each on a registry of its own and one shared registry:
// the block cache is shared by all, so this holds only because every export
// runs under the module's lock.
TEST(ExportLockTest, ConcurrentCallsOnSeveralRegistriesStaySound) {
  TestDirectory directory(TestDirectory::Backend::kMemory);
  constexpr int kThreads = 6;
  constexpr int kRounds = 150;
  ASSERT_EQ(directory.AddObject("shared"), ORVDIR_OK);
  TKORV_HANDLE shared = nullptr;
  ASSERT_EQ(TKORVOpen(directory.context(), "shared", &shared, 0), TKORV_OK);
  std::vector<std::thread> threads;
  // Each thread counts in its own element, and the main thread reads them only after the joins, so
  // the counters need no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    std::string object = "own" + std::to_string(t);
    ASSERT_EQ(directory.AddObject(object), ORVDIR_OK);
    // t and object are captured by value because the loop changes or ends them while the thread
    // runs.
    threads.emplace_back([&, t, object] {
      TKORV_HANDLE own = nullptr;
      if (TKORVOpen(directory.context(), object.c_str(), &own, 0) != TKORV_OK) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        // The T prefix gives each thread its own keys in the shared registry, so a thread reads
        // back what it just wrote. i % 17 returns to the same 17 keys, which makes later rounds
        // overwrite.
        std::string key = "T" + std::to_string(t) + "\\K" + std::to_string(i % 17);
        std::string data = std::to_string(i);
        for (TKORV_HANDLE h : {own, shared}) {
          uint16_t length = static_cast<uint16_t>(data.size());
          if (TKORVWriteValue(h, key.c_str(), "V", data.data(), 208, &length) != 0) ++failures[t];
          char buffer[16] = {};
          uint8_t type = 0;
          length = sizeof buffer;
          if (TKORVGetValue(h, key.c_str(), "V", buffer, &type, &length) != 0 ||
              std::string(buffer, length) != data) {
            ++failures[t];
          }
        }
        // Rounds 24, 49, 74, 99, 124 and 149 delete the thread's whole subtree, in its own
        // registry only; the shared one keeps its keys for the final count.
        if (i % 25 == 24) {
          std::string subtree = "T" + std::to_string(t);
          if (TKORVDeleteKey(own, subtree.c_str()) != 0) ++failures[t];
        }
      }
      if (TKORVClose(own) != 0) ++failures[t];
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Each thread's last writes are all in the shared registry.
  KeyListNode *keys = nullptr;
  ASSERT_EQ(TKORVEnumKeys(shared, &keys), TKORV_OK);
  int listed = 0;
  for (KeyListNode *node = keys; node != nullptr; node = node->next) ++listed;
  TKORVFreeEnumKeys(keys);
  // Six threads with 17 keys each make 102; rewriting a key's value does not add a name.
  EXPECT_EQ(listed, kThreads * 17);
  EXPECT_EQ(TKORVClose(shared), TKORV_OK);
}

}  // namespace
}  // namespace orv
