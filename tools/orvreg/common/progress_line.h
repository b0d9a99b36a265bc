// progress_line.h - "import: 1200/5000 records" on one line of a terminal.
#ifndef ORVREG_PROGRESS_LINE_H
#define ORVREG_PROGRESS_LINE_H

#include <cstdint>
#include <string>

namespace orvreg {

// Shows how far long work has come, rewriting one line with a carriage
// return, and only when the file descriptor is a terminal: a pipe or a log
// file gets nothing, so scripts read clean output.
class ProgressLine {
 public:
  // fd is the descriptor to write to (stderr in the tool).
  ProgressLine(int fd, std::string what);
  ~ProgressLine();

  ProgressLine(const ProgressLine &) = delete;
  ProgressLine &operator=(const ProgressLine &) = delete;

  bool enabled() const { return enabled_; }

  // Redraws at most once per percent of total, so a large job does not
  // spend its time writing to the terminal.
  void Update(uint64_t done, uint64_t total);
  // Clears the line.
  void Finish();

 private:
  void Write(const std::string &text);

  int fd_;
  std::string what_;
  bool enabled_;
  bool shown_ = false;
  uint64_t last_shown_ = 0;
};

}  // namespace orvreg

#endif  // ORVREG_PROGRESS_LINE_H
