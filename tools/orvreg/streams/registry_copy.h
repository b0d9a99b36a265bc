// registry_copy.h - a private copy of a registry's records, for looking
// values up with the engine's own lookups without opening the registry.
#ifndef ORVREG_REGISTRY_COPY_H
#define ORVREG_REGISTRY_COPY_H

#include <memory>

#include "orvdir.h"
#include "streams/registry_session.h"
#include "streams/stream_bytes.h"
#include "tkorv.h"

namespace orvreg {

// The Data stream's bytes copied into a registry of a directory of its own
// in memory and opened through the exports there, which build its index
// from the records: a registry that cannot be opened here (read-only, held
// by another program, or on a server that is only read) answers
// TKORVGetValue and TKORVGetMultiValue exactly as an open one would. Slots
// the store could not give are copied as free. Nothing of the original is
// written. Throws ToolError when the bytes hold no registry records.
class RegistryCopy {
 public:
  RegistryCopy(const StreamBytes &data, RegistrySession::Mode mode);
  ~RegistryCopy();

  RegistryCopy(const RegistryCopy &) = delete;
  RegistryCopy &operator=(const RegistryCopy &) = delete;

  TKORV_HANDLE handle() const { return session_->handle(); }

 private:
  ORVDIR_CONTEXT context_ = 0;
  std::unique_ptr<RegistrySession> session_;
};

}  // namespace orvreg

#endif  // ORVREG_REGISTRY_COPY_H
