// watch_api.cc - the directory client's change notices as C functions.
//
// A watch handed out is kept in a table until it is freed, so that a stale
// or foreign pointer is refused rather than followed, and a wait under way
// keeps its watch alive even while another thread cancels it.
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "directory/context_table.h"
#include "directory/directory_client.h"
#include "directory/object_watch.h"
#include "platform/live_handles.h"
#include "orvdir.h"

struct OrvDirWatch {
  std::shared_ptr<orv::ObjectWatch> watch;
};

namespace {

template <typename Work>
int32_t Guarded(Work work) {
  try {
    return work();
  } catch (const std::bad_alloc &) {
    return ORVDIR_ERR_NO_MEMORY;
  } catch (...) {
    return ORVDIR_ERR_IO;
  }
}

// Every watch handed out, so that a handle that is not one (or no longer
// one) is refused.
orv::LiveHandles<OrvDirWatch *, std::shared_ptr<orv::ObjectWatch>> &LiveWatches() {
  static auto *live = new orv::LiveHandles<OrvDirWatch *, std::shared_ptr<orv::ObjectWatch>>;
  return *live;
}

}  // namespace

extern "C" {

int32_t OrvDirWatchObject(ORVDIR_CONTEXT context, const char *objectName, ORVDIR_WATCH *watch) {
  if (watch == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
  *watch = nullptr;
  if (objectName == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    std::shared_ptr<orv::DirectoryClient> client = orv::ContextTable::Instance().Find(context);
    if (!client) return ORVDIR_ERR_BAD_CONTEXT;
    std::unique_ptr<orv::ObjectWatch> made;
    const int32_t result = client->WatchObject(objectName, &made);
    if (result != ORVDIR_OK) return result;
    auto handle = std::make_unique<OrvDirWatch>();
    handle->watch = std::move(made);
    LiveWatches().Add(handle.get(), handle->watch);
    *watch = handle.release();
    return ORVDIR_OK;
  });
}

int32_t OrvDirWatchWait(ORVDIR_WATCH watch, int32_t timeoutMs) {
  if (timeoutMs < 0) return ORVDIR_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    std::shared_ptr<orv::ObjectWatch> found = LiveWatches().Find(watch);
    if (!found) return ORVDIR_ERR_BAD_ARGUMENT;
    return found->Wait(timeoutMs);
  });
}

int32_t OrvDirWatchRead(ORVDIR_WATCH watch, ORVDIR_SNAPSHOT_VISITOR visit, void *user) {
  if (visit == nullptr) return ORVDIR_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    std::shared_ptr<orv::ObjectWatch> found = LiveWatches().Find(watch);
    if (!found) return ORVDIR_ERR_BAD_ARGUMENT;
    orv::ObjectWatch::Snapshot snapshot;
    const int32_t result = found->Read(&snapshot);
    if (result != ORVDIR_OK) return result;
    return visit(snapshot.data.data(), static_cast<uint32_t>(snapshot.data.size()),
                 snapshot.generation, snapshot.exists ? 1 : 0, user);
  });
}

int32_t OrvDirWatchCancel(ORVDIR_WATCH watch) {
  return Guarded([&]() -> int32_t {
    std::shared_ptr<orv::ObjectWatch> found = LiveWatches().Find(watch);
    if (!found) return ORVDIR_ERR_BAD_ARGUMENT;
    found->Cancel();
    return ORVDIR_OK;
  });
}

int32_t OrvDirFreeWatch(ORVDIR_WATCH watch) {
  return Guarded([&]() -> int32_t {
    std::shared_ptr<orv::ObjectWatch> found = LiveWatches().Find(watch);
    if (!found || !LiveWatches().Remove(watch)) return ORVDIR_ERR_BAD_ARGUMENT;
    found->Cancel();
    delete watch;
    return ORVDIR_OK;
  });
}

}  // extern "C"
