// bare_ldap_server.h - a throwaway slapd that knows the core schema only, as
// an OpenLDAP server does before its administrator loads this directory's.
//
//   BareLdapServer server;
//   if (!server.available()) GTEST_SKIP() << LdapServer::kSkipMessage;
//   server.tree();            // ldap://127.0.0.1:PORT/dc=bare
//   server.password_file();   // the root DN's password (kRootDn), mode 600
//
// It runs in a TemporaryFolder, listens on 127.0.0.1 only and is stopped by
// its pid when the object goes; should the program die first, a watch
// (scripts/ldap-server watch) stops it. It does not touch the environment.
#ifndef ORV_TESTS_SUPPORT_BARE_LDAP_SERVER_H
#define ORV_TESTS_SUPPORT_BARE_LDAP_SERVER_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/ldap_server.h"
#include "support/temporary_folder.h"

namespace orv::test_support {

class BareLdapServer {
 public:
  static constexpr const char *kRootDn = "cn=admin,dc=bare";

  BareLdapServer() {
    if (!LdapServer::Installed()) return;
    const std::string dir = folder_.path().string();
    if (::mkdir((dir + "/slapd.d").c_str(), 0700) != 0 || ::mkdir((dir + "/data").c_str(), 0700) != 0) {
      return;
    }
    {
      // Letters and digits only: slappasswd reads every byte of the file.
      static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
      std::random_device random;
      std::string password;
      for (int i = 0; i < 24; ++i) password += kLetters[random() % 36];
      const mode_t before = ::umask(077);
      std::ofstream(password_file()) << password;
      ::umask(before);
    }
    const std::string hash = Output("/usr/sbin/slappasswd -T " + password_file());
    if (hash.empty()) return;
    std::ofstream(dir + "/config.ldif")
        << "dn: cn=config\nobjectClass: olcGlobal\ncn: config\nolcPidFile: " << pid_file()
        << "\nolcLogLevel: none\n\n"
        << "dn: cn=module{0},cn=config\nobjectClass: olcModuleList\ncn: module{0}\n"
        << "olcModulePath: /usr/lib/ldap\nolcModuleLoad: back_mdb\n\n"
        << "dn: cn=schema,cn=config\nobjectClass: olcSchemaConfig\ncn: schema\n\n"
        << "include: file:///etc/ldap/schema/core.ldif\n\n"
        << "dn: olcDatabase={-1}frontend,cn=config\nobjectClass: olcDatabaseConfig\n"
        << "objectClass: olcFrontendConfig\nolcDatabase: {-1}frontend\n\n"
        << "dn: olcDatabase={0}config,cn=config\nobjectClass: olcDatabaseConfig\n"
        << "olcDatabase: {0}config\nolcAccess: {0}to * by * none\n\n"
        << "dn: olcDatabase={1}mdb,cn=config\nobjectClass: olcDatabaseConfig\n"
        << "objectClass: olcMdbConfig\nolcDatabase: {1}mdb\nolcSuffix: dc=bare\n"
        << "olcRootDN: " << kRootDn << "\nolcRootPW: " << hash << "\nolcDbDirectory: " << dir
        << "/data\nolcAccess: {0}to * by * none\n";
    std::ofstream(dir + "/base.ldif")
        << "dn: dc=bare\nobjectClass: dcObject\nobjectClass: organization\no: bare\ndc: bare\n";
    const std::string config = " -F " + dir + "/slapd.d";
    if (std::system(("/usr/sbin/slapadd -q -n 0" + config + " -l " + dir + "/config.ldif").c_str()) != 0 ||
        std::system(("/usr/sbin/slapadd -q -n 1" + config + " -l " + dir + "/base.ldif").c_str()) != 0) {
      return;
    }
    // A port another server starting at the same moment takes is tried again.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
      const int port = LdapServer::FreePort();
      if (port == 0) continue;
      server_ = "ldap://127.0.0.1:" + std::to_string(port);
      if (std::system(("/usr/sbin/slapd" + config + " -h " + server_ + "/").c_str()) != 0) continue;
      Watch();
      for (int i = 0; i < 200 && !running_; ++i) {
        running_ = std::system(("ldapsearch -x -H " + server_ +
                                " -b '' -s base -LLL 1.1 >/dev/null 2>&1").c_str()) == 0;
        if (!running_) ::usleep(50 * 1000);
      }
    }
  }
  ~BareLdapServer() {
    const long pid = Pid();
    if (pid > 0 && ::getpid() == owner_) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      for (int i = 0; i < 2000 && ::kill(static_cast<pid_t>(pid), 0) == 0; ++i) ::usleep(1000);
    }
    if (watch_fd_ >= 0) ::close(watch_fd_);
  }
  BareLdapServer(const BareLdapServer &) = delete;
  BareLdapServer &operator=(const BareLdapServer &) = delete;

  bool available() const { return running_; }
  std::string tree() const { return server_ + "/dc=bare"; }
  std::string password_file() const { return folder_.path().string() + "/password"; }

 private:
  std::string pid_file() const { return folder_.path().string() + "/slapd.pid"; }
  // The watch reads a pipe whose write end only this process holds, so it
  // sees the end of this process however it comes.
  void Watch() {
    int fds[2];
    if (watch_fd_ >= 0 || ::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<std::string> args{"bash", std::string(ORV_SOURCE_DIR) + "/scripts/ldap-server",
                                  "watch", folder_.path().string()};
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), ::environ) == 0) {
      watch_fd_ = fds[1];
    } else {
      ::close(fds[1]);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
  }
  long Pid() const {
    FILE *file = ::fopen(pid_file().c_str(), "r");
    long pid = 0;
    if (file != nullptr) {
      if (::fscanf(file, "%ld", &pid) != 1) pid = 0;
      ::fclose(file);
    }
    return pid;
  }
  // The first line a command prints.
  static std::string Output(const std::string &command) {
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char line[512] = {};
    const bool read = ::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string text = read ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  TemporaryFolder folder_;
  std::string server_;
  bool running_ = false;
  int watch_fd_ = -1;
  const pid_t owner_ = ::getpid();
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_BARE_LDAP_SERVER_H
