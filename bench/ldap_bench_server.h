// ldap_bench_server.h - a throwaway slapd for the benchmarks (scripts/ldap-server).
#ifndef ORV_BENCH_LDAP_BENCH_SERVER_H
#define ORV_BENCH_LDAP_BENCH_SERVER_H

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace orvbench {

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
    ::setenv("ORVDIR_LDAP_BIND_DN", "cn=admin,dc=orv", 1);
    ::setenv("ORVDIR_LDAP_PASSWORD_FILE", (folder / "password").c_str(), 1);
  }
  ~BenchLdapServer() { Run("stop '" + folder_.string() + "'"); }
  BenchLdapServer(const BenchLdapServer &) = delete;
  BenchLdapServer &operator=(const BenchLdapServer &) = delete;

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

  // A loopback port nobody listens on (scripts/ldap-server free-port).
  static int FreePort() {
    const std::string port = Run("free-port");
    return port.empty() ? 0 : std::stoi(port);
  }

 private:
  static std::string Run(const std::string &args) {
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

  std::filesystem::path folder_;
  std::string url_;
};

}  // namespace orvbench

#endif  // ORV_BENCH_LDAP_BENCH_SERVER_H
