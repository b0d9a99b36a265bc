// The holder identity on Windows (LockHolder): a child copy of this program
// writes its holder text and waits; the parent checks that both name one
// machine and one boot, that the child runs while it waits and not once it
// has exited (also with exit code 259, which reads as STILL_ACTIVE), and that
// a holder whose start, boot or pid differs does not run.
//
//   windows_holder_identity                       runs the checks
//   windows_holder_identity child EVENT EXITCODE  (internal)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "check.h"
#include "directory/ldap/lock_holder.h"

namespace {

using orv::LockHolder;

// The child: its holder text on standard output, then, once the parent sets
// the event (an inherited handle), the exit code it was given.
int RunChild(const char *event, const char *code) {
  const std::string text = LockHolder::ThisProcess().ToString() + "\n";
  DWORD put = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &put,
            nullptr);
  const HANDLE go = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(event, nullptr, 10)));
  WaitForSingleObject(go, 30000);
  ExitProcess(static_cast<UINT>(std::strtoul(code, nullptr, 10)));
}

struct Child {
  PROCESS_INFORMATION process{};
  HANDLE go = nullptr;
  std::optional<LockHolder> holder;
};

// Starts a child that will exit with code, and reads its holder text.
bool StartChild(DWORD code, Child *child) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  child->go = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  wchar_t program[MAX_PATH];
  GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(program) + L"\" child " +
                         std::to_wstring(reinterpret_cast<uintptr_t>(child->go)) + L" " +
                         std::to_wstring(code);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  const BOOL started = CreateProcessW(program, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &child->process);
  CloseHandle(write_end);
  std::string text;
  char c;
  DWORD got = 0;
  while (started && ReadFile(read_end, &c, 1, &got, nullptr) && got == 1 && c != '\n') text += c;
  CloseHandle(read_end);
  if (!started) return false;
  child->holder = LockHolder::Parse(text);
  if (!child->holder) std::printf("the child wrote \"%s\"\n", text.c_str());
  return child->holder.has_value();
}

// Lets the child exit and waits until it has.
void EndChild(Child *child) {
  SetEvent(child->go);
  WaitForSingleObject(child->process.hProcess, 30000);
}

void CloseChild(Child *child) {
  CloseHandle(child->process.hProcess);
  CloseHandle(child->process.hThread);
  CloseHandle(child->go);
}

void CheckThisProcess() {
  const LockHolder self = LockHolder::ThisProcess();
  const std::string text = self.ToString();
  const std::optional<LockHolder> parsed = LockHolder::Parse(text);
  CHECK(parsed && parsed->ToString() == text, "\"%s\" does not read back", text.c_str());
  int spaces = 0;
  for (char c : text) spaces += c == ' ';
  CHECK(spaces == 4, "\"%s\" is not five fields", text.c_str());
  for (const std::string *field : {&self.machine, &self.boot, &self.nonce}) {
    CHECK(!field->empty() && *field != "unknown", "a field of \"%s\" is empty or unknown",
          text.c_str());
  }
  CHECK(self.pid == static_cast<int64_t>(GetCurrentProcessId()), "pid %lld",
        static_cast<long long>(self.pid));
  CHECK(self.start != 0, "no start time in \"%s\"", text.c_str());
  CHECK(self.OnThisMachine(), "this process is not on this machine");
  CHECK(self.ProcessAlive(), "this process does not run");
  CHECK(LockHolder::ThisProcess().nonce != self.nonce, "two opens share a nonce");

  LockHolder other = self;
  other.start += 1;
  CHECK(!other.ProcessAlive(), "this pid with another start time runs");
  // The creation time is a moment of the calendar that no process of
  // another boot shares, so a boot id that moved (with the clock, say)
  // never makes this live process look dead.
  other = self;
  other.boot = "a-boot-id-that-moved";
  CHECK(other.ProcessAlive(), "a live holder whose boot id moved looks dead");
  other = self;
  other.pid = 0;
  CHECK(!other.ProcessAlive(), "pid 0 runs");
  other = self;
  other.machine = "another-machine";
  CHECK(!other.OnThisMachine(), "another machine is this one");
}

void CheckChild(DWORD code) {
  Child child;
  const bool started = StartChild(code, &child);
  CHECK(started, "no child (exit code %lu)", code);
  if (!started) return;
  const LockHolder self = LockHolder::ThisProcess();
  const LockHolder &holder = *child.holder;
  CHECK(holder.machine == self.machine, "the child's machine %s is not %s",
        holder.machine.c_str(), self.machine.c_str());
  CHECK(holder.boot == self.boot, "the child's boot %s is not %s", holder.boot.c_str(),
        self.boot.c_str());
  CHECK(holder.pid == static_cast<int64_t>(child.process.dwProcessId), "the child's pid %lld",
        static_cast<long long>(holder.pid));
  CHECK(holder.OnThisMachine(), "the child is not on this machine");
  CHECK(holder.ProcessAlive(), "the waiting child does not run");
  LockHolder reused = holder;
  reused.start -= 1;
  CHECK(!reused.ProcessAlive(), "the child's pid with another start time runs");

  EndChild(&child);
  DWORD exit_code = 0;
  GetExitCodeProcess(child.process.hProcess, &exit_code);
  CHECK(exit_code == code, "the child exited with %lu, not %lu", exit_code, code);
  // Its handle here keeps the exited process in the table, pid and all.
  CHECK(!holder.ProcessAlive(), "the exited child (code %lu) runs while its handle is open", code);
  CloseChild(&child);
  CHECK(!holder.ProcessAlive(), "the exited child (code %lu) runs", code);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "child") return RunChild(argv[2], argv[3]);
  CheckThisProcess();
  CheckChild(0);
  CheckChild(STILL_ACTIVE);
  return check_finish("windows_holder_identity");
}
