// TLS to the LDAP server: ldaps:// and StartTLS with the CA named by
// ORVDIR_LDAP_CA_FILE; a certificate that does not chain to it or does not
// name the host is refused with its own code, and nothing is created.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "orvdir.h"
#include "support/ldap_server.h"
#include "support/test_certificates.h"

namespace orv {
namespace {

using test_support::LdapServer;
using test_support::TestCertificates;

// A server with the certificate NAME.pem, on a plain port (StartTLS) and an
// ldaps:// port.
struct TlsServer {
  TlsServer(const TestCertificates &certs, const std::string &name)
      : ldaps_port(LdapServer::FreePort()),
        server(false, {"--tls-cert", certs.file(name + ".pem"), "--tls-key",
                       certs.file(name + ".key"), "--ldaps-port", std::to_string(ldaps_port)}) {}
  std::string StartTlsTree() const { return server.url(); }
  std::string LdapsTree() const {
    return "ldaps://127.0.0.1:" + std::to_string(ldaps_port) + "/dc=orv";
  }
  int ldaps_port;
  LdapServer server;
};

class LdapTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!LdapServer::Installed() || !TestCertificates::Installed()) return;
    certs_ = new TestCertificates();
    stranger_ = new TestCertificates("stranger");
    if (!certs_->Server("good", "IP:127.0.0.1") ||
        !certs_->Server("wrong", "DNS:elsewhere.invalid")) {
      return;
    }
    good_ = new TlsServer(*certs_, "good");
    wrong_ = new TlsServer(*certs_, "wrong");
  }
  static void TearDownTestSuite() {
    delete good_;
    delete wrong_;
    delete certs_;
    delete stranger_;
  }
  void SetUp() override {
    if (wrong_ == nullptr || !good_->server.available() || !wrong_->server.available()) {
      GTEST_SKIP() << "slapd or openssl is not installed (scripts/setup installs both)";
    }
  }
  void TearDown() override { ::unsetenv("ORVDIR_LDAP_CA_FILE"); }

  // A context on the tree with CA file `ca`, bound as the server's root DN:
  // its code, or on success that of a class made through it.
  static int32_t Use(const TlsServer &server, const std::string &tree, const std::string &ca) {
    ::setenv("ORVDIR_LDAP_CA_FILE", ca.c_str(), 1);
    ::setenv("ORVDIR_LDAP_PASSWORD_FILE", server.server.password_file().c_str(), 1);
    ORVDIR_CONTEXT context = 0;
    const int32_t result = OrvDirCreateContext(tree.c_str(), &context);
    if (result != ORVDIR_OK) return result;
    const int32_t made = OrvDirCreateClass(context, ("C" + std::to_string(++classes_)).c_str());
    OrvDirFreeContext(context);
    return made;
  }

  static TestCertificates *certs_, *stranger_;
  static TlsServer *good_, *wrong_;
  static int classes_;
};

TestCertificates *LdapTlsTest::certs_ = nullptr;
TestCertificates *LdapTlsTest::stranger_ = nullptr;
TlsServer *LdapTlsTest::good_ = nullptr;
TlsServer *LdapTlsTest::wrong_ = nullptr;
int LdapTlsTest::classes_ = 0;

TEST_F(LdapTlsTest, AGoodCertificateServesOverLdapsAndStartTls) {
  EXPECT_EQ(Use(*good_, good_->LdapsTree(), certs_->ca_file()), ORVDIR_OK);
  EXPECT_EQ(Use(*good_, good_->StartTlsTree(), certs_->ca_file()), ORVDIR_OK);
}

// Refused before any credential or request is sent: no context, so no call.
TEST_F(LdapTlsTest, ACertificateNotToTrustIsRefused) {
  const struct {
    const char *what;
    const TlsServer *server;
    std::string tree;
    std::string ca;
  } kRefused[] = {
      {"a name that is not the host, ldaps", wrong_, wrong_->LdapsTree(), certs_->ca_file()},
      {"a name that is not the host, StartTLS", wrong_, wrong_->StartTlsTree(), certs_->ca_file()},
      {"another CA, ldaps", good_, good_->LdapsTree(), stranger_->ca_file()},
      {"another CA, StartTLS", good_, good_->StartTlsTree(), stranger_->ca_file()},
      {"localhost for 127.0.0.1", good_,
       "ldaps://localhost:" + std::to_string(good_->ldaps_port) + "/dc=orv", certs_->ca_file()},
  };
  for (const auto &refused : kRefused) {
    EXPECT_EQ(Use(*refused.server, refused.tree, refused.ca), ORVDIR_ERR_TLS_REFUSED)
        << refused.what;
  }
}

TEST_F(LdapTlsTest, APlainTreeGoesInClearOnlyWithoutACaFile) {
  ::setenv("ORVDIR_LDAP_PASSWORD_FILE", good_->server.password_file().c_str(), 1);
  ::unsetenv("ORVDIR_LDAP_CA_FILE");
  ORVDIR_CONTEXT context = 0;
  ASSERT_EQ(OrvDirCreateContext(good_->StartTlsTree().c_str(), &context), ORVDIR_OK);
  OrvDirFreeContext(context);
  // With a CA file a plain URL is upgraded, so a stranger's CA is refused.
  EXPECT_EQ(Use(*good_, good_->StartTlsTree(), stranger_->ca_file()), ORVDIR_ERR_TLS_REFUSED);
}

}  // namespace
}  // namespace orv
