// The line is rewritten in place with a carriage return, and only on a terminal.
#include "common/progress_line.h"

#include <unistd.h>

namespace orvreg {

ProgressLine::ProgressLine(int fd, std::string what)
    : fd_(fd), what_(std::move(what)), enabled_(isatty(fd) == 1) {}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Update(uint64_t done, uint64_t total) {
  if (!enabled_) return;
  const uint64_t step = total / 100 == 0 ? 1 : total / 100;
  if (shown_ && done != total && done - last_shown_ < step) return;
  last_shown_ = done;
  shown_ = true;
  Write("\r" + what_ + ": " + std::to_string(done) + "/" + std::to_string(total));
}

void ProgressLine::Finish() {
  if (!enabled_ || !shown_) return;
  shown_ = false;
  // Carriage return, clear to the end of the line.
  Write("\r\x1b[K");
}

void ProgressLine::Write(const std::string &text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd_, text.data() + written, text.size() - written);
    if (n <= 0) return;  // a progress line is never worth failing the work
    written += static_cast<size_t>(n);
  }
}

}  // namespace orvreg
