// ldap_bench_server.h - a throwaway slapd for the benchmarks (scripts/ldap-server).
#ifndef ORV_BENCH_LDAP_BENCH_SERVER_H
#define ORV_BENCH_LDAP_BENCH_SERVER_H

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

namespace orvbench {

// Runs scripts/ldap-server with `args` as they are; its last line of output.
inline std::string RunLdapServerScript(const std::string &args) {
  const std::string command = std::string(ORV_SOURCE_DIR) + "/scripts/ldap-server " + args;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string output;
  char buffer[512];
  while (::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const size_t last = output.rfind('\n');
  return last == std::string::npos ? output : output.substr(last + 1);
}

// slapd detaches from the benchmark that starts it, so a benchmark that dies
// (a signal, an abort, kill -9) would leave it running. The watch is a
// process forked at start-up that learns, through a pipe, which server
// folders are running; when the pipe closes, whatever way the benchmark
// ended, it stops the servers still named. Start it before any thread.
class ServerWatch {
 public:
  static void Start() {
    if (Pipe() >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    if (pid == 0) {
      ::close(fds[1]);
      // Ctrl-C reaches the whole foreground group; the watch outlives it.
      ::signal(SIGINT, SIG_IGN);
      ::signal(SIGTERM, SIG_IGN);
      ::signal(SIGHUP, SIG_IGN);
      Watch(fds[0]);
      ::_exit(0);
    }
    ::close(fds[0]);
    Pipe() = fds[1];
    WatchPid() = pid;
  }
  // Ends the watch once the benchmark stopped its servers itself.
  static void Finish() {
    if (Pipe() < 0) return;
    ::close(Pipe());
    Pipe() = -1;
    int status = 0;
    ::waitpid(WatchPid(), &status, 0);
  }
  static void Running(const std::filesystem::path &folder) { Tell('+', folder); }
  // A folder removed after the servers stopped, should the benchmark die.
  static void RemoveAtEnd(const std::filesystem::path &folder) { Tell('#', folder); }
  static void Stopped(const std::filesystem::path &folder) { Tell('-', folder); }

 private:
  static int &Pipe() {
    static int fd = -1;
    return fd;
  }
  static pid_t &WatchPid() {
    static pid_t pid = -1;
    return pid;
  }
  static void Tell(char what, const std::filesystem::path &folder) {
    if (Pipe() < 0) return;
    std::string line(1, what);
    line += folder.string();
    line += '\n';
    (void)!::write(Pipe(), line.data(), line.size());
  }
  static void Watch(int fd) {
    std::set<std::string> running, remove;
    std::string pending;
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.size() < 2) continue;
        if (line[0] == '+') running.insert(line.substr(1));
        if (line[0] == '-') running.erase(line.substr(1));
        if (line[0] == '#') remove.insert(line.substr(1));
      }
    }
    for (const std::string &folder : running) {
      (void)RunLdapServerScript("stop '" + folder + "' 2>/dev/null");
    }
    for (const std::string &folder : remove) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
};

// Started in `folder` as a child of the benchmark and stopped by its pid
// when this object goes; the benchmark binds as its root DN.
class BenchLdapServer {
 public:
  // `options` go to scripts/ldap-server start as they are.
  BenchLdapServer(const std::filesystem::path &folder, bool nosync,
                  const std::string &options = "")
      : folder_(folder) {
    std::filesystem::remove_all(folder);
    url_ = Run("start '" + folder.string() + "'" + (nosync ? " --nosync" : "") + options);
    if (url_.rfind("ldap://", 0) != 0) throw std::runtime_error("ldap-server start failed");
    running_ = true;
    ServerWatch::Running(folder_);
    ::setenv("ORVDIR_LDAP_BIND_DN", "cn=admin,dc=orv", 1);
    ::setenv("ORVDIR_LDAP_PASSWORD_FILE", (folder / "password").c_str(), 1);
  }
  ~BenchLdapServer() { Stop(); }
  BenchLdapServer(const BenchLdapServer &) = delete;
  BenchLdapServer &operator=(const BenchLdapServer &) = delete;

  // Stops the server (its data stays) and starts it again from its folder.
  void Stop() {
    if (!running_) return;
    Run("stop '" + folder_.string() + "'");
    running_ = false;
    ServerWatch::Stopped(folder_);
  }
  void Start() {
    if (running_) return;
    url_ = Run("start '" + folder_.string() + "'");
    if (url_.rfind("ldap://", 0) != 0) throw std::runtime_error("ldap-server restart failed");
    running_ = true;
    ServerWatch::Running(folder_);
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
    const std::string port = Run("free-port");
    return port.empty() ? 0 : std::stoi(port);
  }

 private:
  static std::string Run(const std::string &args) { return RunLdapServerScript(args); }

  std::filesystem::path folder_;
  std::string url_;
  bool running_ = false;
};

}  // namespace orvbench

#endif  // ORV_BENCH_LDAP_BENCH_SERVER_H
