// The administrator's commands on an LDAP tree: locks left by holders that
// died (lock show, unlock) and the machine identities (machine list, revoke,
// remove, passwd), each on a throwaway server.
#include <gtest/gtest.h>
#include <ldap.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/ldap_layout.h"
#include "directory/ldap/lock_holder.h"
#include "holder_process.h"
#include "orvreg_runner.h"
#include "support/ldap_server.h"
#include "support/scoped_env.h"

namespace orvreg_test {
namespace {

using orv::LdapConnection;
using orv::test_support::LdapServer;
namespace layout = orv::ldap_layout;
using Identity = orv::test_support::LdapIdentity;

// Stream names are stored percent-encoded, with %3A for the colon and %20 for the space, while
// orvreg prints them decoded as "ORV:Registry Index". A holder or claim value is this name, a
// space, then the holder's fields, so the encoding keeps the first space free to end the name.
constexpr const char *kIndexValue = "ORV%3ARegistry%20Index";
constexpr const char *kDataValue = "ORV%3ARegistry%20Data";
// A holder of the Index stream on another machine, as its client writes it.
constexpr const char *kElsewhere = "ORV%3ARegistry%20Index elsewhere-host boot-7 4242 99 n0nce";

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The holder on another machine, kept alive by a thread that answers
// claims the way a live holder's client does: a claim on its stream is
// deleted, asserted on its own holder value.
class AnsweringHolder {
 public:
  // The connection is borrowed and must outlive this object. The DN is kept as a copy, because the
  // thread goes on reading it after the constructor returns.
  AnsweringHolder(LdapConnection &connection, std::string commit_dn)
      : connection_(connection), commit_dn_(std::move(commit_dn)) {}
  // Destroying a joinable std::thread ends the process, so the thread is joined here even when a
  // failed ASSERT leaves the test early.
  ~AnsweringHolder() { Answer(false); }

  // Whether the thread is joinable serves as the on/off state, so asking twice for the same state
  // does nothing. Joining clears it, and the holder can then be switched on again.
  void Answer(bool on) {
    if (on && !thread_.joinable()) {
      // Reset before the thread starts. After an earlier Answer(false) the flag is still true, and
      // a new thread would leave its loop at once.
      stop_ = false;
      thread_ = std::thread([this] {
        while (!stop_) {
          std::vector<LdapConnection::Entry> entries;
          // A failed search or a missing entry is passed over, and the next round tries again.
          if (connection_.Search(commit_dn_, LDAP_SCOPE_BASE, "(objectClass=*)", {layout::kClaim},
                                 &entries) == 0 &&
              !entries.empty()) {
            const std::string claim = entries.front().First(layout::kClaim);
            // The trailing space makes the match cover the whole stream name, and a claim on the
            // Data stream is left alone. The modify below deletes the exact claim value just read.
            // Its result is dropped, since a claim that has changed meanwhile is looked at again
            // in the next round.
            if (claim.rfind(std::string(kIndexValue) + " ", 0) == 0) {
              (void)connection_.Apply(
                  {LdapConnection::Write::kModify,
                   commit_dn_,
                   {{LDAP_MOD_DELETE, layout::kClaim, {claim}}},
                   "(" + std::string(layout::kHolder) + "=" + kElsewhere + ")"});
            }
          }
          // The pause sets how long a claim can wait for its answer: about 200 ms plus the time of
          // the requests.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
    } else if (!on && thread_.joinable()) {
      // The thread looks at the flag once per round, so the join can wait for a sleep and a
      // request in progress. After it returns no more claims are answered, which the silent half
      // of the unlock test depends on.
      stop_ = true;
      thread_.join();
    }
  }

 private:
  LdapConnection &connection_;
  const std::string commit_dn_;
  // Atomic because the test's thread writes it while the answering thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each test gets a new tree with a registry class "Reg" and an object "PC" of it. Commands go
// through orvreg, while connection_ reads and plants attributes directly on the server, so a test
// can compare what a command says with what is stored.
class LdapAdminCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the tests can count
    // on the members set below. A server that is installed but not available counts as a failure,
    // not a skip.
    if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
    ASSERT_TRUE(LdapServer::Shared().available());
    tree_ = LdapServer::Shared().NewTree();
    // The base DN is what follows the last slash: a tree ending in "/dc=x" gives "dc=x".
    base_ = tree_.substr(tree_.rfind('/') + 1);
    runner_ = std::make_unique<OrvregRunner>(
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The class has to exist before an object of it can be made.
    Admin({"class", "create", "Reg", "--registry"});
    Admin({"object", "create", "PC", "--class", "Reg"});
    ASSERT_EQ(LdapConnection::Open(tree_, &connection_), ORVDIR_OK);
  }

  // Runs under the identity in force at the moment of the call: the administrator by default, or
  // the machine of an Identity object that is still in scope.
  RunResult As(const std::vector<std::string> &args) const {
    return runner_->RunWithEnvTree(tree_, args);
  }
  // This does not switch to the administrator; it expects success and hands back stdout. Call it
  // outside the scope of an Identity. A failure is recorded but does not end the test.
  std::string Admin(const std::vector<std::string> &args) const {
    const RunResult result = As(args);
    EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
    return result.out;
  }
  // The mode is set by chmod after writing, so the umask has no say in it and the 0644 file really
  // is readable by others.
  std::string PasswordFile(const std::string &name, const std::string &password, mode_t mode) {
    const std::string file = runner_->WriteFile(name + ".password", password + "\n");
    ::chmod(file.c_str(), mode);
    return file;
  }
  // A machine with its own password file (mode 600): its bind DN.
  std::string Machine(const std::string &name) {
    // The path is remembered under the machine's name so that a test can bind as that machine
    // later. Making the same machine again writes the same password and stores the path anew.
    passwords_[name] = PasswordFile(name, "secret of " + name, 0600);
    const std::string out = Admin({"machine", "create", name, "--password-file", passwords_[name]});
    // The create command prints the new DN as the first line of its output, and the rest is cut
    // off.
    return out.substr(0, out.find('\n'));
  }
  // For "PC" this gives "cn=commit,orvKey=PC,cn=objects," followed by the base. The name goes in
  // unescaped, so pass names that need no escaping in a DN.
  std::string CommitDn(const std::string &object = "PC") const {
    return "cn=commit,orvKey=" + object + ",cn=objects," + base_;
  }
  // An attribute of the registry's commit entry as the server has it.
  std::vector<std::string> Stored(const char *attribute) {
    // The result is empty both when the attribute has no values and when the entry is not found. A
    // failed search is recorded as a test failure besides.
    std::vector<LdapConnection::Entry> entries;
    EXPECT_EQ(
        connection_->Search(CommitDn(), LDAP_SCOPE_BASE, "(objectClass=*)", {attribute}, &entries),
        0);
    if (entries.empty()) return {};
    auto found = entries.front().values.find(attribute);
    return found == entries.front().values.end() ? std::vector<std::string>{} : found->second;
  }
  // Whether the identity binds with the password in the file.
  bool Binds(const std::string &dn, const std::string &password_file) {
    // The identity lasts for this one command and ends on return. Listing objects serves as the
    // probe because it succeeds even for a machine with no grants, so the status tells of the bind
    // and not of access rights.
    Identity identity(dn, password_file);
    return As({"object", "list"}).status == 0;
  }

  std::string tree_, base_;
  std::unique_ptr<OrvregRunner> runner_;
  std::unique_ptr<LdapConnection> connection_;
  // Maps a machine's name to the path of its password file, not to the password itself.
  std::map<std::string, std::string> passwords_;
};

TEST_F(LdapAdminCommandsTest, UnlockRefusesAHolderWhoseProcessRunsAndRemovesItOnceKilled) {
  // The lock has to belong to a separate process, so that it can be killed without closing the
  // registry and leave its holder value behind.
  HolderProcess holder(tree_, "PC");
  const pid_t pid = holder.pid();
  ASSERT_GT(pid, 0);

  const std::string shown = Admin({"-o", "PC", "lock", "show"});
  EXPECT_TRUE(Has(shown, "\"ORV:Registry Index\" alive: held by pid " + std::to_string(pid)))
      << shown;
  EXPECT_TRUE(Has(shown, "on this machine")) << shown;
  const RunResult refused = As({"-o", "PC", "unlock"});
  // Status 3 stands for a lock that is in use, apart from 1 for a refused or failed command and 2
  // for wrong arguments.
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_TRUE(Has(refused.err, "whose process runs") && Has(refused.err, "in use")) << refused.err;
  EXPECT_EQ(Stored(layout::kHolder).size(), 1u) << "a live holder's lock was removed";

  holder.Kill();
  EXPECT_TRUE(Has(Admin({"-o", "PC", "lock", "show"}),
                  "\"ORV:Registry Index\" dead: held by pid " + std::to_string(pid)));
  // Read after the kill and just before unlock, so that a difference afterwards can come from
  // unlock alone.
  const std::vector<std::string> generation = Stored(layout::kGeneration);
  const std::string unlocked = Admin({"-o", "PC", "unlock"});
  EXPECT_TRUE(Has(unlocked, "unlocked \"ORV:Registry Index\" of \"PC\"")) << unlocked;
  EXPECT_TRUE(Stored(layout::kHolder).empty());
  EXPECT_EQ(Stored(layout::kGeneration), generation) << "unlock changed the registry itself";
  // With nothing locked, stdout stays empty; the remark about it goes to stderr.
  EXPECT_EQ(Admin({"-o", "PC", "lock", "show"}), "");
  // The value written by the killed child is still readable, so neither the kill nor the unlock
  // cost the registry its data.
  EXPECT_EQ(Admin({"-o", "PC", "get", "Held", "V", "--string"}), "by the child\n");
  // Admin expects status 0 here: unlocking what is not locked is no error.
  EXPECT_EQ(Admin({"-o", "PC", "unlock"}), "nothing to unlock: no stream of \"PC\" is locked\n");
}

TEST_F(LdapAdminCommandsTest, UnlockAsksAHolderElsewhereAndRemovesItOnlyOnceItIsSilent) {
  Admin({"-o", "PC", "set", "Soft", "V", "--string", "kept"});
  // The holder value is planted directly, since no process on another machine takes part in the
  // test.
  ASSERT_EQ(connection_->Apply({LdapConnection::Write::kModify,
                                CommitDn(),
                                {{LDAP_MOD_ADD, layout::kHolder, {kElsewhere}}},
                                ""}),
            0);
  const std::string shown = Admin({"-o", "PC", "lock", "show"});
  // The pid and start mark are the 4242 and 99 of kElsewhere. A process on another host cannot be
  // looked up from here, so the state is "unknown" rather than alive or dead.
  EXPECT_TRUE(Has(shown, "unknown: held by pid 4242 (started 99) on machine elsewhere-host"))
      << shown;

  AnsweringHolder other(*connection_, CommitDn());
  other.Answer(true);
  // Unlock places a claim and the thread deletes it. That deletion is the answer, and it turns the
  // attempt into a refusal.
  const RunResult refused = As({"-o", "PC", "unlock"});
  EXPECT_EQ(refused.status, 3) << refused.err;
  EXPECT_TRUE(Has(refused.err, "which answered") && Has(refused.err, "in use")) << refused.err;
  EXPECT_EQ(Stored(layout::kHolder), std::vector<std::string>{kElsewhere});
  EXPECT_TRUE(Stored(layout::kClaim).empty()) << "the claim was not answered";

  // Silent now: dead once the claim stays unanswered for the takeover window.
  // Beside it, a holder of the other stream whose process runs (this one):
  // that one stays, and only the silent holder goes.
  other.Answer(false);
  // The holder names this test process, which runs for as long as the test does, so unlock finds
  // it alive by looking at the process and does not have to ask it.
  const std::string live =
      std::string(kDataValue) + " " + orv::LockHolder::ThisProcess().ToString();
  ASSERT_EQ(connection_->Apply({LdapConnection::Write::kModify,
                                CommitDn(),
                                {{LDAP_MOD_ADD, layout::kHolder, {live}}},
                                ""}),
            0);
  const std::vector<std::string> generation = Stored(layout::kGeneration);
  const RunResult unlocked = As({"-o", "PC", "unlock"});
  // The status is 3 although the Index stream was unlocked, because the Data stream remains held.
  // The success is reported on stdout and the refusal on stderr.
  EXPECT_EQ(unlocked.status, 3) << unlocked.err;
  EXPECT_TRUE(Has(unlocked.err, "orvreg: note: asking pid 4242")) << unlocked.err;
  EXPECT_TRUE(
      Has(unlocked.err, "\"ORV:Registry Data\" is held by pid " + std::to_string(::getpid())))
      << unlocked.err;
  EXPECT_TRUE(Has(unlocked.out, "unlocked \"ORV:Registry Index\"")) << unlocked.out;
  EXPECT_EQ(Stored(layout::kHolder), std::vector<std::string>{live});
  EXPECT_TRUE(Stored(layout::kClaim).empty()) << "the claim stayed behind";
  EXPECT_EQ(Stored(layout::kGeneration), generation) << "unlock changed the registry itself";

  // The planted Data holder would stay, since its process goes on running. It is taken out by hand
  // before the registry is read again.
  ASSERT_EQ(connection_->Apply({LdapConnection::Write::kModify,
                                CommitDn(),
                                {{LDAP_MOD_DELETE, layout::kHolder, {live}}},
                                ""}),
            0);
  EXPECT_EQ(Admin({"-o", "PC", "get", "Soft", "V", "--string"}), "kept\n");
}

TEST_F(LdapAdminCommandsTest, OnlyTheAdministratorUnlocksAndEveryoneGrantedSeesTheLock) {
  const std::string dn = Machine("PC1");
  Admin({"machine", "grant", "PC1", "PC"});
  HolderProcess holder(tree_, "PC");
  ASSERT_GT(holder.pid(), 0);
  // The holder is dead before the machine tries, so a refusal can come only from who is asking and
  // not from a lock in use.
  holder.Kill();
  {
    Identity machine(dn, passwords_["PC1"]);
    EXPECT_TRUE(Has(As({"-o", "PC", "lock", "show"}).out, "\"ORV:Registry Index\" dead"));
    const RunResult refused = As({"-o", "PC", "unlock"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Has(refused.err, "unlock is for the tree's administrator") &&
                Has(refused.err, "a machine identity"))
        << refused.err;
  }
  // connection_ was opened in SetUp, before the machine identity came into force.
  EXPECT_EQ(Stored(layout::kHolder).size(), 1u) << "a machine removed a lock";
  Admin({"-o", "PC", "unlock"});
  EXPECT_TRUE(Stored(layout::kHolder).empty());
}

TEST_F(LdapAdminCommandsTest, LockCommandsNameWhatIsMissing) {
  // Status 1 goes with an object the directory does not have, status 2 with a command line that
  // lacks the object's name.
  const struct {
    std::vector<std::string> args;
    int status;
    const char *says;
  } kCases[] = {
      {{"-o", "MISSING", "lock", "show"}, 1, "ORVDIR_ERR_NO_SUCH_OBJECT"},
      {{"-o", "MISSING", "unlock"}, 1, "ORVDIR_ERR_NO_SUCH_OBJECT"},
      {{"lock", "show"}, 2, "give --object NAME"},
      {{"unlock"}, 2, "give --object NAME"},
  };
  for (const auto &c : kCases) {
    const RunResult result = As(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[1];
    EXPECT_TRUE(Has(result.err, c.says)) << result.err;
  }
  // This note goes to stderr, so a script reading stdout sees an empty list.
  EXPECT_EQ(As({"-o", "PC", "lock", "show"}).err, "orvreg: note: no stream of \"PC\" is locked\n")
      << "a registry never opened holds nothing";
}

TEST_F(LdapAdminCommandsTest, MachineListRevokeAndRemoveKeepGrantsAndIdentitiesTogether) {
  // The space in the name makes the list command quote it, which the expected lines below show
  // beside the unquoted PC.
  Admin({"object", "create", "Shared box", "--class", "Reg"});
  const std::string dn1 = Machine("PC1");
  Machine("PC2");
  Machine("idle");
  for (const auto &[machine, object] : std::vector<std::pair<std::string, std::string>>{
           {"PC1", "PC"}, {"PC1", "Shared box"}, {"PC2", "Shared box"}}) {
    Admin({"machine", "grant", machine, object});
  }
  // A line holds the machine and then its grants, separated by tabs. A machine without grants
  // still gets its line, as "idle" does.
  EXPECT_EQ(Admin({"machine", "list"}), "PC1\tPC\t\"Shared box\"\nPC2\t\"Shared box\"\nidle\n");

  Admin({"-o", "PC", "set", "Soft", "V", "--string", "x"});
  Admin({"machine", "revoke", "PC1", "PC"});
  EXPECT_EQ(Admin({"machine", "list"}), "PC1\t\"Shared box\"\nPC2\t\"Shared box\"\nidle\n");
  {
    Identity machine(dn1, passwords_["PC1"]);
    const RunResult read = As({"-o", "PC", "get", "Soft", "V"});
    EXPECT_EQ(read.status, 1);
    // After the revoke the machine is told that the object does not exist, not that access is
    // denied.
    EXPECT_TRUE(Has(read.err, "TKORV_ERR_NO_SUCH_OBJECT")) << read.err;
  }

  const RunResult removed = As({"machine", "remove", "PC1"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  // Removing the machine also takes it off the objects it was granted, and the note names them.
  EXPECT_TRUE(Has(removed.err, "no longer a grantee of \"Shared box\"")) << removed.err;
  EXPECT_EQ(Admin({"machine", "list"}), "PC2\t\"Shared box\"\nidle\n");
  EXPECT_FALSE(Binds(dn1, passwords_["PC1"])) << "a removed identity still binds";
  // One made again under the name starts with nothing granted.
  Machine("PC1");
  // PC1 was made last here yet is listed first, so the order does not follow creation.
  EXPECT_EQ(Admin({"machine", "list"}), "PC1\nPC2\t\"Shared box\"\nidle\n");

  // Removing an object takes its grants along and says whose they were.
  const RunResult gone = As({"object", "remove", "Shared box"});
  EXPECT_EQ(gone.status, 0) << gone.err;
  EXPECT_TRUE(Has(gone.err, "machines granted \"Shared box\" lost the grant: PC2")) << gone.err;
  // The object is made again under its old name to show that PC2's former grant does not come back
  // with it.
  Admin({"object", "create", "Shared box", "--class", "Reg"});
  EXPECT_EQ(Admin({"machine", "list"}), "PC1\nPC2\nidle\n");
}

TEST_F(LdapAdminCommandsTest, MachinePasswdReplacesThePasswordFromAPrivateFileOnly) {
  const std::string dn = Machine("PC1");
  const std::string renewed = PasswordFile("renewed", "a new secret", 0600);
  const std::string open = PasswordFile("open", "readable by all", 0644);
  const RunResult readable = As({"machine", "passwd", "PC1", "--password-file", open});
  // The file's mode is refused as a wrong argument, and the bind below proves that the password
  // was left as it was.
  EXPECT_EQ(readable.status, 2);
  EXPECT_TRUE(Has(readable.err, "chmod 600")) << readable.err;
  EXPECT_TRUE(Binds(dn, passwords_["PC1"])) << "a refused password file changed the password";

  Admin({"machine", "passwd", "PC1", "--password-file", renewed});
  // Both directions are needed: the new password must bind, and the old one must stop doing so.
  EXPECT_TRUE(Binds(dn, renewed));
  EXPECT_FALSE(Binds(dn, passwords_["PC1"])) << "the old password still binds";
}

TEST_F(LdapAdminCommandsTest, MachineCommandsRefuseUnknownNamesAndNonAdministrators) {
  const std::string dn = Machine("PC1");
  Admin({"machine", "grant", "PC1", "PC"});
  const std::string password = passwords_["PC1"];
  // The rows keep status 1 for names the tree does not have and status 2 for arguments or password
  // files that cannot be used.
  const struct {
    std::vector<std::string> args;
    int status;
    const char *says;
  } kCases[] = {
      {{"machine", "revoke", "PC9", "PC"}, 1, "there is no machine identity \"PC9\""},
      {{"machine", "revoke", "PC1", "MISSING"}, 1, "there is no object \"MISSING\""},
      {{"machine", "revoke", "PC1", "\"unterminated"}, 2, "has no closing quote"},
      {{"machine", "grant", "PC9", "PC"}, 1, "there is no machine identity \"PC9\""},
      {{"machine", "remove", "PC9"}, 1, "there is no machine identity \"PC9\""},
      {{"machine", "passwd", "PC9", "--password-file", password},
       1,
       "there is no machine identity \"PC9\""},
      {{"machine", "passwd", "PC1", "--password-file", "/nonexistent/file"},
       2,
       "cannot read the password file"},
  };
  for (const auto &c : kCases) {
    const RunResult result = As(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[1] << " " << c.args[2];
    EXPECT_TRUE(Has(result.err, c.says)) << result.err;
  }
  // PC2 is an object in this test, not a machine. Granting and revoking it once makes the second
  // revoke fail for want of a grant, and not because a name is unknown.
  Admin({"object", "create", "PC2", "--class", "Reg"});
  Admin({"machine", "grant", "PC1", "PC2"});
  Admin({"machine", "revoke", "PC1", "PC2"});
  const RunResult twice = As({"machine", "revoke", "PC1", "PC2"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_TRUE(Has(twice.err, "the machine was not granted it")) << twice.err;

  {
    Identity machine(dn, password);
    // The machine aims at itself and at a grant it really has, so the refusals cannot come from a
    // missing name.
    const std::vector<std::vector<std::string>> kAdministrators = {
        {"machine", "list"},
        {"machine", "revoke", "PC1", "PC"},
        {"machine", "remove", "PC1"},
        {"machine", "passwd", "PC1", "--password-file", password},
    };
    for (const auto &args : kAdministrators) {
      const RunResult result = As(args);
      EXPECT_EQ(result.status, 1) << args[1];
      EXPECT_TRUE(Has(result.err, "ORVDIR_ERR_ACCESS_DENIED") &&
                  Has(result.err, "for the tree's administrator"))
          << result.err;
    }
  }
  // The same list as before the attempts shows that the refused commands changed nothing, and the
  // bind after it shows the same for the password.
  EXPECT_EQ(Admin({"machine", "list"}), "PC1\tPC\n") << "a machine changed the identities";
  EXPECT_TRUE(Binds(dn, password));

  // A tree kept in a folder has no machine identities, so the command reports that it is not
  // supported.
  OrvregRunner local("machine-admin-on-a-folder");
  local.Ok({"init"});
  EXPECT_TRUE(Has(local.Run({"machine", "list"}).err, "ORVDIR_ERR_NOT_SUPPORTED"));
}

}  // namespace
}  // namespace orvreg_test
