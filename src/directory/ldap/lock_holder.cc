// lock_holder.cc - the identity of a process from /etc/machine-id and /proc.
#include "directory/ldap/lock_holder.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

namespace orv {

namespace {

std::string FirstLine(const char *path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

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

const std::string &ThisMachine() {
  static const std::string machine = MachineId();
  return machine;
}

const std::string &ThisBoot() {
  static const std::string boot = BootId();
  return boot;
}

}  // namespace

LockHolder LockHolder::ThisProcess() {
  LockHolder holder;
  holder.machine = ThisMachine();
  holder.boot = ThisBoot();
  holder.pid = ::getpid();
  holder.start = StartTime(holder.pid);
  std::random_device device;
  std::ostringstream nonce;
  nonce << std::hex << device() << device();
  holder.nonce = nonce.str();
  return holder;
}

std::optional<LockHolder> LockHolder::Parse(const std::string &text) {
  std::istringstream in(text);
  LockHolder holder;
  if (!(in >> holder.machine >> holder.boot >> holder.pid >> holder.start >> holder.nonce)) {
    return std::nullopt;
  }
  return holder;
}

std::string LockHolder::ToString() const {
  return machine + " " + boot + " " + std::to_string(pid) + " " + std::to_string(start) + " " +
         nonce;
}

bool LockHolder::OnThisMachine() const { return machine == ThisMachine(); }

bool LockHolder::ProcessAlive() const {
  if (boot != ThisBoot()) return false;
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  return start != 0 && StartTime(pid) == start;
}

}  // namespace orv
