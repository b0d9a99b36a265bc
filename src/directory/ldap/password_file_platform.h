// password_file_platform.h - the part of reading a password file that the
// operating system decides: is it a regular file only its owner may read
// (password_file_posix.cc: the mode; password_file_win32.cc: the DACL).
#ifndef ORV_DIRECTORY_LDAP_PASSWORD_FILE_PLATFORM_H
#define ORV_DIRECTORY_LDAP_PASSWORD_FILE_PLATFORM_H

#include <cstddef>
#include <string>

namespace orv::password_file_platform {

// At most limit bytes of the file at path into *text, once it is known to
// be a regular file that only its owner may read; false otherwise, with the
// reason in *problem, which begins with `file` (how the file is named).
bool ReadPrivateFile(const std::string &path, const std::string &file, size_t limit,
                     std::string *text, std::string *problem);

}  // namespace orv::password_file_platform

#endif  // ORV_DIRECTORY_LDAP_PASSWORD_FILE_PLATFORM_H
