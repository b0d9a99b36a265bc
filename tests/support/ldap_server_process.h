// ldap_server_process.h - scripts/ldap-server run as a child of this
// program, and the watch that stops a server the program started however
// the program ends. The tests' servers (ldap_server.h) and the benchmarks'
// (bench/ldap_bench_server.h) both run on these; nothing here needs gtest.
#ifndef ORV_TESTS_SUPPORT_LDAP_SERVER_PROCESS_H
#define ORV_TESTS_SUPPORT_LDAP_SERVER_PROCESS_H

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef ORV_SOURCE_DIR
#error "programs that start an LDAP server need ORV_SOURCE_DIR"
#endif

namespace orv::test_support {

// Runs scripts/ldap-server with `args`, each quoted, then `extra` as shell
// words as they are (options a caller put together); its last line of output.
inline std::string RunLdapServerScript(const std::vector<std::string> &args,
                                       const std::string &extra = "") {
  std::string command = std::string(ORV_SOURCE_DIR) + "/scripts/ldap-server";
  for (const std::string &arg : args) command += " '" + arg + "'";
  command += extra;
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

// slapd detaches from the program that starts it, so a program that dies (a
// crash, a timeout's kill -9) would leave it running. The watch is
// `scripts/ldap-server watch DIR [--remove FOLDER]`: its standard input is
// the read end of a pipe whose write end only this process holds
// (close-on-exec keeps it from the programs this one runs), so it closes
// when this process ends, and the watch then stops DIR's server.
class LdapServerWatch {
 public:
  LdapServerWatch() = default;
  LdapServerWatch(const LdapServerWatch &) = delete;
  LdapServerWatch &operator=(const LdapServerWatch &) = delete;

  // Watches the server in `dir`; with `remove`, the watch deletes that
  // folder (one that holds dir) once the server is stopped.
  void Start(const std::string &dir, const std::string &remove = "") {
    if (fd_ >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const std::string script = std::string(ORV_SOURCE_DIR) + "/scripts/ldap-server";
    std::vector<std::string> args{"bash", script, "watch", dir};
    if (!remove.empty()) {
      args.push_back("--remove");
      args.push_back(remove);
    }
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), ::environ) == 0) {
      pid_ = pid;
      fd_ = fds[1];
    } else {
      ::close(fds[1]);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
  }

  // For the process that started the watch, once it stopped the server
  // itself: the watch does what is left (the removal) and ends. Without
  // this call the pipe closes when the process ends.
  void End() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace orv::test_support

#endif  // ORV_TESTS_SUPPORT_LDAP_SERVER_PROCESS_H
