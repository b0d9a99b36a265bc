// scoped_env.h - environment variables changed for one scope, and the LDAP
// identity a test acts as (the client reads its bind DN and password file
// from the environment, which child processes inherit).
#ifndef ORV_TESTS_SUPPORT_SCOPED_ENV_H
#define ORV_TESTS_SUPPORT_SCOPED_ENV_H

#include <stdlib.h>

#include <string>

namespace orv::test_support {

// Sets (or, with a null value, unsets) a variable and puts back what was
// there, or its absence, at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = ::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Acts as another identity of the tree for as long as it lives.
class LdapIdentity {
 public:
  LdapIdentity(const std::string &bind_dn, const std::string &password_file)
      : bind_dn_("ORVDIR_LDAP_BIND_DN", bind_dn.c_str()),
        password_file_("ORVDIR_LDAP_PASSWORD_FILE", password_file.c_str()) {}

 private:
  ScopedEnv bind_dn_;
  ScopedEnv password_file_;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_SCOPED_ENV_H
