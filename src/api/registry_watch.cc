// registry_watch.cc - a reader thread per watch; waits on a condition
// variable, with an eventfd (Linux) or an event (Windows) beside it for
// callers that wait on the system's own objects.
//
// On Windows this is ORVWATCH.dll, a module apart from ORVDLL95.dll, and it
// has its own copy of whatever engine code it links. That is safe because a
// watch shares no engine state with the registry module: it opens no stream
// and takes no registry handle, so it has no block cache, image budget or
// live registry handles in play (the linker takes only the record decoding from the
// engine's archive); it reads the Data stream as a copy that ORVDIR.dll
// hands over (OrvDirWatchRead), and the contexts and directory watches it
// names live in ORVDIR.dll, the one module both of them call.
#include "api/registry_watch.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace orv {

namespace {

struct ReadInto {
  RegistryContents *contents;
  uint64_t generation = 0;
  bool exists = false;
  bool registry = true;
};

int32_t TakeSnapshot(const void *bytes, uint32_t size, uint64_t generation, int32_t exists,
                     void *user) {
  auto *into = static_cast<ReadInto *>(user);
  into->generation = generation;
  into->exists = exists != 0;
  if (exists == 0) {
    into->contents->Clear();
    return ORVDIR_OK;
  }
  into->registry = RegistryContents::Decode(static_cast<const uint8_t *>(bytes), size,
                                            into->contents);
  return ORVDIR_OK;
}

}  // namespace

#if defined(_WIN32)
RegistryWatch::ReadySignal::ReadySignal()
    : descriptor_(CreateEventW(nullptr, /*manual reset=*/TRUE, /*signalled=*/FALSE, nullptr)) {}
RegistryWatch::ReadySignal::~ReadySignal() {
  if (valid()) CloseHandle(descriptor_);
}
bool RegistryWatch::ReadySignal::valid() const { return descriptor_ != nullptr; }
void RegistryWatch::ReadySignal::Set() { (void)SetEvent(descriptor_); }
void RegistryWatch::ReadySignal::Clear() { (void)ResetEvent(descriptor_); }
#else
RegistryWatch::ReadySignal::ReadySignal()
    : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
RegistryWatch::ReadySignal::~ReadySignal() {
  if (valid()) ::close(descriptor_);
}
bool RegistryWatch::ReadySignal::valid() const { return descriptor_ >= 0; }
void RegistryWatch::ReadySignal::Set() {
  const uint64_t one = 1;
  (void)!::write(descriptor_, &one, sizeof one);
}
void RegistryWatch::ReadySignal::Clear() {
  uint64_t count = 0;
  (void)!::read(descriptor_, &count, sizeof count);
}
#endif

int32_t RegistryWatch::Create(ORVDIR_WATCH notices, std::string key,
                              std::unique_ptr<RegistryWatch> *out) {
  // The watch owns the notices from here, and frees them on every way out.
  std::unique_ptr<RegistryWatch> watch(new RegistryWatch(notices, std::move(key)));
  if (!watch->ready_.valid()) return ORVDIR_ERR_IO;
  bool exists = false;
  const int32_t read = watch->ReadNow(&watch->latest_, &watch->latest_generation_, &exists);
  if (read != ORVDIR_OK) return read;
  watch->reported_ = watch->latest_;
  watch->thread_ = std::thread([raw = watch.get()] { raw->Run(); });
  *out = std::move(watch);
  return ORVDIR_OK;
}

RegistryWatch::RegistryWatch(ORVDIR_WATCH notices, std::string key)
    : notices_(notices), key_(std::move(key)) {}

RegistryWatch::~RegistryWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  (void)OrvDirWatchCancel(notices_);
  if (thread_.joinable()) thread_.join();
  (void)OrvDirFreeWatch(notices_);
}

int32_t RegistryWatch::ReadNow(RegistryContents *contents, uint64_t *generation, bool *exists) {
  ReadInto into{contents};
  const int32_t result = OrvDirWatchRead(notices_, TakeSnapshot, &into);
  if (result != ORVDIR_OK) return result;
  // A Data stream of another slot size holds no registry records: nothing
  // to report from it, as from an object without a registry.
  if (!into.registry) contents->Clear();
  *generation = into.generation;
  *exists = into.exists;
  return ORVDIR_OK;
}

void RegistryWatch::Run() {
  bool retry = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || cancelled_) return;  // nothing more is reported
    }
    const auto wait = retry ? kRetry : kNoticeWait;
    const int32_t notice = OrvDirWatchWait(notices_, static_cast<int32_t>(wait.count()));
    if (notice < 0) {
      std::this_thread::sleep_for(kRetry);
      continue;
    }
    if (notice == 0 && !retry) continue;
    RegistryContents contents;
    uint64_t generation = 0;
    bool exists = false;
    if (ReadNow(&contents, &generation, &exists) != ORVDIR_OK) {
      retry = true;
      continue;
    }
    retry = false;
    std::lock_guard<std::mutex> lock(mutex_);
    // A registry that went is reported emptied, its generation kept; one
    // that stands at a lower generation than the last read is another
    // history, which the caller gets whole, from nothing.
    if (exists && generation < latest_generation_) {
      reset_ = true;
      reported_.Clear();
    }
    latest_ = std::move(contents);
    if (exists) latest_generation_ = generation;
    if (PendingLocked()) changed_.notify_all();
    UpdateDescriptor();
  }
}

bool RegistryWatch::PendingLocked() const {
  return cancelled_ || reset_ || !DiffContents(reported_, latest_, key_).empty();
}

void RegistryWatch::UpdateDescriptor() {
  const bool pending = PendingLocked();
  if (pending && !signalled_) {
    ready_.Set();
    signalled_ = true;
  } else if (!pending && signalled_) {
    ready_.Clear();
    signalled_ = false;
  }
}

RegistryWatch::Outcome RegistryWatch::Wait(int32_t timeout_ms, Events *events) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [&] { return PendingLocked(); };
  if (timeout_ms < 0) {
    changed_.wait(lock, ready);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
    return Outcome::kTimedOut;
  }
  if (cancelled_) return Outcome::kCancelled;
  events->generation = latest_generation_;
  events->reset = reset_;
  events->changes = DiffContents(reported_, latest_, key_);
  reported_ = latest_;
  reset_ = false;
  UpdateDescriptor();
  return Outcome::kChanged;
}

void RegistryWatch::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
    UpdateDescriptor();
  }
  // The reader thread ends too, so that a free that follows does not wait
  // for the directory's wait under way.
  (void)OrvDirWatchCancel(notices_);
}

}  // namespace orv
