// OrvDirOpenContext opens a tree that is there and makes none: a folder or a
// base DN without one is ORVDIR_ERR_NO_SUCH_TREE and is left as it was,
// where OrvDirCreateContext makes the tree.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "directory_test_util.h"

namespace {

using orv::test_support::LdapServer;
using orv::test_support::TemporaryFolder;
namespace fs = std::filesystem;

// Opens trees of several kinds and compares the result code, and what the folder or base holds,
// before and after. OpenContext and CreateContext reduce a call to its code and free the context
// they got, so a later open has to find the tree by what was stored. One test works on folders and
// the memory tree, the other on bases of the shared LDAP server, and is skipped where that is not
// installed. In both, the trees are set up before the first snapshot is taken.
int32_t OpenContext(const std::string &tree) {
  ORVDIR_CONTEXT context = 0;
  const int32_t result = OrvDirOpenContext(tree.c_str(), &context);
  if (result == ORVDIR_OK) OrvDirFreeContext(context);
  return result;
}

int32_t CreateContext(const std::string &tree) {
  ORVDIR_CONTEXT context = 0;
  const int32_t result = OrvDirCreateContext(tree.c_str(), &context);
  if (result == ORVDIR_OK) OrvDirFreeContext(context);
  return result;
}

// What a folder holds, one path a line.
std::string Listing(const fs::path &folder) {
  std::string out;
  std::error_code error;
  // With the error_code forms, a folder that cannot be read ends the walk instead of throwing, so
  // a missing one lists as empty.
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    out += fs::relative(it->path(), folder).string() + "\n";
  }
  return out;
}

// The DNs at and below a base, as the administrator reads them.
std::string Subtree(const std::string &tree) {
  // The base DN is what follows the last slash of the tree's name. In LDAP, asking for "1.1" means
  // no attributes, so the result shows entries that come or go, not changed values.
  return LdapServer::Shared().SearchAsRoot(tree.substr(tree.rfind('/') + 1), "1.1");
}

TEST(TreeOpen, AFolderMustHoldATree) {
  TemporaryFolder folder;
  const fs::path missing = folder.path() / "missing";
  const fs::path empty = folder.path() / "empty";
  const fs::path half = folder.path() / "half";
  const fs::path made = folder.path() / "made";
  fs::create_directories(empty);
  // Has folders of the schema but not the whole layout, so a check that only looked for some of
  // them would take it for a tree.
  fs::create_directories(half / "schema" / "attributes");
  fs::create_directories(half / "schema" / "classes");
  ASSERT_EQ(CreateContext(made.string()), ORVDIR_OK);
  const struct {
    const char *what;
    fs::path tree;
    int32_t code;
  } kCases[] = {
      {"a folder that is not there", missing, ORVDIR_ERR_NO_SUCH_TREE},
      {"an empty folder", empty, ORVDIR_ERR_NO_SUCH_TREE},
      {"a folder with a part of the layout", half, ORVDIR_ERR_NO_SUCH_TREE},
      {"a tree OrvDirCreateContext made", made, ORVDIR_OK},
  };
  // Taken once the tree in made exists, so that its files belong to the baseline; one comparison
  // then covers all four opens.
  const std::string before = Listing(folder.path());
  for (const auto &row : kCases) EXPECT_EQ(OpenContext(row.tree.string()), row.code) << row.what;
  EXPECT_EQ(Listing(folder.path()), before) << "opening made something";
  // The memory tree has no folder to look for, and opens without having been created first.
  EXPECT_EQ(OpenContext(ORVDIR_MEMORY_TREE), ORVDIR_OK);
  ORVDIR_CONTEXT context = 0;
  EXPECT_EQ(OrvDirOpenContext(nullptr, &context), ORVDIR_ERR_BAD_ARGUMENT);
  EXPECT_EQ(OrvDirOpenContext(made.string().c_str(), nullptr), ORVDIR_ERR_BAD_ARGUMENT);
}

TEST(TreeOpen, ABaseDnMustHoldATree) {
  if (!LdapServer::Installed()) GTEST_SKIP() << LdapServer::kSkipMessage;
  LdapServer &server = LdapServer::Shared();
  ASSERT_TRUE(server.available());
  const std::string bare = server.NewBase();
  const std::string made = server.NewTree();
  // A base whose tree lost its objects container is not a tree either.
  const std::string damaged = server.NewTree();
  // LDAP deletes only entries with nothing below them, so this has to run while the container is
  // still empty.
  ASSERT_TRUE(server.Modify("dn: cn=objects," + damaged.substr(damaged.rfind('/') + 1) +
                            "\nchangetype: delete\n"));
  // The server's part of the name, without the base DN, to build a name on the same server for a
  // base that does not exist.
  const std::string host = made.substr(0, made.rfind('/'));
  const struct {
    const char *what;
    std::string tree;
    int32_t code;
  } kCases[] = {
      {"a base with nothing below it", bare, ORVDIR_ERR_NO_SUCH_TREE},
      {"a tree without its objects container", damaged, ORVDIR_ERR_NO_SUCH_TREE},
      {"a base that is not on the server", host + "/cn=nowhere,dc=orv", ORVDIR_ERR_NO_SUCH_BASE},
      {"a tree", made, ORVDIR_OK},
  };
  for (const auto &row : kCases) {
    // Read anew for each row, since every row has a base of its own.
    const std::string before = Subtree(row.tree);
    EXPECT_EQ(OpenContext(row.tree), row.code) << row.what;
    EXPECT_EQ(Subtree(row.tree), before) << row.what << ": opening wrote on the base";
  }
  // The tree-creating open makes what is missing.
  EXPECT_EQ(CreateContext(bare), ORVDIR_OK);
  // The same name was refused in the table, so the creating call made the difference. These calls
  // must stay after the table, whose rows need the bases still incomplete.
  EXPECT_EQ(OpenContext(bare), ORVDIR_OK);
  EXPECT_EQ(CreateContext(damaged), ORVDIR_OK);
  EXPECT_EQ(OpenContext(damaged), ORVDIR_OK);
}

}  // namespace
