// Machine identities on an LDAP tree: each machine binds as itself and
// reaches only the registries granted to it; nobody anonymous reads.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvreg_runner.h"
#include "support/ldap_server.h"
#include "support/scoped_env.h"

namespace orvreg_test {
namespace {

using orv::test_support::LdapServer;
using Identity = orv::test_support::LdapIdentity;

// Runs orvreg against a fresh tree on the shared LDAP server and checks what each bound identity
// may read or change. SetUp makes the tree and the Reg class; Machine registers an identity and
// remembers its password file. Commands start out with the administrator's credentials, and once a
// test builds an Identity from a DN and password file, As runs as that machine until the Identity
// goes out of scope. Setup through Admin therefore has to come before the Identity or after its
// scope ends.
class LdapMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    ASSERT_TRUE(LdapServer::Shared().available());
    tree_ = LdapServer::Shared().NewTree();
    base_ = tree_.substr(tree_.rfind('/') + 1);
    runner_ = std::make_unique<OrvregRunner>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Comes last because Admin needs both tree_ and runner_; the tests create their objects with
    // this class.
    Admin({"class", "create", "Reg", "--registry"});
  }

  RunResult As(const std::vector<std::string> &args) const {
    return runner_->RunWithEnvTree(tree_, args);
  }
  // Nothing here selects the administrator: the call relies on no Identity being in scope. A
  // failing command is recorded with EXPECT, since ASSERT cannot be used in a function that
  // returns a value, so the test goes on with whatever was printed.
  std::string Admin(const std::vector<std::string> &args) const {
    const RunResult result = As(args);
    EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
    return result.out;
  }
  // A machine with its own password file (mode 600): its bind DN.
  std::string Machine(const std::string &name) {
    // The password contains the name, so one machine's file does not hold another's password.
    const std::string file = PasswordFile(name, "secret of " + name, 0600);
    const std::string out = Admin({"machine", "create", name, "--password-file", file});
    passwords_[name] = file;
    // The DN is the first line of the output; without a newline, find gives npos and the whole
    // output is returned.
    return out.substr(0, out.find('\n'));
  }
  std::string PasswordFile(const std::string &name, const std::string &password, mode_t mode) {
    const std::string file = runner_->WriteFile(name + ".password", password + "\n");
    ::chmod(file.c_str(), mode);
    return file;
  }
  // What the administrator finds below an object: its DNs, one a line.
  std::string EntriesBelow(const std::string &object) const {
    // "-s one" lists only direct children, not the object itself, and "1.1" asks for no
    // attributes. Because of "2>&1" an ldapsearch error lands in the result too, so an empty
    // string cannot come from a search that printed an error.
    const std::string command = "ldapsearch -x -H " + tree_.substr(0, tree_.rfind('/')) + " -D " +
                                LdapServer::kRootDn + " -y " +
                                LdapServer::Shared().password_file() + " -LLL -b orvKey=" + object +
                                ",cn=objects," + base_ + " -s one 1.1 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe != nullptr && ::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return out;
  }

  std::string tree_, base_;
  std::unique_ptr<OrvregRunner> runner_;
  // Machine name to the path of its password file, not to the password.
  std::map<std::string, std::string> passwords_;
};

TEST_F(LdapMachineTest, CreatePrintsTheBindDnThatTheMachineBindsWith) {
  const std::string dn = Machine("PC1");
  EXPECT_EQ(dn, "orvKey=PC1,cn=machines," + base_);
  Admin({"object", "create", "PC1", "--class", "Reg"});
  // The machine comes first and the object second; here both are called PC1.
  Admin({"machine", "grant", "PC1", "PC1"});
  Identity machine(dn, passwords_["PC1"]);
  const RunResult set = As({"-o", "PC1", "set", "Soft", "V", "--string", "mine"});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(As({"-o", "PC1", "get", "Soft", "V", "--string"}).out, "mine\n");
  EXPECT_EQ(As({"object", "list"}).out, "PC1\tReg\n") << "a machine sees its own objects only";
}

TEST_F(LdapMachineTest, EachMachineIsRefusedOnTheOthersRegistryAndChangesNothing) {
  // Kept in the same order as objects, so index i picks a machine's DN, its name and its registry
  // alike.
  const std::string dns[2] = {Machine("PC1"), Machine("PC2")};
  const char *objects[2] = {"PC1", "PC2"};
  for (int i = 0; i < 2; ++i) {
    Admin({"object", "create", objects[i], "--class", "Reg"});
    Admin({"machine", "grant", objects[i], objects[i]});
    // Each registry holds its own text, "of PC1" or "of PC2", so a read shows whose registry
    // answered.
    Admin({"-o", objects[i], "set", "Soft", "V", "--string", std::string("of ") + objects[i]});
  }
  // A third object granted to nobody, with no streams yet.
  Admin({"object", "create", "NOBODY", "--class", "Reg"});
  for (int i = 0; i < 2; ++i) {
    const std::string other = objects[1 - i];
    SCOPED_TRACE(std::string("as ") + objects[i]);
    // Rebuilt on each pass and gone at its end, which gives the administrator back to the checks
    // after the loop.
    Identity machine(dns[i], passwords_[objects[i]]);
    EXPECT_EQ(As({"-o", objects[i], "get", "Soft", "V", "--string"}).out,
              std::string("of ") + objects[i] + "\n");
    // The other's objects are as good as not there, whatever the call; a
    // change of its own object that the server refuses says so.
    const struct {
      std::vector<std::string> args;
      // Looked for anywhere in stderr. Calls that open a registry with -o report a TKORV code,
      // while machine and object commands report an ORVDIR one.
      const char *code;
    } kRefused[] = {
        {{"-o", other, "get", "Soft", "V", "--string"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
        {{"-o", other, "set", "Soft", "V", "--string", "overwritten"},
         "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
        {{"-o", "NOBODY", "set", "Soft", "V", "--string", "x"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
        {{"machine", "grant", objects[i], other}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
        {{"object", "remove", other}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
        {{"object", "remove", objects[i]}, "ORVDIR_ERR_ACCESS_DENIED (-696)"},
    };
    for (const auto &refused : kRefused) {
      const RunResult result = As(refused.args);
      // The trace prints args[2], so each row needs at least three arguments.
      EXPECT_EQ(result.status, 1) << refused.args[2];
      // A refusal must be an ordinary exit, not a death by signal.
      EXPECT_EQ(result.signal, 0);
      EXPECT_NE(result.err.find(refused.code), std::string::npos) << result.err;
    }
  }
  // Read back only after both machines have made their attempts, so an overwrite or removal by
  // either would show here.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Admin({"-o", objects[i], "get", "Soft", "V", "--string"}),
              std::string("of ") + objects[i] + "\n");
    EXPECT_NE(Admin({"-o", objects[i], "check"}).find("sound"), std::string::npos);
  }
  EXPECT_EQ(EntriesBelow("NOBODY"), "") << "a refused open made a stream";
}

TEST_F(LdapMachineTest, NobodyAnonymousReadsAndBadInputCreatesNothing) {
  Admin({"object", "create", "PC1", "--class", "Reg"});
  Admin({"-o", "PC1", "set", "Soft", "V", "--string", "private"});
  const std::string server = tree_.substr(0, tree_.rfind('/'));
  FILE *pipe = ::popen(("ldapsearch -x -H " + server + " -LLL -b " + base_ + " 2>&1").c_str(), "r");
  std::string anonymous;
  char buffer[512];
  while (pipe != nullptr && ::fgets(buffer, sizeof buffer, pipe) != nullptr) anonymous += buffer;
  // The loop above tolerates a null pipe, but pclose below must not be given one.
  ASSERT_NE(pipe, nullptr);
  // The search has no -D, so it binds anonymously; a nonzero status means ldapsearch itself
  // reported failure.
  EXPECT_NE(::pclose(pipe), 0);
  EXPECT_EQ(anonymous.find("orvKey"), std::string::npos) << anonymous;

  const std::string open_file = PasswordFile("open", "readable", 0644);
  const RunResult readable = As({"machine", "create", "PC9", "--password-file", open_file});
  // The file's mode is refused with status 2, unlike the server's refusals, which give 1. PC9
  // stays uncreated, which the grant to it below depends on.
  EXPECT_EQ(readable.status, 2) << readable.err;
  EXPECT_NE(readable.err.find("chmod 600"), std::string::npos) << readable.err;
  const std::string dn = Machine("PC1");
  const RunResult again = As({"machine", "create", "PC1", "--password-file", passwords_["PC1"]});
  EXPECT_NE(again.err.find("ORVDIR_ERR_ALREADY_EXISTS"), std::string::npos) << again.err;
  EXPECT_NE(As({"machine", "grant", "PC1", "MISSING"}).err.find("ORVDIR_ERR_NO_SUCH_OBJECT"),
            std::string::npos);
  EXPECT_NE(As({"machine", "grant", "PC9", "PC1"}).err.find("ORVDIR_ERR_NO_SUCH_OBJECT"),
            std::string::npos)
      << "PC9 was never created";
  {
    // Mode 0600 keeps the permission check out of the way, so the bind fails on the password
    // alone.
    const std::string wrong = PasswordFile("wrong", "not the password", 0600);
    Identity impostor(dn, wrong);
    EXPECT_NE(As({"object", "list"}).err.find("ORVDIR_ERR_BIND_REFUSED"), std::string::npos);
  }
  {
    Identity machine(dn, passwords_["PC1"]);
    // The password file is an acceptable one, so what is refused is the machine's right to create
    // another.
    const RunResult made = As({"machine", "create", "PC3", "--password-file", passwords_["PC1"]});
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.err.find("ORVDIR_ERR_ACCESS_DENIED"), std::string::npos) << made.err;
  }
  OrvregRunner local("machine-on-a-folder");
  // The folder needs a tree first, so that the grant fails for being unsupported and not for a
  // missing tree.
  local.Ok({"init"});
  EXPECT_NE(local.Run({"machine", "grant", "PC1", "PC1"}).err.find("ORVDIR_ERR_NOT_SUPPORTED"),
            std::string::npos);
}

}  // namespace
}  // namespace orvreg_test
