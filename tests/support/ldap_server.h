// ldap_server.h - a throwaway slapd for tests, started by scripts/ldap-server.
//
//   LdapServer &server = LdapServer::Shared();      // one per test program
//   if (!server.available()) GTEST_SKIP() << LdapServer::kSkipMessage;
//   std::string tree = server.NewTree();              // a fresh base DN, empty tree
//
// The server runs in a TemporaryFolder as a child of this process, listens
// on 127.0.0.1 only and is stopped by its pid when the program ends; should
// the program die first (a crash, a timeout's kill), a watch process
// (scripts/ldap-server watch) stops it and removes the folder. Tests
// bind as the root DN: this process's environment names it and the
// server's password file (ORVDIR_LDAP_BIND_DN, ORVDIR_LDAP_PASSWORD_FILE).
#ifndef ORV_TESTS_SUPPORT_LDAP_SERVER_H
#define ORV_TESTS_SUPPORT_LDAP_SERVER_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ldap_server_process.h"
#include "support/temporary_folder.h"

namespace orv::test_support {

class LdapServer {
 public:
  static constexpr const char *kSkipMessage =
      "slapd is not installed (scripts/setup installs it); LDAP tests skipped";
  static constexpr const char *kRootDn = "cn=admin,dc=orv";

  // The program's one server, started on first use.
  static LdapServer &Shared() {
    static LdapServer server{false};
    return server;
  }

  // A server of its own (for tests that stop and restart it); `options`
  // go to its first `start` (a restart takes them from its folder).
  explicit LdapServer(bool nosync, std::vector<std::string> options = {}) : nosync_(nosync) {
    if (!Installed()) return;
    std::vector<std::string> args{"start", folder_.path().string() + "/server"};
    args.insert(args.end(), options.begin(), options.end());
    url_ = Run(args, nosync_);
    if (url_.rfind("ldap://", 0) != 0) throw std::runtime_error("ldap-server start failed");
    // Should the program die first, the watch stops the server and removes
    // its folder.
    watch_.Start(folder(), folder_.path().string());
    ::setenv("ORVDIR_LDAP_BIND_DN", kRootDn, 1);
    ::setenv("ORVDIR_LDAP_PASSWORD_FILE", password_file().c_str(), 1);
    running_ = true;
  }
  ~LdapServer() {
    Stop();
    // The server is stopped for good: the watch has nothing left to do but
    // remove the folder, which it does before it ends.
    if (::getpid() == owner_) watch_.End();
  }
  LdapServer(const LdapServer &) = delete;
  LdapServer &operator=(const LdapServer &) = delete;

  static bool Installed() {
    return ::access("/usr/sbin/slapd", X_OK) == 0 && ::access("/usr/bin/ldapsearch", X_OK) == 0;
  }
  bool available() const { return running_; }
  // A loopback port nobody listens on (scripts/ldap-server free-port).
  static int FreePort() {
    const std::string port = Run({"free-port"}, false);
    return port.empty() ? 0 : std::stoi(port);
  }
  // "ldap://127.0.0.1:PORT/dc=orv"
  const std::string &url() const { return url_; }
  std::string folder() const { return folder_.path().string() + "/server"; }
  std::string password_file() const { return folder() + "/password"; }
  // The server's socket, as an ldapi:// URL of the tree dc=orv.
  std::string socket_url() const {
    std::string encoded;
    for (char c : folder() + "/ldapi") {
      if (c == '/') encoded += "%2F"; else encoded += c;
    }
    return "ldapi://" + encoded + "/dc=orv";
  }

  void Stop() {
    // A forked child that exits normally must not stop its parent's server.
    if (::getpid() != owner_) return;
    if (running_) Run({"stop", folder()}, false);
    running_ = false;
  }
  // Stops the process of a server given by its pid (SIGSTOP) and waits
  // until every thread of it is stopped: kill() returns before they are,
  // and a request sent in between would still be answered.
  static bool PauseProcess(long pid) {
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int i = 0; i < 2000; ++i) {
      bool all = true;
      std::error_code error;
      for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        FILE *file = ::fopen((task.path() / "stat").c_str(), "r");
        char state = 0;
        if (file != nullptr) {
          if (::fscanf(file, "%*d (%*[^)]) %c", &state) != 1) state = 0;
          ::fclose(file);
        }
        if (state != 'T' && state != 't' && state != 0) all = false;
      }
      if (!error && all) return true;
      ::usleep(1000);
    }
    return false;
  }

  // Ends the server with SIGKILL, as a crash would; Start brings it back.
  void Kill() {
    if (!running_) return;
    const long pid = ServerPid();
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
      // Its sockets close with it. Its parent (init) may reap it late, so
      // a zombie counts as gone, and its pid file goes so that `start`
      // does not take the zombie for a running server.
      for (int i = 0; i < 2000 && ::kill(static_cast<pid_t>(pid), 0) == 0 && !Zombie(pid); ++i) {
        ::usleep(1000);
      }
      ::unlink((folder() + "/slapd.pid").c_str());
    }
    running_ = false;
  }
  void Start() {
    if (running_) return;
    // A server started again keeps its port, which another test's server
    // starting at the same moment may hold for a while: tried a few times.
    for (int attempt = 0; attempt < 5 && !running_; ++attempt) {
      if (attempt > 0) ::sleep(1);
      url_ = Run({"start", folder()}, nosync_);
      running_ = url_.rfind("ldap://", 0) == 0;
    }
  }
  // Applies an LDIF change as the root DN (ldapmodify); true when it took.
  bool Modify(const std::string &ldif) const {
    const std::string command = "ldapmodify -x -H " + url_.substr(0, url_.rfind('/')) + " -D " +
                                kRootDn + " -y " + password_file() + " >/dev/null";
    FILE *pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return false;
    ::fwrite(ldif.data(), 1, ldif.size(), pipe);
    return ::pclose(pipe) == 0;
  }

  // ldapsearch as the root DN below `base`, with `options` (scope, filter,
  // attributes) as they are: its LDIF, or its complaint.
  std::string SearchAsRoot(const std::string &base, const std::string &options) const {
    const std::string command = "ldapsearch -x -H " + url_.substr(0, url_.rfind('/')) + " -D " +
                                kRootDn + " -y " + password_file() + " -LLL -b '" + base +
                                "' " + options + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe != nullptr && ::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    if (pipe != nullptr) ::pclose(pipe);
    return out;
  }

  // A new container below dc=orv holding an empty directory tree, for one
  // test directory: its tree URL. Its containers are made the way
  // scripts/ldap-server makes those of dc=orv: only the tree-creating open
  // (orvreg init) makes a tree, every other command needs one there.
  std::string NewTree() { return NewBase(/*with_tree=*/true); }
  // A new container below dc=orv with nothing below it (no tree): its URL.
  std::string NewBase(bool with_tree = false) {
    static std::atomic<int> count{0};
    const std::string rdn = "cn=t" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    std::string ldif = "dn: " + rdn + ",dc=orv\nobjectClass: orvContainer\ncn: " +
                       rdn.substr(3) + "\n";
    for (const char *container : {"attributes", "classes", "objects", "trash"}) {
      if (!with_tree) break;
      ldif += std::string("\ndn: cn=") + container + "," + rdn + ",dc=orv\nobjectClass: " +
              "orvContainer\ncn: " + container + "\n";
    }
    const std::string server = url_.substr(0, url_.rfind('/'));
    const std::string command = "ldapadd -x -H " + server + " -D " + kRootDn + " -y " +
                                password_file() + " >/dev/null";
    FILE *pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) throw std::runtime_error("ldapadd did not start");
    ::fwrite(ldif.data(), 1, ldif.size(), pipe);
    if (::pclose(pipe) != 0) throw std::runtime_error("ldapadd of a test base failed");
    return server + "/" + rdn + ",dc=orv";
  }

 private:
  // The pid slapd wrote into its folder; 0 when there is none.
  long ServerPid() const {
    FILE *file = ::fopen((folder() + "/slapd.pid").c_str(), "r");
    long pid = 0;
    if (file != nullptr) {
      if (::fscanf(file, "%ld", &pid) != 1) pid = 0;
      ::fclose(file);
    }
    return pid;
  }
  static bool Zombie(long pid) {
    FILE *file = ::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (file == nullptr) return true;
    char state = 0;
    const bool read = ::fscanf(file, "%*d (%*[^)]) %c", &state) == 1;
    ::fclose(file);
    return !read || state == 'Z';
  }
  // Runs scripts/ldap-server as a child; its last line of output.
  static std::string Run(const std::vector<std::string> &args, bool nosync) {
    return RunLdapServerScript(args, nosync && args.front() == "start" ? " --nosync" : "");
  }

  TemporaryFolder folder_;
  bool nosync_;
  bool running_ = false;
  const pid_t owner_ = ::getpid();
  std::string url_;
  LdapServerWatch watch_;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_LDAP_SERVER_H
