// orvreg on a tree in an LDAP server, and the schema it prints for one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvreg_runner.h"
#include "support/ldap_server.h"

namespace orvreg_test {
namespace {

using orv::test_support::LdapServer;

// Compares the printed schema with the repository's LDIF file, takes one registry object from
// creation to removal on an LDAP tree, and checks the error for a server that does not answer. The
// schema test needs no server; the other two skip when LDAP is not installed.
TEST(LdapTreeTest, LdapSchemaPrintsTheSchemaFileOfTheRepository) {
  OrvregRunner runner("ldap-schema");
  const RunResult result = runner.Run({"ldap-schema"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/src/directory/ldap/orvdir-schema.ldif");
  std::ostringstream file;
  // Copies the file whole, so the comparison covers every byte, line ends included.
  file << in.rdbuf();
  EXPECT_EQ(result.out, file.str());
}

TEST(LdapTreeTest, EveryKindOfCommandWorksOnAnLdapTree) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  const std::string tree = LdapServer::Shared().NewTree();
  OrvregRunner runner("ldap-tree");
  // Returns stdout, so one call can serve as a step and as a check; a failed step does not stop
  // the later ones.
  auto ok = [&](const std::vector<std::string> &args) {
    const RunResult result = runner.RunWithEnvTree(tree, args);
    EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
    return result.out;
  };
  ok({"init"});
  ok({"class", "create", "Reg", "--registry"});
  ok({"object", "create", "PC", "--class", "Reg"});
  ok({"-o", "PC", "set", "soft\\acme", "Path", "--string", "hello"});
  // Key and value were written as soft\acme and Path, so this lookup has to ignore case. The
  // length 5 counts the letters of "hello" and no terminator.
  EXPECT_EQ(ok({"-o", "PC", "get", "SOFT\\ACME", "path"}), "type=208 length=5 text=\"hello\"\n");
  EXPECT_EQ(ok({"object", "list"}), "PC\tReg\n");
  EXPECT_NE(ok({"-o", "PC", "check"}).find("sound"), std::string::npos);
  // The search is case-sensitive, so the export must spell the key in capitals although it was set
  // in lower case.
  EXPECT_NE(ok({"-o", "PC", "export"}).find("ACME"), std::string::npos);
  ok({"object", "remove", "PC"});
  EXPECT_EQ(ok({"object", "list"}), "");
}

TEST(LdapTreeTest, AServerThatIsNotThereIsNamedAndChangesNothing) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  // With credentials at hand (the shared server's), so that it is the
  // server's absence that is reported.
  ASSERT_TRUE(LdapServer::Shared().available());
  OrvregRunner runner("ldap-unreachable");
  const RunResult result =
      runner.RunWithEnvTree("ldap://127.0.0.1:1/dc=orv", {"class", "create", "Reg"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("ORVDIR_ERR_UNREACHABLE (-690)"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace orvreg_test
