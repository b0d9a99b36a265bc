// test_certificates.h - a CA of the test's own and server certificates it
// signed, made with openssl in a TemporaryFolder (keys mode 600).
//
//   TestCertificates certs;                  // ca.pem, and one server pair:
//   certs.Server("good", "IP:127.0.0.1");    // good.pem, good.key
//   certs.Server("wrong", "DNS:elsewhere.invalid");
//   certs.file("good.pem"), certs.ca_file()
#ifndef ORV_TESTS_SUPPORT_TEST_CERTIFICATES_H
#define ORV_TESTS_SUPPORT_TEST_CERTIFICATES_H

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temporary_folder.h"

namespace orv::test_support {

class TestCertificates {
 public:
  static bool Installed() { return ::access("/usr/bin/openssl", X_OK) == 0; }

  // A CA named `name`: its certificate is name.pem.
  explicit TestCertificates(const std::string &ca = "ca") : ca_(ca) {
    ok_ = Installed() && Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + ca +
                             " test CA' -keyout " + file(ca + ".key") + " -out " + file(ca + ".pem"));
  }
  bool ok() const { return ok_; }
  std::string file(const std::string &name) const { return (folder_.path() / name).string(); }
  std::string ca_file() const { return file(ca_ + ".pem"); }

  // A server certificate NAME.pem (key NAME.key) for subjectAltName `names`.
  bool Server(const std::string &name, const std::string &names) {
    {
      std::ofstream extensions(file(name + ".ext"));
      extensions << "subjectAltName=" << names << "\n";
    }
    ok_ = ok_ && Run("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + name + "' -keyout " +
                     file(name + ".key") + " -out " + file(name + ".csr")) &&
          Run("openssl x509 -req -days 2 -in " + file(name + ".csr") + " -CA " + ca_file() +
              " -CAkey " + file(ca_ + ".key") + " -CAcreateserial -out " + file(name + ".pem") +
              " -extfile " + file(name + ".ext"));
    return ok_;
  }

 private:
  static bool Run(const std::string &command) {
    // Keys are made readable by their owner only.
    return std::system(("umask 077 && " + command + " >/dev/null 2>&1").c_str()) == 0;
  }

  TemporaryFolder folder_;
  std::string ca_;
  bool ok_ = false;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_TEST_CERTIFICATES_H
