// registry_view.h - what the read commands see of a registry.
#ifndef ORVREG_REGISTRY_VIEW_H
#define ORVREG_REGISTRY_VIEW_H

#include <memory>
#include <string>

#include "cli/commands.h"
#include "cli/directory_session.h"
#include "streams/registry_copy.h"
#include "streams/registry_session.h"
#include "streams/stream_bytes.h"
#include "transfer/stream_records.h"

namespace orvreg {

// Opens the registry (taking its lock, so that any recovery runs first and
// nobody writes while it is read) and reads its records from the Data
// stream. A registry that cannot be opened because its object is read-only
// or another program holds it is read straight from its streams instead,
// with a note on options.notes saying so; every other failure to open throws.
// On a directory server the registry is always read straight from its
// streams, as one commit of theirs: a read takes no lock and writes nothing.
class RegistryView {
 public:
  RegistryView(const ToolOptions &options, RegistrySession::Mode mode);

  // Null when the registry was read straight from its streams.
  RegistrySession *session() { return session_.get(); }
  // A handle for the exports' value lookups: the session's, or else one on
  // a private copy of the records (RegistryCopy), made on first use.
  TKORV_HANDLE LookupHandle();
  ORVDIR_CONTEXT context() const { return directory_.context(); }
  const std::string &object() const { return object_; }
  // Read on first use, then kept.
  const StreamRecords &records();

 private:
  DirectorySession directory_;
  std::string object_;
  std::unique_ptr<SnapshotHold> snapshot_;
  std::unique_ptr<RegistrySession> session_;
  std::unique_ptr<StreamRecords> records_;
  RegistrySession::Mode mode_;
  std::unique_ptr<RegistryCopy> copy_;
};

}  // namespace orvreg

#endif  // ORVREG_REGISTRY_VIEW_H
