// Threads calling the exports at once, on one registry object through
// handles of their own and on registries of their own, opening and closing
// as they go. Run under ThreadSanitizer by scripts/tsan.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability_fixture.h"

namespace orv::reliability_test {
namespace {

// Each thread writes, reads back, lists, reopens and deletes in a loop, and counts what goes wrong
// in one atomic counter that is checked after the join. On the shared object a thread writes only
// under its own tree, so every read-back can demand the exact data and the final contents are
// known in advance.
constexpr int kThreads = 6;
constexpr int kRounds = 60;

TEST(ThreadTest, ExportsFromSeveralThreadsOnSharedAndOwnRegistries) {
  TestDirectory directory(TestDirectory::Backend::kMemory);
  ASSERT_EQ(directory.AddObject("shared"), ORVDIR_OK);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(directory.AddObject("own" + std::to_string(t)), ORVDIR_OK);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string own = "own" + std::to_string(t);
      TKORV_HANDLE shared = nullptr;
      TKORV_HANDLE mine = nullptr;
      // Odd and even threads pass different options, so the shared object is worked on through
      // both kinds of handle at once.
      if (TKORVOpen(directory.context(), "shared", &shared, t % 2) != TKORV_OK ||
          TKORVOpen(directory.context(), own.c_str(), &mine, 0) != TKORV_OK) {
        ++failures;
        return;
      }
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "T" + std::to_string(t) + "\\K" + std::to_string(i % 9);
        const std::string data = std::to_string(i);
        for (TKORV_HANDLE h : {shared, mine}) {
          uint16_t length = static_cast<uint16_t>(data.size());
          if (TKORVWriteValue(h, key.c_str(), "V", data.data(), 208, &length) != TKORV_OK) ++failures;
          char buffer[16] = {};
          uint8_t type = 0;
          // The length goes in as the buffer's capacity and comes back as the size of the data, so
          // it must be set again after the write.
          length = sizeof buffer;
          if (TKORVGetValue(h, key.c_str(), "V", buffer, &type, &length) != TKORV_OK ||
              std::string(buffer, length) != data) {
            ++failures;
          }
        }
        // Rounds 19, 39 and 59. The subtree is deleted from the thread's own registry only, as the
        // final check needs the shared keys.
        if (i % 20 == 19) {
          // A handle on the shared object comes and goes while others work on it.
          if (TKORVClose(shared) != TKORV_OK ||
              TKORVOpen(directory.context(), "shared", &shared, t % 2) != TKORV_OK) {
            ++failures;
          }
          const std::string subtree = "T" + std::to_string(t);
          if (TKORVDeleteKey(mine, subtree.c_str()) != TKORV_OK) ++failures;
        }
        if (i % 15 == 14) {
          KeyListNode *keys = nullptr;
          // Other threads may be adding keys meanwhile, so only the result is checked.
          if (TKORVEnumKeys(shared, &keys) != TKORV_OK) ++failures;
          TKORVFreeEnumKeys(keys);
        }
      }
      if (TKORVClose(shared) != TKORV_OK || TKORVClose(mine) != TKORV_OK) ++failures;
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(directory.context(), "shared", &h, 0), TKORV_OK);
  const Contents contents = Contents::Of(h);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);
  for (int t = 0; t < kThreads; ++t) {
    // Counting down from round 59, k = 5 stops at once and k = 6 stops at 51.
    for (int k = 0; k < 9; ++k) {
      // The last round that wrote key k of thread t.
      int last = kRounds - 1;
      while (last % 9 != k) --last;
      const std::string key = "T" + std::to_string(t) + "\\K" + std::to_string(k);
      ASSERT_EQ(contents.keys.count(key), 1u) << key;
      EXPECT_EQ(contents.keys.at(key),
                std::vector<std::string>{"V|208|0|" + std::to_string(last)})
          << key;
    }
  }
  // This expects the closed mark, so it comes after the last handle is closed.
  ExpectSoundStreams(directory.context(), "shared");
  for (int t = 0; t < kThreads; ++t) {
    ExpectSoundStreams(directory.context(), ("own" + std::to_string(t)).c_str());
  }
}

}  // namespace
}  // namespace orv::reliability_test
