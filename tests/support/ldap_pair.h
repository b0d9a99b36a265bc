// ldap_pair.h - two throwaway slapd providers that replicate both ways.
//
//   LdapPair pair;                                   // starts both
//   if (!pair.available()) GTEST_SKIP() << LdapServer::kSkipMessage;
//   std::string both = pair.tree();                  // "URL1 URL2": failover order
//   pair.first().Stop(); ... pair.first().Start();   // catches up before it serves
//
// Each is an LdapServer (scripts/ldap-server start --server-id --peer), the
// second given the first's password file, so the root DN binds on both.
#ifndef ORV_TESTS_SUPPORT_LDAP_PAIR_H
#define ORV_TESTS_SUPPORT_LDAP_PAIR_H

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/ldap_server.h"

namespace orv::test_support {

class LdapPair {
 public:
  LdapPair() {
    if (!LdapServer::Installed()) return;
    // Ports found free may be taken by other servers starting meanwhile:
    // a pair that did not start is tried again on other ports.
    for (int attempt = 0;; ++attempt) {
      try {
        Start();
        return;
      } catch (const std::runtime_error &) {
        second_.reset();
        first_.reset();
        if (attempt == 2) throw;
      }
    }
  }
  ~LdapPair() {
    // A provider that replicates takes a second or two to stop: both at once.
    if (second_ == nullptr) return;
    std::thread other([this] { second_->Stop(); });
    first_->Stop();
    other.join();
  }
  LdapPair(const LdapPair &) = delete;
  LdapPair &operator=(const LdapPair &) = delete;

  bool available() const { return second_ != nullptr && first_->available() && second_->available(); }
  LdapServer &first() { return *first_; }
  LdapServer &second() { return *second_; }
  // Both providers in failover order, the first first.
  std::string tree() const { return first_->url() + " " + second_->url(); }

 private:
  void Start() {
    const int first_port = LdapServer::FreePort();
    int second_port = LdapServer::FreePort();
    while (second_port == first_port) second_port = LdapServer::FreePort();
    first_ = std::make_unique<LdapServer>(
        false, std::vector<std::string>{"--port", std::to_string(first_port), "--server-id", "1",
                                        "--peer", Url(second_port)});
    second_ = std::make_unique<LdapServer>(
        false, std::vector<std::string>{"--port", std::to_string(second_port), "--server-id",
                                        "2", "--peer", Url(first_port), "--password-file",
                                        first_->password_file()});
  }
  static std::string Url(int port) { return "ldap://127.0.0.1:" + std::to_string(port) + "/dc=orv"; }

  std::unique_ptr<LdapServer> first_;
  std::unique_ptr<LdapServer> second_;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_LDAP_PAIR_H
