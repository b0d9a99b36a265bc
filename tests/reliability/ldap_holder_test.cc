// One holder per registry object on an LDAP tree, across processes and
// machines: refused at once, taken over when the holder is found dead, and
// a holder that lost its lock fails its writes instead of overwriting.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "reliability/reliability_fixture.h"

namespace orv::reliability_test {
namespace {

using test_support::LdapServer;

constexpr const char *kObject = "reg";
// The stale time of a heartbeat (LdapSession::kStaleAfter), and a margin.
constexpr auto kStale = std::chrono::milliseconds(10500);

int32_t Write(TKORV_HANDLE h, const char *key, const std::string &data) {
  uint16_t length = static_cast<uint16_t>(data.size());
  return TKORVWriteValue(h, key, "V", data.data(), 208, &length);
}

std::string Read(TKORV_HANDLE h, const char *key, int32_t *result) {
  char buffer[64] = {};
  uint8_t type = 0;
  uint16_t length = sizeof buffer;
  *result = TKORVGetValue(h, key, "V", buffer, &type, &length);
  return *result == TKORV_OK ? std::string(buffer, length) : std::string();
}

class LdapHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestDirectory::Available(TestDirectory::Backend::kLdap)) {
      GTEST_SKIP() << LdapServer::kSkipMessage;
    }
    dir_ = std::make_unique<TestDirectory>(TestDirectory::Backend::kLdap);
    ASSERT_EQ(dir_->AddObject(kObject), ORVDIR_OK);
  }
  ORVDIR_CONTEXT c() const { return dir_->context(); }
  // The entry of the object's Index stream, which carries the registry's lock.
  std::string IndexEntry() const {
    const std::string base = dir_->tree().substr(dir_->tree().rfind('/') + 1);
    return "orvKey=ORV%3ARegistry%20Index,orvKey=reg,cn=objects," + base;
  }
  // Another machine's process takes the lock, as if it had judged us dead.
  bool TakenElsewhere(const std::string &heartbeat) const {
    return LdapServer::Shared().Modify("dn: " + IndexEntry() +
                                       "\nchangetype: modify\nreplace: orvLockHolder\n"
                                       "orvLockHolder: elsewhere boot 1 1 taker\n-\n"
                                       "replace: orvHeartbeat\norvHeartbeat: " +
                                       heartbeat + "\n");
  }

  std::unique_ptr<TestDirectory> dir_;
};

TEST_F(LdapHolder, ASecondProcessIsRefusedUntilTheHolderIsKilled) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A connection of its own: the parent's socket is not the child's to use.
    ORVDIR_CONTEXT context = 0;
    if (OrvDirCreateContext(dir_->tree().c_str(), &context) != ORVDIR_OK) _exit(1);
    TKORV_HANDLE h = nullptr;
    if (TKORVOpen(context, kObject, &h, 0) != TKORV_OK) _exit(2);
    if (Write(h, "HELD", "by the child") != TKORV_OK) _exit(3);
    const char done = 1;
    if (write(ready[1], &done, 1) != 1) _exit(4);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child did not open the registry";
  close(ready[0]);

  EXPECT_EQ(OrvDirIsStreamLocked(c(), kObject, TestDirectory::kIndexAttribute), 1);
  TKORV_HANDLE h = nullptr;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_ERR_STREAM_REFUSED);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1))
      << "a refusal waits for nothing";
  EXPECT_EQ(TKORVZero(c(), kObject), ORVDIR_ERR_REFUSED);

  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), kObject, TestDirectory::kIndexAttribute), 0);
  ASSERT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_OK);
  int32_t result = 0;
  EXPECT_EQ(Read(h, "HELD", &result), "by the child");
  EXPECT_EQ(result, TKORV_OK);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), kObject, TestDirectory::kIndexAttribute), 0);
  ExpectSoundStreams(c(), kObject);
}

TEST_F(LdapHolder, AHolderThatLostItsLockFailsItsWrites) {
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_OK);
  ASSERT_EQ(Write(h, "K", "mine"), TKORV_OK);
  ASSERT_TRUE(TakenElsewhere("1"));

  EXPECT_EQ(Write(h, "K", "overwritten"), TKORV_ERR_FAILED);
  int32_t result = 0;
  Read(h, "K", &result);
  EXPECT_EQ(result, TKORV_ERR_FAILED) << "the handle fails until it is closed";
  TKORVClose(h);
  EXPECT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_ERR_STREAM_REFUSED) << "the new holder keeps it";

  // Once the other holder let go, what is stored is what we were told is.
  ASSERT_TRUE(LdapServer::Shared().Modify("dn: " + IndexEntry() +
                                          "\nchangetype: modify\ndelete: orvLockHolder\n"));
  ASSERT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_OK);
  EXPECT_EQ(Read(h, "K", &result), "mine");
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  ExpectSoundStreams(c(), kObject);
}

TEST_F(LdapHolder, AHolderElsewhereIsTakenOverOnlyAfterItsHeartbeatStopped) {
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_OK);
  ASSERT_EQ(Write(h, "K", "kept"), TKORV_OK);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);

  ASSERT_TRUE(TakenElsewhere("7"));
  EXPECT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_ERR_STREAM_REFUSED);
  std::this_thread::sleep_for(kStale);
  // The holder beat meanwhile: it lives, whatever time has passed.
  ASSERT_TRUE(TakenElsewhere("8"));
  EXPECT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_ERR_STREAM_REFUSED);
  std::this_thread::sleep_for(kStale);
  ASSERT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_OK);
  int32_t result = 0;
  EXPECT_EQ(Read(h, "K", &result), "kept");
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
}

}  // namespace
}  // namespace orv::reliability_test
