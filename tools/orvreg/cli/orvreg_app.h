// orvreg_app.h - the command line of orvreg.
#ifndef ORVREG_ORVREG_APP_H
#define ORVREG_ORVREG_APP_H

#include <functional>
#include <ostream>

namespace CLI {
class App;
}

namespace orvreg {

// Parses the arguments, runs one command and turns every failure into a
// message on err and an exit status: 0 success, 1 the work failed (or check
// found faults), 2 the command line was wrong, 3 another program holds the
// registry (nothing was done).
class OrvregApp {
 public:
  int Run(int argc, char **argv, std::ostream &out, std::ostream &err);

  // Hands use the command line Run parses, with every command and option:
  // the manual page and the shell completion are written from it, so they
  // cannot drift from what the tool accepts.
  static void Describe(const std::function<void(const CLI::App &)> &use);
};

}  // namespace orvreg

#endif  // ORVREG_ORVREG_APP_H
