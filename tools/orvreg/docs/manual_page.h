// manual_page.h - orvreg(1) in roff, from the command reference.
#ifndef ORVREG_MANUAL_PAGE_H
#define ORVREG_MANUAL_PAGE_H

#include <ostream>
#include <string>

#include "docs/command_reference.h"

namespace orvreg {

class ManualPage {
 public:
  ManualPage(const CommandReference &reference, std::string version)
      : reference_(reference), version_(std::move(version)) {}

  // Every command with its arguments and options, then the exit status,
  // the environment and the files the tool uses.
  void Write(std::ostream &out) const;

 private:
  const CommandReference &reference_;
  std::string version_;
};

}  // namespace orvreg

#endif  // ORVREG_MANUAL_PAGE_H
