// Why an LDAP tree cannot be used, in the client's own words
// (OrvDirLastErrorText): credentials that cannot be used, each with its own
// reason and none sent; a bound that is not a number of seconds; a server
// without this directory's schema; a server that stalls, which costs one
// bound and is not asked again at once; and a server that closes its end
// while the client writes, which never raises SIGPIPE in the caller.
#include <gtest/gtest.h>
#include <ldap.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/password_file.h"
#include "orvdir.h"
#include "support/bare_ldap_server.h"
#include "support/ldap_server.h"
#include "support/scoped_env.h"
#include "support/temporary_folder.h"

namespace orv {
namespace {

using test_support::BareLdapServer;
using test_support::LdapServer;
using test_support::TemporaryFolder;

using orv::test_support::ScopedEnv;

// Opens LDAP trees with the environment arranged to fail in one chosen way, then checks the
// returned code together with the text of OrvDirLastErrorText. CreateContext captures that pair in
// an Opened; tests that need a live connection use LdapConnection::Open instead. Credentials and
// the time bound reach the client through environment variables, so a ScopedEnv has to be alive
// while the tree is opened. The LdapCredentials tests share one server, while StalledServer starts
// its own because it stops the process.
struct Opened {
  int32_t code;
  std::string reason;
};

// The reason is copied before the context is freed, so the free cannot alter what the test sees.
// After ORVDIR_OK it may still be the text of an earlier failure, because a success does not clear
// it.
Opened CreateContext(const std::string &tree) {
  ORVDIR_CONTEXT context = 0;
  const int32_t code = OrvDirCreateContext(tree.c_str(), &context);
  Opened opened{code, OrvDirLastErrorText()};
  if (code == ORVDIR_OK) OrvDirFreeContext(context);
  return opened;
}

std::string WriteFile(const std::string &path, const std::string &bytes, mode_t mode) {
  // The stream is a temporary that is closed at the end of this statement, so the bytes are in the
  // file before its mode changes. The mode is set by chmod because the umask would filter the mode
  // of a newly created file.
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
  return path;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class LdapCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    server_ = &LdapServer::Shared();
    ASSERT_TRUE(server_->available());
  }
  LdapServer *server_ = nullptr;
  TemporaryFolder folder_;
};

TEST_F(LdapCredentials, EachUnusableCredentialHasItsOwnReasonAndNoneIsSent) {
  const std::string dir = folder_.path().string();
  const std::string password = ReadFile(server_->password_file());
  // An empty password would make the leak check below fail in every case, since find of an empty
  // string returns 0 and not npos.
  ASSERT_FALSE(password.empty());
  const std::string fifo = dir + "/fifo";
  // Nothing writes to this pipe. A plain blocking open for reading would wait forever, so the case
  // also covers that the client reaches its answer without one.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char *name;
    const char *bind_dn;        // nullptr: unset
    std::string password_file;  // "": unset
    std::string reason;         // a part of OrvDirLastErrorText
  };
  const char *admin = LdapServer::kRootDn;
  // The files are written while this table is built, so they exist with their modes before the
  // first case runs. The huge file has 10,485,760 bytes against a limit of 4096.
  const std::vector<Case> cases = {
      {"a file that is not there", admin, dir + "/none", "does not exist"},
      {"a file others may read", admin, WriteFile(dir + "/open", password, 0644),
       "may be read by others than its owner (mode 0644)"},
      {"a file its group may read", admin, WriteFile(dir + "/group", password, 0640),
       "(mode 0640): chmod 600"},
      {"an empty file", admin, WriteFile(dir + "/empty", "", 0600), "is empty"},
      {"a line break and nothing else", admin, WriteFile(dir + "/newline", "\r\n", 0600),
       "is empty"},
      {"a directory", admin, dir, "is a directory"},
      {"a pipe", admin, fifo, "is not a regular file"},
      {"a NUL byte in the password", admin,
       WriteFile(dir + "/nul", password + std::string(1, '\0') + "x", 0600), "NUL byte"},
      {"ten megabytes", admin, WriteFile(dir + "/huge", std::string(10 << 20, 'p'), 0600),
       "holds more than 4096 bytes"},
      {"a bind DN without a password file", admin, "",
       "ORVDIR_LDAP_BIND_DN is set (cn=admin,dc=orv) but ORVDIR_LDAP_PASSWORD_FILE is not"},
      {"a password file without a bind DN", nullptr, server_->password_file(),
       "ORVDIR_LDAP_PASSWORD_FILE is set but ORVDIR_LDAP_BIND_DN is not"},
      {"neither", nullptr, "", "SASL EXTERNAL, which needs neither, works on ldapi:// only"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv dn("ORVDIR_LDAP_BIND_DN", c.bind_dn);
    ScopedEnv file("ORVDIR_LDAP_PASSWORD_FILE",
                   c.password_file.empty() ? nullptr : c.password_file.c_str());
    // The counter covers the whole process and earlier tests may have bound already, so the check
    // is on the difference and not on zero.
    const uint64_t binds = LdapConnection::ProcessCounts().binds;
    const Opened opened = CreateContext(server_->url());
    EXPECT_EQ(opened.code, ORVDIR_ERR_NO_CREDENTIALS);
    EXPECT_NE(opened.reason.find(c.reason), std::string::npos) << opened.reason;
    EXPECT_EQ(opened.reason.find(password), std::string::npos) << "the password is in the reason";
    // The three cases that lack a variable fail on the pairing of the two, not on the file, so
    // they have no text of ReadPasswordFile to compare with.
    if (c.bind_dn != nullptr && !c.password_file.empty()) {
      // The reason is the password file's own, word for word.
      std::string read, problem;
      EXPECT_FALSE(ReadPasswordFile(c.password_file, &read, &problem));
      EXPECT_EQ(opened.reason, problem);
    }
    EXPECT_EQ(LdapConnection::ProcessCounts().binds, binds) << "a bind was sent";
  }
  // The same file, mode 600, is the password.
  ScopedEnv file("ORVDIR_LDAP_PASSWORD_FILE",
                 WriteFile(dir + "/good", password + "\n", 0600).c_str());
  // The dn override ended with the loop, so the bind DN is again the one from the environment.
  // Success here shows that the server was usable all along.
  EXPECT_EQ(CreateContext(server_->url()).code, ORVDIR_OK);
}

TEST_F(LdapCredentials, ARefusedBindNamesTheDnButNotThePassword) {
  const std::string wrong = "not-the-password-of-the-admin";
  ScopedEnv file("ORVDIR_LDAP_PASSWORD_FILE",
                 WriteFile(folder_.path().string() + "/wrong", wrong + "\n", 0600).c_str());
  const Opened opened = CreateContext(server_->url());
  EXPECT_EQ(opened.code, ORVDIR_ERR_BIND_REFUSED);
  EXPECT_NE(opened.reason.find("refused the simple bind as cn=admin,dc=orv"), std::string::npos)
      << opened.reason;
  EXPECT_NE(opened.reason.find("Invalid credentials"), std::string::npos) << opened.reason;
  EXPECT_EQ(opened.reason.find(wrong), std::string::npos) << opened.reason;
}

TEST_F(LdapCredentials, AFailureWithoutAReasonClearsTheReasonOfAnEarlierOne) {
  {
    ScopedEnv file("ORVDIR_LDAP_PASSWORD_FILE", (folder_.path() / "none").c_str());
    // The override ends with this block, so the next open succeeds. Without a reason at this
    // point, the later checks would have nothing to keep or clear.
    ASSERT_NE(CreateContext(server_->url()).reason, "");
  }
  // A success leaves it; a failure that has nothing to add takes it away.
  EXPECT_EQ(CreateContext(server_->url()).code, ORVDIR_OK);
  EXPECT_NE(std::string(OrvDirLastErrorText()), "");
  EXPECT_EQ(OrvDirFreeContext(0), ORVDIR_ERR_BAD_CONTEXT);
  EXPECT_EQ(std::string(OrvDirLastErrorText()), "");
}

TEST(LdapTimeout, TheBoundIsAWholeNumberOfSecondsInItsRange) {
  struct Case {
    const char *value;  // nullptr: unset
    int32_t code;
    int seconds;
  };
  // The limits are tested from both sides: 1 and 300 pass, 0 and 301 do not. strtol would read "
  // 5", "5s" and "2.5" as numbers by skipping the space or stopping early, so the whole text has
  // to be checked.
  const std::vector<Case> cases = {
      {nullptr, ORVDIR_OK, LdapConnection::kOperationTimeoutSeconds},
      {"", ORVDIR_OK, LdapConnection::kOperationTimeoutSeconds},
      {"1", ORVDIR_OK, 1},
      {"12", ORVDIR_OK, 12},
      {"300", ORVDIR_OK, 300},
      {"0", ORVDIR_ERR_BAD_ARGUMENT, 0},
      {"301", ORVDIR_ERR_BAD_ARGUMENT, 0},
      {"99999999999", ORVDIR_ERR_BAD_ARGUMENT, 0},
      {"-1", ORVDIR_ERR_BAD_ARGUMENT, 0},
      {"2.5", ORVDIR_ERR_BAD_ARGUMENT, 0},
      {"5s", ORVDIR_ERR_BAD_ARGUMENT, 0},
      {" 5", ORVDIR_ERR_BAD_ARGUMENT, 0},
      {"five", ORVDIR_ERR_BAD_ARGUMENT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    ScopedEnv timeout("ORVDIR_LDAP_TIMEOUT", c.value);
    // Starts outside the valid range, so a success that left it unset would show.
    int seconds = -1;
    EXPECT_EQ(LdapConnection::TimeoutFromEnvironment(&seconds), c.code);
    if (c.code == ORVDIR_OK) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
  // A tree is refused with it, before any server is asked, and says why.
  ScopedEnv timeout("ORVDIR_LDAP_TIMEOUT", "5s");
  // An open of this address ends in ORVDIR_ERR_UNREACHABLE when the bound is valid, so
  // ORVDIR_ERR_BAD_ARGUMENT shows that the bound was read first.
  const Opened opened = CreateContext("ldap://127.0.0.1:1/dc=orv");
  EXPECT_EQ(opened.code, ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_NE(opened.reason.find("ORVDIR_LDAP_TIMEOUT is \"5s\""), std::string::npos)
      << opened.reason;
  EXPECT_NE(opened.reason.find("from 1 to 300"), std::string::npos) << opened.reason;
}

TEST(LdapSchema, AServerWithoutTheSchemaIsSaidToLackItAndHowToLoadIt) {
  BareLdapServer server;
  if (!server.available()) GTEST_SKIP() << LdapServer::kSkipMessage;
  // The bare server has its own root DN and password file; with them the open gets past the bind
  // and fails on the schema.
  ScopedEnv dn("ORVDIR_LDAP_BIND_DN", BareLdapServer::kRootDn);
  ScopedEnv file("ORVDIR_LDAP_PASSWORD_FILE", server.password_file().c_str());
  const Opened opened = CreateContext(server.tree());
  EXPECT_EQ(opened.code, ORVDIR_ERR_IO);
  for (const char *part : {"objectClass", "schema lacks the object classes and attributes",
                           "orvreg ldap-schema"}) {
    EXPECT_NE(opened.reason.find(part), std::string::npos) << part << " in: " << opened.reason;
  }
}

// A server of its own, stopped (SIGSTOP) and started again by its pid, and
// the environment as it was before it came.
class StalledServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    server_ = std::make_unique<LdapServer>(true);
    ASSERT_TRUE(server_->available());
    std::ifstream(server_->folder() + "/slapd.pid") >> pid_;
    // pid_ stays 0 if the file could not be read, and kill with pid 0 signals the caller's whole
    // process group, so the test must stop here.
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when nothing is paused and server_ may
    // be null. The server is continued before it is destroyed because a stopped process leaves a
    // signal such as SIGTERM pending until then.
    Resume();
    server_.reset();
  }
  void Pause() {
    ASSERT_TRUE(LdapServer::PauseProcess(pid_));
    paused_ = true;
  }
  void Resume() {
    // Does nothing when not paused, so a test can resume the server itself and TearDown can call
    // this again.
    if (paused_) ::kill(pid_, SIGCONT);
    paused_ = false;
  }

  // Sets the variable to the value it already has, or leaves it unset, so that the destructor puts
  // that value back whatever happened to it meanwhile. These members are built before SetUp starts
  // the server and are destroyed after server_.
  ScopedEnv bind_dn_{"ORVDIR_LDAP_BIND_DN", ::getenv("ORVDIR_LDAP_BIND_DN")};
  ScopedEnv password_file_{"ORVDIR_LDAP_PASSWORD_FILE", ::getenv("ORVDIR_LDAP_PASSWORD_FILE")};
  ScopedEnv timeout_{"ORVDIR_LDAP_TIMEOUT", "1"};
  std::unique_ptr<LdapServer> server_;
  pid_t pid_ = 0;
  bool paused_ = false;
};

TEST_F(StalledServer, OneBoundIsSpentAndTheServerIsNotAskedAgainForAsLong) {
  std::unique_ptr<LdapConnection> connection;
  ASSERT_EQ(LdapConnection::Open(server_->url(), &connection), ORVDIR_OK);
  ASSERT_EQ(connection->operation_timeout(), 1);
  std::vector<LdapConnection::Entry> entries;
  const std::string base = connection->base();
  Pause();
  ASSERT_EQ(connection->Search(base, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, &entries),
            LDAP_TIMEOUT);
  const std::string reason = OrvDirLastErrorText();
  EXPECT_NE(reason.find("did not answer the search of " + base + " within 1 s"), std::string::npos)
      << reason;
  // Every call while the server is held for stalled fails at once, with
  // the same reason, and without a bind: no reconnect waits out a bound.
  const uint64_t binds = LdapConnection::ProcessCounts().binds;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(connection->Search(base, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, &entries),
              LDAP_TIMEOUT);
    EXPECT_EQ(connection->Apply({LdapConnection::Write::kDelete, "cn=none," + base, {}, ""}),
              LDAP_TIMEOUT);
    EXPECT_EQ(connection->Connected(), -1);
    EXPECT_EQ(std::string(OrvDirLastErrorText()), reason);
  }
  std::unique_ptr<LdapConnection> another;
  // The hold belongs to the server and not to the connection that met the stall: a new connection
  // to the same URL is refused too, without a bind.
  EXPECT_EQ(LdapConnection::Open(server_->url(), &another), ORVDIR_ERR_UNREACHABLE);
  EXPECT_EQ(LdapConnection::ProcessCounts().binds, binds);
  // Once the bound has passed, the server is asked again.
  Resume();
  // The bound is 1 s, so 1100 ms leaves a margin of 100 ms. The server is resumed first, since a
  // search sent to a stopped one would time out again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(connection->Search(base, LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"}, &entries),
            LDAP_SUCCESS);
  EXPECT_EQ(entries.size(), 1u);
}

// Counts the SIGPIPEs that reach the process.
volatile sig_atomic_t g_pipe_signals = 0;
void CountPipeSignal(int) { g_pipe_signals = g_pipe_signals + 1; }

TEST_F(LdapCredentials, AServerThatClosesItsEndWhileTheClientWritesRaisesNoSigpipe) {
  std::unique_ptr<LdapConnection> connection;
  ASSERT_EQ(LdapConnection::Open(server_->url(), &connection), ORVDIR_OK);
  struct sigaction counting {}, before{};
  // A counting handler makes a stray signal visible. With the default action it would end the test
  // program, and with SIG_IGN it would go unnoticed.
  counting.sa_handler = CountPipeSignal;
  sigemptyset(&counting.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &counting, &before), 0);
  sigset_t mask_before, mask_after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
  g_pipe_signals = 0;
  // Far more than slapd takes in one request (4 MiB once bound): it
  // closes the connection while the client is still writing.
  const std::string value(16 << 20, 'x');
  const int code = connection->Apply({LdapConnection::Write::kAdd,
                                      "cn=huge," + connection->base(),
                                      {{LDAP_MOD_ADD, "objectClass", {"orvContainer"}},
                                       {LDAP_MOD_ADD, "description", {value}}},
                                      ""});
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  // A SIGPIPE that was blocked during the write and left pending would not be counted, but would
  // strike once the caller unblocked it; hence this separate check.
  const bool still_pending = sigismember(&pending, SIGPIPE) == 1;
  struct sigaction now {};
  ::sigaction(SIGPIPE, &before, &now);
  EXPECT_TRUE(LdapConnection::IsConnectionLoss(code)) << code;
  EXPECT_EQ(g_pipe_signals, 0);
  EXPECT_FALSE(still_pending);
  EXPECT_EQ(now.sa_handler, &CountPipeSignal) << "the caller's disposition was changed";
  EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
  // The connection comes back for the next operation.
  std::vector<LdapConnection::Entry> entries;
  // The same connection object is used without another Open, so the reconnect has to happen inside
  // Search.
  EXPECT_EQ(connection->Search(connection->base(), LDAP_SCOPE_BASE, "(objectClass=*)", {"1.1"},
                               &entries),
            LDAP_SUCCESS);
}

}  // namespace
}  // namespace orv
