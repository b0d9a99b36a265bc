// The one process-wide lock every export runs under.
#include "api/export_frame.h"

namespace orv {

std::mutex &ExportMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace orv
