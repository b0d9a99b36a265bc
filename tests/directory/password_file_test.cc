// What a password file gives (ReadPasswordFile): its bytes less a final line
// break, up to the longest password and not a byte beyond; a refused file
// leaves the caller's password as it was. Why each other file is refused,
// through the connection, is in ldap_credentials_test.cc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "directory/ldap/ldap_connection.h"
#include "directory/ldap/password_file.h"
#include "support/temporary_folder.h"

namespace orv {
namespace {

static_assert(kMaxPasswordFileBytes == LdapConnection::kMaxPasswordBytes,
              "a password the file gives must be one the connection may set");

TEST(PasswordFile, ThePasswordIsTheFileLessAFinalLineBreakUpToTheLongest) {
  test_support::TemporaryFolder folder;
  const std::string longest(kMaxPasswordFileBytes, 'p');
  struct Case {
    const char *name;
    std::string bytes;
    bool accepted;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"no line break", "s3cret", true, "s3cret"},
      {"a line break", "s3cret\n", true, "s3cret"},
      {"a CRLF", "s3cret\r\n", true, "s3cret"},
      {"spaces and tabs kept", " s3 cret\t\n\n", true, " s3 cret\t"},
      {"a line break inside kept", "two\nlines\n", true, "two\nlines"},
      {"the longest", longest, true, longest},
      {"the longest and a CRLF", longest + "\r\n", true, longest},
      {"a byte more", longest + "p", false, ""},
      {"a byte more before the line break", longest + "p\n", false, ""},
      {"the longest and three line breaks", longest + "\n\n\n", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (folder.path() / "password").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    std::string password = "as it was";
    std::string problem;
    EXPECT_EQ(ReadPasswordFile(path, &password, &problem), c.accepted) << problem;
    if (c.accepted) {
      EXPECT_EQ(password, c.password);
    } else {
      EXPECT_EQ(password, "as it was");
      EXPECT_EQ(problem, "the password file " + path +
                             " (ORVDIR_LDAP_PASSWORD_FILE) holds more than 4096 bytes, more than "
                             "any password: nothing was sent");
    }
  }
}

}  // namespace
}  // namespace orv
