// bash_completion.h - the bash completion of orvreg, from the command reference.
#ifndef ORVREG_BASH_COMPLETION_H
#define ORVREG_BASH_COMPLETION_H

#include <ostream>

#include "docs/command_reference.h"

namespace orvreg {

class BashCompletion {
 public:
  explicit BashCompletion(const CommandReference &reference) : reference_(reference) {}

  // A script defining _orvreg for `complete -F`: commands after the words
  // typed so far, options after a dash, folders after --tree, files for
  // the other option values and arguments.
  void Write(std::ostream &out) const;

 private:
  const CommandReference &reference_;
};

}  // namespace orvreg

#endif  // ORVREG_BASH_COMPLETION_H
