// One holder per registry object on an LDAP tree, across processes and
// machines: refused at once on the same machine, a holder elsewhere kept
// while it answers a contender's claim and taken over once it stops, a
// holder that lost its lock fails its writes instead of overwriting, and
// an idle holder writes nothing.
#include <gtest/gtest.h>

#include <ldap.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/ldap_layout.h"
#include "reliability/reliability_fixture.h"
#include "support/string_values.h"

namespace orv::reliability_test {
namespace {

using test_support::LdapServer;

constexpr const char *kObject = "reg";
constexpr const char *kIndexValue = "ORV%3ARegistry%20Index";
// What a holder on another machine looks like in orvHolder.
constexpr const char *kElsewhere = "ORV%3ARegistry%20Index elsewhere boot 1 1 taker";

using test_support::Read;
using test_support::Write;

// A holder on another machine, as the server sees one: its value in the
// commit entry, and, while `answering`, the answer a live holder gives a
// contender's claim (the claim removed).
class HolderElsewhere {
 public:
  HolderElsewhere(const std::string &tree, std::string commit_dn)
      : commit_dn_(std::move(commit_dn)) {
    EXPECT_EQ(LdapConnection::Open(tree, &connection_), ORVDIR_OK);
  }
  ~HolderElsewhere() { Answer(false); }

  // Puts the holder in place of whoever holds the registry now.
  bool Take() {
    return connection_->Apply({LdapConnection::Write::kModify,
                               commit_dn_,
                               {{LDAP_MOD_REPLACE, ldap_layout::kHolder, {kElsewhere}}},
                               ""}) == 0;
  }
  bool LetGo() {
    return connection_->Apply({LdapConnection::Write::kModify,
                               commit_dn_,
                               {{LDAP_MOD_DELETE, ldap_layout::kHolder, {kElsewhere}}},
                               ""}) == 0;
  }
  void Answer(bool on) {
    if (on && !thread_.joinable()) {
      stop_ = false;
      thread_ = std::thread([this] {
        while (!stop_) {
          std::vector<LdapConnection::Entry> entries;
          if (connection_->Search(commit_dn_, LDAP_SCOPE_BASE, "(objectClass=*)",
                                  {ldap_layout::kClaim}, &entries) == 0 &&
              !entries.empty() && !entries.front().First(ldap_layout::kClaim).empty()) {
            (void)connection_->Apply({LdapConnection::Write::kModify,
                                      commit_dn_,
                                      {{LDAP_MOD_DELETE, ldap_layout::kClaim, {}}},
                                      ""});
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
    } else if (!on && thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
  }

 private:
  std::unique_ptr<LdapConnection> connection_;
  const std::string commit_dn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
  // The registry's commit entry, which carries its lock.
  std::string CommitEntry() const {
    const std::string base = dir_->tree().substr(dir_->tree().rfind('/') + 1);
    return "cn=commit,orvKey=reg,cn=objects," + base;
  }
  // The commit entry's change sequence number: moves with every write.
  std::string LastChange() const {
    std::unique_ptr<LdapConnection> connection;
    std::vector<LdapConnection::Entry> entries;
    if (LdapConnection::Open(dir_->tree(), &connection) != ORVDIR_OK ||
        connection->Search(CommitEntry(), LDAP_SCOPE_BASE, "(objectClass=*)", {"entryCSN"}, &entries) != 0 ||
        entries.empty()) {
      return "";
    }
    return entries.front().First("entryCSN");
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
  HolderElsewhere other(dir_->tree(), CommitEntry());
  ASSERT_TRUE(other.Take());
  other.Answer(true);

  EXPECT_EQ(Write(h, "K", "overwritten"), TKORV_ERR_FAILED);
  int32_t result = 0;
  Read(h, "K", &result);
  EXPECT_EQ(result, TKORV_ERR_FAILED) << "the handle fails until it is closed";
  TKORVClose(h);
  EXPECT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_ERR_STREAM_REFUSED)
      << "the new holder answers, and keeps it";

  // Once the other holder let go, what is stored is what we were told is.
  other.Answer(false);
  ASSERT_TRUE(other.LetGo());
  ASSERT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_OK);
  EXPECT_EQ(Read(h, "K", &result), "mine");
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  ExpectSoundStreams(c(), kObject);
}

TEST_F(LdapHolder, AHolderElsewhereKeepsItsLockWhileItAnswersAndIsTakenOverOnceItStops) {
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_OK);
  ASSERT_EQ(Write(h, "K", "kept"), TKORV_OK);
  ASSERT_EQ(TKORVClose(h), TKORV_OK);

  HolderElsewhere other(dir_->tree(), CommitEntry());
  ASSERT_TRUE(other.Take());
  other.Answer(true);
  EXPECT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_ERR_STREAM_REFUSED);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), kObject, TestDirectory::kIndexAttribute), 1);

  // A holder that stops answering is dead: the contender that asks takes
  // the lock over by itself, and what was stored stays.
  other.Answer(false);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_OK);
  const auto waited = std::chrono::steady_clock::now() - asked;
  std::printf("[ takeover ] a silent holder was taken over after %.1f s\n",
              std::chrono::duration<double>(waited).count());
  int32_t result = 0;
  EXPECT_EQ(Read(h, "K", &result), "kept");
  EXPECT_EQ(Write(h, "K", "mine now"), TKORV_OK);
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  EXPECT_EQ(OrvDirIsStreamLocked(c(), kObject, TestDirectory::kIndexAttribute), 0)
      << "the dead holder's value went with the takeover";
}

TEST_F(LdapHolder, AnIdleHolderWritesNothing) {
  TKORV_HANDLE h = nullptr;
  ASSERT_EQ(TKORVOpen(c(), kObject, &h, 0), TKORV_OK);
  ASSERT_EQ(Write(h, "K", "v"), TKORV_OK);
  const std::string before = LastChange();
  ASSERT_FALSE(before.empty());
  // Longer than two of the holder's looks for a claim.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(LastChange(), before) << "an idle holder wrote";
  EXPECT_EQ(TKORVClose(h), TKORV_OK);
  EXPECT_NE(LastChange(), before) << "the close is a write";
}

}  // namespace
}  // namespace orv::reliability_test
