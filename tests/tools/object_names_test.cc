// Object names that are awkward on a command line go through object list
// and back to -o and the name arguments unchanged, on a folder and on an
// LDAP tree; a quoted argument that is not well formed changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orvreg_runner.h"
#include "support/ldap_server.h"

namespace orvreg_test {
namespace {

using orv::test_support::LdapServer;

// The name as stored, and as object list prints it.
const struct {
  const char *name;
  const char *listed;
} kNames[] = {
    {"PC1", "PC1"},
    {"a.b:c@d+e,f/g=h%i~j_k-l", "a.b:c@d+e,f/g=h%i~j_k-l"},
    {"PC 1", "\"PC 1\""},
    {" edges ", "\" edges \""},
    {"q\"uote", "\"q\\\"uote\""},
    {"\"quoted\"", "\"\\\"quoted\\\"\""},
    {"it's", "\"it's\""},
    {"back\\slash", "\"back\\\\slash\""},
    {"\\x41", "\"\\\\x41\""},
    {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
    {"\xff\x80", "\"\\xff\\x80\""},
    {"tab\there", "\"tab\\x09here\""},
    {"new\nline", "\"new\\x0aline\""},
    {"-dash", "\"-dash\""},
    {"$HOME*?[x]", "\"$HOME*?[x]\""},
};

std::string Hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

enum class Tree { kFolder, kLdap };

class ObjectNamesTest : public ::testing::TestWithParam<Tree> {
 protected:
  void SetUp() override {
    // A folder per test: ctest runs the cases at once.
    std::string folder = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : folder) {
      if (c == '/') c = '-';
    }
    runner_ = std::make_unique<OrvregRunner>("names-" + folder);
    if (GetParam() == Tree::kLdap) {
      if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
      ASSERT_TRUE(LdapServer::Shared().available());
      tree_ = LdapServer::Shared().NewTree();
    } else {
      tree_ = runner_->tree();
    }
    Ok({"init"});
    Ok({"class", "create", "Reg", "--registry"});
  }
  RunResult Run(const std::vector<std::string> &args) const {
    return runner_->RunWithEnvTree(tree_, args);
  }
  std::string Ok(const std::vector<std::string> &args) const {
    const RunResult result = Run(args);
    EXPECT_EQ(result.status, 0) << args.front() << ": " << result.err;
    return result.out;
  }
  // The first column of object list, one name a line.
  std::vector<std::string> Listed() const {
    std::istringstream lines(Ok({"object", "list"}));
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
      names.push_back(line.substr(0, line.find('\t')));
    }
    return names;
  }

  std::unique_ptr<OrvregRunner> runner_;
  std::string tree_;
};

TEST_P(ObjectNamesTest, EveryListedNameNamesItsObjectAgain) {
  // Made from the quoted form, which reads back whatever the name.
  for (const auto &c : kNames) Ok({"object", "create", c.listed, "--class", "Reg"});
  const std::vector<std::string> listed = Listed();
  ASSERT_EQ(listed.size(), std::size(kNames));
  for (const auto &c : kNames) {
    SCOPED_TRACE(c.listed);
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.listed), listed.end());
    // Each object's registry, opened by its listed name, keeps the name as data.
    Ok({"-o", c.listed, "set", "Soft", "Name", "--hex", Hex(c.name)});
  }
  for (const auto &c : kNames) {
    SCOPED_TRACE(c.listed);
    EXPECT_EQ(Ok({"-o", c.listed, "get", "Soft", "Name", "--raw"}), c.name);
    // A name that does not begin with a quote or a dash is also itself.
    if (c.name[0] != '"' && c.name[0] != '-') {
      EXPECT_EQ(Ok({"-o", c.name, "get", "Soft", "Name", "--raw"}), c.name);
    }
  }
  for (const auto &c : kNames) Ok({"object", "remove", c.listed});
  EXPECT_EQ(Ok({"object", "list"}), "");
}

TEST_P(ObjectNamesTest, AQuotedArgumentThatIsNotWellFormedIsRefusedAndChangesNothing) {
  Ok({"object", "create", "PC", "--class", "Reg"});
  const struct {
    const char *argument;
    const char *says;
  } kBad[] = {
      {"\"PC", "has no closing quote"}, {"\"PC\"x", "text after the closing quote"},
      {"\"\"", "the empty name"},       {"\"P\\C\"", "unknown escape"},
      {"\"P\\x4\"", "two hex digits"},  {"\"P\\x00C\"", "zero byte"},
  };
  for (const auto &bad : kBad) {
    SCOPED_TRACE(bad.argument);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"object", "create", bad.argument, "--class", "Reg"},
          std::vector<std::string>{"-o", bad.argument, "set", "K", "V", "--string", "x"},
          std::vector<std::string>{"object", "remove", bad.argument}}) {
      const RunResult result = Run(args);
      EXPECT_EQ(result.status, 2) << args.front();
      EXPECT_NE(result.err.find(bad.says), std::string::npos) << result.err;
    }
  }
  EXPECT_EQ(Ok({"object", "list"}), "PC\tReg\n");
}

INSTANTIATE_TEST_SUITE_P(Trees, ObjectNamesTest, ::testing::Values(Tree::kFolder, Tree::kLdap),
                         [](const ::testing::TestParamInfo<Tree> &info) {
                           return info.param == Tree::kLdap ? std::string("Ldap")
                                                            : std::string("Folder");
                         });

}  // namespace
}  // namespace orvreg_test
