// What orvreg says when an LDAP tree fails it: the directory's reason after
// the code's own words; a server that stalls fails `set` and `keys` within
// about the bound, and an export on an open registry too; an import the
// server's death cuts short says so and how many records it had stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tool_error.h"
#include "orvreg_runner.h"
#include "support/bare_ldap_server.h"
#include "support/ldap_server.h"
#include "tkorv.h"

namespace orvreg_test {
namespace {

using orv::test_support::BareLdapServer;
using orv::test_support::LdapServer;
using Clock = std::chrono::steady_clock;

// Sets environment variables for one scope (the programs run inherit them)
// and puts the old values back.
class Environment {
 public:
  Environment &Set(const char *name, const char *value) {
    const char *old = ::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
    return *this;
  }
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) ::setenv(it->name.c_str(), it->value.c_str(), 1); else ::unsetenv(it->name.c_str());
    }
  }

 private:
  struct Saved {
    std::string name;
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(LdapMessagesTest, TheReasonFollowsTheCodesOwnWords) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  LdapServer &server = LdapServer::Shared();
  ASSERT_TRUE(server.available());
  OrvregRunner runner("ldap-reasons");
  const std::string open_file = runner.WriteFile("open-password", "whatever\n");
  ::chmod(open_file.c_str(), 0644);
  struct Case {
    const char *name;
    const char *variable;
    std::string value;
    std::string words;   // the code's own
    std::string reason;  // what follows them
  };
  const std::vector<Case> cases = {
      {"a password file others may read", "ORVDIR_LDAP_PASSWORD_FILE", open_file,
       "ORVDIR_ERR_NO_CREDENTIALS (-694): no usable credentials for the server: ",
       "the password file " + open_file + " (ORVDIR_LDAP_PASSWORD_FILE) may be read by others"},
      {"no password file", "ORVDIR_LDAP_PASSWORD_FILE", "",
       "ORVDIR_ERR_NO_CREDENTIALS (-694): no usable credentials for the server: ",
       "ORVDIR_LDAP_BIND_DN is set (cn=admin,dc=orv) but ORVDIR_LDAP_PASSWORD_FILE is not"},
      {"a bound that is no number", "ORVDIR_LDAP_TIMEOUT", "soon",
       "ORVDIR_ERR_BAD_ARGUMENT (-642): null pointer or value out of range: ",
       "ORVDIR_LDAP_TIMEOUT is \"soon\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment;
    environment.Set(c.variable, c.value.empty() ? nullptr : c.value.c_str());
    const RunResult result = runner.RunWithEnvTree(server.url(), {"object", "list"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.words + c.reason), std::string::npos) << result.err;
  }
}

TEST(LdapMessagesTest, AServerWithoutTheSchemaIsSaidToLackIt) {
  BareLdapServer server;
  if (!server.available()) GTEST_SKIP() << LdapServer::kSkipMessage;
  Environment environment;
  environment.Set("ORVDIR_LDAP_BIND_DN", BareLdapServer::kRootDn)
      .Set("ORVDIR_LDAP_PASSWORD_FILE", server.password_file().c_str());
  OrvregRunner runner("ldap-no-schema");
  const RunResult result = runner.RunWithEnvTree(server.tree(), {"init"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("ORVDIR_ERR_IO (-151): the file system or the directory server "
                            "failed: " + server.tree().substr(0, server.tree().rfind('/')) +
                            " refused the add of "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("load the schema that `orvreg ldap-schema` prints"), std::string::npos)
      << result.err;
}

// The registry's own verdicts (no such key, a value too long) never carry
// the reason of an earlier failure of the directory.
TEST(LdapMessagesTest, AReasonGoesOnlyWithACodeTheDirectoryMayExplain) {
  Environment environment;
  environment.Set("ORVDIR_LDAP_BIND_DN", "cn=someone,dc=orv").Set("ORVDIR_LDAP_PASSWORD_FILE", nullptr);
  ORVDIR_CONTEXT context = 0;
  ASSERT_EQ(OrvDirCreateContext("ldap://127.0.0.1:1/dc=orv", &context), ORVDIR_ERR_NO_CREDENTIALS);
  const std::string reason = OrvDirLastErrorText();
  ASSERT_FALSE(reason.empty());
  struct Case {
    int32_t code;
    bool explained;
  };
  for (const Case c : {Case{TKORV_ERR_KEY_NOT_FOUND, false}, Case{TKORV_ERR_VALUE_TOO_LONG, false},
                       Case{TKORV_ERR_VALUE_NOT_FOUND, false}, Case{TKORV_ERR_FAILED, true},
                       Case{TKORV_ERR_STREAM_REFUSED, true}, Case{ORVDIR_ERR_UNREACHABLE, true}}) {
    const std::string message = orvreg::ToolError::FromCode("what", c.code).what();
    EXPECT_EQ(message.find(reason) != std::string::npos, c.explained) << message;
  }
}

// A server of its own, stopped (SIGSTOP) by its pid and started again
// (SIGCONT) in the teardown, before it is stopped for good; the bound is 2 s.
class StalledServerTest : public ::testing::Test {
 protected:
  static constexpr int kBound = 2;

  void SetUp() override {
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    environment_.Set("ORVDIR_LDAP_BIND_DN", ::getenv("ORVDIR_LDAP_BIND_DN"))
        .Set("ORVDIR_LDAP_PASSWORD_FILE", ::getenv("ORVDIR_LDAP_PASSWORD_FILE"))
        .Set("ORVDIR_LDAP_TIMEOUT", std::to_string(kBound).c_str());
    server_ = std::make_unique<LdapServer>(true);
    ASSERT_TRUE(server_->available());
    tree_ = server_->NewTree();
    runner_ = std::make_unique<OrvregRunner>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    Ok({"class", "create", "Reg", "--registry"});
    Ok({"object", "create", "PC", "--class", "Reg"});
    Ok({"-o", "PC", "set", "Soft", "Before", "--string", "x"});
  }
  void TearDown() override {
    Resume();
    server_.reset();
  }

  long Pid() const {
    long pid = 0;
    std::ifstream(server_->folder() + "/slapd.pid") >> pid;
    return pid;
  }
  void Pause() {
    pid_ = Pid();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(LdapServer::PauseProcess(pid_));
  }
  void Resume() {
    if (pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGCONT);
    pid_ = 0;
  }
  RunResult Run(const std::vector<std::string> &args) const {
    return runner_->RunWithEnvTree(tree_, args);
  }
  void Ok(const std::vector<std::string> &args) const {
    const RunResult result = Run(args);
    ASSERT_EQ(result.status, 0) << args.front() << ": " << result.err;
  }
  // The registry's generation on the server, by the root DN: -1 when it
  // cannot be read.
  long Generation(const std::string &object) const {
    const std::string base = tree_.substr(tree_.rfind('/') + 1);
    const std::string host = tree_.substr(0, tree_.rfind('/'));
    const std::string command = "ldapsearch -x -o nettimeout=2 -H " + host + " -D " +
                                LdapServer::kRootDn + " -y " + server_->password_file() +
                                " -b cn=commit,orvKey=" + object + ",cn=objects," + base +
                                " -s base -LLL orvGeneration 2>/dev/null";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    long generation = -1;
    char line[256];
    while (::fgets(line, sizeof line, pipe) != nullptr) {
      if (std::sscanf(line, "orvGeneration: %ld", &generation) == 1) break;
    }
    ::pclose(pipe);
    return generation;
  }

  Environment environment_;
  std::unique_ptr<LdapServer> server_;
  std::string tree_;
  std::unique_ptr<OrvregRunner> runner_;
  long pid_ = 0;
};

// Not a measure of speed: the bound itself. A stalled server costs each
// attempt to reach it one bound, so a command that gave up only after
// every reconnect it tried would take several (seven or more before);
// the margin over one bound allows for a loaded machine.
TEST_F(StalledServerTest, SetAndKeysFailWithinAboutTheBoundAndSayWhy) {
  Pause();
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-o", "PC", "set", "Soft", "After", "--string", "y"},
        std::vector<std::string>{"-o", "PC", "keys"}}) {
    SCOPED_TRACE(args[2]);
    const Clock::time_point start = Clock::now();
    const RunResult result = Run(args);
    const double took = SecondsSince(start);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("ORVDIR_ERR_UNREACHABLE (-690): no server of the tree answers: "),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("did not answer the bind within 2 s"), std::string::npos)
        << result.err;
    EXPECT_LT(took, 3.0 * kBound + 2) << result.err;
  }
  Resume();
  Ok({"-o", "PC", "set", "Soft", "After", "--string", "y"});
}

TEST_F(StalledServerTest, AnExportOnAnOpenRegistryFailsWithinAboutTheBound) {
  ORVDIR_CONTEXT context = 0;
  ASSERT_EQ(OrvDirCreateContext(tree_.c_str(), &context), ORVDIR_OK);
  TKORV_HANDLE registry = nullptr;
  ASSERT_EQ(TKORVOpen(context, "PC", &registry, 0), TKORV_OK);
  Pause();
  const Clock::time_point start = Clock::now();
  uint16_t length = 1;
  EXPECT_EQ(TKORVWriteValue(registry, "Soft", "After", "y", 208, &length), TKORV_ERR_FAILED);
  const std::string reason = OrvDirLastErrorText();
  EXPECT_NE(reason.find("did not answer"), std::string::npos) << reason;
  EXPECT_NE(reason.find("within 2 s"), std::string::npos) << reason;
  (void)TKORVClose(registry);
  (void)OrvDirFreeContext(context);
  EXPECT_LT(SecondsSince(start), 3.0 * kBound + 2) << "the export and the close";
}

// Records of single values, ten to a key, in the export's text.
std::string ExportText(int keys) {
  std::string text = "orvreg export 1\n\n";
  for (int k = 0; k < keys; ++k) {
    text += "[\"KEY" + std::to_string(10000 + k) + "\"]\n";
    for (int v = 0; v < 10; ++v) {
      text += "\"V" + std::to_string(v) + "\" type=208 seq=0 data=" + std::string(40, 'a' + v % 6) + "\n";
    }
    text += "\n";
  }
  return text;
}

// How many value records an export of the registry holds.
size_t CountRecords(const std::string &exported) {
  size_t count = 0;
  for (size_t at = exported.find(" type="); at != std::string::npos;
       at = exported.find(" type=", at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(StalledServerTest, AnImportTheServersDeathCutsShortSaysHowManyRecordsItStored) {
  Ok({"object", "create", "IMP", "--class", "Reg"});
  const std::string file = runner_->WriteFile("import.txt", ExportText(2000));
  OrvregRunner importer("import-cut-short");
  RunResult result;
  std::thread import([&] { result = importer.RunWithEnvTree(tree_, {"-o", "IMP", "import", file}); });
  // Killed once the import has stored a few hundred records.
  bool started = false;
  for (int i = 0; i < 600 && !started; ++i) {
    started = Generation("IMP") > 300;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server_->Kill();
  import.join();
  ASSERT_TRUE(started) << "the import did not get going: " << result.err;
  EXPECT_EQ(result.status, 1);
  const std::string said = "; the import stopped there, with ";
  const size_t at = result.err.find(said);
  ASSERT_NE(at, std::string::npos) << result.err;
  size_t stored = 0, total = 0;
  ASSERT_EQ(std::sscanf(result.err.c_str() + at + said.size(), "%zu of %zu records stored",
                        &stored, &total),
            2)
      << result.err;
  EXPECT_EQ(total, 20000u);
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, total);
  EXPECT_NE(result.err.find("the registry could not be emptied again"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("run orvreg -o IMP zero and import the file again"), std::string::npos)
      << result.err;
  // Every record it said it stored is there (and the write it was making
  // when the server died may be too).
  server_->Start();
  ASSERT_TRUE(server_->available());
  const RunResult exported = Run({"-o", "IMP", "export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const size_t there = CountRecords(exported.out);
  EXPECT_GE(there, stored);
  EXPECT_LE(there, stored + 1);
}

}  // namespace
}  // namespace orvreg_test
