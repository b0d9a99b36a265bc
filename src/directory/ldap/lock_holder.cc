// lock_holder.cc - the holder text, over the platform's process identity
// (lock_holder_posix.cc, lock_holder_win32.cc).
#include "directory/ldap/lock_holder.h"

#include <random>
#include <sstream>

#include "directory/ldap/lock_holder_platform.h"

namespace orv {

namespace {

const std::string &ThisMachine() {
  static const std::string machine = lock_holder_platform::MachineId();
  return machine;
}

const std::string &ThisBoot() {
  static const std::string boot = lock_holder_platform::BootId();
  return boot;
}

}  // namespace

LockHolder LockHolder::ThisProcess() {
  LockHolder holder;
  holder.machine = ThisMachine();
  holder.boot = ThisBoot();
  holder.pid = lock_holder_platform::ThisPid();
  holder.start = lock_holder_platform::StartTime(holder.pid);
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
  if (boot != ThisBoot() && !lock_holder_platform::StartTimeIsAbsolute()) return false;
  if (pid <= 0) return false;
  return lock_holder_platform::Running(pid, start);
}

}  // namespace orv
