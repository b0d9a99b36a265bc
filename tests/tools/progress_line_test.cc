// The progress line shows on a terminal and nowhere else.
#include "common/progress_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

namespace orvreg {
namespace {

// Non-blocking mode lets the loop end once the buffered bytes are used up, where a plain read
// would wait for more. It must therefore be called after the writing is done.
std::string ReadAvailable(int fd) {
  std::string text;
  char buffer[256];
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

TEST(ProgressLine, DrawsOnATerminalAndClearsAtTheEnd) {
  int controller = -1;
  int terminal = -1;
  // What is written to the terminal end can be read back from the controller end.
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  {
    // Finish is not called here, so the line has to be cleared by the time the scope ends.
    ProgressLine progress(terminal, "import");
    EXPECT_TRUE(progress.enabled());
    progress.Update(5, 10);
    progress.Update(10, 10);
  }
  const std::string shown = ReadAvailable(controller);
  EXPECT_NE(shown.find("\rimport: 5/10"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\rimport: 10/10"), std::string::npos) << shown;
  // A carriage return followed by the escape that erases to the end of the line.
  EXPECT_NE(shown.find("\r\x1b[K"), std::string::npos) << "the line is not cleared";
  close(controller);
  close(terminal);
}

TEST(ProgressLine, WritesNothingToAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    ProgressLine progress(fds[1], "check");
    EXPECT_FALSE(progress.enabled());
    progress.Update(1, 2);
    progress.Finish();
  }
  close(fds[1]);
  EXPECT_EQ(ReadAvailable(fds[0]), "");
  close(fds[0]);
}

TEST(ProgressLine, RedrawsAtMostOncePerPercent) {
  int controller = -1;
  int terminal = -1;
  ASSERT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  {
    ProgressLine progress(terminal, "import");
    // Ten updates fall on each percent, so drawing on every call would give 1000 redraws.
    for (uint64_t done = 1; done <= 1000; ++done) progress.Update(done, 1000);
  }
  const std::string shown = ReadAvailable(controller);
  size_t redraws = 0;
  for (size_t at = shown.find("\rimport:"); at != std::string::npos;
       at = shown.find("\rimport:", at + 1)) {
    ++redraws;
  }
  // The percentages 0 to 100 make 101 different values.
  EXPECT_LE(redraws, 101u);
  // The limit on redraws must not swallow the final count.
  EXPECT_NE(shown.find("1000/1000"), std::string::npos);
  close(controller);
  close(terminal);
}

}  // namespace
}  // namespace orvreg
