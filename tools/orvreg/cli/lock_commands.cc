// The lock commands: who holds the streams of a registry, and taking away
// the lock of a holder that died without giving it back.
//
// On an LDAP tree the lock is a holder value kept with the registry
// (orvdir.h, OrvDirListLocks), which outlives a process killed with the
// registry open and comes back with a backup restored while it was open.
// On a folder the lock is the system's, on the Index stream's file: it ends
// with its process, so there is never one to take away, only its holder to
// name.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "cli/commands.h"
#include "cli/directory_session.h"
#include "common/tool_error.h"
#include "directory/name_codec.h"
#include "directory/process_identity.h"
#include "orvdir.h"
#include "tkorv.h"
#include "common/text_codec.h"

#if defined(__linux__)
#include <sys/stat.h>
#endif

namespace orvreg {
namespace {

constexpr const char *kRegistryStreams[] = {TKORV_INDEX_ATTRIBUTE, TKORV_DATA_ATTRIBUTE};

struct Lock {
  std::string attribute;
  std::string holder;
  std::string machine;
  int64_t pid = 0;
  uint64_t start = 0;
  bool this_machine = false;
  int32_t state = ORVDIR_HOLDER_UNKNOWN;
  std::string claim;
};

// The held streams as the tree records them; false where the tree has no
// such record (its locks are the system's).
bool RecordedLocks(ORVDIR_CONTEXT context, const std::string &object, std::vector<Lock> *locks) {
  auto visit = [](const OrvDirLockHolder *held, void *user) -> int32_t {
    static_cast<std::vector<Lock> *>(user)->push_back(
        Lock{held->attributeName, held->holder, held->machine, held->pid, held->start,
             held->thisMachine == 1, held->state, held->claim});
    return 0;
  };
  const int32_t rc = OrvDirListLocks(context, object.c_str(), visit, locks);
  if (rc == ORVDIR_ERR_NOT_SUPPORTED) return false;
  if (rc != ORVDIR_OK) {
    throw ToolError::FromCode("cannot read the locks of " + QuoteName(object), rc);
  }
  return true;
}

#if defined(__linux__)
// The process whose open of the file carries a write lock, found among the
// processes this one may look into (/proc/PID/fdinfo lists the locks of an
// open); 0 when none of them does.
int64_t LockingProcess(const std::filesystem::path &file) {
  struct stat target;
  if (::stat(file.c_str(), &target) != 0) return 0;
  std::error_code ec;
  for (const auto &process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_error;
    for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", fd_error)) {
      struct stat opened;
      if (::stat(fd.path().c_str(), &opened) != 0 || opened.st_dev != target.st_dev ||
          opened.st_ino != target.st_ino) {
        continue;
      }
      std::ifstream info(process.path() / "fdinfo" / fd.path().filename());
      for (std::string line; std::getline(info, line);) {
        if (line.rfind("lock:", 0) == 0 && line.find("WRITE") != std::string::npos) {
          return std::stoll(pid);
        }
      }
    }
  }
  return 0;
}
#endif

// The held registry streams of an object on a tree whose locks are the
// system's: held means a live process holds it.
std::vector<Lock> SystemLocks(const DirectorySession &directory, const std::string &object) {
  std::vector<Lock> locks;
  for (const char *attribute : kRegistryStreams) {
    const int32_t held = OrvDirIsStreamLocked(directory.context(), object.c_str(), attribute);
    if (held == ORVDIR_ERR_NO_SUCH_VALUE || held == 0) continue;
    if (held < 0) {
      throw ToolError::FromCode("cannot read the locks of " + QuoteName(object), held);
    }
    Lock lock;
    lock.attribute = attribute;
    lock.this_machine = true;
    lock.state = ORVDIR_HOLDER_ALIVE;
#if defined(__linux__)
    if (directory.tree() != ORVDIR_MEMORY_TREE) {
      const std::filesystem::path file = std::filesystem::path(directory.tree()) / "objects" /
                                         orv::NameCodec::Encode(object) / "values" /
                                         orv::NameCodec::Encode(attribute);
      lock.pid = LockingProcess(file);
      if (lock.pid != 0) lock.start = orv::process_identity::StartTime(lock.pid);
    }
#endif
    locks.push_back(lock);
  }
  return locks;
}

// "pid 4242 (started 81234) on this machine": who a holder is.
std::string Who(const Lock &lock, bool recorded) {
  if (recorded && lock.machine.empty()) return "a holder " + QuoteName(lock.holder);
  std::string who = lock.pid != 0 ? "pid " + std::to_string(lock.pid) : "a process";
  if (lock.start != 0) who += " (started " + std::to_string(lock.start) + ")";
  if (lock.this_machine) return who + " on this machine";
  return who + " on machine " + lock.machine;
}

const char *StateWord(int32_t state) {
  switch (state) {
    case ORVDIR_HOLDER_ALIVE:
      return "alive";
    case ORVDIR_HOLDER_DEAD:
      return "dead";
    default:
      return "unknown";
  }
}

std::string Why(const Lock &lock, bool recorded) {
  if (!recorded) {
    return lock.pid != 0 ? "the system's lock, which ends with its process"
                         : "the system's lock, which ends with its process (a process this "
                           "user may not look into)";
  }
  if (lock.machine.empty()) return "not a holder this client writes: orvreg unlock asks it";
  switch (lock.state) {
    case ORVDIR_HOLDER_ALIVE:
      return "its process runs";
    case ORVDIR_HOLDER_DEAD:
      return "its process is gone: the next open takes the lock over, orvreg unlock removes it";
    default:
      return "another machine: only asking it tells, as orvreg unlock does";
  }
}

// "a claim by pid 77 on machine M waits for an answer": a claim is the
// claimed value's name, then its contender as a holder is written, then a round.
std::string ClaimNote(const std::string &claim) {
  std::istringstream fields(claim);
  std::string name, machine, boot, pid;
  if (!(fields >> name >> machine >> boot >> pid)) return "a claim " + QuoteName(claim);
  return "a claim by pid " + pid + " on machine " + machine + " waits for an answer";
}

// Why the context may not remove locks, in words that name the identity.
std::string NotAdministrator() {
  const char *bind_dn = std::getenv("ORVDIR_LDAP_BIND_DN");
  const std::string dn = bind_dn != nullptr ? bind_dn : "";
  std::string identity = dn.empty() ? "the identity bound by SASL EXTERNAL" : "the bind DN " + dn;
  std::string lower;
  for (char c : dn) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find(",cn=machines,") != std::string::npos) identity += ", a machine identity,";
  return "unlock is for the tree's administrator, and " + identity +
         " is not (bind as the tree's administrator: ORVDIR_LDAP_BIND_DN and "
         "ORVDIR_LDAP_PASSWORD_FILE)";
}

}  // namespace

void RunLockShow(const ToolOptions &options, std::ostream &out) {
  const std::string &object = RequireObject(options);
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  std::vector<Lock> locks;
  const bool recorded = RecordedLocks(directory.context(), object, &locks);
  if (!recorded) locks = SystemLocks(directory, object);
  if (locks.empty() && options.notes != nullptr) {
    *options.notes << "orvreg: note: no stream of " << QuoteName(object) << " is locked\n";
  }
  for (const Lock &lock : locks) {
    out << QuoteName(lock.attribute) << ' ' << StateWord(lock.state) << ": held by "
        << Who(lock, recorded) << " (" << Why(lock, recorded) << ")";
    if (!lock.claim.empty()) out << "; " << ClaimNote(lock.claim);
    out << '\n';
  }
}

void RunUnlock(const ToolOptions &options, std::ostream &out) {
  const std::string &object = RequireObject(options);
  DirectorySession directory(options.tree, DirectorySession::Existing::kRequired);
  std::vector<Lock> locks;
  if (!RecordedLocks(directory.context(), object, &locks)) {
    const std::vector<Lock> held = SystemLocks(directory, object);
    if (!held.empty()) {
      throw ToolError("cannot unlock " + QuoteName(object) + ": " +
                          QuoteName(held.front().attribute) + " is held by " +
                          Who(held.front(), false) +
                          ", which is alive (the system's lock ends with its process): the "
                          "registry is in use",
                      ToolError::kInUse);
    }
    out << "nothing to unlock: no stream of " << QuoteName(object) << " is locked\n";
    return;
  }
  int32_t removed = 0;
  if (locks.empty()) {
    // Nothing held; asked all the same, so that only the administrator
    // hears even that.
    const int32_t rc =
        OrvDirBreakDeadLock(directory.context(), object.c_str(), TKORV_INDEX_ATTRIBUTE, &removed);
    if (rc == ORVDIR_ERR_ACCESS_DENIED) throw ToolError(NotAdministrator());
    if (rc != ORVDIR_OK) throw ToolError::FromCode("cannot unlock " + QuoteName(object), rc);
    out << "nothing to unlock: no stream of " << QuoteName(object) << " is locked\n";
    return;
  }
  std::vector<std::string> alive;
  for (const Lock &lock : locks) {
    const std::string stream = QuoteName(lock.attribute);
    if (lock.state == ORVDIR_HOLDER_ALIVE) {
      alive.push_back(stream + " is held by " + Who(lock, true) + ", whose process runs");
      continue;
    }
    if (lock.state == ORVDIR_HOLDER_UNKNOWN && options.notes != nullptr) {
      *options.notes << "orvreg: note: asking " << Who(lock, true) << " whether it still holds "
                     << stream << " (a live holder answers within 2 s; one silent for 12 s is "
                     << "dead)\n";
    }
    const int32_t rc =
        OrvDirBreakDeadLock(directory.context(), object.c_str(), lock.attribute.c_str(), &removed);
    if (rc == ORVDIR_ERR_ACCESS_DENIED) throw ToolError(NotAdministrator());
    if (rc == ORVDIR_ERR_LOCKED) {
      alive.push_back(stream + " is held by " + Who(lock, true) +
                      (lock.state == ORVDIR_HOLDER_UNKNOWN ? ", which answered" : ", which lives"));
      continue;
    }
    if (rc != ORVDIR_OK) {
      throw ToolError::FromCode("cannot unlock " + stream + " of " + QuoteName(object), rc);
    }
    if (removed == 1) {
      out << "unlocked " << stream << " of " << QuoteName(object) << ": its holder, "
          << Who(lock, true) << ", was dead\n";
    } else {
      out << stream << " of " << QuoteName(object) << " was let go meanwhile\n";
    }
  }
  if (!alive.empty()) {
    std::string message = "cannot unlock " + QuoteName(object) + ": ";
    for (size_t i = 0; i < alive.size(); ++i) message += (i == 0 ? "" : "; ") + alive[i];
    throw ToolError(message + ": the registry is in use", ToolError::kInUse);
  }
}

}  // namespace orvreg
