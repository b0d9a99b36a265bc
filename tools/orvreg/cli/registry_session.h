// registry_session.h - one open registry of a directory object.
#ifndef ORVREG_REGISTRY_SESSION_H
#define ORVREG_REGISTRY_SESSION_H

#include <string>

#include "tkorv.h"

namespace orvreg {

// Owns a registry handle from TKORVOpen until Close or destruction. Reopen
// switches between single- and multi-value mode; a registry is never open
// twice at once, because two handles on one object keep separate caches of
// its index.
class RegistrySession {
 public:
  enum class Mode { kSingleValue, kMultiValue };

  // Throws ToolError naming the result when TKORVOpen fails.
  RegistrySession(ORVDIR_CONTEXT context, std::string object, Mode mode);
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
  Mode mode_;
  TKORV_HANDLE handle_ = nullptr;
};

}  // namespace orvreg

#endif  // ORVREG_REGISTRY_SESSION_H
