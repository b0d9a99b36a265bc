// holder_process.h - a child process that holds a registry open until it
// is killed, as a program that crashed with the registry open leaves it.
#ifndef ORVREG_TESTS_HOLDER_PROCESS_H
#define ORVREG_TESTS_HOLDER_PROCESS_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tkorv.h"

namespace orvreg_test {

class HolderProcess {
 public:
  // Opens object's registry on tree in a child of its own, writes
  // Held\V = "by the child" and keeps it open; pid() is 0 when that failed.
  HolderProcess(const std::string &tree, const std::string &object) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
      // A context of its own: the parent's connections are not the child's.
      ::close(ready[0]);
      ORVDIR_CONTEXT context = 0;
      if (OrvDirCreateContext(tree.c_str(), &context) != ORVDIR_OK) ::_exit(1);
      TKORV_HANDLE h = nullptr;
      if (TKORVOpen(context, object.c_str(), &h, 0) != TKORV_OK) ::_exit(2);
      const char data[] = "by the child";
      uint16_t length = sizeof data - 1;
      if (TKORVWriteValue(h, "Held", "V", data, 208, &length) != TKORV_OK) ::_exit(3);
      const char done = 1;
      if (::write(ready[1], &done, 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool opened = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    pid_ = child;
    if (!opened) {
      Kill();
      ADD_FAILURE() << "the child did not open the registry of " << object;
    }
  }
  ~HolderProcess() { Kill(); }
  HolderProcess(const HolderProcess &) = delete;
  HolderProcess &operator=(const HolderProcess &) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL, as a crash ends it: nothing is closed, the lock stays recorded
  // where the tree records it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

}  // namespace orvreg_test

#endif  // ORVREG_TESTS_HOLDER_PROCESS_H
