// ldap_bench_server.h - a throwaway slapd for the benchmarks (scripts/ldap-server),
// run and watched as the tests' servers are (support/ldap_server_process.h).
#ifndef ORV_BENCH_LDAP_BENCH_SERVER_H
#define ORV_BENCH_LDAP_BENCH_SERVER_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ldap_server_process.h"

namespace orvbench {

// Started in `folder` as a child of the benchmark and stopped by its pid
// when this object goes; should the benchmark die first (a signal, an
// abort, kill -9), its watch stops it. The benchmark binds as its root DN.
class BenchLdapServer {
 public:
  // `options` go to scripts/ldap-server start as they are.
  BenchLdapServer(const std::filesystem::path &folder, bool nosync,
                  const std::string &options = "")
      : folder_(folder) {
    std::filesystem::remove_all(folder);
    url_ = Run({"start", folder.string()}, (nosync ? " --nosync" : "") + options);
    if (url_.rfind("ldap://", 0) != 0) throw std::runtime_error("ldap-server start failed");
    running_ = true;
    watch_.Start(folder_.string());
    ::setenv("ORVDIR_LDAP_BIND_DN", "cn=admin,dc=orv", 1);
    ::setenv("ORVDIR_LDAP_PASSWORD_FILE", (folder / "password").c_str(), 1);
  }
  ~BenchLdapServer() {
    Stop();
    watch_.End();
  }
  BenchLdapServer(const BenchLdapServer &) = delete;
  BenchLdapServer &operator=(const BenchLdapServer &) = delete;

  // Stops the server (its data stays) and starts it again from its folder.
  void Stop() {
    if (!running_) return;
    Run({"stop", folder_.string()});
    running_ = false;
  }
  void Start() {
    if (running_) return;
    url_ = Run({"start", folder_.string()});
    if (url_.rfind("ldap://", 0) != 0) throw std::runtime_error("ldap-server restart failed");
    running_ = true;
  }

  // ldap://127.0.0.1:PORT/dc=orv
  const std::string &url() const { return url_; }
  // The bytes the server's database takes on disk: the blocks of its file
  // (which is sparse up to back-mdb's maximum size).
  uintmax_t DatabaseBytes() const {
    struct stat info;
    if (::stat((folder_ / "data" / "data.mdb").c_str(), &info) != 0) return 0;
    return static_cast<uintmax_t>(info.st_blocks) * 512;
  }
  const std::filesystem::path &folder() const { return folder_; }
  std::filesystem::path password_file() const { return folder_ / "password"; }
  // The server's socket as an ldapi:// URL (no base DN), on which the owner
  // of the server's files is its manager (SASL EXTERNAL).
  std::string socket_url() const {
    std::string encoded;
    for (char c : (folder_ / "ldapi").string()) {
      if (c == '/') {
        encoded += "%2F";
      } else {
        encoded += c;
      }
    }
    return "ldapi://" + encoded;
  }
  // slapd's pid from its folder; 0 when there is none.
  long ServerPid() const {
    FILE *file = ::fopen((folder_ / "slapd.pid").c_str(), "r");
    long pid = 0;
    if (file != nullptr) {
      if (::fscanf(file, "%ld", &pid) != 1) pid = 0;
      ::fclose(file);
    }
    return pid;
  }
  bool Alive() const {
    const long pid = ServerPid();
    return running_ && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
  }

  // Applies LDIF changes to the server's cn=config over its socket as the
  // owner of its files (ldapmodify -Y EXTERNAL; `add` for new entries).
  // Changes made so stay in the server's folder. No secret is involved.
  bool Configure(const std::string &ldif, bool add = false) const {
    const std::string command = std::string(add ? "ldapadd" : "ldapmodify") + " -Q -Y EXTERNAL -H '" +
                                socket_url() + "' >/dev/null";
    FILE *pipe = ::popen(command.c_str(), "w");
    if (pipe == nullptr) return false;
    ::fwrite(ldif.data(), 1, ldif.size(), pipe);
    return ::pclose(pipe) == 0;
  }
  // back-mdb's olcDbNoSync, switched while the server runs: set-up that is
  // not timed (filling stores) runs without fsync, the figures with it.
  bool SetNoSync(bool nosync) const {
    return Configure(std::string("dn: olcDatabase={1}mdb,cn=config\nchangetype: modify\n"
                                 "replace: olcDbNoSync\nolcDbNoSync: ") +
                     (nosync ? "TRUE" : "FALSE") + "\n");
  }
  // The monitor database (cn=Monitor, built into slapd), readable by the
  // owner of the server's files over the socket: the server's own counts of
  // the operations it completed.
  bool EnableMonitor() const {
    const std::string owner = "gidNumber=" + std::to_string(::getgid()) +
                              "+uidNumber=" + std::to_string(::getuid()) +
                              ",cn=peercred,cn=external,cn=auth";
    return Configure("dn: olcDatabase={2}monitor,cn=config\nobjectClass: olcDatabaseConfig\n"
                     "olcDatabase: {2}monitor\nolcAccess: {0}to * by dn.exact=" +
                         owner + " read by * none\n",
                     /*add=*/true);
  }

  // A loopback port nobody listens on (scripts/ldap-server free-port).
  static int FreePort() {
    const std::string port = Run({"free-port"});
    return port.empty() ? 0 : std::stoi(port);
  }

 private:
  static std::string Run(const std::vector<std::string> &args, const std::string &extra = "") {
    return orv::test_support::RunLdapServerScript(args, extra);
  }

  std::filesystem::path folder_;
  std::string url_;
  bool running_ = false;
  orv::test_support::LdapServerWatch watch_;
};

}  // namespace orvbench

#endif  // ORV_BENCH_LDAP_BENCH_SERVER_H
