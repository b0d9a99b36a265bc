// password_file.cc - what a password file must hold, on every platform.
#include "directory/ldap/password_file.h"

#include "directory/ldap/password_file_platform.h"

namespace orv {

bool ReadPasswordFile(const std::string &path, std::string *password, std::string *problem) {
  const std::string file = "the password file " + path + " (ORVDIR_LDAP_PASSWORD_FILE)";
  // Two bytes more for a final line break, and one to tell a longer file.
  const size_t most = kMaxPasswordFileBytes + 2;
  std::string text;
  if (!password_file_platform::ReadPrivateFile(path, file, most + 1, &text, problem)) return false;
  const std::string too_long = file + " holds more than " +
                               std::to_string(kMaxPasswordFileBytes) +
                               " bytes, more than any password: nothing was sent";
  if (text.size() > most) {
    *problem = too_long;
    return false;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() > kMaxPasswordFileBytes) {
    *problem = too_long;
    return false;
  }
  if (text.empty()) {
    // A simple bind with a DN and no password is an unauthenticated one:
    // a server may take it as anonymous, so it is never sent.
    *problem = file + " is empty: a bind without a password would be an anonymous one, and "
               "none was sent";
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    *problem = file + " holds a NUL byte, which no password has: nothing was sent";
    return false;
  }
  *password = std::move(text);
  return true;
}

}  // namespace orv
