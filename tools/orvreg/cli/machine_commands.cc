// The machine commands: identities that bind to an LDAP tree, and the
// registry objects each may open. Run as the tree's administrator.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "cli/commands.h"
#include "cli/directory_session.h"
#include "cli/tool_error.h"
#include "orvdir.h"
#include "transfer/text_codec.h"

namespace orvreg {
namespace {

// The password in the file, without its final line break; the file must be
// one only its owner may read, as the client demands of its own.
std::string ReadPasswordFile(const std::string &path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw ToolError("cannot read the password file " + path, ToolError::kUsage);
  }
  if ((info.st_mode & 077) != 0) {
    throw ToolError("the password file " + path + " may be read by others (chmod 600 it)",
                    ToolError::kUsage);
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string password = text.str();
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  if (!in.good() && !in.eof()) throw ToolError("cannot read the password file " + path);
  if (password.empty()) throw ToolError("the password file " + path + " is empty", ToolError::kUsage);
  return password;
}

}  // namespace

void RunMachineCreate(const ToolOptions &options, const std::string &name,
                      const std::string &password_file, std::ostream &out) {
  const std::string password = ReadPasswordFile(password_file);
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  std::vector<char> bind_dn(1024);
  const int32_t rc = OrvDirCreateMachine(directory.context(), name.c_str(), password.c_str(),
                                         bind_dn.data(), static_cast<uint32_t>(bind_dn.size()));
  if (rc != ORVDIR_OK) throw ToolError::FromCode("cannot create machine " + QuoteName(name), rc);
  out << bind_dn.data() << '\n';
}

void RunMachineGrant(const ToolOptions &options, const std::string &name,
                     const std::string &object) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const int32_t rc = OrvDirGrantObject(directory.context(), name.c_str(), object.c_str());
  if (rc != ORVDIR_OK) {
    throw ToolError::FromCode("cannot grant " + QuoteName(object) + " to machine " + QuoteName(name),
                              rc);
  }
}

}  // namespace orvreg
