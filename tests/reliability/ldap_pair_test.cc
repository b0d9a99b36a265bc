// Two providers that replicate both ways: what is written through one is
// read through the other, one holder per registry whichever provider it
// went through, and failover without losing an acknowledged change.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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
    return same_bytes(TestDirectory::kDataAttribute) && same_bytes(TestDirectory::kIndexAttribute);
  })) << "the second provider never got the streams";
  ASSERT_EQ(TKORVOpen(second, object_.c_str(), &h, kMultiValue), TKORV_OK);
  EXPECT_EQ(Contents::Of(h), expected);
  // And back the other way.
  ASSERT_EQ(TKORVDeleteKey(h, "A"), TKORV_OK);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);
  ASSERT_TRUE(Eventually([&] {
    return same_bytes(TestDirectory::kDataAttribute) && same_bytes(TestDirectory::kIndexAttribute);
  }));
  ASSERT_EQ(TKORVOpen(first, object_.c_str(), &h, kMultiValue), TKORV_OK);
  Contents without_a = expected;
  for (auto it = without_a.keys.begin(); it != without_a.keys.end();) {
    it = it->first == "A" || it->first.rfind("A\\", 0) == 0 ? without_a.keys.erase(it) : ++it;
  }
  EXPECT_EQ(Contents::Of(h), without_a);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  ExpectSoundStreams(first, object_.c_str());
  ExpectSoundStreams(second, object_.c_str());
}

TEST_F(LdapPairTest, ALockTakenThroughOneProviderIsRefusedThroughTheOther) {
  const ORVDIR_CONTEXT first = Context(pair_->first().url());
  const ORVDIR_CONTEXT second = Context(pair_->second().url());
  ASSERT_NO_FATAL_FAILURE(AddRegistry(first));
  TKORV_HANDLE held = nullptr;
  ASSERT_EQ(TKORVOpen(first, object_.c_str(), &held, 0), TKORV_OK);
  TKORV_HANDLE h = nullptr;
  ASSERT_TRUE(Eventually([&] {
    return OrvDirIsStreamLocked(second, object_.c_str(), TestDirectory::kIndexAttribute) == 1;
  }));
  EXPECT_EQ(TKORVOpen(second, object_.c_str(), &h, 0), TKORV_ERR_STREAM_REFUSED);
  EXPECT_EQ(TKORVClose(held), TKORV_OK);
  ASSERT_TRUE(Eventually([&] {
    return OrvDirIsStreamLocked(second, object_.c_str(), TestDirectory::kIndexAttribute) == 0;
  }));
  ASSERT_EQ(TKORVOpen(second, object_.c_str(), &h, 0), TKORV_OK);
  EXPECT_EQ(TKORVOpen(first, object_.c_str(), &held, 0), TKORV_ERR_STREAM_REFUSED);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
}

}  // namespace
}  // namespace orv::reliability_test
