// The password file on Windows (ReadPasswordFile): a file whose access list
// lets only its owner (and SYSTEM) read it gives its password; one that lets
// Everyone, Users, Authenticated Users or another user read it is refused
// with the icacls command that fixes it, as are a missing, empty, too long
// or non-regular file, each with its own reason and never the password.
//
// wine keeps no access list for a file: it shows one made from the Unix
// mode (SYSTEM; the owner by the owner bits; Everyone by the other bits, the
// group bits shown by nobody), and turns a list it is given back into a
// mode, in which an entry for a group of its token (Users, Authenticated
// Users) becomes group bits and one for a user it does not know is dropped.
// So under wine only the Everyone case can be shown; the others are made,
// read back, and skipped when the list read back lacks the entry.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "directory/ldap/password_file.h"
#include "temporary_tree.h"

namespace {

constexpr const char *kPassword = "s3cret";

std::wstring Wide(const std::string &text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::vector<unsigned char> Sid(const char *text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA(text, &sid)) return {};
  std::vector<unsigned char> bytes(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(bytes.size()), bytes.data(), sid);
  LocalFree(sid);
  return bytes;
}

std::vector<unsigned char> ThisUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char info[256];
  DWORD size = sizeof info;
  GetTokenInformation(token, TokenUser, info, size, &size);
  CloseHandle(token);
  const PSID sid = reinterpret_cast<TOKEN_USER *>(info)->User.Sid;
  return std::vector<unsigned char>(static_cast<unsigned char *>(sid),
                                    static_cast<unsigned char *>(sid) + GetLengthSid(sid));
}

bool WriteBytes(const std::string &path, const std::string &bytes) {
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  const bool written = bytes.empty() ||
                       (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put,
                                  nullptr) && put == bytes.size());
  CloseHandle(file);
  return written;
}

// Sets the file's DACL to exactly: this user and SYSTEM, full control, then
// a read grant to each of readers; with no_list, no DACL at all. The list
// is protected (nothing inherited). SetFileSecurityW sets it as given;
// under wine SetSecurityInfo and SetNamedSecurityInfoW add the folder's
// inheritable Everyone entry back even to a protected list.
bool SetReaders(const std::string &path, const std::vector<std::vector<unsigned char>> &readers,
                bool no_list = false) {
  std::vector<unsigned char> user = ThisUser(), system = Sid("S-1-5-18");
  std::vector<unsigned char> acl_bytes(1024);
  PACL acl = reinterpret_cast<PACL>(acl_bytes.data());
  InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION);
  AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user.data());
  AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system.data());
  for (auto reader : readers) AddAccessAllowedAce(acl, ACL_REVISION, FILE_GENERIC_READ, reader.data());
  SECURITY_DESCRIPTOR descriptor;
  InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&descriptor, TRUE, no_list ? nullptr : acl, FALSE);
  SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  return SetFileSecurityW(Wide(path).c_str(), DACL_SECURITY_INFORMATION, &descriptor) != 0;
}

// Whether the DACL the system reports for the file has an entry for sid.
bool ListShows(const std::string &path, const std::vector<unsigned char> &sid) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool shown = false;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER *ace = nullptr;
    if (GetAce(dacl, i, reinterpret_cast<void **>(&ace)) && ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      PSID entry = &reinterpret_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart;
      shown = shown || EqualSid(entry, const_cast<unsigned char *>(sid.data()));
    }
  }
  LocalFree(descriptor);
  return shown;
}

struct Read {
  bool ok;
  std::string password;
  std::string problem;
};

Read ReadIt(const std::string &path) {
  Read read{false, "as it was", ""};
  read.ok = orv::ReadPasswordFile(path, &read.password, &read.problem);
  return read;
}

void ExpectRefused(const char *name, const std::string &path, const std::vector<std::string> &parts) {
  const Read read = ReadIt(path);
  CHECK(!read.ok, "%s: accepted", name);
  CHECK(read.password == "as it was", "%s: the password was changed", name);
  CHECK(read.problem.find(kPassword) == std::string::npos, "%s: the password is in \"%s\"", name,
        read.problem.c_str());
  for (const std::string &part : parts) {
    CHECK(read.problem.find(part) != std::string::npos, "%s: \"%s\" not in \"%s\"", name,
          part.c_str(), read.problem.c_str());
  }
}

void CheckPrivateFiles(const std::string &folder) {
  for (const std::string name : {"password", "p\xc3\xa4sswort \xe2\x82\xac"}) {
    const std::string path = folder + "\\" + name;
    const bool made = WriteBytes(path, std::string(kPassword) + "\r\n") && SetReaders(path, {});
    CHECK(made, "%s: not made", path.c_str());
    CHECK(!ListShows(path, Sid("S-1-1-0")), "%s: Everyone still reads the private file",
          path.c_str());
    const Read read = ReadIt(path);
    CHECK(read.ok, "%s: refused: %s", path.c_str(), read.problem.c_str());
    CHECK(read.password == kPassword, "%s: the password read is \"%s\"", path.c_str(),
          read.password.c_str());
  }
}

void CheckOtherReaders(const std::string &folder) {
  struct Case {
    const char *name;
    const char *sid;
  };
  const Case cases[] = {
      {"Everyone", "S-1-1-0"},
      {"Users", "S-1-5-32-545"},
      {"Authenticated Users", "S-1-5-11"},
      {"another user", "S-1-5-21-1004336348-1177238915-682003330-1001"},
  };
  for (const Case &c : cases) {
    const std::string path = folder + "\\readable";
    const bool made = WriteBytes(path, kPassword) && SetReaders(path, {Sid(c.sid)});
    CHECK(made, "%s: not made", c.name);
    if (!ListShows(path, Sid(c.sid))) {
      std::printf("SKIP %s: the access list read back has no entry for %s (wine shows only the "
                  "Unix mode's owner and other bits)\n", c.name, c.sid);
      continue;
    }
    ExpectRefused(c.name, path,
                  {"may be read by others than its owner (", std::string("(") + c.sid + ") may read it",
                   "icacls \"" + path + "\" /inheritance:r /grant:r \"",
                   std::string("/remove:g *") + c.sid});
  }
  const std::string path = folder + "\\no-list";
  CHECK(WriteBytes(path, kPassword) && SetReaders(path, {}, true), "no list: not made");
  ExpectRefused("no access list", path, {"may be read by others than its owner (", "icacls \""});
}

void CheckOtherRefusals(const std::string &folder) {
  const std::string longest(orv::kMaxPasswordFileBytes, 'p');
  struct Case {
    const char *name;
    std::string file;  // made private with these bytes unless empty
    std::string bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"empty", "empty", "", "is empty: a bind without a password"},
      {"a line break alone", "newline", "\r\n", "is empty"},
      {"a byte too long", "long", longest + "p", "holds more than 4096 bytes"},
      {"a NUL byte", "nul-byte", std::string("s3\0cret", 7), "holds a NUL byte"},
  };
  for (const Case &c : cases) {
    const std::string path = folder + "\\" + c.file;
    CHECK(WriteBytes(path, c.bytes) && SetReaders(path, {}), "%s: not made", c.name);
    ExpectRefused(c.name, path, {"the password file " + path + " (ORVDIR_LDAP_PASSWORD_FILE) " + c.reason});
  }
  const std::string missing = folder + "\\missing";
  ExpectRefused("missing", missing, {missing + " (ORVDIR_LDAP_PASSWORD_FILE) does not exist"});
  ExpectRefused("in a missing folder", missing + "\\password", {"does not exist"});
  ExpectRefused("a folder", folder, {folder + " (ORVDIR_LDAP_PASSWORD_FILE) is a directory"});
  ExpectRefused("a device", "NUL", {"NUL (ORVDIR_LDAP_PASSWORD_FILE) is not a regular file"});
  ExpectRefused("not UTF-8", folder + "\\\xff", {"its name is not UTF-8"});
}

}  // namespace

int main() {
  char folder[MAX_PATH];
  if (!TemporaryTreeName("orv-password", folder) || !CreateDirectoryA(folder, nullptr)) {
    std::printf("no temporary folder\n");
    return 1;
  }
  CheckPrivateFiles(folder);
  CheckOtherReaders(folder);
  CheckOtherRefusals(folder);
  RemoveTree(folder);
  return check_finish("windows_password_file");
}
