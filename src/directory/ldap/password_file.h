// password_file.h - the password of a simple bind, read from the file that
// ORVDIR_LDAP_PASSWORD_FILE names.
#ifndef ORV_DIRECTORY_LDAP_PASSWORD_FILE_H
#define ORV_DIRECTORY_LDAP_PASSWORD_FILE_H

#include <cstddef>
#include <string>

namespace orv {

// The most bytes a password has, a final line break aside.
inline constexpr size_t kMaxPasswordFileBytes = 4096;

// The password in the file at path (UTF-8), without a final line break:
// true. False, with *password left as it was and the reason in *problem,
// when there is none to send: the file is missing, a directory or anything
// but a regular file, may be read by others than its owner (POSIX: any
// group or other bit of its mode; Windows: an entry of its access list that
// lets anyone but its owner, this user, SYSTEM or Administrators read it),
// holds more than kMaxPasswordFileBytes, holds nothing, or holds a NUL byte.
// The reason names the file and what is wrong with it, never what it holds.
bool ReadPasswordFile(const std::string &path, std::string *password, std::string *problem);

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_PASSWORD_FILE_H
