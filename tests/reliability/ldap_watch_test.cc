// Watches on a replicated pair (whose providers serve persistent searches):
// a watch on the provider the writer did not use, a watch across that
// provider's restart, a registry removed and made again under a watch, and
// a hundred idle watches that send the server nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/ldap/ldap_connection.h"
#include "orvwatch.h"
#include "support/ldap_pair.h"
#include "support/test_directory.h"
#include "support/watch_events.h"
#include "tkorv.h"

namespace orv {
namespace {

using test_support::CollectChanges;
using test_support::LdapPair;
using test_support::LdapServer;
using test_support::TestDirectory;
using namespace std::chrono_literals;

constexpr auto kEventLimit = 15s;

class LdapWatchTest : public ::testing::Test {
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
    writer_ = Context(pair_->tree());
    ASSERT_NE(writer_, 0u);
    const int32_t made = OrvDirCreateClass(writer_, TestDirectory::kClassName);
    ASSERT_TRUE(made == ORVDIR_OK || made == ORVDIR_ERR_ALREADY_EXISTS) << made;
    const int32_t updated = TKORVUpdateSchemaClass(writer_, TestDirectory::kClassName);
    ASSERT_TRUE(updated == TKORV_OK || updated == TKORV_ERR_ALREADY_IN_CLASS) << updated;
    ASSERT_EQ(OrvDirCreateObject(writer_, object_.c_str(), TestDirectory::kClassName), ORVDIR_OK);
    Write("Seed", "V", "0");
  }
  void TearDown() override {
    // Cancelled together, the watches' threads end together.
    for (ORVWATCH_HANDLE watch : watches_) OrvWatchCancel(watch);
    for (ORVWATCH_HANDLE watch : watches_) OrvWatchFree(watch);
    for (ORVDIR_CONTEXT context : contexts_) OrvDirFreeContext(context);
  }

  ORVDIR_CONTEXT Context(const std::string &tree) {
    ORVDIR_CONTEXT context = 0;
    EXPECT_EQ(OrvDirCreateContext(tree.c_str(), &context), ORVDIR_OK) << tree;
    if (context != 0) contexts_.push_back(context);
    return context;
  }
  ORVWATCH_HANDLE Watch(ORVDIR_CONTEXT context, const char *key) {
    ORVWATCH_HANDLE watch = nullptr;
    EXPECT_EQ(OrvWatchCreate(context, object_.c_str(), key, 0, &watch), ORVDIR_OK);
    if (watch != nullptr) watches_.push_back(watch);
    return watch;
  }
  // One export through the pair: open, write, close.
  void Write(const char *key, const char *value, const std::string &data) {
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(writer_, object_.c_str(), &h, 0), TKORV_OK);
    uint16_t length = static_cast<uint16_t>(data.size());
    EXPECT_EQ(TKORVWriteValue(h, key, value, data.data(), 208, &length), TKORV_OK);
    EXPECT_EQ(TKORVClose(h), TKORV_OK);
  }

  static LdapPair *pair_;
  std::string object_;
  ORVDIR_CONTEXT writer_ = 0;
  std::vector<ORVDIR_CONTEXT> contexts_;
  std::vector<ORVWATCH_HANDLE> watches_;
};

LdapPair *LdapWatchTest::pair_ = nullptr;

TEST_F(LdapWatchTest, WatchOnTheOtherProviderSeesTheChangeOnceItHasIt) {
  // The writer commits on the primary (the first URL in sorted order); the
  // watch knows the second provider alone.
  ORVDIR_CONTEXT second = Context(pair_->second().url());
  ORVWATCH_HANDLE watch = Watch(second, "");
  ASSERT_NE(watch, nullptr);
  Write("Soft", "Path", "/opt");
  const auto got = CollectChanges(watch, 2, kEventLimit);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"key+ SOFT", "value+ SOFT PATH 208 0 /opt"}));
}

TEST_F(LdapWatchTest, WatchCarriesOnAcrossItsServersRestart) {
  ORVDIR_CONTEXT second = Context(pair_->second().url());
  ORVWATCH_HANDLE watch = Watch(second, "");
  ASSERT_NE(watch, nullptr);
  Write("Before", "V", "1");
  ASSERT_EQ(CollectChanges(watch, 2, kEventLimit).lines.size(), 2u);

  pair_->second().Stop();
  std::this_thread::sleep_for(1s);  // the watch finds its connection gone meanwhile
  pair_->second().Start();
  ASSERT_TRUE(pair_->second().available());
  // Two commits as soon as the pair takes writes again: the watch reports
  // both, from the generation it saw before the restart.
  Write("After", "V", "2");
  Write("Before", "V", "3");
  const auto got = CollectChanges(watch, 3, kEventLimit);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"key+ AFTER", "value+ AFTER V 208 0 2",
                                                 "value~ BEFORE V 208 0 3"}));
  EXPECT_FALSE(got.reset);
}

TEST_F(LdapWatchTest, RegistryMadeAgainIsReportedWholeAsAReset) {
  for (int i = 0; i < 4; ++i) Write("Old", "V", std::to_string(i));
  ORVWATCH_HANDLE watch = Watch(writer_, "");
  ASSERT_NE(watch, nullptr);
  ASSERT_EQ(OrvDirRemoveObject(writer_, object_.c_str()), ORVDIR_OK);
  const auto removed = CollectChanges(watch, 4, kEventLimit);
  EXPECT_EQ(removed.lines, (std::vector<std::string>{"value- OLD V 208 0 3", "key- OLD",
                                                     "value- SEED V 208 0 0", "key- SEED"}));
  ASSERT_EQ(OrvDirCreateObject(writer_, object_.c_str(), TestDirectory::kClassName), ORVDIR_OK);
  Write("New", "V", "n");
  const auto got = CollectChanges(watch, 2, kEventLimit);
  EXPECT_TRUE(got.reset) << "the generation last seen is gone";
  EXPECT_EQ(got.lines, (std::vector<std::string>{"key+ NEW", "value+ NEW V 208 0 n"}));
}

TEST_F(LdapWatchTest, HundredIdleWatchesSendTheServerNothing) {
  ORVDIR_CONTEXT first = Context(pair_->first().url());
  std::vector<ORVWATCH_HANDLE> watches;
  for (int i = 0; i < 100; ++i) {
    watches.push_back(Watch(first, ""));
    ASSERT_NE(watches.back(), nullptr);
  }
  // Each search's first answer (the entry as it stands) makes its watch
  // read the registry once; those reads are over within a moment.
  std::this_thread::sleep_for(2s);
  const LdapConnection::Counts before = LdapConnection::ProcessCounts();
  std::this_thread::sleep_for(4s);
  const LdapConnection::Counts after = LdapConnection::ProcessCounts();
  EXPECT_EQ(after.searches, before.searches) << "a watch asked the server while nothing changed";
  EXPECT_EQ(after.binds, before.binds);
  EXPECT_EQ(after.writes(), before.writes());
  // And every one of them is still listening.
  Write("Wake", "V", "up");
  for (ORVWATCH_HANDLE watch : watches) {
    const auto got = CollectChanges(watch, 2, kEventLimit);
    ASSERT_EQ(got.lines, (std::vector<std::string>{"key+ WAKE", "value+ WAKE V 208 0 up"}));
  }
}

}  // namespace
}  // namespace orv
