// process_identity_posix.cc - the identity of a process from /etc/machine-id and /proc.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "directory/process_identity.h"

namespace orv::process_identity {

namespace {

std::string FirstLine(const char *path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string MachineId() {
  std::string id = FirstLine("/etc/machine-id");
  if (id.empty()) id = FirstLine("/var/lib/dbus/machine-id");
  if (id.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) id = host;
  }
  for (char &c : id) {
    if (c == ' ') c = '_';
  }
  return id.empty() ? "unknown" : id;
}

std::string BootId() {
  const std::string id = FirstLine("/proc/sys/kernel/random/boot_id");
  return id.empty() ? "unknown" : id;
}

int64_t ThisPid() { return ::getpid(); }

// Field 22 of /proc/PID/stat: when the process started, in clock ticks
// since boot; 0 when the process is not there or is a zombie (dead, only
// not yet reaped by its parent).
uint64_t StartTime(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces; the fields after it do not.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number == 3 && (field == "Z" || field == "X")) return 0;
    if (number == 22) return std::stoull(field);
  }
  return 0;
}

bool Running(int64_t pid, uint64_t start) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return start != 0 && StartTime(pid) == start;
}

// Clock ticks since boot: the next boot counts from 0 again.
bool StartTimeIsAbsolute() { return false; }

}  // namespace orv::process_identity
