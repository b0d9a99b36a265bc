// directory_test_util.h - small request helpers for the directory tests.
#ifndef ORV_TESTS_DIRECTORY_DIRECTORY_TEST_UTIL_H
#define ORV_TESTS_DIRECTORY_DIRECTORY_TEST_UTIL_H

#include <string>
#include <vector>

#include "orvdir.h"
#include "platform/winapi.h"
#include "support/test_directory.h"

namespace orv::directory_test {

using test_support::TestDirectory;

inline const char *BackendName(TestDirectory::Backend backend) {
  switch (backend) {
    case TestDirectory::Backend::kMemory: return "Memory";
    case TestDirectory::Backend::kLocalTree: return "LocalTree";
    case TestDirectory::Backend::kLdap: return "Ldap";
  }
  return "?";
}

// Every backend this machine can run: the LDAP one when slapd is installed
// (tests/directory/ldap_backend_test.cc says when it is not).
inline std::vector<TestDirectory::Backend> Backends() {
  std::vector<TestDirectory::Backend> backends = {TestDirectory::Backend::kMemory,
                                                  TestDirectory::Backend::kLocalTree};
  if (test_support::LdapServer::Installed()) backends.push_back(TestDirectory::Backend::kLdap);
  return backends;
}

// Skips the test when its backend cannot run here (an LDAP tree without slapd).
#define ORV_SKIP_UNLESS_AVAILABLE(backend)                                        \
  do {                                                                            \
    if (!::orv::test_support::TestDirectory::Available(backend)) {                \
      GTEST_SKIP() << ::orv::test_support::LdapServer::kSkipMessage;              \
    }                                                                             \
  } while (0)

// The request helpers of every test (support/test_directory.h).
using test_support::AddToClass;
using test_support::AddValues;

inline int32_t DefineStreamAttribute(ORVDIR_CONTEXT context, const std::string &attribute) {
  const uint32_t definition[ORVDIR_DEFINITION_WORDS] = {1, ORVDIR_SYNTAX_STREAM};
  return OrvDirDefineAttribute(context, attribute.c_str(), definition);
}

// Opens and closes a stream; the open's code.
inline int32_t TryOpen(ORVDIR_CONTEXT context, const std::string &object,
                       const std::string &attribute, uint32_t access) {
  ORVDIR_STREAM stream = ORVDIR_INVALID_STREAM;
  const int32_t result =
      OrvDirOpenStream(context, object.c_str(), attribute.c_str(), access, &stream);
  if (result == ORVDIR_OK) CloseHandle(stream);
  return result;
}

// Reads a stream value whole (up to `limit` bytes) through the file
// functions; false when it cannot be opened or read.
inline bool ReadValue(ORVDIR_CONTEXT context, const std::string &object,
                      const std::string &attribute, std::string *out, uint32_t limit = 4096) {
  ORVDIR_STREAM stream;
  if (OrvDirOpenStream(context, object.c_str(), attribute.c_str(), ORVDIR_ACCESS_READ, &stream) !=
      ORVDIR_OK) {
    return false;
  }
  out->assign(limit, '\0');
  uint32_t read = 0;
  const bool ok = ReadFile(stream, out->data(), limit, &read, nullptr) != 0;
  out->resize(ok ? read : 0);
  CloseHandle(stream);
  return ok;
}

}  // namespace orv::directory_test

#endif  // ORV_TESTS_DIRECTORY_DIRECTORY_TEST_UTIL_H
