// last_error.cc - one text and one counter per thread.
#include "directory/last_error.h"

#include <utility>

namespace orv {

namespace {

struct ThreadReason {
  std::string text;
  uint64_t serial = 0;
  ~ThreadReason();
};

// Set once the thread's reason is destroyed: a thread's thread_local
// objects go before the process's statics, and a static that closes
// streams as the program exits (the table of open registries) may still
// fail and note why. Plain data, so it outlives the reason.
thread_local bool reason_gone = false;

ThreadReason::~ThreadReason() { reason_gone = true; }

ThreadReason *Mine() {
  thread_local ThreadReason reason;
  return reason_gone ? nullptr : &reason;
}

const std::string &NoReason() {
  static const std::string *none = new std::string;
  return *none;
}

}  // namespace

void LastError::Set(std::string reason) {
  ThreadReason *mine = Mine();
  if (mine == nullptr) return;
  mine->text = std::move(reason);
  ++mine->serial;
}

void LastError::Clear() {
  if (ThreadReason *mine = Mine()) mine->text.clear();
}

const std::string &LastError::Text() {
  ThreadReason *mine = Mine();
  return mine == nullptr ? NoReason() : mine->text;
}

uint64_t LastError::Serial() {
  ThreadReason *mine = Mine();
  return mine == nullptr ? 0 : mine->serial;
}

}  // namespace orv
