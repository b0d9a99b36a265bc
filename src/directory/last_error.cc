// last_error.cc - one text and one counter per thread.
#include "directory/last_error.h"

#include <utility>

namespace orv {

namespace {

struct ThreadReason {
  std::string text;
  uint64_t serial = 0;
};

ThreadReason &Mine() {
  thread_local ThreadReason reason;
  return reason;
}

}  // namespace

void LastError::Set(std::string reason) {
  ThreadReason &mine = Mine();
  mine.text = std::move(reason);
  ++mine.serial;
}

void LastError::Clear() { Mine().text.clear(); }

const std::string &LastError::Text() { return Mine().text; }

uint64_t LastError::Serial() { return Mine().serial; }

}  // namespace orv
