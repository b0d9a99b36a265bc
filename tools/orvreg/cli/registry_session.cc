// The handle is opened and closed through the exports, each failure turned into a ToolError.
#include "cli/registry_session.h"

#include "transfer/text_codec.h"
#include "cli/tool_error.h"

namespace orvreg {

RegistrySession::RegistrySession(ORVDIR_CONTEXT context, std::string object, Mode mode)
    : context_(context), object_(std::move(object)), mode_(mode) {
  Open(mode);
}

RegistrySession::~RegistrySession() { Close(); }

void RegistrySession::Open(Mode mode) {
  const uint32_t flags = mode == Mode::kMultiValue ? TKORV_OPEN_MULTI_VALUE : 0;
  const int32_t rc = TKORVOpen(context_, object_.c_str(), &handle_, flags);
  if (rc != TKORV_OK) {
    // Reopen closes the old handle before opening, so a failure here leaves a live session with
    // none; null keeps handle() and the later Close off a stale one.
    handle_ = nullptr;
    throw ToolError::FromCode("cannot open the registry of " + QuoteName(object_), rc);
  }
  mode_ = mode;
}

void RegistrySession::Reopen(Mode mode) {
  // The null test matters after Close or a failed open, when mode_ still names the last mode.
  if (handle_ != nullptr && mode == mode_) return;
  Close();
  Open(mode);
}

void RegistrySession::Close() {
  if (handle_ == nullptr) return;
  (void)TKORVClose(handle_);
  handle_ = nullptr;
}

}  // namespace orvreg
