// password_file_win32.cc - a password file on Windows: a regular file whose
// access list lets nobody read it but its owner, this user, SYSTEM and
// Administrators. The C runtime's _stat says nothing of that (it gives 0666
// to any file that is not read-only), so the DACL itself is read.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <string>
#include <vector>

#include "directory/ldap/password_file_platform.h"

namespace orv::password_file_platform {

namespace {

// Paths come as UTF-8; false when the bytes are not.
bool Wide(const std::string &text, std::wstring *wide) {
  wide->clear();
  if (text.empty()) return true;
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                       static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return false;
  wide->resize(static_cast<size_t>(size));
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      wide->data(), size);
  return true;
}

std::string Utf8(const wchar_t *text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return "";
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string SystemMessage(DWORD error) {
  wchar_t *text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string message = length > 0 ? Utf8(text) : "";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(error) : message;
}

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { CloseHandle(handle); }
};

struct LocalMemory {
  void *memory = nullptr;
  ~LocalMemory() {
    if (memory != nullptr) LocalFree(memory);
  }
};

// "S-1-1-0": how icacls is given a SID (after a '*'), whatever the language.
std::string SidString(PSID sid) {
  wchar_t *text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = Utf8(text);
  LocalFree(text);
  return out;
}

// "DOMAIN\name" (or "name" for a SID of no domain, such as Everyone); ""
// when the SID names no account this machine knows.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_length = 256, domain_length = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_length, domain, &domain_length, &use)) return "";
  const std::string account = Utf8(name);
  const std::string of = Utf8(domain);
  return of.empty() ? account : of + "\\" + account;
}

// An account as a person reads it: its name and SID, or the SID alone.
std::string Trustee(PSID sid) {
  const std::string name = AccountName(sid);
  const std::string text = SidString(sid);
  return name.empty() ? text : name + " (" + text + ")";
}

// The user this process runs as, in its token.
std::vector<unsigned char> ProcessUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  HandleCloser closer{token};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
  return user;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  unsigned char known[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof known;
  return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

// Rights that read the file, or let their holder grant itself that.
constexpr ACCESS_MASK kReadingRights =
    FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | WRITE_DAC | WRITE_OWNER;

// The SID of an entry that allows rights, and those rights; nullptr for an
// entry of another kind (a denial, an audit). The object kinds hold their
// SID after the GUIDs their flags say are there.
PSID AllowedSid(const ACE_HEADER *ace, ACCESS_MASK *mask) {
  switch (ace->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
      const auto *allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(ace);
      *mask = allowed->Mask;
      return const_cast<DWORD *>(&allowed->SidStart);
    }
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      const auto *allowed = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE *>(ace);
      *mask = allowed->Mask;
      size_t offset = offsetof(ACCESS_ALLOWED_OBJECT_ACE, ObjectType);
      if (allowed->Flags & ACE_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      if (allowed->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) offset += sizeof(GUID);
      return const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(ace) + offset);
    }
    default:
      return nullptr;
  }
}

// Who else may read a file, and the icacls command that makes it private.
struct OtherReaders {
  std::string who;  // "" when nobody may but those allowed
  std::string fix;
};

// Denials are not weighed against grants: an entry that lets another read is
// refused even where a denial before it would win, as the mode check
// refuses a bit. False, with the reason in *problem, when the list cannot
// be read.
bool FindOtherReaders(const std::string &path, HANDLE file, OtherReaders *readers,
                      std::string *problem) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory descriptor;
  const DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor.memory);
  if (status != ERROR_SUCCESS) {
    *problem = "its access list cannot be read: " + SystemMessage(status);
    return false;
  }
  const std::vector<unsigned char> user_info = ProcessUser();
  const PSID user =
      user_info.empty() ? nullptr : reinterpret_cast<const TOKEN_USER *>(user_info.data())->User.Sid;
  const std::string me = user == nullptr ? "" : AccountName(user);
  const std::string grant = me.empty() ? (user == nullptr ? "%USERNAME%" : "*" + SidString(user))
                                       : me;
  readers->fix = "icacls \"" + path + "\" /inheritance:r /grant:r \"" + grant + ":R\"";
  if (dacl == nullptr) {
    readers->who = "it has no access list: anyone may read it";
    return true;
  }
  std::string who;
  std::string removals;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER *ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void **>(&ace))) continue;
    // An inherit-only entry is for the folder's children, not for it.
    if (ace->AceFlags & INHERIT_ONLY_ACE) continue;
    ACCESS_MASK mask = 0;
    const PSID sid = AllowedSid(ace, &mask);
    if (sid == nullptr || (mask & kReadingRights) == 0) continue;
    if ((owner != nullptr && EqualSid(sid, owner)) || (user != nullptr && EqualSid(sid, user)) ||
        IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
        IsWellKnown(sid, WinCreatorOwnerRightsSid)) {
      continue;
    }
    who += (who.empty() ? "" : ", ") + Trustee(sid);
    // Explicit entries outlive /inheritance:r.
    if (!(ace->AceFlags & INHERITED_ACE)) removals += " *" + SidString(sid);
  }
  if (!who.empty()) readers->who = who + " may read it";
  if (!removals.empty()) readers->fix += " /remove:g" + removals;
  return true;
}

}  // namespace

bool ReadPrivateFile(const std::string &path, const std::string &file, size_t limit,
                     std::string *text, std::string *problem) {
  std::wstring wide;
  if (!Wide(path, &wide)) {
    *problem = file + " cannot be opened: its name is not UTF-8";
    return false;
  }
  // Backup semantics: a folder opens too, to be named as one below.
  const HANDLE handle =
      CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    *problem = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                   ? file + " does not exist"
                   : file + " cannot be opened: " + SystemMessage(error);
    return false;
  }
  HandleCloser closer{handle};
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    // A pipe or a device cannot give the password again at every reconnect.
    *problem = file + " is not a regular file";
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) {
    *problem = file + " cannot be read: " + SystemMessage(GetLastError());
    return false;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    *problem = file + " is a directory, not a file";
    return false;
  }
  OtherReaders readers;
  std::string list_problem;
  if (!FindOtherReaders(path, handle, &readers, &list_problem)) {
    *problem = file + " cannot be checked: " + list_problem;
    return false;
  }
  if (!readers.who.empty()) {
    *problem = file + " may be read by others than its owner (" + readers.who + "): " + readers.fix;
    return false;
  }
  // A longer file is read no further than limit, whatever its size.
  std::string bytes(limit, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    DWORD n = 0;
    if (!ReadFile(handle, &bytes[got], static_cast<DWORD>(bytes.size() - got), &n, nullptr)) {
      *problem = file + " cannot be read: " + SystemMessage(GetLastError());
      return false;
    }
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  *text = std::move(bytes);
  return true;
}

}  // namespace orv::password_file_platform
