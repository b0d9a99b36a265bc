// The holder text a process writes into a lock (LockHolder): this process as
// /etc/machine-id and /proc give it, field by field, and whether a holder
// still runs: this process, a child while it lives and once it has died
// (a zombie, then reaped), a pid whose start differs, an earlier boot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "directory/ldap/lock_holder.h"

namespace orv {
namespace {

// Compares the holder text with values read separately from /proc and /etc/machine-id, then tests
// liveness by altering one field at a time and by following a forked child to its death. FirstLine
// gives an empty string for a file it cannot open, and StatFields turns that into an empty list,
// so callers must allow for a process that is gone. The child reports its own text through a pipe,
// which also tells the parent that it is up.
std::string FirstLine(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The fields of /proc/PID/stat after the command name, from field 3 on.
std::vector<std::string> StatFields(pid_t pid) {
  // The command name may itself hold spaces and parentheses, so the split starts after the last
  // ')': "12 (a) b) S 1" gives "S", "1". With an empty line rfind returns npos, npos + 1 wraps to
  // 0, and the list is empty.
  const std::string stat = FirstLine("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

TEST(LockHolderText, ThisProcessIsItsMachineBootPidStartAndANonce) {
  const LockHolder holder = LockHolder::ThisProcess();
  std::string machine = FirstLine("/etc/machine-id");
  if (machine.empty()) GTEST_SKIP() << "no /etc/machine-id on this machine";
  const std::string boot = FirstLine("/proc/sys/kernel/random/boot_id");
  // Index 0 is field 3, so field 22, the start time, is at index 19.
  const std::string start = StatFields(::getpid()).at(22 - 3);
  EXPECT_EQ(holder.ToString(), machine + " " + boot + " " + std::to_string(::getpid()) + " " +
                                   start + " " + holder.nonce);
  EXPECT_EQ(holder.nonce.find_first_not_of("0123456789abcdef"), std::string::npos)
      << holder.nonce;
  // The other four fields are the same for both calls in one process, so the nonce alone tells two
  // holders apart.
  EXPECT_NE(LockHolder::ThisProcess().nonce, holder.nonce) << "two opens share a nonce";

  const std::optional<LockHolder> parsed = LockHolder::Parse(holder.ToString());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ToString(), holder.ToString());
  EXPECT_TRUE(parsed->OnThisMachine());
  LockHolder elsewhere = holder;
  elsewhere.machine = "another-machine";
  EXPECT_FALSE(elsewhere.OnThisMachine());
}

TEST(LockHolderText, TextWithoutFiveFieldsIsNoHolder) {
  // In turn: no fields, four fields, a pid that is not a number, and a start that is not a number.
  for (const char *text : {"", "machine boot 12 34", "machine boot pid 34 nonce",
                           "machine boot 12 start nonce"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(LockHolder::Parse(text).has_value());
  }
}

TEST(LockHolderAlive, ThisProcessRunsButNotUnderAnotherStartBootOrPid) {
  const LockHolder self = LockHolder::ThisProcess();
  EXPECT_TRUE(self.ProcessAlive());
  struct Case {
    const char *name;
    void (*change)(LockHolder *);
  };
  // Each case changes one field of a copy of a live holder, so that field alone must make it dead.
  // Pids 0 and -1 matter because kill() takes them as a process group and as all processes, not as
  // one process.
  const std::vector<Case> cases = {
      {"a reused pid: another start", [](LockHolder *h) { h->start += 1; }},
      {"a start never read", [](LockHolder *h) { h->start = 0; }},
      {"an earlier boot", [](LockHolder *h) { h->boot = "an-earlier-boot"; }},
      {"pid 0", [](LockHolder *h) { h->pid = 0; }},
      {"a negative pid", [](LockHolder *h) { h->pid = -1; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LockHolder holder = self;
    c.change(&holder);
    EXPECT_FALSE(holder.ProcessAlive());
  }
}

TEST(LockHolderAlive, AChildRunsUntilItIsKilledAndNotAsAZombie) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    // Taken after the fork, so the pid and start are the child's own.
    const std::string text = LockHolder::ThisProcess().ToString() + "\n";
    if (::write(pipe_ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ::_exit(2);
    }
    // The child must not return into the test runner; it waits here until the parent kills it.
    for (;;) ::pause();
  }
  ::close(pipe_ends[1]);
  std::string text;
  char c;
  while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') text += c;
  ::close(pipe_ends[0]);
  const std::optional<LockHolder> holder = LockHolder::Parse(text);
  ASSERT_TRUE(holder.has_value()) << text;
  EXPECT_EQ(holder->pid, child);
  EXPECT_EQ(holder->boot, LockHolder::ThisProcess().boot);
  EXPECT_TRUE(holder->OnThisMachine());
  EXPECT_TRUE(holder->ProcessAlive());

  // kill() only sends the signal, so the loop below polls the state, index 0 of the fields, until
  // it is "Z". The zombie check must come before waitpid, which removes the process entry.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Dead but not yet reaped: the pid still names it, as a zombie.
  while (StatFields(child).empty() || StatFields(child)[0] != "Z") ::usleep(1000);
  EXPECT_FALSE(holder->ProcessAlive()) << "a zombie runs";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(holder->ProcessAlive()) << "a reaped child runs";
}

}  // namespace
}  // namespace orv
