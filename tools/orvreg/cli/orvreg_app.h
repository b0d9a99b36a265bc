// orvreg_app.h - the command line of orvreg.
#ifndef ORVREG_ORVREG_APP_H
#define ORVREG_ORVREG_APP_H

#include <ostream>

namespace orvreg {

// Parses the arguments, runs one command and turns every failure into a
// message on err and an exit status: 0 success, 1 the work failed (or check
// found faults), 2 the command line was wrong.
class OrvregApp {
 public:
  int Run(int argc, char **argv, std::ostream &out, std::ostream &err);
};

}  // namespace orvreg

#endif  // ORVREG_ORVREG_APP_H
