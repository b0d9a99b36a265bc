// tool_error.h - the one way a command reports failure.
#ifndef ORVREG_TOOL_ERROR_H
#define ORVREG_TOOL_ERROR_H

#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/result_names.h"
#include "orvdir.h"

namespace orvreg {

// Thrown by a command that cannot do what it was asked; main prints the
// message on stderr and exits with the status. Nothing is printed twice and
// no command exits on its own.
//
// Where the directory client knew more about the failure than its code
// (OrvDirLastErrorText: which server did not answer, which credential is
// unusable, what the server refused), that reason follows the code's own
// words. It is taken when the error is made, before anything the unwinding
// does can change it.
class ToolError : public std::runtime_error {
 public:
  static constexpr int kFailed = 1;  // the work failed or found a fault
  static constexpr int kUsage = 2;   // the command line was wrong
  static constexpr int kInUse = 3;   // another program holds the registry: nothing was done

  explicit ToolError(const std::string &message, int status = kFailed)
      : std::runtime_error(message), status_(status), reason_(OrvDirLastErrorText()) {}
  ~ToolError() override = default;

  // "<what>: TKORV_ERR_KEY_NOT_FOUND (4101): no record carries the key", and
  // then ": <reason>" where the directory gave one for this code.
  // A stream locked by another holder is the registry in use: status 3.
  static ToolError FromCode(const std::string &what, int32_t code) {
    std::string message = what + ": " + NameOfCode(code) + ": " + MeaningOfCode(code);
    const std::string reason = DirectoryMayExplain(code) ? OrvDirLastErrorText() : "";
    if (!reason.empty()) message += ": " + reason;
    ToolError error(message, code == ORVDIR_ERR_LOCKED ? kInUse : kFailed);
    error.reason_.clear();  // said already
    return error;
  }

  int status() const { return status_; }
  // The result the failure came with, where a subclass keeps one; 0 otherwise.
  virtual int32_t code() const { return 0; }
  // The directory's reason that the message does not give yet: for an error
  // that carries a code the directory may explain, and only then.
  std::string UnsaidReason() const {
    if (reason_.empty() || code() == 0 || !DirectoryMayExplain(code())) return "";
    return std::string(what()).find(reason_) == std::string::npos ? reason_ : "";
  }

 private:
  int status_;
  std::string reason_;
};

}  // namespace orvreg

#endif  // ORVREG_TOOL_ERROR_H
