// export_frame.h - what every export runs inside.
//
// Every export of the module runs under one process-wide lock: the block
// cache and the count of live stream files are shared by all registries of
// the process, so calls from several threads are serialised here rather than
// left to callers. No exception ever crosses the exported boundary; a failure
// that has no code of its own (memory for a name copy, a list being tracked)
// is reported as TKORV_ERR_FAILED.
#ifndef ORV_API_EXPORT_FRAME_H
#define ORV_API_EXPORT_FRAME_H

#include <cstdint>
#include <mutex>

#include "tkorv.h"

namespace orv {

// The one lock of the module.
std::mutex &ExportMutex();

template <class Body>
int32_t RunExport(Body &&body) noexcept {
  std::lock_guard<std::mutex> lock(ExportMutex());
  try {
    return body();
  } catch (...) {
    return TKORV_ERR_FAILED;
  }
}

}  // namespace orv

#endif  // ORV_API_EXPORT_FRAME_H
