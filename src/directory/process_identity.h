// process_identity.h - who a process is, as the operating system tells it:
// the lock holders of the LDAP store and the tool's lock report ask it.
// process_identity_posix.cc answers from /etc/machine-id and /proc,
// process_identity_win32.cc from the registry, the kernel's boot time and the
// process table. No answer holds a space: the holder text is space-separated.
#ifndef ORV_DIRECTORY_PROCESS_IDENTITY_H
#define ORV_DIRECTORY_PROCESS_IDENTITY_H

#include <cstdint>
#include <string>

namespace orv::process_identity {

// An id of this machine that outlives reboots; "unknown" when there is none.
std::string MachineId();
// An id of the current boot: the same for every process of one boot, another
// at the next; "unknown" when there is none.
std::string BootId();
int64_t ThisPid();
// When the process started, as a number that its pid's next process cannot
// share; 0 when there is no such process (or it has exited).
uint64_t StartTime(int64_t pid);
// Whether the process pid, started at start, still runs on this boot.
bool Running(int64_t pid, uint64_t start);
// Whether StartTime is a moment of the calendar (Windows: the creation
// time), which no process of another boot can share, rather than a count
// since boot (Linux: clock ticks). Then a holder's boot need not match for
// Running to be believed, and a boot id that moved with the clock never
// makes a live holder look dead.
bool StartTimeIsAbsolute();

}  // namespace orv::process_identity

#endif  // ORV_DIRECTORY_PROCESS_IDENTITY_H
