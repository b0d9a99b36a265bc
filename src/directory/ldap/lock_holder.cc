// lock_holder.cc - the holder text, over the platform's process identity
// (process_identity.h).
#include "directory/ldap/lock_holder.h"

#include <random>
#include <sstream>

#include "directory/process_identity.h"

namespace orv {

namespace {

// Looked up on first use and kept for the life of the process, as is the boot id below.
const std::string &ThisMachine() {
  static const std::string machine = process_identity::MachineId();
  return machine;
}

const std::string &ThisBoot() {
  static const std::string boot = process_identity::BootId();
  return boot;
}

}  // namespace

// The nonce is fresh on each call, so two holders made by one process differ.
LockHolder LockHolder::ThisProcess() {
  LockHolder holder;
  holder.machine = ThisMachine();
  holder.boot = ThisBoot();
  holder.pid = process_identity::ThisPid();
  holder.start = process_identity::StartTime(holder.pid);
  std::random_device device;
  std::ostringstream nonce;
  nonce << std::hex << device() << device();
  holder.nonce = nonce.str();
  return holder;
}

// Splits at white space: "m1 b1 42 977 ab12" gives pid 42 and start 977. Fewer than five fields or
// a non-numeric pid give nullopt; text after the nonce is ignored.
std::optional<LockHolder> LockHolder::Parse(const std::string &text) {
  std::istringstream in(text);
  LockHolder holder;
  if (!(in >> holder.machine >> holder.boot >> holder.pid >> holder.start >> holder.nonce)) {
    return std::nullopt;
  }
  return holder;
}

// The field order must match Parse.
std::string LockHolder::ToString() const {
  return machine + " " + boot + " " + std::to_string(pid) + " " + std::to_string(start) + " " +
         nonce;
}

bool LockHolder::OnThisMachine() const { return machine == ThisMachine(); }

// Meaningful only for a holder on this machine. Start times that are not absolute cannot be
// compared across boots, so another boot then means dead.
bool LockHolder::ProcessAlive() const {
  if (boot != ThisBoot() && !process_identity::StartTimeIsAbsolute()) return false;
  if (pid <= 0) return false;
  return process_identity::Running(pid, start);
}

}  // namespace orv
