// tool_error.h - the one way a command reports failure.
#ifndef ORVREG_TOOL_ERROR_H
#define ORVREG_TOOL_ERROR_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cli/result_names.h"
#include "orvdir.h"

namespace orvreg {

// Thrown by a command that cannot do what it was asked; main prints the
// message on stderr and exits with the status. Nothing is printed twice and
// no command exits on its own.
class ToolError : public std::runtime_error {
 public:
  static constexpr int kFailed = 1;  // the work failed or found a fault
  static constexpr int kUsage = 2;   // the command line was wrong
  static constexpr int kInUse = 3;   // another program holds the registry: nothing was done

  explicit ToolError(const std::string &message, int status = kFailed)
      : std::runtime_error(message), status_(status) {}

  // "<what>: TKORV_ERR_KEY_NOT_FOUND (4101): no record carries the key"
  // A stream locked by another holder is the registry in use: status 3.
  static ToolError FromCode(const std::string &what, int32_t code) {
    return ToolError(what + ": " + NameOfCode(code) + ": " + MeaningOfCode(code),
                     code == ORVDIR_ERR_LOCKED ? kInUse : kFailed);
  }

  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace orvreg

#endif  // ORVREG_TOOL_ERROR_H
