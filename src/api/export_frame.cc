#include "api/export_frame.h"

namespace orv {

std::mutex &ExportMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace orv
