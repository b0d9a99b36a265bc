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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    const int first_port = FreePort(), second_port = FreePort();
    first_ = std::make_unique<LdapServer>(
        false, std::vector<std::string>{"--port", std::to_string(first_port), "--server-id", "1",
                                        "--peer", Url(second_port)});
    second_ = std::make_unique<LdapServer>(
        false, std::vector<std::string>{"--port", std::to_string(second_port), "--server-id",
                                        "2", "--peer", Url(first_port), "--password-file",
                                        first_->password_file()});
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
  static std::string Url(int port) { return "ldap://127.0.0.1:" + std::to_string(port) + "/dc=orv"; }
  // A port that the kernel just gave out and took back: free for a while.
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
  }

  std::unique_ptr<LdapServer> first_;
  std::unique_ptr<LdapServer> second_;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_LDAP_PAIR_H
