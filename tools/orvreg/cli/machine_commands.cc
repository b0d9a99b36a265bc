// The machine commands: identities that bind to an LDAP tree, and the
// registry objects each may open. Run as the tree's administrator.
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "cli/commands.h"
#include "cli/directory_session.h"
#include "cli/object_names.h"
#include "common/tool_error.h"
#include "orvdir.h"
#include "common/text_codec.h"

namespace orvreg {
namespace {

// The password in the file, without its final line break; the file must be
// one only its owner may read, as the client demands of its own.
std::string ReadPasswordFile(const std::string &path) {
  // stat follows a symbolic link, so the kind and mode tested are those of the file it leads to. A
  // folder or a device is refused with the same words as a missing file.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw ToolError("cannot read the password file " + path, ToolError::kUsage);
  }
  // The mask takes every permission bit of group and others: 0640 & 077 is 040 and is refused,
  // while 0600 and 0400 give 0 and pass.
  if ((info.st_mode & 077) != 0) {
    throw ToolError("the password file " + path + " may be read by others (chmod 600 it)",
                    ToolError::kUsage);
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string password = text.str();
  // Every trailing CR and LF goes, not just one line break: "abc\r\n\n" becomes "abc". Spaces and
  // tabs stay part of the password.
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  if (!in.good() && !in.eof()) throw ToolError("cannot read the password file " + path);
  // Tested after the stripping, so a file that holds nothing but line breaks counts as empty too.
  if (password.empty()) {
    throw ToolError("the password file " + path + " is empty", ToolError::kUsage);
  }
  // The password is handed on through c_str(), where a zero byte would end it early and a shorter
  // password than the file's would be set.
  if (password.find('\0') != std::string::npos) {
    throw ToolError("the password file " + path + " holds a zero byte", ToolError::kUsage);
  }
  return password;
}

// Whether the tree has the identity; nullopt when it cannot be asked (no
// administrator, no server).
std::optional<bool> MachineKnown(ORVDIR_CONTEXT context, const std::string &name) {
  // The visitor captures nothing, so that it converts to a plain function pointer; what it needs
  // and what it finds travel through the user pointer instead.
  struct Search {
    const std::string *name;
    bool found = false;
  } search{&name};
  auto visit = [](const char *machine, const char *, void *user) -> int32_t {
    auto *s = static_cast<Search *>(user);
    if (*s->name == machine) s->found = true;
    return 0;
  };
  // Any failure becomes nullopt, which MachineError must keep apart from a firm "not there".
  if (OrvDirListMachines(context, visit, &search) != ORVDIR_OK) return std::nullopt;
  return search.found;
}

// The call's code goes back through rc instead of being thrown, because the callers treat it
// differently: RunMachineList skips a machine that is gone, and RunMachineRemove only drops its
// note. The names mean something only when *rc is ORVDIR_OK.
std::vector<std::string> GrantsOf(ORVDIR_CONTEXT context, const std::string &machine, int32_t *rc) {
  std::vector<std::string> objects;
  auto visit = [](const char *object, const char *, void *user) -> int32_t {
    static_cast<std::vector<std::string> *>(user)->push_back(object);
    return 0;
  };
  *rc = OrvDirListGrants(context, machine.c_str(), visit, &objects);
  return objects;
}

// Joins the names with single spaces. A name that itself holds a space comes out of ListedName
// quoted, so the objects a and b c read as a "b c" and stay two names.
std::string Listed(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : " ") + ListedName(name);
  return text;
}

// The failure of a call about one machine (and maybe one object): an
// unknown machine and an unknown object share a code, so the words say which.
ToolError MachineError(ORVDIR_CONTEXT context, const std::string &what, const std::string &name,
                       const std::string *object, int32_t rc) {
  // Decided from the code alone, before MachineKnown sends the tree another request.
  if (rc == ORVDIR_ERR_ACCESS_DENIED) {
    return ToolError(what + ": " + NameOfCode(rc) +
                     ": the machine commands are for the tree's administrator, and the bound "
                     "identity is not");
  }
  if (rc == ORVDIR_ERR_NO_SUCH_OBJECT) {
    // The list of machines is read only now, after the failure, so it tells what the tree holds at
    // this moment and not what it held during the failed call.
    const std::optional<bool> known = MachineKnown(context, name);
    // Three outcomes: false blames the machine, true lets the object be blamed below, and nullopt
    // blames neither and falls through to the plain text for the code.
    if (known && !*known) {
      return ToolError(what + ": there is no machine identity " + QuoteName(name) +
                       " on this tree (" + NameOfCode(rc) + "; orvreg machine list lists them)");
    }
    // The machine exists, so the missing one is the object. Callers whose command names no object
    // pass null and get the plain text.
    if (known && object != nullptr) {
      return ToolError(what + ": there is no object " + QuoteName(*object) + " (" + NameOfCode(rc) +
                       ")");
    }
  }
  return ToolError::FromCode(what, rc);
}

}  // namespace

// The password file is read before the session opens, so an unusable file ends the command before
// the tree is touched.
void RunMachineCreate(const ToolOptions &options, const std::string &name,
                      const std::string &password_file, std::ostream &out) {
  const std::string password = ReadPasswordFile(password_file);
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  // Starts zero-filled and is printed as a C string below; its size goes along with the call as
  // the limit for the bind DN.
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
    // Either the machine or the object may be the missing one, so both names go along for
    // MachineError to tell them apart.
    throw MachineError(directory.context(),
                       "cannot grant " + QuoteName(object) + " to machine " + QuoteName(name), name,
                       &object, rc);
  }
}

void RunMachineList(const ToolOptions &options, std::ostream &out) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  std::vector<std::string> machines;
  auto visit = [](const char *machine, const char *, void *user) -> int32_t {
    static_cast<std::vector<std::string> *>(user)->push_back(machine);
    return 0;
  };
  const int32_t rc = OrvDirListMachines(directory.context(), visit, &machines);
  if (rc != ORVDIR_OK) {
    // No single machine or object is at fault here, hence the empty name and the null object; the
    // wording for a refused identity still applies.
    throw MachineError(directory.context(), "cannot list the machines", "", nullptr, rc);
  }
  for (const std::string &machine : machines) {
    // Each machine costs one more request, and its line is written before the next is asked, so a
    // failure midway leaves the earlier lines in the output.
    int32_t listed = ORVDIR_OK;
    const std::vector<std::string> objects = GrantsOf(directory.context(), machine, &listed);
    // One removed between the two reads is simply not there any more.
    if (listed == ORVDIR_ERR_NO_SUCH_OBJECT) continue;
    if (listed != ORVDIR_OK) {
      throw ToolError::FromCode("cannot list the grants of machine " + QuoteName(machine), listed);
    }
    // A tab is not among the bytes ListedName leaves bare, so it can part the fields. A machine
    // without grants gives a line with its name alone.
    out << ListedName(machine);
    for (const std::string &object : objects) out << '\t' << ListedName(object);
    out << '\n';
  }
}

void RunMachineRevoke(const ToolOptions &options, const std::string &name,
                      const std::string &object) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const std::string what =
      "cannot revoke " + QuoteName(object) + " from machine " + QuoteName(name);
  const int32_t rc = OrvDirRevokeObject(directory.context(), name.c_str(), object.c_str());
  // Taken out before MachineError, which knows words only for a missing machine or object, not for
  // a missing grant.
  if (rc == ORVDIR_ERR_NO_SUCH_VALUE) {
    throw ToolError(what + ": the machine was not granted it (" + NameOfCode(rc) + ")");
  }
  if (rc != ORVDIR_OK) throw MachineError(directory.context(), what, name, &object, rc);
}

void RunMachineRemove(const ToolOptions &options, const std::string &name) {
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  int32_t listed = ORVDIR_OK;
  // The grants have to be read before the removal, since afterwards there is no machine left to
  // ask about. A failed read does not stop the removal.
  const std::vector<std::string> objects = GrantsOf(directory.context(), name, &listed);
  const int32_t rc = OrvDirRemoveMachine(directory.context(), name.c_str());
  if (rc != ORVDIR_OK) {
    throw MachineError(directory.context(), "cannot remove machine " + QuoteName(name), name,
                       nullptr, rc);
  }
  // listed decides only whether there is a note: a list that could not be read is left unmentioned
  // instead of being reported as a failure of a removal that worked.
  if (listed == ORVDIR_OK && !objects.empty() && options.notes != nullptr) {
    *options.notes << "orvreg: note: machine " << QuoteName(name) << " is no longer a grantee of "
                   << Listed(objects) << '\n';
  }
}

void RunMachinePasswd(const ToolOptions &options, const std::string &name,
                      const std::string &password_file) {
  // As in RunMachineCreate, a bad password file ends the command before a session is opened.
  const std::string password = ReadPasswordFile(password_file);
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  const int32_t rc = OrvDirSetMachinePassword(directory.context(), name.c_str(), password.c_str());
  if (rc != ORVDIR_OK) {
    throw MachineError(directory.context(), "cannot set the password of machine " + QuoteName(name),
                       name, nullptr, rc);
  }
}

}  // namespace orvreg
