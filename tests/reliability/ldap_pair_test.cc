// Two providers that replicate both ways: what is written through one is
// read through the other, one holder per registry whichever provider it
// went through, and failover without losing an acknowledged change.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "reliability/reliability_fixture.h"
#include "support/ldap_pair.h"

namespace orv::reliability_test {
namespace {

using test_support::LdapPair;
using test_support::LdapServer;

class LdapPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!LdapServer::Installed()) return;
    pair_ = new LdapPair();
  }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }
  void SetUp() override {
    if (pair_ == nullptr || !pair_->available()) GTEST_SKIP() << LdapServer::kSkipMessage;
    object_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    for (ORVDIR_CONTEXT context : contexts_) OrvDirFreeContext(context);
  }

  // A context on a tree string; the test fails when there is none.
  ORVDIR_CONTEXT Context(const std::string &tree) {
    ORVDIR_CONTEXT context = 0;
    EXPECT_EQ(OrvDirCreateContext(tree.c_str(), &context), ORVDIR_OK) << tree;
    if (context != 0) contexts_.push_back(context);
    return context;
  }
  // The test's registry object, made through `context`.
  void AddRegistry(ORVDIR_CONTEXT context) {
    const int32_t made = OrvDirCreateClass(context, TestDirectory::kClassName);
    ASSERT_TRUE(made == ORVDIR_OK || made == ORVDIR_ERR_ALREADY_EXISTS) << made;
    const int32_t updated = TKORVUpdateSchemaClass(context, TestDirectory::kClassName);
    ASSERT_TRUE(updated == TKORV_OK || updated == TKORV_ERR_ALREADY_IN_CLASS) << updated;
    ASSERT_EQ(OrvDirCreateObject(context, object_.c_str(), TestDirectory::kClassName), ORVDIR_OK);
  }
  // Polls until `done` holds (replication is asynchronous), at most 10 s.
  template <typename Done>
  static bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static LdapPair *pair_;
  std::string object_;
  std::vector<ORVDIR_CONTEXT> contexts_;
};

LdapPair *LdapPairTest::pair_ = nullptr;

TEST_F(LdapPairTest, WritesThroughOneProviderAreReadThroughTheOther) {
  const ORVDIR_CONTEXT first = Context(pair_->first().url());
  const ORVDIR_CONTEXT second = Context(pair_->second().url());
  ASSERT_NO_FATAL_FAILURE(AddRegistry(first));
  const Workload workload = Workload::Standard();
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(first, object_.c_str(), &h, kMultiValue), TKORV_OK);
  for (const Op &op : workload.ops) ASSERT_EQ(op.Apply(first, object_.c_str(), &h), TKORV_OK);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);
  const Contents expected = workload.ExpectedContents().back();

  auto same_bytes = [&](const char *attribute) {
    return StreamImage(second, object_.c_str(), attribute) ==
           StreamImage(first, object_.c_str(), attribute);
  };
  ASSERT_TRUE(Eventually([&] {
    return same_bytes(TestDirectory::kDataAttribute) && same_bytes(TestDirectory::kIndexAttribute) &&
           OrvDirIsStreamLocked(second, object_.c_str(), TestDirectory::kIndexAttribute) == 0;
  })) << "the second provider never got the streams and the release";
  ASSERT_EQ(TKORVOpen(second, object_.c_str(), &h, kMultiValue), TKORV_OK);
  EXPECT_EQ(Contents::Of(h), expected);
  // And back the other way.
  ASSERT_EQ(TKORVDeleteKey(h, "A"), TKORV_OK);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);
  ASSERT_TRUE(Eventually([&] {
    return same_bytes(TestDirectory::kDataAttribute) && same_bytes(TestDirectory::kIndexAttribute) &&
           OrvDirIsStreamLocked(first, object_.c_str(), TestDirectory::kIndexAttribute) == 0;
  }));
  ASSERT_EQ(TKORVOpen(first, object_.c_str(), &h, kMultiValue), TKORV_OK);
  Contents without_a = expected;
  for (auto it = without_a.keys.begin(); it != without_a.keys.end();) {
    it = it->first == "A" || it->first.rfind("A\\", 0) == 0 ? without_a.keys.erase(it) : ++it;
  }
  EXPECT_EQ(Contents::Of(h), without_a);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  // The close marks the registry closed, through the first alone.
  ASSERT_TRUE(Eventually([&] {
    return same_bytes(TestDirectory::kDataAttribute) && same_bytes(TestDirectory::kIndexAttribute);
  }));
  ExpectSoundStreams(first, object_.c_str());
  ExpectSoundStreams(second, object_.c_str());
}

TEST_F(LdapPairTest, ALockTakenThroughOneProviderIsRefusedThroughTheOther) {
  const ORVDIR_CONTEXT both = Context(pair_->tree());
  const ORVDIR_CONTEXT second = Context(pair_->second().url());
  ASSERT_NO_FATAL_FAILURE(AddRegistry(both));
  TKORV_HANDLE held = nullptr;
  ASSERT_EQ(TKORVOpen(both, object_.c_str(), &held, 0), TKORV_OK);
  // Taken through a tree of both providers, the lock is on the second by
  // the time the open returns.
  TKORV_HANDLE h = nullptr;
  EXPECT_EQ(OrvDirIsStreamLocked(second, object_.c_str(), TestDirectory::kIndexAttribute), 1);
  EXPECT_EQ(TKORVOpen(second, object_.c_str(), &h, 0), TKORV_ERR_STREAM_REFUSED);
  EXPECT_EQ(TKORVClose(held), TKORV_OK);
  ASSERT_TRUE(Eventually([&] {
    return OrvDirIsStreamLocked(second, object_.c_str(), TestDirectory::kIndexAttribute) == 0;
  }));
  // And the other way round, through the second alone.
  const ORVDIR_CONTEXT first = Context(pair_->first().url());
  ASSERT_EQ(TKORVOpen(second, object_.c_str(), &h, 0), TKORV_OK);
  ASSERT_TRUE(Eventually([&] {
    return OrvDirIsStreamLocked(first, object_.c_str(), TestDirectory::kIndexAttribute) == 1;
  }));
  EXPECT_EQ(TKORVOpen(first, object_.c_str(), &held, 0), TKORV_ERR_STREAM_REFUSED);
  EXPECT_EQ(TKORVOpen(both, object_.c_str(), &held, 0), TKORV_ERR_STREAM_REFUSED);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
}

// A pair written through both URLs: every acknowledged export is on the
// second provider when it returns, so reading the second at once sees it.
TEST_F(LdapPairTest, AnAcknowledgedExportIsOnTheSecondProviderWhenItReturns) {
  const ORVDIR_CONTEXT both = Context(pair_->tree());
  const ORVDIR_CONTEXT second = Context(pair_->second().url());
  ASSERT_NO_FATAL_FAILURE(AddRegistry(both));
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(both, object_.c_str(), &h, 0), TKORV_OK);
  for (int i = 0; i < 50; ++i) {
    const std::string data = "value " + std::to_string(i);
    uint16_t length = static_cast<uint16_t>(data.size());
    ASSERT_EQ(TKORVWriteValue(h, "K", "V", data.data(), 208, &length), TKORV_OK);
    // Byte for byte what the first holds, with no wait of the test's own.
    for (const char *attribute : {TestDirectory::kDataAttribute, TestDirectory::kIndexAttribute}) {
      ASSERT_EQ(StreamImage(second, object_.c_str(), attribute),
                StreamImage(both, object_.c_str(), attribute))
          << attribute << " after write " << i;
    }
  }
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
}

// The first provider dies by SIGKILL at random moments of a write loop
// through both URLs: the writer goes on through the second, an export that
// failed changed nothing, and once the first is back and has caught up,
// both hold every acknowledged change, byte for byte the same.
TEST_F(LdapPairTest, KillingTheFirstProviderLosesNoAcknowledgedChange) {
  constexpr int kRounds = 5;
  const ORVDIR_CONTEXT both = Context(pair_->tree());
  ASSERT_NO_FATAL_FAILURE(AddRegistry(both));
  const Workload workload = Workload::Generated(3000);
  const std::vector<Contents> expected = workload.ExpectedContents();
  std::mt19937 random(20261224);
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(both, object_.c_str(), &h, kMultiValue), TKORV_OK);
  size_t acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int delay_ms = std::uniform_int_distribution<int>(1, 40)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                 std::to_string(delay_ms) + " ms");
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      pair_->first().Kill();
      killed = true;
    });
    // A failed assertion leaves the round early; the killer is joined all the same.
    struct Joined {
      std::thread &thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } joined{killer};
    // An export that meets the kill is mostly made again on the second and
    // succeeds; one that fails must have changed nothing. Either way the
    // writer goes on: a round ends after 200 exports past the kill, or 10
    // past a failed one.
    bool failed_over = false;
    int after_failover = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(killed && (failed_over ? after_failover >= 10 : after_failover >= 200))) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the writer made no progress";
      ASSERT_LT(acknowledged, workload.ops.size());
      const int32_t result = workload.ops[acknowledged].Apply(both, object_.c_str(), &h);
      if (killed) ++after_failover;
      if (result != TKORV_ERR_FAILED) {
        ++acknowledged;
        continue;
      }
      // The handle fails until it is closed; the next open is on the second.
      TKORVClose(h);
      h = nullptr;
      ASSERT_EQ(TKORVOpen(both, object_.c_str(), &h, kMultiValue), TKORV_OK);
      ASSERT_EQ(Contents::Of(h), expected[acknowledged])
          << "after " << acknowledged << " acknowledged changes, the failed one was "
          << (Contents::Of(h) == expected[acknowledged + 1] ? "done" : "half done");
      failed_over = true;
      after_failover = 0;
    }
    killer.join();
    pair_->first().Start();
    ASSERT_TRUE(pair_->first().available());
    // Back to the first provider at the next open.
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
    ASSERT_EQ(TKORVOpen(both, object_.c_str(), &h, kMultiValue), TKORV_OK);
  }
  ASSERT_EQ(TKORVClose(h), TKORV_OK);

  const ORVDIR_CONTEXT first = Context(pair_->first().url());
  const ORVDIR_CONTEXT second = Context(pair_->second().url());
  auto same_bytes = [&](const char *attribute) {
    const std::vector<uint8_t> one = StreamImage(first, object_.c_str(), attribute);
    return !one.empty() && one == StreamImage(second, object_.c_str(), attribute);
  };
  ASSERT_TRUE(Eventually([&] {
    return same_bytes(TestDirectory::kDataAttribute) && same_bytes(TestDirectory::kIndexAttribute);
  })) << "the providers never agreed";
  for (ORVDIR_CONTEXT context : {first, second}) {
    // Each open through one provider alone: the other learns of its
    // release a moment later.
    ASSERT_TRUE(Eventually([&] {
      return OrvDirIsStreamLocked(context, object_.c_str(), TestDirectory::kIndexAttribute) == 0;
    }));
    ASSERT_EQ(TKORVOpen(context, object_.c_str(), &h, kMultiValue), TKORV_OK);
    EXPECT_EQ(Contents::Of(h), expected[acknowledged]);
    EXPECT_EQ(TKORVClose(h), TKORV_OK);
    ExpectSoundStreams(context, object_.c_str());
  }
#ifdef ORVREG_BINARY
  for (LdapServer *server : {&pair_->first(), &pair_->second()}) {
    const std::string command = std::string(ORVREG_BINARY) + " --tree '" + server->url() +
                                "' -o '" + object_ + "' check >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
#endif
}

}  // namespace
}  // namespace orv::reliability_test
