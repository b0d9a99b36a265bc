// registry_session.h - one open registry of a directory object.
#ifndef ORVREG_REGISTRY_SESSION_H
#define ORVREG_REGISTRY_SESSION_H

#include <ostream>
#include <string>

#include "common/tool_error.h"
#include "tkorv.h"

namespace orvreg {

// Owns a registry handle from TKORVOpen until Close or destruction. Reopen
// switches between single- and multi-value mode; a registry is never open
// twice at once, because two handles on one object keep separate caches of
// its index.
class RegistrySession {
 public:
  enum class Mode { kSingleValue, kMultiValue };

  // A TKORVOpen that failed: the result, and a message that names the
  // stream or the holder it is about and what to do.
  class OpenError : public ToolError {
   public:
    OpenError(const std::string &message, int32_t code, int status = kFailed)
        : ToolError(message, status), code_(code) {}
    int32_t code() const { return code_; }

   private:
    int32_t code_;
  };

  // Throws OpenError when TKORVOpen fails. When the open recovered the
  // registry (it was left open, its streams did not belong together, or its
  // Data stream lost its tail), a note on `notes` says what recovery did.
  RegistrySession(ORVDIR_CONTEXT context, std::string object, Mode mode,
                  std::ostream *notes = nullptr);
  ~RegistrySession();

  RegistrySession(const RegistrySession &) = delete;
  RegistrySession &operator=(const RegistrySession &) = delete;

  TKORV_HANDLE handle() const { return handle_; }
  Mode mode() const { return mode_; }
  const std::string &object() const { return object_; }

  // Closes and opens again in the given mode, unless it is already open in it.
  void Reopen(Mode mode);
  // Closes the handle; the index's cached pages reach the Index stream here.
  void Close();

 private:
  void Open(Mode mode);

  ORVDIR_CONTEXT context_;
  std::string object_;
  std::ostream *notes_;
  Mode mode_;
  TKORV_HANDLE handle_ = nullptr;
};

// Why TKORVOpen gave `rc` for the object, in words that name the stream or
// the holder it is about and what to do.
std::string DescribeOpenFailure(ORVDIR_CONTEXT context, const std::string &object, int32_t rc);

}  // namespace orvreg

#endif  // ORVREG_REGISTRY_SESSION_H
