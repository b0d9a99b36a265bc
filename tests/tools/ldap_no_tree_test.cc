// orvreg on a base DN that holds no directory tree (a mistyped --tree, say
// the users' branch of a company's directory): every command but init
// fails with the words it has for a folder without a tree and writes nothing
// there; init makes the tree beside what the base holds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "orvreg_runner.h"
#include "support/ldap_server.h"

namespace orvreg_test {
namespace {

using orv::test_support::LdapServer;
using Args = std::vector<std::string>;

// Every DN below the base and the base itself, as the administrator reads
// them, with their attributes: what a command must leave as it was.
std::string Subtree(const std::string &base) {
  return LdapServer::Shared().SearchAsRoot(base, "-s sub '(objectClass=*)' '*'");
}

TEST(LdapNoTree, OnlyInitWritesOnABaseWithoutATree) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  LdapServer &server = LdapServer::Shared();
  ASSERT_TRUE(server.available());
  const std::string parent_tree = server.NewBase();
  const std::string parent = parent_tree.substr(parent_tree.rfind('/') + 1);
  const std::string base = "ou=people," + parent;
  ASSERT_TRUE(server.Modify("dn: " + base + "\nchangetype: add\nobjectClass: organizationalUnit\n"
                            "ou: people\n\ndn: cn=Ann Smith," + base +
                            "\nchangetype: add\nobjectClass: person\ncn: Ann Smith\nsn: Smith\n"));
  const std::string tree = parent_tree.substr(0, parent_tree.rfind('/') + 1) + base;
  const std::string before = Subtree(parent);
  ASSERT_NE(before.find("dn: cn=Ann Smith," + base), std::string::npos) << before;

  OrvregRunner runner("ldap-no-tree");
  const std::string password = runner.WriteFile("m.password", "machine password\n");
  ASSERT_EQ(::chmod(password.c_str(), 0600), 0);
  const std::string file = runner.WriteFile("import.txt", "orvreg export 1\n[\"K\"]\nkey\n");
  const std::vector<Args> kCommands = {
      {"-o", "PC", "keys"},
      {"-o", "PC", "values", "K"},
      {"-o", "PC", "get", "K", "V"},
      {"-o", "PC", "multi-get", "K", "V"},
      {"-o", "PC", "export", "-"},
      {"-o", "PC", "check"},
      {"-o", "PC", "dump"},
      {"-o", "PC", "lock", "show"},
      {"object", "list"},
      {"-o", "PC", "set", "K", "V", "--string", "x"},
      {"-o", "PC", "multi-set", "K", "V", "a"},
      {"-o", "PC", "create-key", "K"},
      {"-o", "PC", "delete-key", "K"},
      {"-o", "PC", "delete-value", "K", "V"},
      {"-o", "PC", "zero"},
      {"-o", "PC", "import", file},
      {"-o", "PC", "rebuild-index"},
      {"class", "create", "Reg", "--registry"},
      {"class", "add-registry", "Reg"},
      {"object", "create", "PC", "--class", "Reg"},
      {"object", "readonly", "PC"},
      {"object", "remove", "PC"},
      {"machine", "create", "M", "--password-file", password},
      {"machine", "grant", "M", "PC"},
  };
  const std::string words = "orvreg: no directory tree at " + tree +
                            " (create one with: orvreg --tree " + tree + " init)\n";
  for (const Args &args : kCommands) {
    std::string line;
    for (const std::string &arg : args) line += arg + " ";
    SCOPED_TRACE(line);
    const RunResult result = runner.RunWithEnvTree(tree, args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, words);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(Subtree(parent), before) << "the command wrote on the base";
  }

  // init makes the tree and keeps every entry that was there; the same
  // commands then work on it.
  EXPECT_EQ(runner.RunWithEnvTree(tree, {"init"}).status, 0);
  const std::string after = Subtree(parent);
  for (const char *container : {"attributes", "classes", "objects", "trash"}) {
    EXPECT_NE(after.find("dn: cn=" + std::string(container) + "," + base), std::string::npos)
        << after;
  }
  EXPECT_NE(after.find("dn: cn=Ann Smith," + base + "\nobjectClass: person\ncn: Ann Smith\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(runner.RunWithEnvTree(tree, {"object", "list"}).status, 0);
  EXPECT_EQ(runner.RunWithEnvTree(tree, {"class", "create", "Reg", "--registry"}).status, 0);
  EXPECT_EQ(runner.RunWithEnvTree(tree, {"init"}).status, 0) << "init again changes nothing";
}

// A base DN that is not on the server keeps its own code: nothing there to
// make a tree in.
TEST(LdapNoTree, ABaseThatIsNotThereIsNamedAsSuch) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  ASSERT_TRUE(LdapServer::Shared().available());
  const std::string url = LdapServer::Shared().url();
  const std::string tree = url.substr(0, url.rfind('/') + 1) + "ou=nowhere,dc=orv";
  OrvregRunner runner("ldap-no-base");
  for (const Args &args : std::vector<Args>{{"object", "list"}, {"init"}}) {
    const RunResult result = runner.RunWithEnvTree(tree, args);
    EXPECT_EQ(result.status, 1) << args.front();
    EXPECT_NE(result.err.find("ORVDIR_ERR_NO_SUCH_BASE (-692)"), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace orvreg_test
