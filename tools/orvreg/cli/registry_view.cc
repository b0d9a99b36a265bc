/*
 * Decides how the read commands reach a registry and serves them its records. The constructor
 * opens the directory, then takes a snapshot hold when it is networked or a locking session when
 * it is not; a refused stream leaves neither. Lookups go through the session's handle if there is
 * one, else through a copy built from the Data stream, while records are parsed from that stream
 * in every case.
 */
#include "cli/registry_view.h"

#include <ostream>

#include "common/tool_error.h"
#include "streams/stream_bytes.h"
#include "common/text_codec.h"

namespace orvreg {

RegistryView::RegistryView(const ToolOptions &options, RegistrySession::Mode mode)
    : directory_(options.tree, DirectorySession::Existing::kRequired),
      object_(RequireObject(options)),
      mode_(mode) {
  if (directory_.networked()) {
    snapshot_ = std::make_unique<SnapshotHold>(directory_.context(), object_);
    // What an open would have said of an object or class that is not
    // there; a registry never opened reads as an empty one.
    int32_t refused = TKORV_OK;
    if (snapshot_->rc() == ORVDIR_ERR_NO_SUCH_OBJECT) refused = TKORV_ERR_NO_SUCH_OBJECT;
    if (snapshot_->rc() == ORVDIR_ERR_NO_SUCH_ATTRIBUTE) refused = TKORV_ERR_NO_SUCH_ATTRIBUTE;
    if (refused != TKORV_OK) {
      throw RegistrySession::OpenError(DescribeOpenFailure(directory_.context(), object_, refused),
                                       refused);
    }
    return;
  }
  try {
    session_ = std::make_unique<RegistrySession>(directory_.context(), object_, mode,
                                                 options.notes);
  } catch (const RegistrySession::OpenError &error) {
    // Only this code falls back to the streams; a missing object or a damaged registry still
    // throws.
    if (error.code() != TKORV_ERR_STREAM_REFUSED) throw;
    if (options.notes != nullptr) *options.notes << "orvreg: note: " << error.what() << "; read straight from its streams\n";
  }
}

TKORV_HANDLE RegistryView::LookupHandle() {
  if (session_ != nullptr) return session_->handle();
  // The copy is made once, so the handle stays the same for the view's life.
  if (copy_ == nullptr) {
    copy_ = std::make_unique<RegistryCopy>(ReadStreamBytes(directory_.context(), object_, kDataStream),
                                           mode_);
  }
  return copy_->handle();
}

const StreamRecords &RegistryView::records() {
  if (records_ == nullptr) {
    records_ = std::make_unique<StreamRecords>(
        ReadStreamRecords(ReadStreamBytes(directory_.context(), object_, kDataStream)));
  }
  return *records_;
}

}  // namespace orvreg
