// lock_holder.h - who holds a stream's lock, as written in orvLockHolder.
#ifndef ORV_DIRECTORY_LDAP_LOCK_HOLDER_H
#define ORV_DIRECTORY_LDAP_LOCK_HOLDER_H

#include <cstdint>
#include <optional>
#include <string>

namespace orv {

// "MACHINE BOOT PID START NONCE": the machine's id, the id of its current
// boot, the holding process, the time that process started (so that a
// reused pid is told apart), and a nonce naming the one open stream.
struct LockHolder {
  std::string machine;
  std::string boot;
  int64_t pid = 0;
  uint64_t start = 0;
  std::string nonce;

  // This process as a holder, with a fresh nonce.
  static LockHolder ThisProcess();
  static std::optional<LockHolder> Parse(const std::string &text);
  std::string ToString() const;

  bool OnThisMachine() const;
  // For a holder on this machine: whether its process still runs. A holder
  // of an earlier boot, or whose pid now names another process, is gone; on
  // Windows one whose process this user may not look at is taken to run.
  bool ProcessAlive() const;
};

}  // namespace orv

#endif  // ORV_DIRECTORY_LDAP_LOCK_HOLDER_H
