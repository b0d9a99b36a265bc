// What only the LDAP store has: tree strings, credentials and the server's
// faults at connection time, each with its own code and nothing changed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "directory_test_util.h"
#include "support/scoped_env.h"

namespace {

using namespace orv::directory_test;
using orv::test_support::LdapServer;
using orv::test_support::TemporaryFolder;

TEST(LdapBackend, RunsWhereSlapdIsInstalled) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  EXPECT_TRUE(LdapServer::Shared().available());
}

// A test program killed from outside (a timeout, kill -9) takes its server
// and the server's folder with it.
TEST(LdapBackend, AServerGoesWithTheProgramThatStartedItHoweverItEnds) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    LdapServer server(true);
    const std::string folder = server.available() ? server.folder() + "\n" : "\n";
    if (::write(report[1], folder.data(), folder.size()) < 0) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string folder;
  char c = 0;
  while (::read(report[0], &c, 1) == 1 && c != '\n') folder += c;
  ::close(report[0]);
  ASSERT_FALSE(folder.empty()) << "the child's server did not start";
  std::ifstream pid_file(folder + "/slapd.pid");
  long pid = 0;
  ASSERT_TRUE(pid_file >> pid) << "no pid file in " << folder;
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);

  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    ::usleep(50 * 1000);
    gone = !std::filesystem::exists(folder) && ::kill(static_cast<pid_t>(pid), 0) != 0;
  }
  EXPECT_TRUE(gone) << "slapd " << pid << " or its folder " << folder << " outlived the program";
  if (!gone) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

using orv::test_support::ScopedEnv;

int32_t CreateContext(const std::string &tree) {
  ORVDIR_CONTEXT context = 0;
  const int32_t result = OrvDirCreateContext(tree.c_str(), &context);
  if (result == ORVDIR_OK) OrvDirFreeContext(context);
  return result;
}

class LdapConnecting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    server_ = &LdapServer::Shared();
    host_ = server_->url().substr(0, server_->url().rfind('/'));
  }
  LdapServer *server_ = nullptr;
  std::string host_;  // ldap://127.0.0.1:PORT
};

TEST_F(LdapConnecting, TreeStringsOfNoServableForm) {
  // URLs this client does not serve and mistyped ones are refused, and
  // none of them becomes a folder of that name.
  TemporaryFolder folder;
  const std::string here = folder.path().string() + "/";
  // Each with the reason the caller is given (OrvDirLastErrorText).
  const struct {
    const char *tree;
    const char *reason;
  } kRefused[] = {
      {"ldap://", "is not an LDAP URL of a tree"},
      {"ldap://127.0.0.1:1", "is not an LDAP URL of a tree"},
      {"ldap://127.0.0.1:1/", "is not an LDAP URL of a tree"},
      {"ldap://127.0.0.1:1/dc=orv??sub", "no search parts"},
      {"ldapx://h/dc=orv", "\"ldapx:\" is no scheme this client serves"},
      {"http://h/dc=orv", "\"http:\" is no scheme this client serves"},
      {"ldap:/127.0.0.1:1/dc=orv", "is not an LDAP URL (ldap://HOST"},
      {"ldap//127.0.0.1:1/dc=orv", "mistyped LDAP URL"},
      {"LDAP:127.0.0.1:1/dc=orv", "is not an LDAP URL (ldap://HOST"},
      {"ldap;//127.0.0.1:1/dc=orv", "mistyped LDAP URL"},
      {" ldap://127.0.0.1:1/dc=orv", "begins or ends with a space"},
      {"ldap://127.0.0.1:1/dc=orv ", "begins or ends with a space"},
      {"ldap://127.0.0.1:1/dc=orv  ldap://127.0.0.1:2/dc=orv", "two spaces in a row"},
      {"ldap://127.0.0.1:1/dc=orv ldap://127.0.0.1:2/dc=other", "name one base DN"},
      {"ldap://127.0.0.1:1/cn=t, dc=orv", "a space after a comma ends the URL there"},
      {"ldap://127.0.0.1:1/dc=orv dc=other", "\"dc=other\" is not an LDAP URL"},
  };
  for (const auto &refused : kRefused) {
    EXPECT_EQ(CreateContext(refused.tree), ORVDIR_ERR_BAD_TREE) << refused.tree;
    EXPECT_NE(std::string(OrvDirLastErrorText()).find(refused.reason), std::string::npos)
        << refused.tree << ": " << OrvDirLastErrorText();
  }
  char before[4096] = {};
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(folder.path().c_str()), 0);
  for (const std::string relative : {"ldap//127.0.0.1:1", " tree", "ldapx:"}) {
    EXPECT_NE(CreateContext(relative), ORVDIR_OK) << relative;
    struct stat info;
    EXPECT_NE(::stat((here + relative).c_str(), &info), 0) << relative << " became a folder";
  }
  ASSERT_EQ(::chdir(before), 0);
  // The scheme in any case names the same server; ldapi:/// is the
  // server's default socket (none here: unreachable, not refused).
  EXPECT_EQ(CreateContext("LDAP://127.0.0.1:1/dc=orv"), ORVDIR_ERR_UNREACHABLE);
  EXPECT_EQ(CreateContext("Ldap://127.0.0.1:1/dc=orv " + server_->url()), ORVDIR_OK);
  EXPECT_NE(CreateContext("ldapi:///dc=orv"), ORVDIR_ERR_BAD_TREE);
}

TEST_F(LdapConnecting, EachFailureAtConnectionTimeHasItsCode) {
  TemporaryFolder folder;
  const std::string wrong = (folder.path() / "wrong").string();
  {
    std::ofstream out(wrong);
    out << "not-the-password\n";
  }
  ::chmod(wrong.c_str(), 0600);
  const std::string open_file = (folder.path() / "open").string();
  {
    std::ofstream out(open_file);
    out << "whatever\n";
  }
  ::chmod(open_file.c_str(), 0644);

  // A port nobody listens on: the server's own, once it is given up.
  EXPECT_EQ(CreateContext("ldap://127.0.0.1:1/dc=orv"), ORVDIR_ERR_UNREACHABLE);
  EXPECT_EQ(CreateContext(host_ + "/dc=nothere"), ORVDIR_ERR_NO_SUCH_BASE);
  EXPECT_EQ(CreateContext(host_ + "/cn=missing,dc=orv"), ORVDIR_ERR_NO_SUCH_BASE);
  {
    ScopedEnv password("ORVDIR_LDAP_PASSWORD_FILE", wrong.c_str());
    EXPECT_EQ(CreateContext(server_->url()), ORVDIR_ERR_BIND_REFUSED);
  }
  {
    ScopedEnv password("ORVDIR_LDAP_PASSWORD_FILE", open_file.c_str());
    EXPECT_EQ(CreateContext(server_->url()), ORVDIR_ERR_NO_CREDENTIALS);
  }
  {
    ScopedEnv password("ORVDIR_LDAP_PASSWORD_FILE", (folder.path() / "none").c_str());
    EXPECT_EQ(CreateContext(server_->url()), ORVDIR_ERR_NO_CREDENTIALS);
  }
  {
    ScopedEnv dn("ORVDIR_LDAP_BIND_DN", nullptr);
    EXPECT_EQ(CreateContext(server_->url()), ORVDIR_ERR_NO_CREDENTIALS);
    // On the socket, without a bind DN, the server knows us by our uid.
    EXPECT_EQ(CreateContext(server_->socket_url()), ORVDIR_OK);
  }
  // The first server that answers serves.
  EXPECT_EQ(CreateContext("ldap://127.0.0.1:1/dc=orv " + server_->url()), ORVDIR_OK);
  EXPECT_EQ(CreateContext(server_->url()), ORVDIR_OK);
}

TEST_F(LdapConnecting, AFailedConnectionCreatesNothing) {
  const std::string tree = server_->NewBase();
  const std::string base = tree.substr(tree.rfind('/') + 1);
  {
    ScopedEnv dn("ORVDIR_LDAP_BIND_DN", nullptr);
    EXPECT_EQ(CreateContext(tree), ORVDIR_ERR_NO_CREDENTIALS);
  }
  // The containers below the base are made by the first OrvDirCreateContext that binds.
  const std::string command = "ldapsearch -x -H " + host_ + " -D " + LdapServer::kRootDn +
                              " -y " + server_->password_file() + " -b '" + base +
                              "' -s one -LLL 1.1 | grep -c '^dn:'";
  FILE *pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char count[16] = {};
  (void)!::fgets(count, sizeof count, pipe);
  ::pclose(pipe);
  EXPECT_EQ(std::string(count), "0\n");
  EXPECT_EQ(CreateContext(tree), ORVDIR_OK);
}

}  // namespace
