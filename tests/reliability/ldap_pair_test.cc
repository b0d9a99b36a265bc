// Two providers that replicate both ways: what is written through one is
// read through the other, one holder per registry whichever provider it
// went through, and a provider lost stops writes without losing an
// acknowledged change or keeping a failed one.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <ldap.h>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/ldap_session.h"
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

// A session whose connection fell over to the other provider reads from it
// but writes nothing there: two writers of one entry would meet in the
// providers' merges, and a write refused there could not take back what the
// primary may hold (a failed export kept once the primary came back).
TEST_F(LdapPairTest, AConnectionOnTheOtherProviderReadsButSendsNoWrite) {
  std::unique_ptr<LdapConnection> connection;
  ASSERT_EQ(LdapConnection::Open(pair_->tree(), &connection), ORVDIR_OK);
  LdapSession session(std::move(connection));
  LdapConnection &link = session.connection();
  const std::string base = link.base();
  LdapServer &primary =
      pair_->first().url() < pair_->second().url() ? pair_->first() : pair_->second();
  LdapServer &follower = &primary == &pair_->first() ? pair_->second() : pair_->first();
  std::vector<LdapConnection::Entry> entries;
  ASSERT_EQ(link.Search(base, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, &entries), LDAP_SUCCESS);
  ASSERT_EQ(link.server(), 0) << "the connection starts on the primary";

  primary.Kill();
  link.Reconnect();
  EXPECT_EQ(link.Search(base, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, &entries),
            LDAP_SUCCESS)
      << "reads go on through the other provider";
  EXPECT_EQ(link.server(), 1);
  const std::string stray = "cn=stray," + base;
  const LdapConnection::Write add{LdapConnection::Write::kAdd,
                                  stray,
                                  {{LDAP_MOD_ADD, "objectClass", {"orvContainer"}},
                                   {LDAP_MOD_ADD, "cn", {"stray"}}},
                                  ""};
  EXPECT_EQ(link.Apply(add), LDAP_UNAVAILABLE);
  EXPECT_EQ(link.Rename(stray, "cn=moved", base), LDAP_UNAVAILABLE);
  std::unique_ptr<LdapConnection> on_follower;
  ASSERT_EQ(LdapConnection::Open(follower.url(), &on_follower), ORVDIR_OK);
  EXPECT_EQ(on_follower->Search(stray, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, &entries),
            LDAP_NO_SUCH_OBJECT)
      << "the write reached the follower";
  primary.Start();
  ASSERT_TRUE(primary.available());
}

// Either provider dies by SIGKILL at random moments of a write loop through
// both URLs (listed in either order): writes stop while it is down, the
// export that met the kill changed nothing, and once it is back the writer
// goes on; at the end both hold every acknowledged change, byte for byte.
TEST_F(LdapPairTest, KillingEitherProviderStopsWritesAndLosesNothingAcknowledged) {
  constexpr int kRounds = 4;
  const ORVDIR_CONTEXT both = Context(pair_->tree());
  const ORVDIR_CONTEXT reversed = Context(pair_->second().url() + " " + pair_->first().url());
  ASSERT_NO_FATAL_FAILURE(AddRegistry(both));
  const Workload workload = Workload::Generated(3000);
  const std::vector<Contents> expected = workload.ExpectedContents();
  // Every client writes to the provider whose URL sorts first.
  LdapServer &primary =
      pair_->first().url() < pair_->second().url() ? pair_->first() : pair_->second();
  LdapServer &follower = &primary == &pair_->first() ? pair_->second() : pair_->first();
  std::mt19937 random(20261225);
  size_t acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    const ORVDIR_CONTEXT context = round % 2 == 0 ? both : reversed;
    LdapServer &victim = round < 2 ? primary : follower;
    const int delay_ms = std::uniform_int_distribution<int>(1, 40)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", the " +
                 (&victim == &primary ? "primary" : "follower") + " killed after " +
                 std::to_string(delay_ms) + " ms");
    TKORV_HANDLE h = nullptr;
    ASSERT_EQ(TKORVOpen(context, object_.c_str(), &h, kMultiValue), TKORV_OK);
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      // Set first: an export may fail before Kill has seen the process go.
      killed = true;
      victim.Kill();
    });
    struct Joined {
      std::thread &thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } joined{killer};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "writes went on without a provider";
      ASSERT_LT(acknowledged, workload.ops.size());
      const int32_t result = workload.ops[acknowledged].Apply(context, object_.c_str(), &h);
      if (result != TKORV_ERR_FAILED) {
        ++acknowledged;
        continue;
      }
      ASSERT_TRUE(killed) << "an export failed with both providers up";
      break;
    }
    killer.join();
    TKORVClose(h);
    h = nullptr;
    EXPECT_NE(TKORVOpen(context, object_.c_str(), &h, kMultiValue), TKORV_OK)
        << "an open wrote with a provider down";
    if (h != nullptr) TKORVClose(h);
    h = nullptr;
    victim.Start();
    ASSERT_TRUE(victim.available());
    ASSERT_TRUE(Eventually([&] {
      if (TKORVOpen(context, object_.c_str(), &h, kMultiValue) != TKORV_OK) return false;
      return true;
    })) << "writes did not come back with the provider";
    ASSERT_EQ(Contents::Of(h), expected[acknowledged])
        << "after " << acknowledged << " acknowledged changes, the failed one was "
        << (Contents::Of(h) == expected[acknowledged + 1] ? "kept" : "half kept");
    ASSERT_EQ(TKORVClose(h), TKORV_OK);
  }

  const ORVDIR_CONTEXT first = Context(pair_->first().url());
  const ORVDIR_CONTEXT second = Context(pair_->second().url());
  auto same_bytes = [&](const char *attribute) {
    const std::vector<uint8_t> one = StreamImage(first, object_.c_str(), attribute);
    return !one.empty() && one == StreamImage(second, object_.c_str(), attribute);
  };
  ASSERT_TRUE(Eventually([&] {
    return same_bytes(TestDirectory::kDataAttribute) && same_bytes(TestDirectory::kIndexAttribute);
  })) << "the providers never agreed";
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(both, object_.c_str(), &h, kMultiValue), TKORV_OK);
  EXPECT_EQ(Contents::Of(h), expected[acknowledged]);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  for (ORVDIR_CONTEXT context : {first, second}) ExpectSoundStreams(context, object_.c_str());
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
