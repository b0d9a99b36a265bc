// orvreg as a machine identity: every command says the same of an object or
// machine it may not see as of one that is not there, code and words alike.
#include <gtest/gtest.h>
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
using Args = std::vector<std::string>;

using Identity = orv::test_support::LdapIdentity;

// The text with every occurrence of name replaced, so that the answers for
// two names can be compared.
std::string Unnamed(std::string text, const std::string &name) {
  // The search resumes where the replacement begins, not behind it. The name must therefore not be
  // empty and must not occur in "@NAME@", or the loop would not end. With "PC9", the text "no PC9"
  // becomes "no @NAME@".
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
    text.replace(at, name.size(), "@NAME@");
  }
  return text;
}

// The tree holds one object that PC1 may see and several it may not, in different conditions. A
// test compares orvreg's answers for these with its answers for a name that was never there.
class LdapHiddenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    ASSERT_TRUE(LdapServer::Shared().available());
    tree_ = LdapServer::Shared().NewTree();
    runner_ = std::make_unique<OrvregRunner>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    password_ = runner_->WriteFile("pc1.password", "secret of PC1\n");
    ASSERT_EQ(::chmod(password_.c_str(), 0600), 0);
    Admin({"class", "create", "Reg", "--registry"});
    // MINE is granted to PC1, FULLOBJ has data, BAREOBJ is left without any, FROZEN becomes
    // read-only and GONEOBJ is removed again. A difference in any of these conditions could show
    // through in an answer.
    for (const char *object : {"MINE", "FULLOBJ", "BAREOBJ", "FROZEN", "GONEOBJ"}) {
      Admin({"object", "create", object, "--class", "Reg"});
    }
    for (const char *object : {"MINE", "FULLOBJ", "FROZEN"}) {
      Admin({"-o", object, "set", "SOFT", "V", "--string", "data of an object"});
    }
    // Comes after the value is written, since a read-only object refuses the set command.
    Admin({"object", "readonly", "FROZEN"});
    const std::string out = Admin({"machine", "create", "PC1", "--password-file", password_});
    dn_ = out.substr(0, out.find('\n'));
    // PC2 is there to exist; no test binds as it, so sharing PC1's password file does no harm.
    Admin({"machine", "create", "PC2", "--password-file", password_});
    Admin({"machine", "grant", "PC1", "MINE"});
    // Granted first and removed afterwards, so that a former grant is covered as well: the name
    // must then answer like one that was never used.
    Admin({"machine", "grant", "PC1", "GONEOBJ"});
    Admin({"object", "remove", "GONEOBJ"});
    // A small import file in the export format, so that the import command fails over the object
    // and not over its input.
    import_file_ = runner_->WriteFile("import.txt", "orvreg export 1\n[\"K\"]\nkey\n");
  }

  // Uses the identity in force, which is PC1 while an Identity object is in scope and the
  // administrator otherwise. Admin below relies on being called outside such a scope.
  RunResult Run(const Args &args) const { return runner_->RunWithEnvTree(tree_, args); }
  std::string Admin(const Args &args) const {
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
    return result.out;
  }

  std::string tree_, dn_, password_, import_file_;
  std::unique_ptr<OrvregRunner> runner_;
};

TEST_F(LdapHiddenTest, EveryCommandAnswersForAHiddenObjectAsForAMissingOne) {
  // @ stands for the object's name.
  const struct {
    Args args;
    // Commands that open the registry report code 4103, those that go to the directory report
    // -601. Creating an object is denied for the missing name too, since "already exists" would
    // give a hidden one away.
    const char *code;  // what the answer names
  } kCommands[] = {
      {{"-o", "@", "keys"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "values", "SOFT"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "get", "SOFT", "V"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "multi-get", "SOFT", "V"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "export", "-"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "set", "SOFT", "V", "--string", "x"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "multi-set", "SOFT", "L", "a"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "create-key", "K"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "delete-key", "SOFT"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "delete-value", "SOFT", "V"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "import", "@FILE@"}, "TKORV_ERR_NO_SUCH_OBJECT (4103)"},
      {{"-o", "@", "zero"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"-o", "@", "check"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"-o", "@", "rebuild-index"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"-o", "@", "dump"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"-o", "@", "lock", "show"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"object", "readonly", "@"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"object", "readonly", "@", "--off"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"object", "remove", "@"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"object", "limit", "@", "1M"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"machine", "grant", "PC1", "@"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"object", "create", "@", "--class", "Reg"}, "ORVDIR_ERR_ACCESS_DENIED (-696)"},
  };
  // In force to the end of the test, so the closing object list is PC1's view as well.
  Identity machine(dn_, password_);
  for (const auto &row : kCommands) {
    // Replaces whole arguments only, so an "@" inside a longer argument would stay as it is.
    auto as_typed = [&](const std::string &object) {
      Args args;
      for (const std::string &arg : row.args) {
        args.push_back(arg == "@" ? object : arg == "@FILE@" ? import_file_ : arg);
      }
      return args;
    };
    // The answer for a name never created is the yardstick. The expected code is checked on it
    // alone, and the hidden objects are then held to the same status and text.
    const RunResult missing = Run(as_typed("NEVER"));
    std::string line;
    for (const std::string &arg : row.args) line += arg + " ";
    // Adds the command line to a failure message, which would otherwise not tell which row it came
    // from.
    SCOPED_TRACE(line);
    EXPECT_EQ(missing.status, 1) << missing.err;
    EXPECT_NE(missing.err.find(row.code), std::string::npos) << missing.err;
    for (const char *object : {"FULLOBJ", "BAREOBJ", "FROZEN", "GONEOBJ"}) {
      const RunResult answer = Run(as_typed(object));
      EXPECT_EQ(answer.status, missing.status) << object;
      // The names are masked first because an answer may repeat the name it was given. Stdout is
      // compared as it stands.
      EXPECT_EQ(Unnamed(answer.err, object), Unnamed(missing.err, "NEVER")) << object;
      EXPECT_EQ(answer.out, missing.out) << object;
    }
  }
  // GONEOBJ was granted too, but its removal took it out of the machine's view.
  EXPECT_EQ(Run({"object", "list"}).out, "MINE\tReg\n");
}

TEST_F(LdapHiddenTest, EveryCommandAnswersForAHiddenMachineAsForAMissingOne) {
  // PC2 exists, PC9 does not.
  const std::vector<Args> kCommands = {
      {"machine", "create", "@", "--password-file", "@FILE@"},
      {"machine", "grant", "@", "MINE"},
  };
  Identity machine(dn_, password_);
  for (const Args &command : kCommands) {
    std::map<std::string, RunResult> answers;
    for (const char *name : {"PC2", "PC9"}) {
      Args args;
      for (const std::string &arg : command) {
        args.push_back(arg == "@" ? name : arg == "@FILE@" ? password_ : arg);
      }
      answers[name] = Run(args);
    }
    SCOPED_TRACE(command[1]);
    // Both must fail: PC1 may not create PC9 although that name is free, and the same refusal for
    // PC2 does not reveal that it exists.
    EXPECT_EQ(answers["PC2"].status, 1);
    EXPECT_EQ(answers["PC9"].status, 1);
    EXPECT_EQ(Unnamed(answers["PC2"].err, "PC2"), Unnamed(answers["PC9"].err, "PC9"));
  }
}

// The hidden objects are the administrator's as before, and the
// administrator is told exactly what is there.
TEST_F(LdapHiddenTest, TheAdministratorKeepsThePreciseAnswers) {
  {
    // The machine's attempts are made in this scope and their results ignored. What counts is the
    // state the administrator finds after the scope has ended.
    Identity machine(dn_, password_);
    for (const char *object : {"FULLOBJ", "FROZEN"}) {
      (void)Run({"object", "readonly", object, "--off"});
      (void)Run({"object", "remove", object});
    }
  }
  EXPECT_EQ(Admin({"-o", "FULLOBJ", "get", "SOFT", "V", "--string"}), "data of an object\n");
  // The set is refused as read-only, so FROZEN is still there and the machine's "--off" had no
  // effect.
  EXPECT_NE(Run({"-o", "FROZEN", "set", "SOFT", "V", "--string", "x"}).err.find("read-only"),
            std::string::npos);
  const struct {
    Args args;
    const char *code;
  } kAdmin[] = {
      {{"object", "create", "FULLOBJ", "--class", "Reg"}, "ORVDIR_ERR_ALREADY_EXISTS (-606)"},
      {{"machine", "create", "PC2", "--password-file", "@FILE@"},
       "ORVDIR_ERR_ALREADY_EXISTS (-606)"},
      {{"object", "readonly", "NEVER"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
      {{"object", "remove", "NEVER"}, "ORVDIR_ERR_NO_SUCH_OBJECT (-601)"},
  };
  for (const auto &row : kAdmin) {
    // The rows are const, so the placeholder is replaced in a copy.
    Args args = row.args;
    for (std::string &arg : args) {
      if (arg == "@FILE@") arg = password_;
    }
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 1) << args[1];
    EXPECT_NE(result.err.find(row.code), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace orvreg_test
