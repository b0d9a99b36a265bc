// process_identity_win32.cc - the identity of a process on Windows: the machine's
// MachineGuid, the kernel's boot time, and the process table.
#include <windows.h>
#include <winternl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "directory/process_identity.h"

namespace orv::process_identity {

namespace {

std::string Utf8(const wchar_t *text, size_t length) {
  if (length == 0) return "";
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                       nullptr, nullptr);
  if (size <= 0) return "";
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// The holder text is split on white space: none may stand in a field.
std::string OneField(std::string id) {
  for (char &c : id) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c))) {
      c = '_';
    }
  }
  return id.empty() ? "unknown" : id;
}

// Set up once per installation of Windows. KEY_WOW64_64KEY: a 32-bit process
// on 64-bit Windows reads the one machine value, not the Wow6432Node copy
// that lacks it.
std::string MachineGuid() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return "";
  }
  wchar_t value[128] = {};
  DWORD type = 0;
  DWORD bytes = sizeof value - sizeof value[0];
  const LSTATUS status = RegQueryValueExW(key, L"MachineGuid", nullptr, &type,
                                          reinterpret_cast<BYTE *>(value), &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return "";
  size_t length = bytes / sizeof value[0];
  while (length > 0 && value[length - 1] == L'\0') --length;
  return Utf8(value, length);
}

std::string ComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &length)) return "";
  return Utf8(name, length);
}

// SYSTEM_TIMEOFDAY_INFORMATION as the kernel fills it: BootTime at 0,
// CurrentTime at 8, TimeZoneBias at 16, the zone id at 24, 4 bytes unused,
// BootTimeBias at 32, SleepTimeBias at 40 (winternl.h leaves the last three
// as reserved bytes).
constexpr size_t kBootTimeOffset = 0;
constexpr size_t kBootTimeBiasOffset = 32;
constexpr size_t kTimeOfDayBytes = 48;

int64_t Int64At(const unsigned char *bytes, size_t offset) {
  int64_t value = 0;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

uint64_t FileTimeValue(const FILETIME &time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// When process was created (GetProcessTimes), 0 when that cannot be read.
uint64_t CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return FileTimeValue(created);
}

// A process of the table, opened to read its times and whether it exited.
// One that has exited stays in the table, with its times and exit code,
// until its last handle is closed, so its pid still opens. Its exit code
// alone cannot tell: a process may exit with 259, which is STILL_ACTIVE;
// waiting on it (SYNCHRONIZE) can.
class OpenedProcess {
 public:
  explicit OpenedProcess(int64_t pid) {
    if (pid <= 0 || pid > static_cast<int64_t>(MAXDWORD)) return;
    const DWORD id = static_cast<DWORD>(pid);
    handle_ = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
    if (handle_ == nullptr && GetLastError() == ERROR_ACCESS_DENIED) {
      can_wait_ = false;
      handle_ = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    }
    // ERROR_INVALID_PARAMETER when no process has the pid.
    if (handle_ == nullptr) denied_ = GetLastError() == ERROR_ACCESS_DENIED;
  }
  ~OpenedProcess() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  OpenedProcess(const OpenedProcess &) = delete;
  OpenedProcess &operator=(const OpenedProcess &) = delete;

  HANDLE handle() const { return handle_; }
  // Not opened because this user may not look at it: it is there.
  bool denied() const { return denied_; }
  bool Exited() const {
    if (can_wait_) return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
    DWORD code = 0;
    return GetExitCodeProcess(handle_, &code) && code != STILL_ACTIVE;
  }

 private:
  HANDLE handle_ = nullptr;
  bool can_wait_ = true;
  bool denied_ = false;
};

}  // namespace

std::string MachineId() {
  std::string id = MachineGuid();
  if (id.empty()) id = ComputerName();
  return OneField(id);
}

// The time the kernel booted, as it keeps it for every process, less the
// clock changes it has applied to it since (BootTimeBias): each process reads
// the same value, and the next boot gives another. "Now minus
// GetTickCount64" would not do: two clocks read one after the other differ
// from process to process by the tick (10-16 ms) and by every clock change
// or NTP slew since boot, and any rounding of it has edges that two
// processes of one boot may fall on either side of, which would make a live
// holder look like one of an earlier boot. Under wine the boot time is the
// wineserver's start, and its end ends every process of that "boot".
std::string BootId() {
  unsigned char info[kTimeOfDayBytes] = {};
  ULONG got = 0;
  if (!NT_SUCCESS(NtQuerySystemInformation(SystemTimeOfDayInformation, info, sizeof info, &got)) ||
      got < kBootTimeOffset + sizeof(int64_t)) {
    return "unknown";
  }
  int64_t boot = Int64At(info, kBootTimeOffset);
  if (got >= kBootTimeBiasOffset + sizeof(int64_t)) boot -= Int64At(info, kBootTimeBiasOffset);
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(boot));
  return text;
}

int64_t ThisPid() { return static_cast<int64_t>(GetCurrentProcessId()); }

// The creation time in 100 ns units since 1601 (FILETIME): a pid is reused
// only after its process has ended, by a process created later.
uint64_t StartTime(int64_t pid) {
  if (pid == ThisPid()) return CreationTime(GetCurrentProcess());
  const OpenedProcess process(pid);
  return process.handle() != nullptr && !process.Exited() ? CreationTime(process.handle()) : 0;
}

// Where Windows refuses to let this user look at the process (another
// user's, say), it is taken to run: a lock is never taken from a holder that
// might be alive.
bool Running(int64_t pid, uint64_t start) {
  if (start == 0) return false;
  const OpenedProcess process(pid);
  if (process.handle() == nullptr) return process.denied();
  return CreationTime(process.handle()) == start && !process.Exited();
}

// The creation time is a FILETIME, a moment of the calendar.
bool StartTimeIsAbsolute() { return true; }

}  // namespace orv::process_identity
